// The canonical text of a plan, whose SHA-256 is the plan id: one line per thing that decides
// what the plan does to the game, so equal plans share an id and any change of selection, value,
// version or payload makes a new one.
#include <iterator>

#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection.h"

namespace KestravinV4 {

namespace {

// Appends everything to one string in a fixed order: source disc, packages with their features and
// options, writes, overlays, derived discs, plugins, resources. Lists are walked as the caller
// passes them and nothing is sorted here, so the same items in another order give another text.
// Changing a label, separator or number format changes the plan ids that depend on it.
const char kHexDigits[] = "0123456789abcdef";

// A whole write comes out as "main_exe@80010000:0102>0304:pkg:feat\n", a sparse one as
// "sparse_main_exe@80010000:guard=01020304:owned=1=ff,:pkg:feat\n".
void add_write(std::string& out, const ModResolution::Write& w)
{
    // Having fields is what makes a write sparse; `replace` is then left out of the text.
    const bool sparse = !w.fields.empty();
    out += sparse ? "sparse_" : "";
    out += mod_target_name(w.target);
    out += "@" + mod_resolve::hex_number(w.offset) + ":";
    if (sparse) {
        out += "guard=" + hex_bytes(w.expected) + ":owned=";
        for (const ModResolution::Write::Field& f : w.fields) {
            out += mod_resolve::hex_number(f.offset) + "=" + hex_bytes(f.bytes) + ",";
        }
    } else {
        out += hex_bytes(w.expected) + ">" + hex_bytes(w.replace);
    }
    out += ":" + w.package + ":" + w.feature + "\n";
}

}  // namespace

// Lowercase, without prefix or padding. Digits are stored lowest first and read backwards: 0x1a0
// is stored as '0', 'a', '1' and returned as "1a0".
std::string mod_resolve::hex_number(uint64_t value)
{
    // Sixteen digits hold any 64-bit value.
    char digits[16];
    size_t n = 0;
    // The test comes last so that 0 still yields "0".
    do {
        digits[n++] = kHexDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

// Unlike hex_number this keeps leading zeros: {0x0a, 0xff} gives "0aff", and no bytes give "".
std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources, const std::string& disc_sha256)
{
    std::string out = "source_disc=" + disc_sha256 + "\n";
    // Every feature and option is listed, on or off, so that a value waiting in a disabled feature
    // still names the plan.
    for (const ModPackage* p : packages) {
        const ModSelection& selection = mod_resolve::selection_in(selections, p->id);
        out += p->id + "@" + p->version + "\n";
        for (const ModFeature& f : p->features) {
            out += "feature:" + f.id + "=" + (is_feature_enabled(*p, selection, f) ? "enabled" : "disabled") + "\n";
            for (const ModOption& o : p->options) {
                // Options are grouped under their feature, in package order within it; one that
                // names no feature of the package gets no line.
                if (o.feature == f.id) {
                    out += "feature:" + f.id + ":" + o.id + "=" + effective_option_value(*p, selection, f.id, o.id) +
                           "\n";
                }
            }
        }
    }
    for (const ModResolution::Write& w : writes) {
        add_write(out, w);
    }
    for (const ModResolution::Overlay& o : overlays) {
        // The payload itself is represented by its hash. An unchecked overlay has an empty
        // expected hash, which leaves two colons side by side.
        out += o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay@" : "disc_user_overlay@";
        out += mod_resolve::hex_number(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" +
               o.feature + "\n";
    }
    for (const ModResolution::DerivedDisc& d : derived_discs) {
        // The size is decimal, unlike the hex offsets above; the patch counts by its hash, not its
        // path.
        out += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
               d.output_sha256 + ":" + d.package + "\n";
    }
    for (const ModResolution::Plugin& p : plugins) {
        out += "plugin:" + p.id + ":" + p.package + ":" + p.feature + "\n";
    }
    for (const ModResolution::Resource& r : resources) {
        // The path is part of the text, so choosing another path gives another id.
        out += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=" + r.path.string() + "\n";
    }
    return out;
}

}  // namespace KestravinV4
