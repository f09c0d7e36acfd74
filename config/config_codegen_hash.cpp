// The overlay code-generation hash. The external overlay toolchain computes the same number over
// the same configuration, so the stream's layout is a contract: names, word order and sorting.
#include <algorithm>
#include <tuple>

#include "config/config_loader.h"

namespace KestravinV4 {

namespace {

// Reduces the settings that shape generated overlay code to a 32-bit FNV-1a hash over a byte
// stream. feed alone decides the layout of that stream. overlay_codegen_config_hash keeps just the
// number, while overlay_codegen_config_stream runs the same feed with a recorder attached, so the
// bytes it returns are exactly the ones hashed. Sorting is done on copies and leaves the
// GameConfig as it was.
class ConfigHash {
public:
    explicit ConfigHash(std::vector<uint8_t>* record = nullptr) : record_(record) {}

    uint32_t value() const { return state_; }

    // The closing zero is part of the stream and marks where the name ends: "ab", "c" and "a",
    // "bc" give different bytes.
    void name(const char* text)
    {
        for (const char* p = text; *p; ++p) {
            byte(uint8_t(*p));
        }
        byte(0);
    }

    // Lowest byte first whatever the host's byte order: 0x80010000 goes in as 00 00 01 80.
    void word(uint32_t w)
    {
        for (int i = 0; i < 4; ++i) {
            byte(uint8_t(w >> (8 * i)));
        }
    }

    // Signed values go in as two's complement, -1 as FF FF FF FF. A bool takes a full four bytes
    // as well.
    void word(int32_t w) { word(uint32_t(w)); }
    void word(bool b) { word(uint32_t(b ? 1 : 0)); }

    // A name, then the list as a sorted set: count, values.
    void words(const char* list_name, std::vector<uint32_t> list)
    {
        // unique removes only equal neighbours, so the sort must come first. {8, 4, 8} is written
        // as count 2, then 4 and 8; an empty list still writes its name and a count of 0.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        name(list_name);
        word(uint32_t(list.size()));
        for (uint32_t v : list) {
            word(v);
        }
    }

private:
    void byte(uint8_t b)
    {
        // FNV-1a: XOR first, then multiply, wrapping modulo 2^32. Swapping the two steps gives a
        // different number.
        state_ = (state_ ^ b) * 16777619u;
        if (record_) {
            record_->push_back(b);
        }
    }

    // The FNV offset basis, which is also the hash of an empty stream.
    uint32_t state_ = 0x811C9DC5u;
    // Not owned; null when only the number is wanted.
    std::vector<uint8_t>* record_;
};

// Sorts its own copy. key may return std::tie, a tuple of references into the element, since both
// tuples are used only within one comparison.
template <class T, class Key>
std::vector<T> sorted_by(std::vector<T> v, Key key)
{
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return v;
}

// A name, the count, then (address, expected word) per site in ascending order.
template <class Site>
void instruction_sites(ConfigHash& h, const char* name, const std::vector<Site>& sites)
{
    // Duplicates stay here, unlike in words, so the count is that of the list as given.
    h.name(name);
    h.word(uint32_t(sites.size()));
    for (const Site& s : sorted_by(sites, [](const Site& s) { return std::tie(s.address, s.expected); })) {
        h.word(s.address);
        h.word(s.expected);
    }
}

void feed(ConfigHash& h, const GameConfig& c)
{
    h.name("kestravin-overlay-config-v1");
    h.words("sprite_tag_funcs", c.sprite_tag_funcs);
    h.words("mod_function_entry_funcs", c.mod_function_entry_funcs);
    h.words("cull_bias", c.cull_bias_sites);
    h.words("cull_range", c.cull_range_sites);
    h.words("cull_a1", c.cull_a1_sites);
    h.words("cull_screen_x", c.cull_screen_x_sites);
    h.words("cull_slti", c.cull_slti_sites);
    h.words("cull_slti_lower", c.cull_slti_lower_sites);
    h.words("cull_bltz", c.cull_bltz_sites);
    h.words("cull_negsub", c.cull_negsub_sites);
    h.words("cull_vxrange", c.cull_vxrange_sites);
    h.words("cull_depth", c.cull_depth_sites);
    h.words("cull_plane_nx", c.cull_plane_nx_sites);
    h.words("cull_xclip_load", c.cull_xclip_load_sites);
    h.words("cull_nclip_keep", c.cull_nclip_keep_sites);
    h.words("cull_nclip_exact", c.cull_nclip_exact_sites);
    h.words("cull_branch_keep", c.cull_branch_keep_sites);
    h.words("cull_w_imms", c.cull_screen_w_imms);
    h.words("cull_h_imms", c.cull_screen_h_imms);
    h.words("backdrop_x", c.backdrop_x_sites);
    h.words("backdrop_unsquash", c.backdrop_unsquash_funcs);

    // A fixed run of words without a count. Their order alone tells them apart, so moving a line
    // changes the hash of unchanged settings.
    h.name("flags");
    h.word(c.cull_auto_screen_x);
    h.word(c.cull_auto_backdrop);
    h.word(c.bg2d.init_func);
    h.word(c.cull_guard_pixels);
    h.word(c.cull_activation_guard_pixels);

    instruction_sites(h, "signed_x_bounds", c.signed_x_bounds);

    h.name("cull_keep");
    h.word(uint32_t(c.cull_keep.size()));
    // The cast makes a temporary, which std::tie cannot bind to, hence make_tuple.
    for (const auto& s : sorted_by(c.cull_keep, [](const auto& s) {
             return std::make_tuple(s.address, s.expected, uint32_t(s.result));
         })) {
        h.word(s.address);
        h.word(s.expected);
        h.word(s.result);
    }

    instruction_sites(h, "cull_angle", c.cull_angle);

    h.name("aspect_cone");
    h.word(uint32_t(c.aspect_cone_sites.size()));
    for (const auto& s :
         sorted_by(c.aspect_cone_sites, [](const auto& s) { return std::tie(s.address, s.expected); })) {
        h.word(s.address);
        h.word(s.expected);
        h.word(s.cosine_threshold);
        h.word(s.object_reg);
        h.word(s.x_reg);
        h.word(s.z_reg);
        h.word(s.y_reg);
        h.word(s.queue_guard);
    }

    // The shared settings follow the sites without a name of their own. The three queue lists go
    // in unsorted, so swapping two different entries changes the hash.
    const WidescreenAspectCone& cone = c.aspect_cone;
    h.word(cone.forward_addr);
    h.word(cone.object_type_offset);
    h.word(cone.object_reg);
    h.word(cone.x_reg);
    h.word(cone.z_reg);
    h.word(cone.y_reg);
    h.word(cone.hysteresis_pixels);
    h.word(cone.queue_reserve);
    for (uint32_t a : cone.queue_count_addrs) {
        h.word(a);
    }
    for (int32_t n : cone.queue_capacities) {
        h.word(n);
    }
    for (uint32_t m : cone.queue_type_masks) {
        h.word(m);
    }

    h.name("instruction_patches");
    h.word(uint32_t(c.patches.size()));
    // The key uses the masked address, as the output does. 0x80010000 and 0xA0010000 thus give the
    // same bytes at the same place in the order.
    for (const RecompilerPatch& p : sorted_by(c.patches, [](const RecompilerPatch& p) {
             return std::make_tuple(p.address & 0x1FFFFFFFu, p.expected, p.replacement);
         })) {
        h.word(p.address & 0x1FFFFFFFu);
        h.word(p.expected);
        h.word(p.replacement);
    }

    h.name("load_charge_batch");
    h.word(c.load_charge_batch);
    // Sorted but not reduced to a set: {4, 4} is written with count 2. Calling words instead would
    // drop the repeat and add another name to the stream.
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    h.word(uint32_t(batch.size()));
    for (uint32_t f : batch) {
        h.word(f);
    }
}

}  // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& config)
{
    ConfigHash h;
    feed(h, config);
    return h.value();
}

// Comparing two of these streams shows where two configurations first differ, which the hash
// cannot tell.
std::vector<uint8_t> overlay_codegen_config_stream(const GameConfig& config)
{
    std::vector<uint8_t> bytes;
    ConfigHash h(&bytes);
    feed(h, config);
    return bytes;
}

}  // namespace KestravinV4
