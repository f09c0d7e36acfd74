// Mod archive inflate speed: our DEFLATE decoder beside zlib's on the same raw streams, in MB/s of
// output. Two kinds of data: text-like (long matches, as manifests and scripts) and binary-like
// (short matches and many literals, as disc payloads). The aim is within 3 times of zlib.
// Times are the thread's processor time, so that a busy machine does not count against it, best
// of five runs into output buffers allocated beforehand.
// Usage: bench_mod_inflate [megabytes per stream, default 16]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "mods/mod_files.h"

namespace {

struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
};

std::vector<uint8_t> text_like(size_t size, Lcg& lcg)
{
    static const char* const words[] = {"feature ", "option ", "= \"", "value", "\"\n", "[[overlay]]\n", "disc_raw ",
                                        "offset ", "1024", "sha256 ", "the ", "package ", "id", "version ", "name "};
    std::vector<uint8_t> data;
    data.reserve(size);
    while (data.size() < size) {
        const std::string w = words[(lcg.next() >> 16) % (sizeof words / sizeof *words)];
        data.insert(data.end(), w.begin(), w.end());
    }
    data.resize(size);
    return data;
}

std::vector<uint8_t> binary_like(size_t size, Lcg& lcg)
{
    std::vector<uint8_t> data;
    data.reserve(size);
    while (data.size() < size) {
        if ((lcg.next() >> 28) < 5 && data.size() > 4096) {
            const size_t distance = 1 + (lcg.next() >> 20) % 4096;
            const size_t length = 3 + (lcg.next() >> 28);
            for (size_t i = 0; i < length; ++i) {
                data.push_back(data[data.size() - distance]);
            }
        } else {
            data.push_back(uint8_t((lcg.next() >> 24) & 0x3F));
        }
    }
    data.resize(size);
    return data;
}

std::vector<uint8_t> compress_raw(const std::vector<uint8_t>& data)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool zlib_inflate(const std::vector<uint8_t>& packed, std::vector<uint8_t>& out)
{
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = uInt(packed.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 16;
    const size_t size = megabytes << 20;
    Lcg lcg{12345};
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } streams[] = {{"text-like", text_like(size, lcg)}, {"binary-like", binary_like(size, lcg)}};
    int status = 0;
    for (const auto& s : streams) {
        const std::vector<uint8_t> packed = compress_raw(s.data);
        std::vector<uint8_t> ours;
        std::vector<uint8_t> theirs;
        bool ok_ours = false;
        bool ok_theirs = false;
        // Best of a few runs into output buffers already allocated and touched, so that the
        // system's page faulting (which varies widely on a shared machine) does not decide it.
        ok_ours = KestravinV4::inflate_deflate(packed.data(), packed.size(), s.data.size(), ours);
        theirs.resize(s.data.size());
        double t_ours = 1e9;
        double t_zlib = 1e9;
        for (int run = 0; run < 5; ++run) {
            t_ours = std::min(t_ours, bench_seconds([&] {
                ok_ours = ok_ours && KestravinV4::inflate_deflate(packed.data(), packed.size(), s.data.size(), ours);
            }));
            t_zlib = std::min(t_zlib, bench_seconds([&] { ok_theirs = zlib_inflate(packed, theirs); }));
        }
        if (!ok_ours || !ok_theirs || ours != s.data || theirs != s.data) {
            std::printf("%s: decode mismatch\n", s.name);
            status = 1;
            continue;
        }
        const double mb = double(s.data.size()) / 1e6;
        std::printf("%-12s %6.1f MB -> %6.1f MB packed: ours %7.1f MB/s, zlib %7.1f MB/s, ratio %.2fx\n", s.name, mb,
                    double(packed.size()) / 1e6, mb / t_ours, mb / t_zlib, t_ours / t_zlib);
    }
    return status;
}
