// CHD read speed: sequential raw-sector reads through the disc image reader, as the CD-ROM
// controller and the disc fingerprints read. The image is made here: a data track of 8,000
// Mode 2 Form 1 sectors (a third text records, a third 16-bit tables, a third noise like
// compressed video) compressed by chdman with cdlz, and a 3,000-sector audio track (tones) with
// cdfl. A console's 2x drive reads 150 sectors a second; the aim is more than 100 times that.
// Times are the thread's processor time of the best pass. Needs chdman (mame-tools).
// Usage: bench_chd_read [passes, default 5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "cdrom/chd_file.h"
#include "cdrom/iso_reader.h"
#include "tools/mkdisc/cd_sector.h"

// POSIX leaves this declaration to the program; it is passed on so that chdman runs with the
// benchmark's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t DATA_SECTORS = 8000;
constexpr uint32_t AUDIO_SECTORS = 3000;
constexpr double CONSOLE_SECTORS_PER_SECOND = 150.0;
constexpr double TARGET_FACTOR = 100.0;

// The state wraps modulo 2^32. The low bits of such a generator repeat after short periods, so the
// noise sectors take the top byte.
struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
};

bool write(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    // If the open fails, the stream stays in its failed state and the write does nothing, so the
    // one test at the end covers that too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> data_track()
{
    Lcg lcg{7};
    std::vector<uint8_t> bin(size_t{DATA_SECTORS} * mkdisc::kRawSector);
    std::vector<uint8_t> user(mkdisc::kUserData);
    for (uint32_t lba = 0; lba < DATA_SECTORS; ++lba) {
        // Sectors 0 to 63 are text, 64 to 127 tables, 128 to 191 noise, and 192 starts text again.
        const uint32_t kind = (lba / 64) % 3;   // runs of 64 sectors, like files
        for (size_t i = 0; i < user.size(); ++i) {
            if (kind == 0) {
                char line[64];
                std::snprintf(line, sizeof(line), "RECORD %06u FIELD %04u;\n", lba % 1000000, static_cast<unsigned>(i / 28 % 10000));
                user[i] = static_cast<uint8_t>(line[i % 28]);
            } else if (kind == 1) {
                // Low byte first: the even bytes step by 14 and wrap at 256, while the odd (high)
                // bytes change slowly. In sector 64 the high byte is 64 >> 3 = 8 up to byte 511,
                // then 72 >> 3 = 9.
                user[i] = static_cast<uint8_t>(i % 2 ? (lba + i / 64) >> 3 : i * 7);
            } else {
                user[i] = static_cast<uint8_t>(lcg.next() >> 24);
            }
        }
        mkdisc::cd_encode_mode2_form1(lba, user.data(), mkdisc::kSubmodeData,
                                      bin.data() + size_t{lba} * mkdisc::kRawSector);
    }
    return bin;
}

std::vector<uint8_t> audio_track()
{
    std::vector<uint8_t> bin;
    // 588 stereo samples of 4 bytes fill one 2,352-byte sector, so the track is 1,764,000 samples
    // long, or 40 seconds.
    const uint32_t samples = AUDIO_SECTORS * 588;
    for (uint32_t i = 0; i < samples; ++i) {
        for (int c = 0; c < 2; ++c) {
            // The left channel's hz value climbs from 220 to nearly 661 over each 44,100 samples
            // and then drops back; the right channel holds 330.
            const double hz = c == 0 ? 220.0 + (i % 44100) / 100.0 : 330.0;
            const int16_t v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * i / 44100.0));
            // Low byte first. The unsigned cast makes the shift bring in zeros: -2 is 0xFFFE and
            // is stored as FE FF.
            bin.push_back(static_cast<uint8_t>(v));
            bin.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }
    return bin;
}

// chdman with an argument vector, its output silenced.
bool chdman(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("chdman"));
    for (const std::string& a : args) {
        // These pointers lead into the caller's strings, which outlive the spawn; the const_cast
        // only suits the spawn call's signature.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions apply in the child alone, so the benchmark's own output still reaches the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns an error number instead of setting errno. A chdman that can't be
    // started is reported either here or as a non-zero exit status below; both give false.
    const int rc = posix_spawnp(&pid, "chdman", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    // Waiting here means the image is finished before the next command or the measurement starts.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void measure(const char* what, const fs::path& chd, uint32_t sectors, int passes)
{
    PS1::ISOReader reader;
    // The sector count has to match too, since the rate is worked out from `sectors` and not from
    // what the image holds.
    if (!reader.Open(chd.string()) || reader.GetSectorCount() != sectors) {
        std::printf("%-20s cannot be mounted\n", what);
        return;
    }
    std::vector<uint8_t> raw(2352);
    uint32_t failed = 0;
    uint64_t decodes = 0;
    // Larger than any real pass, so the first one replaces it; main sees to it that there is at
    // least one.
    double best = 1e30;
    for (int p = 0; p < passes; ++p) {
        const uint64_t before = chd_read_count();
        best = std::min(best, bench_seconds([&] {
            for (uint32_t lba = 0; lba < sectors; ++lba) {
                failed += reader.ReadRawSector(lba, raw.data()) ? 0 : 1;
            }
        }));
        // The counter runs on across passes, so the difference is one pass's decodes; the last
        // pass's figure is the one printed. `failed`, in contrast, adds up over all passes.
        decodes = chd_read_count() - before;
    }
    // For example, 8,000 sectors in 0.4 s are 20,000 a second, or 133 times the 150 of a 2x drive.
    const double rate = double(sectors) / best;
    std::printf("%-20s %9.0f sectors/s  %6.1fx a 2x drive (aim > %.0fx)  %llu hunk decodes a pass%s\n", what, rate,
                rate / CONSOLE_SECTORS_PER_SECOND, TARGET_FACTOR, static_cast<unsigned long long>(decodes),
                failed ? "  READ FAILURES" : "");
}

} // namespace

int main(int argc, char** argv)
{
    // Zero, a negative number or text that is not a number becomes one pass.
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // mkdtemp writes the final name over the X's, so this must be a writable array, and `dir` can
    // be taken from it only after the call.
    char pattern[] = "/tmp/kestravin-bench-chd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const bool made = write(dir / "data.bin", data_track()) && write(dir / "audio.bin", audio_track());
    // The FILE name is relative to the cue sheet, which is written to the same folder as the
    // track.
    const std::string data_cue = "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    const std::string audio_cue = "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    // The temporary stream closes at the end of the statement, so the sheet is on disk before
    // chdman reads it.
    std::ofstream(dir / "data.cue") << data_cue;
    std::ofstream(dir / "audio.cue") << audio_cue;
    std::printf("making the images with chdman...\n");
    // Compression takes a while, and a redirected stdout would otherwise hold the line back until
    // later.
    std::fflush(stdout);
    const bool ok = made &&
                    chdman({"createcd", "-f", "-c", "cdlz", "-i", (dir / "data.cue").string(), "-o",
                            (dir / "data.chd").string()}) &&
                    chdman({"createcd", "-f", "-c", "cdfl", "-i", (dir / "audio.cue").string(), "-o",
                            (dir / "audio.chd").string()});
    if (ok) {
        measure("data track, cdlz", dir / "data.chd", DATA_SECTORS, passes);
        measure("audio track, cdfl", dir / "audio.chd", AUDIO_SECTORS, passes);
    } else {
        std::printf("chdman could not make the images (is mame-tools installed?)\n");
    }
    // With an error code, a failed removal does not throw, and the exit status still tells whether
    // the images were made.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
