// psxexe [--stack ADDR] [--stack-size N] <input.elf> <output.exe>
// Build-time tool: wraps a linked MIPS test program or game into a PS-X EXE.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/psxexe/psxexe.h"

namespace {

int usage() {
    fprintf(stderr, "usage: psxexe [--stack ADDR] [--stack-size N] <input.elf> <output.exe>\n");
    return 2;
}

// Takes decimal, 0x hex or leading-zero octal (base 0, so 010 is 8) and leaves out untouched on
// failure. The whole text must be consumed, and a leading minus is refused because strtoull would
// wrap the value instead of rejecting it.
bool parse_u32(const char* text, uint32_t& out) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Temporary file then rename, so a failed run never leaves a half-written image behind that
// the build would take as up to date.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Sits next to the target, so the rename stays within one directory and replaces the old file
    // in one step.
    const std::string temp = path + ".tmp";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first in the expression so that it runs even after a short write; it also
    // flushes, so a full disk may only show up here.
    ok = (fclose(f) == 0) && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failed read, conversion or write.
int main(int argc, char** argv) {
    PsxExeOptions options;
    std::vector<const char*> files;
    for (int a = 1; a < argc; ++a) {
        if (strcmp(argv[a], "--stack") == 0 || strcmp(argv[a], "--stack-size") == 0) {
            uint32_t& field = strcmp(argv[a], "--stack") == 0 ? options.stack_addr : options.stack_size;
            if (a + 1 >= argc || !parse_u32(argv[a + 1], field)) {
                fprintf(stderr, "psxexe: %s needs a number\n", argv[a]);
                return 2;
            }
            // Steps over the number just parsed, so that it isn't taken as a file name.
            ++a;
        } else if (argv[a][0] == '-' && argv[a][1] != '\0') {
            // A lone "-" doesn't land here; it counts as a file name.
            return usage();
        } else {
            files.push_back(argv[a]);
        }
    }
    if (files.size() != 2) return usage();

    std::ifstream in(files[0], std::ios::binary);
    if (!in) {
        fprintf(stderr, "psxexe: cannot open %s: %s\n", files[0], strerror(errno));
        return 1;
    }
    // The extra parentheses round the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        fprintf(stderr, "psxexe: cannot read %s\n", files[0]);
        return 1;
    }

    std::vector<uint8_t> exe;
    std::string error;
    if (!psxexe_from_elf(elf, options, exe, error)) {
        fprintf(stderr, "psxexe: %s: %s\n", files[0], error.c_str());
        return 1;
    }
    if (!write_file(files[1], exe)) {
        fprintf(stderr, "psxexe: cannot write %s: %s\n", files[1], strerror(errno));
        return 1;
    }
    return 0;
}
