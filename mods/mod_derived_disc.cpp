/*
 * Builds the disc image a mod needs by applying its patch to the stock disc, and keeps the result
 * in a cache under the mods folder. The patch is hashed first; then a cached image is accepted if
 * its recorded identity or its full digest matches the plan. Otherwise an external xdelta3 process
 * writes a temporary file, which is renamed into the cache only after its size and digest match. A
 * sidecar file beside the image spares later launches the full hash. The argument quoting for
 * Windows stands apart from this path.
 */
#include "mods/mod_derived_disc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "mods/mod_disc_hash.h"
#include "mods/mod_files.h"
#include "platform/child_process.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

// In milliseconds, read at each decoder run; only the test setter below changes it.
uint64_t s_time_limit_ms = kDerivedDiscDecoderTimeLimitMs;

// The line recorded beside a built image: its digest and what identifies this very file. Any
// write, replacement or copy changes the identity, and the image is then hashed again.
std::string cache_identity(const struct stat& st, const std::string& digest)
{
    // With a 64-character digest and every number at its widest, the line takes 159 characters,
    // which just fits with the terminator.
    char text[160];
    std::snprintf(text, sizeof(text), "%s %llu %lld.%09ld %llu %llu\n", digest.c_str(),
                  static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec, static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return text;
}

// Takes the identity from the file at its final path, so it must run after the image has been
// renamed there.
void record_cache(const fs::path& cache, const fs::path& sidecar, const std::string& digest)
{
    struct stat st{};
    if (::stat(cache.c_str(), &st) == 0) {
        // Failing to record costs only a hash on the next launch.
        file_io_write_atomic(sidecar, cache_identity(st, digest));
    }
}

// Tries the cheapest evidence first: type and size, then the sidecar, then a full hash. A hash
// that matches renews the sidecar, so the next call can stop at the comparison.
bool cache_matches(const fs::path& cache, const fs::path& sidecar, const ModResolution::DerivedDisc& disc)
{
    struct stat st{};
    if (::stat(cache.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != disc.output_size) {
        return false;
    }
    std::string recorded;
    // The expected line is built from the plan's digest, so a sidecar written for another digest
    // fails here too.
    if (file_io_read_regular(sidecar, 4096, recorded) == FileReadResult::Ok &&
        recorded == cache_identity(st, disc.output_sha256)) {
        return true;
    }
    std::string digest;
    if (!sha256_file(cache, digest, nullptr) || digest != disc.output_sha256) {
        return false;
    }
    record_cache(cache, sidecar, digest);
    return true;
}

std::string decoder_path()
{
    // Set but empty counts as unset.
    const char* named = std::getenv("KESTRAVIN_XDELTA3");
    if (named && *named) {
        return named;
    }
    // Only the system's decoder by default: a program dropped beside the user's files is never run
    // unless the user names it.
    const std::string found = child_process_find_on_path("xdelta3");
    return found.empty() ? std::string("xdelta3") : found;
}

// A relative path that starts with '-' would be read as an option.
std::string path_argument(const fs::path& p)
{
    // "-p.xd" becomes "./-p.xd", which names the same file.
    const std::string text = p.string();
    return !text.empty() && text[0] == '-' ? "./" + text : text;
}

void remove_quietly(const fs::path& p)
{
    std::error_code ec;
    fs::remove(p, ec);
}

// Cleans up and reports in one step; each failure from the decoder run onward leaves through here,
// so no temporary file is kept.
bool fail_removing(const fs::path& temp, std::string* error, std::string message)
{
    remove_quietly(temp);
    return mod_fail(error, std::move(message));
}

} // namespace

// On success `output` is the cached image, or empty when the plan has no derived disc, so callers
// must test it as well as the result. On failure it stays empty.
bool materialize_derived_disc(const fs::path& mods_root, const fs::path& stock_disc_path, const ModResolution& plan,
                              fs::path& output, std::string* error)
{
    output.clear();
    if (plan.derived_discs.empty()) {
        return true;
    }
    const ModResolution::DerivedDisc& disc = plan.derived_discs.front();

    std::string patch_digest;
    // Checked before the cache, so a missing or altered patch is an error even when a matching
    // image exists.
    if (!sha256_file(disc.patch, patch_digest, nullptr) || patch_digest != disc.patch_sha256) {
        return mod_fail(error, disc.package + ": derived-disc patch checksum failed");
    }

    const fs::path cache_dir = mods_root / "cache";
    const fs::path cache = cache_dir / (plan.id + ".bin");
    const fs::path sidecar = cache_dir / (plan.id + ".bin.sha256");
    if (cache_matches(cache, sidecar, disc)) {
        output = cache;
        return true;
    }
    std::error_code ec;
    // Only chooses whether to print the notice. The link itself is examined, so a dangling one is
    // reported too.
    if (fs::exists(fs::symlink_status(cache, ec))) {
        std::fprintf(stderr, "kestravin: cached derived disc %s does not match its plan; rebuilding it\n",
                     cache.string().c_str());
    }

    ec.clear();
    fs::create_directories(cache_dir, ec);
    if (ec) {
        return mod_fail(error, "cannot create derived-disc cache: " + ec.message());
    }

    const std::string decoder = decoder_path();
    if (!names_regular_file(decoder)) {
        return mod_fail(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder);
    }

    const fs::path source = raw_image_path(stock_disc_path, error);
    if (source.empty()) {
        return false;
    }

    // Lies in the cache folder so that the final rename stays within one directory. The process id
    // keeps two processes building the same plan apart: plan "abc" in process 42 writes
    // "abc.tmp.42". A leftover of that name is removed first.
    const fs::path temp = cache_dir / (plan.id + ".tmp." + std::to_string(static_cast<unsigned long>(getpid())));
    remove_quietly(temp);

    std::fprintf(stdout, "kestravin: building derived disc for %s...\n", disc.package.c_str());
    std::fflush(stdout);

    // Decode (-d) the patch against the stock file (-s), replacing a stale output (-f), without the
    // decoder's own checksum (-n): the output's size and digest are checked below instead.
    const std::vector<std::string> argv = {decoder, "-f", "-n", "-d", "-s", path_argument(source),
                                           path_argument(disc.patch), path_argument(temp)};
    const ChildProcessResult run = child_process_run(decoder, argv, s_time_limit_ms);
    switch (run.outcome) {
    case ChildProcessResult::Outcome::StartFailed:
        return fail_removing(temp, error,
                             "cannot start trusted xdelta3 decoder (error " + std::to_string(run.start_error) + ": " +
                                 std::strerror(run.start_error) + ")");
    case ChildProcessResult::Outcome::TimedOut:
        // Rounded up to whole seconds: 1500 ms is reported as 2.
        return fail_removing(temp, error,
                             "trusted xdelta3 decoder did not finish within " + std::to_string((s_time_limit_ms + 999) / 1000) +
                                 " seconds and was stopped");
    case ChildProcessResult::Outcome::Exited:
        break;
    }
    if (run.exit_code != 0) {
        return fail_removing(temp, error,
                             "trusted xdelta3 decoder failed with exit code " + std::to_string(run.exit_code));
    }

    ec.clear();
    const fs::file_status status = fs::symlink_status(temp, ec);
    const uint64_t size = !ec && fs::is_regular_file(status) ? fs::file_size(temp, ec) : 0;
    // The file type is tested again because the size is 0 for anything but a regular file, which
    // would otherwise match an expected size of 0.
    if (ec || !fs::is_regular_file(status) || size != disc.output_size) {
        return fail_removing(temp, error, disc.package + ": derived disc has the wrong output size");
    }

    std::string output_digest;
    // Hashed under the temporary name, so an image that fails never reaches the cache path.
    if (!sha256_file(temp, output_digest, nullptr) || output_digest != disc.output_sha256) {
        return fail_removing(temp, error, disc.package + ": derived disc checksum failed");
    }

    ec.clear();
    fs::rename(temp, cache, ec);
    if (ec) {
        // Rename replaces an ordinary file by itself. The second try helps where something else is
        // in the way, such as an empty directory, which must be removed first.
        remove_quietly(cache);
        ec.clear();
        fs::rename(temp, cache, ec);
        if (ec) {
            return fail_removing(temp, error, "cannot publish derived-disc cache: " + ec.message());
        }
    }
    record_cache(cache, sidecar, output_digest);

    std::fprintf(stdout, "kestravin: cached derived disc %s\n", cache.string().c_str());
    std::fflush(stdout);
    output = cache;
    return true;
}

// Backslashes are special only before a quote, so each run is counted and written once the next
// character is known. Text without blanks or quotes is returned unchanged, backslashes included.
std::wstring quote_windows_argument(const std::wstring& argument)
{
    if (argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Doubles the run and adds one for the quote itself: one backslash before a quote
            // becomes three.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so a final run is doubled too; otherwise its last backslash would
    // escape that quote.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

void derived_disc_set_time_limit_for_test(uint64_t ms)
{
    // Zero restores the default limit.
    s_time_limit_ms = ms ? ms : kDerivedDiscDecoderTimeLimitMs;
}

} // namespace KestravinV4
