/*
 * Builds an ISO 9660 volume in memory in two passes. The first turns the disc paths into a tree of
 * nodes, checks them and gives directories and files their sectors; the second writes descriptors,
 * path tables, directory records and contents at those places. The order matters, since records
 * and tables hold sector numbers of nodes written later. Form 2 sectors are kept apart from the
 * 2048-byte user data and found through a slot number for each sector. The checks all come in the
 * first pass, so a failed call leaves the output as it was.
 */
#include "tools/mkdisc/iso_volume.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "tools/mkdisc/cd_sector.h"

namespace mkdisc {

namespace {

constexpr uint32_t kSector = 2048;
// The 16 sectors before it are the system area, which stays zero.
constexpr uint32_t kDescriptorLba = 16;
// Fixed stamps keep images reproducible: the same inputs give the same bytes.
constexpr uint8_t kRecordDate[7] = {100, 1, 1, 0, 0, 0, 0};     // 2000-01-01 00:00:00 GMT
constexpr char kVolumeDate[] = "2000010100000000";

struct Node {
    std::string name;
    bool is_dir = false;
    // Borrowed from the VolumeSpec, which has to outlive the tree.
    const std::vector<uint8_t>* data = nullptr;
    std::map<std::string, std::unique_ptr<Node>> children;  // ordered by identifier
    // The root is its own parent, as its ".." record and its path table entry need.
    Node* parent = nullptr;
    uint32_t number = 0;        // path table number, directories only
    uint32_t lba = 0;
    // For a Form 2 file this is its sector count times 2048, not its real byte count, so that
    // sectors_for gives the right number for both kinds.
    uint32_t size = 0;
    bool form2 = false;
    uint32_t form2_sectors = 0;
};

constexpr uint32_t kXaSystemUse = 14;

// With 30 characters at most, an identifier stays within 32 even with ";1", and a record, at most
// 80 bytes, fits its one-byte length.
bool valid_name(const std::string& n)
{
    if (n.empty() || n.size() > 30) {
        return false;
    }
    return std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

// Leading, trailing and doubled separators give no parts, so "/" alone comes back empty and is
// refused by the caller.
std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!cur.empty()) {
                parts.push_back(cur);
            }
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        parts.push_back(cur);
    }
    return parts;
}

// Little-endian copy first, then big-endian: 0x0800 becomes 00 08 08 00.
void put16_both(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put32_le(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put32_be(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

void put32_both(uint8_t* p, uint32_t v)
{
    put32_le(p, v);
    put32_be(p + 4, v);
}

// Longer text is cut to the width, shorter text padded with blanks.
void put_text(uint8_t* p, size_t width, const std::string& s)
{
    std::memset(p, ' ', width);
    std::memcpy(p, s.data(), std::min(width, s.size()));
}

std::string identifier(const Node& n)
{
    return n.is_dir ? n.name : n.name + ";1";
}

// Form 2 files carry the XA system-use area after their identifier.
uint32_t record_length(size_t id_length, bool xa = false)
{
    // An even-length identifier takes a pad byte, which keeps the record length even: 12
    // characters give 33 + 12 + 1 = 46, or 60 with the XA area.
    return static_cast<uint32_t>(33 + id_length + ((id_length % 2 == 0) ? 1 : 0)) + (xa ? kXaSystemUse : 0);
}

// The XA system-use area of a Form 2 file: owner and group 0, attributes, "XA", the file number
// its sectors carry.
void write_xa_system_use(uint8_t* p, uint16_t attributes, uint8_t file_number)
{
    std::memset(p, 0, kXaSystemUse);
    p[4] = static_cast<uint8_t>(attributes >> 8);
    p[5] = static_cast<uint8_t>(attributes);
    p[6] = 'X';
    p[7] = 'A';
    p[8] = file_number;
}

// Writes one directory record; `id` of one byte 0x00 or 0x01 stands for "." and "..".
uint32_t write_record(uint8_t* p, const std::string& id, uint32_t lba, uint32_t size, bool dir,
                      const uint8_t* form2_first = nullptr)
{
    const uint32_t len = record_length(id.size(), form2_first != nullptr);
    std::memset(p, 0, len);
    p[0] = static_cast<uint8_t>(len);
    put32_both(p + 2, lba);
    put32_both(p + 10, size);
    std::memcpy(p + 18, kRecordDate, sizeof(kRecordDate));
    p[25] = dir ? 0x02 : 0x00;
    put16_both(p + 28, 1);
    p[32] = static_cast<uint8_t>(id.size());
    std::memcpy(p + 33, id.data(), id.size());
    // The XA area is the last 14 bytes of the record, after any pad byte. The first byte of the
    // file's first subheader is its file number.
    if (form2_first != nullptr) {
        write_xa_system_use(p + len - kXaSystemUse, kXaAttrReadExec | kXaAttrForm2 | kXaAttrInterleaved,
                            form2_first[0]);
    }
    return len;
}

// Records never straddle a sector: a record that does not fit starts the next one.
uint32_t directory_size(const Node& dir)
{
    uint32_t pos = 0;
    auto place = [&](uint32_t len) {
        if (pos % kSector + len > kSector) {
            pos = (pos / kSector + 1) * kSector;
        }
        pos += len;
    };
    place(record_length(1));
    place(record_length(1));
    for (const auto& [key, child] : dir.children) {
        place(record_length(identifier(*child).size(), child->form2));
    }
    // The two dot records alone take 68 bytes, so even an empty directory fills one sector.
    return (pos + kSector - 1) / kSector * kSector;
}

uint32_t sectors_for(uint32_t bytes)
{
    return (bytes + kSector - 1) / kSector;
}

} // namespace

bool build_volume(const VolumeSpec& spec, Volume& out, std::string& error)
{
    Node root;
    root.is_dir = true;
    root.parent = &root;
    for (const VolumeFile& f : spec.files) {
        const std::vector<std::string> parts = split_path(f.disc_path);
        if (parts.empty()) {
            error = "empty disc path";
            return false;
        }
        Node* dir = &root;
        for (size_t i = 0; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            const bool last = i + 1 == parts.size();
            // A dot is accepted only in the last part, the file's own name.
            if (!valid_name(part) || (!last && part.find('.') != std::string::npos)) {
                error = "name not allowed on the disc: " + f.disc_path;
                return false;
            }
            // A new part becomes a directory unless it is the last. A part that exists already is
            // accepted only as a directory on the way to something deeper, so A/B fails after a
            // file A, and so does a second A/B.
            auto it = dir->children.find(part);
            if (it == dir->children.end()) {
                auto node = std::make_unique<Node>();
                node->name = part;
                node->is_dir = !last;
                node->parent = dir;
                it = dir->children.emplace(part, std::move(node)).first;
            } else if (last || !it->second->is_dir) {
                error = "given twice or both file and directory: " + f.disc_path;
                return false;
            }
            if (last) {
                Node& n = *it->second;
                n.data = &f.data;
                n.form2 = f.form2;
                if (f.form2) {
                    // The last limit, 2097151 sectors, keeps the sector count times 2048 within 32
                    // bits.
                    if (f.data.empty() || f.data.size() % kForm2FileSector != 0 ||
                        f.data.size() / kForm2FileSector > 0xFFFFFFFFu / kSector) {
                        error = "not whole Form 2 sectors of 2336 bytes: " + f.disc_path;
                        return false;
                    }
                    n.form2_sectors = static_cast<uint32_t>(f.data.size() / kForm2FileSector);
                    for (uint32_t k = 0; k < n.form2_sectors; ++k) {
                        const uint8_t* sub = f.data.data() + size_t{k} * kForm2FileSector;
                        // The sectors go to the disc with the subheaders they bring, so a wrong
                        // mark has to be caught here.
                        if (!(sub[2] & kSubmodeForm2) || std::memcmp(sub, sub + 4, 4) != 0) {
                            error = "sector " + std::to_string(k) + " is not marked Form 2 or its subheader "
                                    "copies differ: " + f.disc_path;
                            return false;
                        }
                    }
                    n.size = n.form2_sectors * kSector;
                } else {
                    if (f.data.size() > 0xFFFFFFFFu) {
                        error = "file too large: " + f.disc_path;
                        return false;
                    }
                    n.size = static_cast<uint32_t>(f.data.size());
                }
            }
            dir = it->second.get();
        }
    }

    // Directories in path-table order: breadth first, children by name.
    std::vector<Node*> dirs{&root};
    // Goes by index because the list grows inside the loop, which can invalidate iterators. A
    // parent is numbered before its children.
    for (size_t i = 0; i < dirs.size(); ++i) {
        dirs[i]->number = static_cast<uint32_t>(i + 1);
        for (auto& [key, child] : dirs[i]->children) {
            if (child->is_dir) {
                dirs.push_back(child.get());
            }
        }
    }
    uint32_t path_table_bytes = 0;
    for (Node* d : dirs) {
        const size_t id = d == &root ? 1 : d->name.size();
        // Entries are padded to an even length: the root takes 8 + 1 + 1 = 10 bytes, a directory
        // named DATA takes 12.
        path_table_bytes += static_cast<uint32_t>(8 + id + (id % 2));
    }
    const uint32_t pt_sectors = sectors_for(path_table_bytes);
    const uint32_t l_table = kDescriptorLba + 2;
    const uint32_t m_table = l_table + pt_sectors;

    // When each table fits one sector, they lie at 18 and 19 and the directories start at 20.
    uint32_t next = m_table + pt_sectors;
    for (Node* d : dirs) {
        d->size = directory_size(*d);
        d->lba = next;
        next += d->size / kSector;
    }
    std::vector<Node*> files;
    for (Node* d : dirs) {
        for (auto& [key, child] : d->children) {
            if (!child->is_dir) {
                child->lba = next;
                // An empty file takes no sectors and shares its number with whatever comes next.
                next += sectors_for(child->size);
                files.push_back(child.get());
            }
        }
    }

    out.sector_count = next;
    // The zeros are relied on below: path table pad bytes, reserved descriptor fields and the
    // unused tails of sectors are not written again.
    out.user_data.assign(size_t{next} * kSector, 0);
    out.submodes.assign(next, kSubmodeData);
    out.form2_slot.assign(next, 0);
    out.form2_data.clear();
    // Points into user_data, which is not resized after this.
    auto sector = [&](uint32_t lba) { return out.user_data.data() + size_t{lba} * kSector; };
    auto mark_end = [&](uint32_t first, uint32_t count, uint8_t extra) {
        // An empty file has no last sector; without the test this would mark the sector before it.
        if (count > 0) {
            out.submodes[first + count - 1] |= extra;
        }
    };

    uint8_t* pvd = sector(kDescriptorLba);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    put_text(pvd + 8, 32, spec.system_id);
    put_text(pvd + 40, 32, spec.volume_id);
    put32_both(pvd + 80, next);
    put16_both(pvd + 120, 1);
    put16_both(pvd + 124, 1);
    put16_both(pvd + 128, static_cast<uint16_t>(kSector));
    put32_both(pvd + 132, path_table_bytes);
    put32_le(pvd + 140, l_table);
    put32_be(pvd + 148, m_table);
    // The root's record is 34 bytes long, so it ends right where the next field starts, at 190.
    write_record(pvd + 156, std::string(1, '\0'), root.lba, root.size, true);
    put_text(pvd + 190, 128, "");
    put_text(pvd + 318, 128, "");
    put_text(pvd + 446, 128, "");
    put_text(pvd + 574, 128, spec.system_id);
    put_text(pvd + 702, 37 * 3, "");
    for (int stamp = 0; stamp < 4; ++stamp) {
        uint8_t* d = pvd + 813 + stamp * 17;
        // The third stamp is the expiry date, where zero digits mean that none is set.
        std::memcpy(d, stamp == 2 ? "0000000000000000" : kVolumeDate, 16);
        d[16] = 0;
    }
    pvd[881] = 1;
    mark_end(kDescriptorLba, 1, kSubmodeEor);

    uint8_t* term = sector(kDescriptorLba + 1);
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;
    mark_end(kDescriptorLba + 1, 1, kSubmodeEor | kSubmodeEof);

    uint32_t pt = 0;
    for (Node* d : dirs) {
        const std::string id = d == &root ? std::string(1, '\0') : d->name;
        // Both tables have the same layout and differ only in byte order. Entries run on across
        // sector ends, unlike directory records.
        uint8_t* l = sector(l_table) + pt;
        uint8_t* m = sector(m_table) + pt;
        l[0] = m[0] = static_cast<uint8_t>(id.size());
        put32_le(l + 2, d->lba);
        put32_be(m + 2, d->lba);
        const uint16_t parent = static_cast<uint16_t>(d->parent->number);
        l[6] = static_cast<uint8_t>(parent);
        l[7] = static_cast<uint8_t>(parent >> 8);
        m[6] = static_cast<uint8_t>(parent >> 8);
        m[7] = static_cast<uint8_t>(parent);
        std::memcpy(l + 8, id.data(), id.size());
        std::memcpy(m + 8, id.data(), id.size());
        pt += static_cast<uint32_t>(8 + id.size() + (id.size() % 2));
    }
    mark_end(l_table, pt_sectors, kSubmodeEor);
    mark_end(m_table, pt_sectors, kSubmodeEor);

    for (Node* d : dirs) {
        uint8_t* base = sector(d->lba);
        uint32_t pos = 0;
        auto emit = [&](const std::string& id, const Node& n) {
            const uint32_t len = record_length(id.size());
            if (pos % kSector + len > kSector) {
                pos = (pos / kSector + 1) * kSector;
            }
            pos += write_record(base + pos, id, n.lba, n.size, n.is_dir, n.form2 ? n.data->data() : nullptr);
        };
        emit(std::string(1, '\0'), *d);
        emit(std::string(1, '\1'), *d->parent);
        for (auto& [key, child] : d->children) {
            emit(identifier(*child), *child);
        }
        mark_end(d->lba, d->size / kSector, kSubmodeEor);
    }

    for (Node* f : files) {
        if (f->form2) {
            for (uint32_t k = 0; k < f->form2_sectors; ++k) {
                // One more than the index, as 0 marks a Form 1 sector. The 2048 bytes for this
                // sector in user_data stay zero.
                out.form2_slot[f->lba + k] = static_cast<uint32_t>(out.form2_data.size() / kForm2FileSector) + 1;
                const uint8_t* s = f->data->data() + size_t{k} * kForm2FileSector;
                out.form2_data.insert(out.form2_data.end(), s, s + kForm2FileSector);
                // Taken from the file rather than set with mark_end, so the end bits are those its
                // own subheaders carry.
                out.submodes[f->lba + k] = s[2];
            }
            continue;
        }
        if (f->size > 0) {
            std::memcpy(sector(f->lba), f->data->data(), f->size);
        }
        // The last sector of a file ends up as 0x08 | 0x01 | 0x80 = 0x89; an empty file marks
        // nothing.
        mark_end(f->lba, sectors_for(f->size), kSubmodeEor | kSubmodeEof);
    }
    return true;
}

} // namespace mkdisc
