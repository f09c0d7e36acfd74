// The widescreen tables of game.toml: [widescreen] and its cull, aspect-cone, bg2d, backdrop and
// dome sub-tables. Instruction sites name the word expected there, so a wrong site is refused
// at start-up instead of patching the wrong instruction.
#include <set>

#include "config/config_toml.h"

namespace KestravinV4::config_detail {

namespace {

// Dropping the top three bits makes the segment mirrors of one physical address compare equal:
// 0x80012340 and 0xA0012340 both become 0x00012340. It is used only for comparing; the addresses
// stored in the config keep the form the file gave them.
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// The primary opcode is the top six bits of a MIPS instruction word, so 0x3C028001 gives 15, which
// is LUI.
uint32_t opcode(uint32_t word) { return word >> 26; }

// SLTI and SLTIU have opcodes of their own, 10 and 11. SLT and SLTU share opcode 0 with the other
// register forms and are told apart by the low six bits, 0x2A and 0x2B.
bool is_slt_family(uint32_t w)
{
    return opcode(w) == 10 || opcode(w) == 11 || (opcode(w) == 0 && ((w & 0x3F) == 0x2A || (w & 0x3F) == 0x2B));
}

// Accepts an ADDI or ADDIU whose source register, bits 21 to 25, is $zero, so that the instruction
// simply loads a constant. 0x24020200 passes with the constant 512. A negative immediate is seen
// here as 0x8000 or more and so fails the upper limit.
bool is_small_addi_from_zero(uint32_t w)
{
    const uint32_t imm = w & 0xFFFF;
    return (opcode(w) == 8 || opcode(w) == 9) && ((w >> 21) & 0x1F) == 0 && imm >= 1 && imm <= 1023;
}

// An integer key that falls back to `fallback` when absent or of another type.
int64_t lenient_int(const ConfigValue& t, const char* key, int64_t fallback)
{
    const ConfigValue* v = entry(t, key);
    return (v && v->is_integer()) ? v->as_integer() : fallback;
}

// Holds the path by reference, so a Reader must not outlive the string it was built from. Its
// methods write into the config as they go, and a refusal undoes nothing: the config is then left
// partly filled.
struct Reader {
    const std::string& path;   // the file, for messages that name it

    // Being noreturn, this lets the code after a check rely on the value having passed. The format
    // string is checked against its arguments at compile time.
    template <class... Args>
    [[noreturn]] void refuse(fmt::format_string<Args...> format, Args&&... args) const
    {
        fail(path + ": " + fmt::format(format, std::forward<Args>(args)...));
    }

    void widescreen(const ConfigValue& ws, GameConfig& c) const
    {
        read_hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", c.sprite_tag_funcs);
        if (std::optional<uint32_t> a = opt_hex(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr")) {
            c.sprite_anchor_addr = *a;
        }
        // Tests the values now in the config, not the presence of the keys, so an anchor address
        // written as 0 counts as missing.
        if (!c.sprite_tag_funcs.empty() && c.sprite_anchor_addr == 0) {
            refuse("[widescreen] sprite_tag_funcs requires sprite_anchor_addr");
        }
        read(ws, "hud_sprt_squash", c.hud_sprt_squash);
        read(ws, "auto_ui_squash", c.auto_ui_squash);
        read(ws, "full_2d", c.full_2d);
        read(ws, "gte_game_mode", c.gte_game_mode);
        read(ws, "precise_nclip", c.precise_nclip);
        // Comparing the two presence flags with != refuses exactly the case where one key is given
        // without the other; both or neither pass.
        if (ws.contains("gameplay_state_addr") != ws.contains("gameplay_state_values")) {
            refuse("[widescreen] gameplay_state_addr and gameplay_state_values must be set together");
        }
        if (ws.contains("gameplay_state_addr")) {
            c.gameplay_state_addr = hex(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
            read_hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values", c.gameplay_state_values);
            // An empty list still counts as a present key and gets past the pairing check, so it
            // has to be refused separately.
            if (c.gameplay_state_values.empty()) {
                refuse("[widescreen] gameplay_state_values must not be empty");
            }
        }
        read(ws, "native_wide", c.native_wide);
        read(ws, "nw_hud_corners", c.nw_hud_corners);
        if (ws.contains("nw_left_hud_packet_lo") != ws.contains("nw_left_hud_packet_hi")) {
            refuse("[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together");
        }
        if (ws.contains("nw_left_hud_packet_lo")) {
            c.nw_left_hud_packet_lo = hex(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
            c.nw_left_hud_packet_hi = hex(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
            // Equal bounds are refused too. The addresses are compared as written, without the
            // segment mask, so both ends should use the same segment: a low end of 0xA0100000 with
            // a high end of 0x80200000 counts as reversed.
            if (c.nw_left_hud_packet_lo >= c.nw_left_hud_packet_hi) {
                refuse("[widescreen] nw_left_hud_packet range is empty or reversed");
            }
        }
        read(ws, "nw_backdrop", c.nw_backdrop);
        read(ws, "clear_reveal", c.clear_reveal);
        read(ws, "nw_flat_backdrop", c.nw_flat_backdrop);
        read(ws, "nw_phase_backdrop", c.nw_phase_backdrop);
        read(ws, "nw_textured_edges", c.nw_textured_edges);
        if (std::optional<int64_t> s = opt<int64_t>(ws, "nw_textured_edge_scale")) {
            // Zero is accepted as a special value outside the range, while 1 to 99 are refused.
            // The test runs on the 64-bit value, before the cast, so that 4294967396 is refused
            // instead of wrapping round to 100.
            if (*s != 0 && (*s < 100 || *s > 400)) {
                refuse("[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]");
            }
            c.nw_textured_edge_scale = int32_t(*s);
        }
        read(ws, "nw_full_mirror", c.nw_full_mirror);
        if (const ConfigValue* bounds = entry(ws, "signed_x_bound")) {
            // Duplicates are tracked per list: each site list that checks for them starts with an
            // empty set, so an address is compared only with the earlier entries of its own list.
            std::set<uint32_t> seen;
            for (const ConfigValue& e : bounds->as_array()) {
                WidescreenSignedBoundSite site;
                site.address = hex(e, "address", "widescreen.signed_x_bound.address");
                site.expected = hex(e, "expected", "widescreen.signed_x_bound.expected");
                if (opcode(site.expected) != 15) {
                    refuse("[[widescreen.signed_x_bound]] expected must be LUI");
                }
                // The insert does the lookup and the recording in one step, and its second result
                // is false when the masked address was already there. An entry for 0xA0012340 is
                // therefore refused after one for 0x80012340.
                if (!seen.insert(site.address & kPhysMask).second) {
                    refuse("duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", site.address);
                }
                c.signed_x_bounds.push_back(site);
            }
        }
        read(ws, "offer", c.widescreen_offer);
        read(ws, "offer_ultrawide", c.offer_ultrawide);
        read(ws, "adaptive_view", c.adaptive_view);
    }

    void cull(const ConfigValue& t, GameConfig& c) const
    {
        // Pairs each key with the vector it fills. The loop below also builds the label for
        // messages from the key, so a further plain address list needs only a new row here.
        const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
            {"bias_sites", &c.cull_bias_sites},
            {"range_sites", &c.cull_range_sites},
            {"a1_sites", &c.cull_a1_sites},
            {"screen_x_sites", &c.cull_screen_x_sites},
            {"slti_sites", &c.cull_slti_sites},
            {"slti_lower_sites", &c.cull_slti_lower_sites},
            {"bltz_sites", &c.cull_bltz_sites},
            {"negsub_sites", &c.cull_negsub_sites},
            {"vxrange_sites", &c.cull_vxrange_sites},
            {"depth_sites", &c.cull_depth_sites},
            {"plane_nx_sites", &c.cull_plane_nx_sites},
            {"xclip_load_sites", &c.cull_xclip_load_sites},
            {"nclip_keep_sites", &c.cull_nclip_keep_sites},
            {"nclip_exact_sites", &c.cull_nclip_exact_sites},
            {"branch_keep_sites", &c.cull_branch_keep_sites},
        };
        for (auto [key, out] : lists) {
            read_hex_list(t, key, fmt::format("widescreen.cull.{}", key), *out);
        }
        if (const ConfigValue* keep = entry(t, "keep")) {
            std::set<uint32_t> seen;
            for (const ConfigValue& e : keep->as_array()) {
                WidescreenCullKeepSite site;
                site.address = hex(e, "address", "widescreen.cull.keep.address");
                site.expected = hex(e, "expected", "widescreen.cull.keep.expected");
                const int64_t result = config_find<int64_t>(e, "result");
                // The expected word is checked for its kind only; whether it matches the
                // instruction at the address is not tested here.
                if (!is_slt_family(site.expected)) {
                    refuse("[[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU");
                }
                // These are the only two values an instruction of the SLT family can produce.
                if (result != 0 && result != 1) {
                    refuse("[[widescreen.cull.keep]] result must be 0 or 1");
                }
                if (!seen.insert(site.address & kPhysMask).second) {
                    refuse("duplicate [[widescreen.cull.keep]] address 0x{:08X}", site.address);
                }
                site.result = int32_t(result);
                c.cull_keep.push_back(site);
            }
        }
        if (const ConfigValue* angle = entry(t, "angle")) {
            std::set<uint32_t> seen;
            for (const ConfigValue& e : angle->as_array()) {
                WidescreenAngleSite site;
                site.address = hex(e, "address", "widescreen.cull.angle.address");
                site.expected = hex(e, "expected", "widescreen.cull.angle.expected");
                if (!is_small_addi_from_zero(site.expected)) {
                    refuse("[[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]");
                }
                // MIPS instructions are four bytes long and aligned to four, so an address such as
                // 0x80012342 cannot be the start of one.
                if (site.address % 4 != 0) {
                    refuse("cull-angle address 0x{:08X} is not instruction-aligned", site.address);
                }
                if (!seen.insert(site.address & kPhysMask).second) {
                    refuse("duplicate cull-angle address 0x{:08X}", site.address);
                }
                c.cull_angle.push_back(site);
            }
        }
        if (const ConfigValue* cone = entry(t, "aspect_cone")) {
            aspect_cone(*cone, c);
        }
        // Both guard widths share one range check, and a key that is absent leaves its field as it
        // was.
        for (auto [key, out] : {std::pair{"guard_pixels", &c.cull_guard_pixels},
                                std::pair{"activation_guard_pixels", &c.cull_activation_guard_pixels}}) {
            if (std::optional<int64_t> v = opt<int64_t>(t, key)) {
                if (*v < 0 || *v > 256) {
                    refuse("[widescreen.cull] {} must be in [0, 256]", key);
                }
                *out = int32_t(*v);
            }
        }
        read_hex_list(t, "screen_w_imms", "widescreen.cull.screen_w_imms", c.cull_screen_w_imms);
        read_hex_list(t, "screen_h_imms", "widescreen.cull.screen_h_imms", c.cull_screen_h_imms);
        read(t, "auto_screen_x", c.cull_auto_screen_x);
        read(t, "auto_backdrop", c.cull_auto_backdrop);
    }

    // Works in two stages: the table-wide settings are read and checked first, then the sites,
    // which take their default registers from those settings. Numbers are held as 64-bit values
    // until their range is checked, so the narrowing casts cannot change them.
    void aspect_cone(const ConfigValue& t, GameConfig& c) const
    {
        constexpr const char* kTable = "[widescreen.cull.aspect_cone]";
        auto field = [](const char* key) { return fmt::format("widescreen.cull.aspect_cone.{}", key); };
        WidescreenAspectCone& cone = c.aspect_cone;
        cone.forward_addr = hex(t, "forward_addr", field("forward_addr"));
        const int64_t type_offset = config_find<int64_t>(t, "object_type_offset");
        // The order is object, x, z, y, with z before y. The assignments from regs further down go
        // by these positions, so a change of order has to be made in both places.
        const int64_t regs[4] = {config_find<int64_t>(t, "object_reg"), config_find<int64_t>(t, "x_reg"),
                                 config_find<int64_t>(t, "z_reg"), config_find<int64_t>(t, "y_reg")};
        // These two are optional, and a value of the wrong type, such as a quoted number, also
        // gives 0 and not an error.
        const int64_t hysteresis = lenient_int(t, "hysteresis_pixels", 0);
        const int64_t reserve = lenient_int(t, "queue_reserve", 0);
        if (type_offset < 0 || type_offset > 65535) {
            refuse("{} object_type_offset must be in [0, 65535]", kTable);
        }
        for (int64_t r : regs) {
            // A MIPS register field is five bits wide, which gives the indices 0 to 31.
            if (r < 0 || r > 31) {
                refuse("{} register indices must be in [0, 31]", kTable);
            }
        }
        if (hysteresis < 0 || hysteresis > 256 || reserve < 0 || reserve > 256) {
            refuse("{} hysteresis_pixels and queue_reserve must be in [0, 256]", kTable);
        }
        // A MIPS halfword load from an odd address raises an address error; the queue count
        // addresses below are held to the same rule.
        if (cone.forward_addr % 2 != 0) {
            refuse("{} forward_addr must be halfword-aligned", kTable);
        }
        cone.object_type_offset = int32_t(type_offset);
        cone.object_reg = int32_t(regs[0]);
        cone.x_reg = int32_t(regs[1]);
        cone.z_reg = int32_t(regs[2]);
        cone.y_reg = int32_t(regs[3]);
        cone.hysteresis_pixels = int32_t(hysteresis);
        cone.queue_reserve = int32_t(reserve);

        // Checks the length once for each of the three arrays, so the loops below can index 0 to 2
        // without bounds checks of their own.
        auto three = [&](const char* key) -> const ConfigArray& {
            const ConfigArray& a = config_find<ConfigArray>(t, key);
            if (a.size() != 3) {
                refuse("{} {} must contain exactly three values", kTable, key);
            }
            return a;
        };
        const ConfigArray& counts = three("queue_count_addrs");
        for (int i = 0; i < 3; ++i) {
            cone.queue_count_addrs[i] = parse_hex(config_get<std::string>(counts[i]), field("queue_count_addrs"));
        }
        const ConfigArray& caps = three("queue_capacities");
        int64_t capacity[3];
        for (int i = 0; i < 3; ++i) {
            capacity[i] = config_get<int64_t>(caps[i]);
            if (capacity[i] < 0) {
                refuse("{} {} values must be non-negative", kTable, "queue_capacities");
            }
        }
        const ConfigArray& masks = three("queue_type_masks");
        for (int i = 0; i < 3; ++i) {
            cone.queue_type_masks[i] = parse_hex(config_get<std::string>(masks[i]), field("queue_type_masks"));
        }
        // Runs after all three arrays are read, because entries at the same index describe one
        // queue and the masks are compared across queues.
        for (int i = 0; i < 3; ++i) {
            if (cone.queue_count_addrs[i] % 2 != 0) {
                refuse("{} queue_count_addrs values must be halfword-aligned", kTable);
            }
            if (capacity[i] < 1 || capacity[i] > 32767) {
                refuse("{} queue_capacities values must be in [1, 32767]", kTable);
            }
            // Reserving as many places as a queue has would leave none to use: a reserve of 64 is
            // refused for a capacity of 64 and accepted for 65.
            if (reserve >= capacity[i]) {
                refuse("{} queue_reserve must be smaller than every queue capacity", kTable);
            }
            // Comparing each mask with the earlier ones covers every pair once. Masks 0x01, 0x06
            // and 0x08 pass, while 0x03 and 0x02 share a bit and are refused. A mask of 0 overlaps
            // nothing.
            for (int j = 0; j < i; ++j) {
                if (cone.queue_type_masks[i] & cone.queue_type_masks[j]) {
                    refuse("{} queue_type_masks must not overlap", kTable);
                }
            }
            cone.queue_capacities[i] = int32_t(capacity[i]);
        }

        const ConfigValue* sites = entry(t, "sites");
        if (!sites || sites->as_array().empty()) {
            refuse("{} requires at least one [[...sites]] entry", kTable);
        }
        std::set<uint32_t> seen;
        for (const ConfigValue& e : sites->as_array()) {
            WidescreenAspectConeSite site;
            site.address = hex(e, "address", "widescreen.cull.aspect_cone.sites.address");
            site.expected = hex(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
            // The mask keeps the opcode, the shift field and the function code and ignores the
            // three register fields, so 0x0043102A matches as SLT. Unlike the keep list, this one
            // refuses the unsigned forms SLTU and SLTIU.
            const bool slt = (site.expected & 0xFC0007FFu) == 0x2Au;
            const bool slti = opcode(site.expected) == 10;
            if (!slt && !slti) {
                refuse("[[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT");
            }
            // An SLTI carries its threshold in the instruction: 0x28420300 gives 768 unless the
            // key overrides it. An SLT compares two registers and has no such number, so its
            // fallback of 0 fails the range check and makes the key compulsory.
            const int64_t threshold = lenient_int(e, "cosine_threshold", slti ? int64_t(site.expected & 0xFFFF) : 0);
            if (threshold < 1 || threshold > 1023) {
                refuse("[[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] "
                       "(and is required for SLT)");
            }
            site.cosine_threshold = int32_t(threshold);
            const std::pair<const char*, int32_t*> site_regs[] = {{"object_reg", &site.object_reg},
                                                                  {"x_reg", &site.x_reg},
                                                                  {"z_reg", &site.z_reg},
                                                                  {"y_reg", &site.y_reg}};
            // Has to list the registers in the same order as site_regs, since the loop pairs the
            // two by index. A site that names only x_reg keeps the other three from the table.
            const int32_t defaults[4] = {cone.object_reg, cone.x_reg, cone.z_reg, cone.y_reg};
            for (int i = 0; i < 4; ++i) {
                *site_regs[i].second = defaults[i];
                if (std::optional<int64_t> r = opt<int64_t>(e, site_regs[i].first)) {
                    if (*r < 0 || *r > 31) {
                        refuse("[[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", site_regs[i].first);
                    }
                    *site_regs[i].second = int32_t(*r);
                }
            }
            const ConfigValue* guard = entry(e, "queue_guard");
            // The guard is on by default, and only a real boolean false turns it off; the string
            // "false" leaves it on.
            site.queue_guard = (guard && guard->is_boolean()) ? guard->as_boolean() : true;
            if (site.address % 4 != 0) {
                refuse("aspect-cone address 0x{:08X} is not instruction-aligned", site.address);
            }
            if (!seen.insert(site.address & kPhysMask).second) {
                refuse("duplicate aspect-cone address 0x{:08X}", site.address);
            }
            c.aspect_cone_sites.push_back(site);
        }
    }

    // Static because it needs no path: its refusals go straight to fail and failf and name the key
    // alone.
    static void bg2d(const ConfigValue& t, WidescreenBg2d& b)
    {
        auto field = [](const char* key) { return fmt::format("widescreen.bg2d.{}", key); };
        const std::pair<const char*, uint32_t*> addrs[] = {
            {"count_site", &b.count_site},         {"startcol_site", &b.startcol_site},
            {"startx_site", &b.startx_site},       {"stream_left_site", &b.stream_left_site},
            {"stream_right_site", &b.stream_right_site}, {"bufbase_site", &b.bufbase_site},
            {"cap_site", &b.cap_site},             {"layer_base", &b.layer_base},
            {"ring_base", &b.ring_base},           {"map_size_addr", &b.map_size_addr},
            {"layer_stride_addr", &b.layer_stride_addr},
        };
        for (auto [key, out] : addrs) {
            if (std::optional<uint32_t> v = opt_hex(t, key, field(key))) {
                *out = *v;
            }
        }
        const std::pair<const char*, uint32_t*> counts[] = {{"ring_cols", &b.ring_cols},
                                                            {"layer_count", &b.layer_count},
                                                            {"layer_struct_stride", &b.layer_struct_stride},
                                                            {"packet_cap", &b.packet_cap}};
        for (auto [key, out] : counts) {
            if (std::optional<int64_t> v = opt<int64_t>(t, key)) {
                // Both ends are tested before the cast to 32 bits, so neither a negative number
                // nor one above 4294967295 can wrap into a plausible count.
                if (*v < 1 || *v > int64_t(UINT32_MAX)) {
                    failf("widescreen.bg2d.{} must be a positive 32-bit integer", key);
                }
                *out = uint32_t(*v);
            }
        }
        // A power of two has a single bit set, so it shares none with the number below it: 64 & 63
        // is 0, while 48 & 47 is 32 and is refused. The test also runs when the key is absent, and
        // a field holding 0 passes it.
        if ((b.ring_cols & (b.ring_cols - 1)) != 0) {
            fail("widescreen.bg2d.ring_cols must be a power of two");
        }
        if (std::optional<uint32_t> v = opt_hex(t, "init_func", field("init_func"))) {
            b.init_func = *v;
        }
    }
};

}  // namespace

// Without a [widescreen] table the config is left untouched. The sub-tables are looked up inside
// that table, so they are read only when it exists, and after its own keys.
void read_widescreen_tables(const ConfigValue& document, const std::string& path_text, GameConfig& c)
{
    const ConfigValue* ws = entry(document, "widescreen");
    if (!ws) {
        return;
    }
    const Reader reader{path_text};
    reader.widescreen(*ws, c);
    if (const ConfigValue* t = entry(*ws, "cull")) {
        reader.cull(*t, c);
    }
    if (const ConfigValue* t = entry(*ws, "bg2d")) {
        Reader::bg2d(*t, c.bg2d);
    }
    if (const ConfigValue* t = entry(*ws, "backdrop")) {
        read_hex_list(*t, "x_sites", "widescreen.backdrop.x_sites", c.backdrop_x_sites);
        read_hex_list(*t, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs", c.backdrop_unsquash_funcs);
    }
    if (const ConfigValue* t = entry(*ws, "dome")) {
        read_hex_list(*t, "call_sites", "widescreen.dome.call_sites", c.dome_call_sites);
    }
}

}  // namespace KestravinV4::config_detail
