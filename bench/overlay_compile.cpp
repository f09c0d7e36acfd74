// The overlay toolchain on a 16 KB capture window: wall time of a whole run of compile_overlays.py
// (capture reading, the recompiler's library mode, the C compiler, placing the library) with gcc
// and with tcc, and of the recompiler's part alone. The window holds 64 functions of 256 bytes:
// a loop of loads, arithmetic and stores, a multiply, a call to the next function.
// Usage: bench_overlay_compile [runs per compiler, default 3]
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The recompiler command in main repeats this address as the literal 80100000, so the two must
// change together.
constexpr uint32_t kBase = 0x80100000u;
constexpr uint32_t kFunctions = 64;
constexpr uint32_t kFunctionWords = 64;

uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sh, uint32_t fn)
{
    return rs << 21 | rt << 16 | rd << 11 | sh << 6 | fn;
}
// The mask keeps a negative immediate inside its 16 bits: -16 becomes 0xFFF0. Without it the sign
// bits would overwrite op, rs and rt.
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (uint32_t(imm) & 0xFFFFu);
}

enum : uint32_t { ZERO = 0, V0 = 2, T0 = 8, T1 = 9, T2 = 10, T3 = 11, S0 = 16, SP = 29, RA = 31 };

// Each function comes to exactly kFunctionWords words: 15 of prologue, loop and multiply, 40 of
// filler, then 9 of call and epilogue. The jump targets here and the entry lists in main compute
// addresses from that size, so a longer or shorter body would put every later entry in the wrong
// place.
std::vector<uint32_t> window_code()
{
    std::vector<uint32_t> w;
    for (uint32_t f = 0; f < kFunctions; ++f) {
        const size_t start = w.size();
        w.push_back(i_type(0x09, SP, SP, -16));          // addiu sp, sp, -16
        // ra has to be saved because the jal further down overwrites it.
        w.push_back(i_type(0x2B, SP, RA, 12));           // sw ra, 12(sp)
        w.push_back(i_type(0x2B, SP, S0, 8));            // sw s0, 8(sp)
        w.push_back(i_type(0x09, ZERO, T0, 16));         // addiu t0, zero, 16
        w.push_back(i_type(0x0F, ZERO, T1, 0x8018));     // lui t1, 0x8018
        const size_t loop = w.size();
        w.push_back(i_type(0x23, T1, T2, 0));            // lw t2, 0(t1)
        w.push_back(i_type(0x09, T0, T0, -1));           // addiu t0, t0, -1 (the load's delay slot)
        w.push_back(r_type(T2, T0, T3, 0, 0x21));        // addu t3, t2, t0
        w.push_back(r_type(0, T3, T3, 2, 0x00));         // sll t3, t3, 2
        w.push_back(r_type(T3, T2, T3, 0, 0x26));        // xor t3, t3, t2
        w.push_back(i_type(0x2B, T1, T3, 4));            // sw t3, 4(t1)
        // A branch offset counts words from the delay slot, hence the extra -1. In the first
        // function loop is 5 and the branch is word 11, so the offset is 5 - 11 - 1 = -7, and 12 -
        // 7 leads back to word 5.
        w.push_back(i_type(0x05, T0, ZERO, int32_t(loop) - int32_t(w.size()) - 1));  // bne t0, zero, loop
        w.push_back(i_type(0x09, T1, T1, 8));            // addiu t1, t1, 8 (delay slot)
        w.push_back(r_type(T2, T3, 0, 0, 0x18));         // mult t2, t3
        w.push_back(r_type(0, 0, V0, 0, 0x12));          // mflo v0
        // Filler stops 9 words short of the end, the length of the tail pushed after it; adding a
        // tail instruction means changing the 9.
        while (w.size() - start < kFunctionWords - 9) {
            // k counts from the start of the window, not of the function. As 64 % 3 is 1, the
            // pattern shifts from one function to the next: the first filler word is k = 15, an
            // addu, in function 0 and k = 79, an slt, in function 1.
            const uint32_t k = uint32_t(w.size());
            w.push_back(k % 3 == 0 ? r_type(V0, T3, V0, 0, 0x21)                   // addu v0, v0, t3
                        : k % 3 == 1 ? r_type(V0, T2, T3, 0, 0x2A)                 // slt t3, v0, t2
                                     : i_type(0x0C, V0, T2, int32_t(k & 0xFF)));  // andi t2, v0, k
        }
        const uint32_t next = kBase + (f + 1) * kFunctionWords * 4;
        // The jump field holds the low 26 bits of the word address; the top four address bits come
        // from the program counter. For f = 0 the target 0x80100100 gives 0x0C040040. The last
        // function gets a nop instead, which ends the chain of calls.
        w.push_back(f + 1 < kFunctions ? (3u << 26 | ((next >> 2) & 0x3FFFFFFu)) : 0);  // jal next
        w.push_back(0);
        w.push_back(i_type(0x23, SP, S0, 8));            // lw s0, 8(sp)
        w.push_back(i_type(0x23, SP, RA, 12));           // lw ra, 12(sp)
        // Load delay slot: jr in this place would still read the old ra.
        w.push_back(0);
        w.push_back(r_type(RA, 0, 0, 0, 0x08));          // jr ra
        // Runs in the delay slot of jr, so the stack is restored before the caller continues.
        w.push_back(i_type(0x09, SP, SP, 16));           // addiu sp, sp, 16
        w.push_back(0);
        w.push_back(0);
    }
    return w;
}

// Three bytes become four characters, and a short last group is padded with '='. The 16388 bytes
// of the window leave two over, so its text ends in one '='; empty input gives an empty string.
std::string base64(const std::vector<uint8_t>& data)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = data.size();
        const uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < n ? data[i + 2] : 0);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < n ? k[v >> 6 & 63] : '=';
        out += i + 2 < n ? k[v & 63] : '=';
    }
    return out;
}

// A running total over children that have ended and been waited for, so callers take the
// difference of two readings.
double children_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        // A quote can't be escaped inside single quotes, so it closes the string, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Wall and children's processor seconds of one command (the benchmark's own, fixed command).
bool timed(const std::string& command, double& wall, double& cpu)
{
    const double cpu0 = children_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // system waits for the shell, so the children's time is complete when it is read below. Both
    // times are set even if the command fails.
    const int rc = std::system(command.c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = children_cpu_seconds() - cpu0;
    return rc == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Text that isn't a number reads as 0 and is raised to 1, so the minima below always come from
    // a real run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path toolchain = OVERLAY_TOOLCHAIN_DIR;
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kestravin-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;

    std::vector<uint8_t> bytes;
    for (uint32_t w : window_code()) {
        // Low byte first, the guest's order, whatever the host's: 0x27BDFFF0 is stored as F0 FF BD
        // 27.
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(w >> (8 * i)));
    }
    bytes.resize(bytes.size() + 4, 0);  // the word after the window's pages
    std::string entries;
    for (uint32_t f = 0; f < kFunctions; ++f) {
        char item[16];
        std::snprintf(item, sizeof item, "\"0x%08X\"", kBase + f * kFunctionWords * 4);
        entries += (f ? ", " : "") + std::string(item);
    }
    char head[96];
    std::snprintf(head, sizeof head, "    \"load_addr\": \"0x%08X\",\n    \"size\": %zu,\n", kBase, bytes.size());
    // The unnamed stream closes at the end of the statement, so the file is fully written before a
    // command reads it.
    std::ofstream(dir / "overlay_captures.json")
        << "[\n  {\n    \"schema\": \"kestravin overlay capture v2\",\n" << head << "    \"bytes_b64\": \""
        << base64(bytes) << "\",\n    \"executed_pcs\": [" << entries << "],\n    \"dispatch_entry_pcs\": [" << entries
        << "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [" << entries << "]\n  }\n]\n";
    std::ofstream(dir / "game.toml") << "[game]\nname = \"Overlay bench\"\nid = \"KSTV-BENCH\"\nexe = \"none.exe\"\n"
                                        "load_address = \"0x80010000\"\ntext_size = \"0x1000\"\n\n"
                                        "[recompiler]\nseeds = \"seeds.txt\"\n";
    std::ofstream(dir / "window.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               std::streamsize(bytes.size()));
    // The same entries as in the captures, but one per line and without 0x, for the recompiler run
    // on its own.
    std::ofstream(dir / "entries.txt") << [] {
        std::string s;
        for (uint32_t f = 0; f < kFunctions; ++f) {
            char line[16];
            std::snprintf(line, sizeof line, "%08X\n", kBase + f * kFunctionWords * 4);
            s += line;
        }
        return s;
    }();

    std::printf("overlay toolchain on a %zu-byte capture window (%u functions), %d runs each\n", bytes.size(),
                kFunctions, runs);
    double wall = 0, cpu = 0;
    const std::string recompile = quoted((toolchain / "psxrecomp").string()) + " --overlay-window " +
                                  quoted((dir / "window.bin").string()) + " --load-addr 80100000 --entries " +
                                  quoted((dir / "entries.txt").string()) + " --out-c " + quoted((dir / "w.c").string()) +
                                  " --out-manifest " + quoted((dir / "w.ranges").string()) + " --quiet";
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        if (!timed(recompile, wall, cpu)) {
            std::fprintf(stderr, "the recompiler failed\n");
            return 1;
        }
        best = std::min(best, wall);
    }
    std::printf("  recompiler library mode alone: %.3f s (best of %d)\n", best, runs);

    for (const char* compiler : {"gcc", "tcc"}) {
        double best_wall = 1e9, best_cpu = 1e9;
        for (int i = 0; i < runs; ++i) {
            // A new directory for each run, such as cache_gcc0, so that no run finds a library
            // built by an earlier one.
            const fs::path cache = dir / ("cache_" + std::string(compiler) + std::to_string(i));
            const std::string command =
                "python3 " + quoted((toolchain / "compile_overlays.py").string()) + " --captures " +
                quoted((dir / "overlay_captures.json").string()) + " --game-toml " + quoted((dir / "game.toml").string()) +
                " --recompiler " + quoted((toolchain / "psxrecomp").string()) + " --runtime-include " +
                quoted((toolchain / "include").string()) + " --out-dir " + quoted(cache.string()) +
                " --cps --compiler " + compiler + " > " + quoted((dir / "out.txt").string()) + " 2>&1";
            if (!timed(command, wall, cpu)) {
                // Returning here skips the removal below, so the log named in the message stays on
                // disk.
                std::fprintf(stderr, "the %s run failed; see %s\n", compiler, (dir / "out.txt").c_str());
                return 1;
            }
            // The two minima are kept apart and may come from different runs.
            best_wall = std::min(best_wall, wall);
            best_cpu = std::min(best_cpu, cpu);
        }
        std::printf("  %s: %.3f s wall, %.3f s processor (best of %d)\n", compiler, best_wall, best_cpu, runs);
    }
    std::error_code ec;
    // With an error code the removal doesn't throw, and a failed cleanup leaves the exit status at
    // 0.
    fs::remove_all(dir, ec);
    return 0;
}
