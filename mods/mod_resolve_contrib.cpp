// What one package of the plan contributes under its selection: guarded writes from its patches
// (or its built-in resolver), its derived discs, overlays, plugins and resources.
#include <algorithm>

#include "mods/mod_files.h"
#include "mods/mod_registry.h"
#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection.h"
#include "mods/mod_values.h"

namespace KestravinV4::mod_resolve {

namespace {

// A feature name that the package does not define counts as off.
bool feature_on(const ModPackage& package, const ModSelection& selection, const std::string& feature)
{
    const ModFeature* f = find_feature(package, feature);
    return f != nullptr && is_feature_enabled(package, selection, *f);
}

// Entries that act only when their feature is on and their conditions hold, in ascending `order`;
// equal orders keep manifest order.
template <class Entry, class Extra>
std::vector<const Entry*> selected_in_order(const ModPackage& package, const ModSelection& selection,
                                            const std::vector<Entry>& entries, Extra&& extra)
{
    // The pointers refer to the package's own entries, so the result is usable only while the
    // package stays unchanged.
    std::vector<const Entry*> out;
    for (const Entry& e : entries) {
        // `extra` comes last and is therefore asked only about entries whose feature is on and
        // whose conditions match.
        if (feature_on(package, selection, e.feature) &&
            conditions_match(package, selection, e.feature, e.conditions) && extra(e)) {
            out.push_back(&e);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    return out;
}

bool integer_predicate(int64_t value, ModIntegerPredicateOp op, int64_t literal)
{
    switch (op) {
    case ModIntegerPredicateOp::eq: return value == literal;
    case ModIntegerPredicateOp::ne: return value != literal;
    case ModIntegerPredicateOp::lt: return value < literal;
    case ModIntegerPredicateOp::le: return value <= literal;
    case ModIntegerPredicateOp::gt: return value > literal;
    case ModIntegerPredicateOp::ge: return value >= literal;
    }
    return false;
}

// The option's value plus the addend, when it is a canonical integer that the encoding can hold.
bool encodable(const std::string& text, int64_t addend, ModValueEncoding encoding, uint64_t& out)
{
    int64_t value = 0;
    int64_t sum = 0;
    // The order matters: the sum exists only once the text has parsed, and the sign is tested
    // before the cast to unsigned. For an encoding whose maximum is 255, "250" with addend 10
    // gives 260 and fails, while "-2" with addend 3 gives 1 and passes. `out` is left untouched on
    // failure.
    if (!parse_canonical_int64(text, value) || __builtin_add_overflow(value, addend, &sum) || sum < 0 ||
        uint64_t(sum) > mod_encoding_max(encoding)) {
        return false;
    }
    out = uint64_t(sum);
    return true;
}

// `width` bytes of `value`, least significant first.
std::vector<uint8_t> little_endian(uint64_t value, uint64_t width)
{
    // `width` may be at most 8, since a shift by 64 bits is undefined. The value 0x1234 in 2 bytes
    // becomes 34 12; higher bits that do not fit are dropped, so callers check the range first.
    std::vector<uint8_t> bytes(width);
    for (uint64_t i = 0; i < width; ++i) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
    return bytes;
}

// A LUI/ORI pair takes the upper half of the value in the first instruction's immediate and the
// lower half in the second's (4 bytes on).
constexpr uint64_t kLuiOriSecondImmediate = 4;

// Turns an option's value into a full replacement as long as the guard. `write` arrives with its
// target, offset, guard and owner already filled in.
void add_replace_from_write(const ModPackage& p, const ModSelection& s, const ModPatch& patch,
                            ModResolution::Write write, ModResolution& plan)
{
    const std::string value = effective_option_value(p, s, patch.feature, patch.replace_from_option);
    const ModOption* option = find_option(p, patch.feature, patch.replace_from_option);
    // The comparison is on the text, before the addend is applied. Leaving here is not an error:
    // the patch just contributes nothing.
    if (patch.omit_when_default && option != nullptr && value == option->default_value) {
        return;
    }
    const auto failed = [&] {
        plan.errors.push_back(p.id + "/" + patch.feature + ": could not encode replace_from option " +
                              patch.replace_from_option);
    };
    uint64_t n = 0;
    if (!encodable(value, patch.replace_from_addend, patch.replace_from_encoding, n)) {
        return failed();
    }
    // Starting from the guard bytes leaves everything around the encoded value as it was.
    write.replace = write.expected;
    const auto put = [&](uint64_t at, const std::vector<uint8_t>& bytes) {
        // Comparing `at` first keeps the subtraction from wrapping. In an 8-byte guard, 2 bytes at
        // 6 fit, but 4 bytes at 6 do not.
        if (at > write.replace.size() || bytes.size() > write.replace.size() - at) {
            return false;   // the manifest reader keeps every position inside the guard
        }
        std::copy(bytes.begin(), bytes.end(), write.replace.begin() + ptrdiff_t(at));
        return true;
    };
    bool placed = false;
    if (patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32) {
        // For 0x80123456 the bytes 12 80 go to position 0 and 56 34 to position 4, so the guard
        // needs at least 6 bytes. ORI zero-extends its immediate, so the upper half needs no
        // correction for the lower one. The patch's own replace offset is not used for this
        // encoding.
        placed = put(0, little_endian(n >> 16, 2)) && put(kLuiOriSecondImmediate, little_endian(n & 0xFFFF, 2));
    } else {
        placed = patch.replace_from_offset >= 0 &&
                 put(uint64_t(patch.replace_from_offset),
                     little_endian(n, mod_encoding_width(patch.replace_from_encoding)));
    }
    if (!placed) {
        return failed();
    }
    // A value that changes nothing is no write, unless the patch stands for its value even then.
    if (write.replace != write.expected || patch.omit_when_default) {
        plan.writes.push_back(std::move(write));
    }
}

// Gathers separate small fields under one guard, so bytes between them are not rewritten. The
// fields reach the plan together or not at all.
void add_sparse_write(const ModPackage& p, const ModSelection& s, const ModPatch& patch, ModResolution::Write write,
                      ModResolution& plan)
{
    std::vector<ModResolution::Write::Field> fields;
    const auto yield = [&](uint64_t at, std::vector<uint8_t> bytes) {
        // Only a field wholly inside the guard can be compared with the stock bytes. With a 4-byte
        // guard, 2 bytes at 2 are compared, while 2 bytes at 3 reach past its end and are kept
        // without comparison.
        const bool inside = at <= write.expected.size() && bytes.size() <= write.expected.size() - at;
        if (inside && std::equal(bytes.begin(), bytes.end(), write.expected.begin() + ptrdiff_t(at))) {
            return;   // it would change nothing
        }
        fields.push_back({at, std::move(bytes)});
    };
    for (const ModPatchField& field : patch.fields) {
        const uint64_t at = uint64_t(field.offset);
        // Fixed bytes take precedence: a field that has them does not look at its option.
        if (!field.replace.empty()) {
            yield(at, field.replace);
            continue;
        }
        uint64_t n = 0;
        // One value that cannot be encoded drops the whole write, including the fields gathered so
        // far.
        if (!encodable(effective_option_value(p, s, patch.feature, field.option), field.addend, field.encoding, n)) {
            plan.errors.push_back(p.id + "/" + patch.feature + ": could not encode sparse field option " +
                                  field.option);
            return;
        }
        if (field.encoding == ModValueEncoding::mips_lui_ori_u32) {
            // The halves become two fields, each compared by itself, so a change in the lower half
            // alone leaves the first instruction out of the write.
            yield(at, little_endian(n >> 16, 2));
            yield(at + kLuiOriSecondImmediate, little_endian(n & 0xFFFF, 2));
        } else {
            yield(at, little_endian(n, mod_encoding_width(field.encoding)));
        }
    }
    // With nothing to change there is no write, and so its guard is not tested at launch either.
    if (fields.empty()) {
        return;
    }
    // Fields with equal offsets keep the order in which they were gathered.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    // A non-empty field list is what marks the write as sparse: write_into() then goes by the
    // fields and ignores `replace`, which stays empty.
    write.fields = std::move(fields);
    plan.writes.push_back(std::move(write));
}

}  // namespace

// A patch takes one of three forms, tried in this order: sparse fields, a value from an option,
// fixed bytes.
void add_patch_writes(const ModPackage& p, const ModSelection& s, ModResolution& plan)
{
    const auto when_integer_holds = [&](const ModPatch& patch) {
        if (!patch.has_when_integer) {
            return true;
        }
        int64_t value = 0;
        // An option text that is not a canonical integer makes the condition false, so the patch
        // is skipped without an error.
        return parse_canonical_int64(effective_option_value(p, s, patch.feature, patch.when_integer_option), value) &&
               integer_predicate(value, patch.when_integer_op, patch.when_integer_value);
    };
    for (const ModPatch* patch : selected_in_order(p, s, p.patches, when_integer_holds)) {
        ModResolution::Write write;
        write.target = patch->target;
        write.offset = patch->offset;
        // These are the guard bytes; for disc writes they are compared with each sector as it is
        // read, before anything is written to it.
        write.expected = patch->expected;
        write.package = p.id;
        write.feature = patch->feature;
        if (!patch->fields.empty()) {
            add_sparse_write(p, s, *patch, std::move(write), plan);
        } else if (!patch->replace_from_option.empty()) {
            add_replace_from_write(p, s, *patch, std::move(write), plan);
        } else {
            // Fixed bytes go into the plan even when they equal the guard, unlike the other two
            // forms.
            write.replace = patch->replace;
            plan.writes.push_back(std::move(write));
        }
    }
}

void add_builtin_writes(const ModPackage& p, const ModSelection& s, const ModBuiltinResolverContext& context,
                        ModResolution& plan)
{
    // Takes what follows the first colon, so "builtin:abc" gives "abc", the same name that the
    // participant check looked up.
    const std::string id = p.resolver.substr(p.resolver.find(':') + 1);
    const ModBuiltinResolver* resolver = mod_find_builtin_resolver(id);
    if (resolver == nullptr || !*resolver) {
        return;   // reported by the participant checks, which end resolution before this
    }
    // The resolver appends directly to the plan's writes and errors. The general message is added
    // only when the plan has no error yet, so that a resolver returning false makes the plan fail
    // even if it gave no reason.
    if (!(*resolver)(p, s, context, plan.writes, plan.errors) && plan.errors.empty()) {
        plan.errors.push_back(p.id + ": built-in resolver failed");
    }
}

void add_derived_discs(const ModPackage& p, const ModSelection& s, ModResolution& plan)
{
    // Derived discs belong to the implicit feature, which must come first in the package, and
    // follow the selection's own switch. Testing for an empty list first keeps the index valid.
    if (p.features.empty() || !p.features[0].implicit || !s.enabled) {
        return;
    }
    for (const ModDerivedDisc& disc : p.derived_discs) {
        // The conditions are evaluated under the fixed feature name "legacy" instead of one named
        // by the entry. Discs stay in manifest order.
        if (conditions_match(p, s, "legacy", disc.conditions)) {
            plan.derived_discs.push_back(
                {disc.kind, disc.patch, disc.patch_sha256, uint64_t(disc.output_size), disc.output_sha256, p.id});
        }
    }
}

void add_overlays(const ModPackage& p, const ModSelection& s, const ModParticipantMap& participants,
                  const ModSelectionMap& selections, ModResolution& plan)
{
    // A package that does not take part counts as having every feature off.
    const auto when_feature_holds = [&](const ModOverlay& overlay) {
        if (!overlay.has_when_feature) {
            return true;
        }
        bool state = false;
        const auto other = participants.find(overlay.when_feature_package);
        if (other != participants.end()) {
            const ModPackage& q = *other->second;
            const ModFeature* f = find_feature(q, overlay.when_feature_feature);
            // The other package is judged by its own selection, not by `s`. A feature it does not
            // define counts as off.
            state = f != nullptr && is_feature_enabled(q, selection_in(selections, q.id), *f);
        }
        // A condition can also ask for "off": with when_feature_enabled false, the overlay applies
        // when the other package is absent.
        return state == overlay.when_feature_enabled;
    };
    for (const ModOverlay* overlay : selected_in_order(p, s, p.overlays, when_feature_holds)) {
        const std::string where = p.id + "/" + overlay->feature + ": ";
        std::vector<uint8_t> payload;
        std::string why;
        // Read under the same rule as when the manifest was: only from inside the package.
        if (!read_file_within(p.directory, overlay->file, payload, &why)) {
            plan.errors.push_back(where + why);
            // Going on to the next overlay lets one attempt report every payload that fails.
            continue;
        }
        // The cheap size test comes first and spares hashing a file of the wrong length. The view
        // carries an explicit length, so zero bytes in the payload are hashed as well.
        if (payload.size() != overlay->size ||
            fingerprint_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) !=
                overlay->sha256) {
            plan.errors.push_back(where + "overlay payload changed after installation");
            continue;
        }
        // The plan keeps the bytes themselves, so sector reads need no file access. The digest of
        // the stock range is only passed on here; mod_runtime_commit() compares it with the disc.
        plan.overlays.push_back({overlay->target, overlay->offset, std::move(payload), overlay->sha256,
                                 overlay->expected_sha256, p.id, overlay->feature});
    }
}

void add_plugins(const ModPackage& p, const ModSelection& s, ModResolution& plan)
{
    for (const ModPlugin* plugin : selected_in_order(p, s, p.plugins, [](const ModPlugin&) { return true; })) {
        // Only plugins that passed the selection are looked up, so an unregistered one under a
        // disabled feature does no harm. This step records the plugin and does not start it.
        if (mod_plugin_registered(plugin->id)) {
            plan.plugins.push_back({plugin->id, p.id, plugin->feature});
        } else {
            plan.errors.push_back(p.id + "/" + plugin->feature + ": trusted plugin is unavailable: " + plugin->id);
        }
    }
}

void add_resources(const ModPackage& p, const ModSelection& s, ModResolution& plan)
{
    // Resources have no order or conditions here: their feature alone decides, and they stay in
    // manifest order.
    for (const ModResource& resource : p.resources) {
        if (!feature_on(p, s, resource.feature)) {
            continue;
        }
        std::filesystem::path path = effective_resource_path(p, s, resource.feature, resource.id);
        // An empty path means that nothing was chosen. That is an error for a required resource,
        // while an optional one is left out silently.
        if (!path.empty()) {
            plan.resources.push_back({p.id, resource.feature, resource.id, std::move(path)});
        } else if (resource.required) {
            plan.errors.push_back(p.id + "/" + resource.feature + ": required resource not selected: " + resource.id);
        }
    }
}

}  // namespace KestravinV4::mod_resolve
