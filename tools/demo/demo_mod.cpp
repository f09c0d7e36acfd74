// Writes the demo's mod package, a ZIP archive as users receive one: its manifest.toml and a bezel
// picture. The package has three features, all off until the user turns them on in the mods
// folder's state.toml:
//   "panel-colour": a guarded write into the executable in RAM that changes the word the panel's
//                   text colour is read from (the symbol demo_panel_text_rgb, found in the ELF, so
//                   the patch follows the demo when its layout changes; the guard is the word the
//                   executable holds);
//   "short-scene":  a guarded write on the disc's user data that changes the frame count of
//                   DATA/SETTINGS.TXT (found through the ISO 9660 directories of the image; the
//                   guard is the file's text);
//   "bezel":        the built-in "psx.bezel" plugin with an "artwork" resource, the PNG shipped
//                   in the package.
//
// Usage: demo_mod <demo.exe> <demo.elf> <disc.bin> <frames> <out.zip>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "frontend/png_image.h"
#include "tests/support/elf_symbols.h"

namespace {

constexpr const char* kPackageId = "kestravin.demo-mod";
constexpr const char* kPackageVersion = "1.0.0";
constexpr const char* kGameId = "KSTV-00001";
constexpr const char* kColourSymbol = "demo_panel_text_rgb";
// What the patch writes: 0xBBGGRR of the GPU's textured-rectangle command, so an orange text.
constexpr uint32_t kPatchedColour = 0x2050F0;
constexpr int kBezelW = 320, kBezelH = 180;

using Bytes = std::vector<uint8_t>;

// The 2048 user-data bytes of a Mode 2 Form 1 sector of a raw (2352-byte sector) image.
constexpr size_t kRawSector = 2352, kUserOffset = 24, kUserSector = 2048;

bool user_sector(const Bytes& bin, uint32_t lba, Bytes* out)
{
    const uint64_t at = uint64_t(lba) * kRawSector + kUserOffset;
    if (at + kUserSector > bin.size()) return false;
    out->assign(bin.begin() + long(at), bin.begin() + long(at + kUserSector));
    return true;
}

struct Extent {
    uint32_t lba = 0, size = 0;
};

// The entry `name` (as recorded, ";1" included for files) of the directory at `dir`.
std::optional<Extent> find_in_directory(const Bytes& bin, Extent dir, const std::string& name)
{
    Bytes sector;
    for (uint32_t n = 0; n * kUserSector < dir.size; ++n) {
        if (!user_sector(bin, dir.lba + n, &sector)) return std::nullopt;
        for (size_t at = 0; at < kUserSector && sector[at] != 0;) {
            const size_t len = sector[at];
            if (len < 34 || at + len > kUserSector) break;
            const size_t name_len = sector[at + 32];
            if (33 + name_len <= len &&
                std::string(reinterpret_cast<const char*>(&sector[at + 33]), name_len) == name) {
                return Extent{read_le32(sector, at + 2), read_le32(sector, at + 10)};
            }
            at += len;
        }
    }
    return std::nullopt;
}

// DATA/SETTINGS.TXT of the image: where it starts and how long it is.
std::optional<Extent> find_settings(const Bytes& bin)
{
    Bytes pvd;
    if (!user_sector(bin, 16, &pvd) || pvd[0] != 1 || std::string(reinterpret_cast<const char*>(&pvd[1]), 5) != "CD001") {
        return std::nullopt;
    }
    const Extent root{read_le32(pvd, 156 + 2), read_le32(pvd, 156 + 10)};
    const std::optional<Extent> data = find_in_directory(bin, root, "DATA");
    if (!data) return std::nullopt;
    return find_in_directory(bin, *data, "SETTINGS.TXT;1");
}

std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// A frame for a wide window: a purple field darkening downwards with lighter diagonal bands and a
// gold edge.
Bytes bezel_png()
{
    std::vector<uint8_t> rgb(size_t(kBezelW) * kBezelH * 3);
    for (int y = 0; y < kBezelH; ++y) {
        for (int x = 0; x < kBezelW; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kBezelW + size_t(x)) * 3];
            const bool edge = x < 4 || y < 4 || x >= kBezelW - 4 || y >= kBezelH - 4;
            const bool band = ((x + y) / 12) % 2 == 0;
            if (edge) {
                p[0] = 230, p[1] = 180, p[2] = 60;
            } else {
                p[0] = uint8_t(110 - y / 6 + (band ? 16 : 0));
                p[1] = uint8_t(24 + (band ? 8 : 0));
                p[2] = uint8_t(150 - y / 6 + (band ? 16 : 0));
            }
        }
    }
    Bytes png;
    png_encode_rgb(rgb.data(), kBezelW, kBezelH, &png);
    return png;
}

std::string manifest_text(uint32_t colour_address, const Bytes& colour_guard, uint64_t settings_offset,
                          const std::string& settings_stock, const std::string& settings_modded)
{
    Bytes colour(4);
    for (int i = 0; i < 4; ++i) colour[size_t(i)] = uint8_t(kPatchedColour >> (8 * i));
    char address[16];
    std::snprintf(address, sizeof address, "0x%08X", colour_address);
    std::string t;
    t += "format_version = 5\n";
    t += std::string("id = \"") + kPackageId + "\"\n";
    t += std::string("version = \"") + kPackageVersion + "\"\n";
    t += "name = \"Kestravin demo mod\"\n";
    t += "author = \"Kestravin\"\n";
    t += "description = \"An orange panel, a shorter scene and a bezel for wide windows.\"\n";
    t += "\n[[target]]\n";
    t += std::string("game_id = \"") + kGameId + "\"\n";
    t += "\n[[feature]]\nid = \"panel-colour\"\nname = \"Orange panel text\"\n";
    t += "\n[[feature]]\nid = \"short-scene\"\nname = \"Shorter scene\"\n";
    t += "description = \"The scene's frame count in DATA/SETTINGS.TXT becomes " + settings_modded.substr(7, settings_modded.size() - 8) + ".\"\n";
    t += "\n[[feature]]\nid = \"bezel\"\nname = \"Bezel\"\n";
    t += "description = \"Artwork around the picture when the window is wider than it.\"\n";
    t += "\n[[patch]]\nfeature = \"panel-colour\"\ntarget = \"main_exe\"\n";
    t += std::string("address = ") + address + "\n";
    t += "expected = \"" + hex(colour_guard.data(), 4) + "\"\n";
    t += "replace = \"" + hex(colour.data(), 4) + "\"\n";
    t += "\n[[patch]]\nfeature = \"short-scene\"\ntarget = \"disc_user\"\n";
    t += "offset = " + std::to_string(settings_offset) + "\n";
    t += "expected = \"" + hex(reinterpret_cast<const uint8_t*>(settings_stock.data()), settings_stock.size()) + "\"\n";
    t += "replace = \"" + hex(reinterpret_cast<const uint8_t*>(settings_modded.data()), settings_modded.size()) + "\"\n";
    t += "\n[[resource]]\nfeature = \"bezel\"\nid = \"artwork\"\nlabel = \"Bezel artwork\"\n";
    t += "file_patterns = \"*.png\"\nfile_description = \"PNG picture\"\n";
    t += "\n[[plugin]]\nfeature = \"bezel\"\nid = \"psx.bezel\"\n";
    return t;
}

// ---- ZIP ----

void put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

bool deflate_raw(const Bytes& in, Bytes* out)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out->resize(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    const int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

struct ZipEntry {
    std::string name;
    Bytes data;
};

// Deflated entries, no data descriptors, a fixed time stamp so the archive is the same every build.
bool write_zip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    constexpr uint32_t kDosTime = 0, kDosDate = (46u << 9) | (1u << 5) | 1u;  // 2026-01-01
    Bytes zip, central;
    for (const ZipEntry& e : entries) {
        Bytes packed;
        if (!deflate_raw(e.data, &packed)) return false;
        const uint32_t crc = uint32_t(crc32(0, e.data.data(), uInt(e.data.size())));
        const uint32_t local_at = uint32_t(zip.size());
        for (Bytes* b : {&zip, &central}) {
            put32(*b, b == &zip ? 0x04034B50 : 0x02014B50);
            if (b == &central) put16(*b, 20);  // made by
            put16(*b, 20);                     // needed
            put16(*b, 0);                      // flags
            put16(*b, 8);                      // deflated
            put16(*b, kDosTime);
            put16(*b, kDosDate);
            put32(*b, crc);
            put32(*b, uint32_t(packed.size()));
            put32(*b, uint32_t(e.data.size()));
            put16(*b, uint32_t(e.name.size()));
            put16(*b, 0);  // extra
            if (b == &central) {
                put16(*b, 0);  // comment
                put16(*b, 0);  // disk
                put16(*b, 0);  // internal attributes
                put32(*b, 0);  // external attributes
                put32(*b, local_at);
            }
            b->insert(b->end(), e.name.begin(), e.name.end());
        }
        zip.insert(zip.end(), packed.begin(), packed.end());
    }
    const uint32_t central_at = uint32_t(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    put32(zip, 0x06054B50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, uint32_t(entries.size()));
    put16(zip, uint32_t(entries.size()));
    put32(zip, uint32_t(central.size()));
    put32(zip, central_at);
    put16(zip, 0);
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
        if (!out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "demo_mod: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: demo_mod <demo.exe> <demo.elf> <disc.bin> <frames> <out.zip>\n");
        return 2;
    }
    const Bytes exe = read_binary(argv[1]), elf = read_binary(argv[2]), bin = read_binary(argv[3]);
    const std::string frames = argv[4];

    // The executable's word behind the colour symbol, where the EXE loads it.
    const std::optional<uint32_t> colour_address = elf_find_symbol(elf, kColourSymbol);
    if (!colour_address) return fail(std::string("no symbol ") + kColourSymbol + " in " + argv[2]);
    if (exe.size() < 0x800 || std::string(exe.begin(), exe.begin() + 8) != "PS-X EXE") {
        return fail(std::string(argv[1]) + " is no PS-X EXE");
    }
    const uint32_t load = read_le32(exe, 0x18);
    const uint64_t at = 0x800 + uint64_t(*colour_address) - load;
    if (*colour_address < load || at + 4 > exe.size()) return fail(std::string(kColourSymbol) + " lies outside the EXE");
    const Bytes colour_guard(exe.begin() + long(at), exe.begin() + long(at + 4));

    // The settings file: its text is the guard, the new text keeps its length.
    const std::optional<Extent> settings = find_settings(bin);
    if (!settings || settings->size == 0 || settings->size > kUserSector) {
        return fail(std::string("no DATA/SETTINGS.TXT of one sector on ") + argv[3]);
    }
    Bytes sector;
    user_sector(bin, settings->lba, &sector);
    const std::string stock(sector.begin(), sector.begin() + settings->size);
    const std::string modded = "frames " + frames + "\n";
    if (stock.rfind("frames ", 0) != 0 || modded.size() != stock.size() || modded == stock) {
        return fail("cannot turn \"" + stock + "\" into \"" + modded + "\" in place");
    }

    const Bytes png = bezel_png();
    if (png.empty()) return fail("cannot encode the bezel picture");
    const std::string manifest =
        manifest_text(*colour_address, colour_guard, uint64_t(settings->lba) * kUserSector, stock, modded);
    if (!write_zip(argv[5], {{"manifest.toml", Bytes(manifest.begin(), manifest.end())}, {"bezel.png", png}})) {
        return fail(std::string("cannot write ") + argv[5]);
    }
    return 0;
}
