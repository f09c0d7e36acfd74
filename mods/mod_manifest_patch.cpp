// Reading the [[patch]] entries of manifest.toml: guarded byte patches whose every rule is checked
// here, so resolution can rely on them.
#include <vector>

#include "mods/mod_manifest_read.h"

namespace KestravinV4::mod_manifest {

namespace {

// Matches the name exactly, including case. On false, out is left as it was, so the caller must
// refuse before using the encoding.
bool parse_value_encoding(const std::string& name, ModValueEncoding& out)
{
    static const struct {
        const char* name;
        ModValueEncoding value;
    } kNames[] = {{"u8", ModValueEncoding::u8},
                  {"u16le", ModValueEncoding::u16le},
                  {"u32le", ModValueEncoding::u32le},
                  {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32}};
    for (const auto& n : kNames) {
        if (name == n.name) {
            out = n.value;
            return true;
        }
    }
    return false;
}

bool parse_integer_predicate_op(const std::string& name, ModIntegerPredicateOp& out)
{
    // The index of the match is converted straight to the enum, so this list must stay in the
    // enum's order: "eq" gives 0 and "ge" gives 5. Reordering either one alone would silently
    // change which comparison is made.
    static const char* const kNames[] = {"eq", "ne", "lt", "le", "gt", "ge"};
    for (int i = 0; i < 6; ++i) {
        if (name == kNames[i]) {
            out = ModIntegerPredicateOp(i);
            return true;
        }
    }
    return false;
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int. The bytes 01 80 08 3C give 0x3C088001.
uint32_t le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

// A LUI of a non-zero register followed by an ORI of that register into itself: one 32-bit
// constant whose halves are the two immediates.
bool linked_lui_ori(const uint8_t* guard)
{
    // Reads eight bytes, so callers must first know the guard has them. For example, 0x3C088001
    // followed by 0x35081234 passes: opcode 15 loads 0x8001 into the upper half of register 8, and
    // opcode 13 ors 0x1234 into the same register, giving 0x80011234. Register 0 is excluded
    // because it always reads as zero and cannot hold the constant.
    const uint32_t lui = le32(guard);
    const uint32_t ori = le32(guard + 4);
    const uint32_t rt = (lui >> 16) & 31;
    return (lui >> 26) == 15 && ((lui >> 21) & 31) == 0 && rt != 0 && (ori >> 26) == 13 &&
           ((ori >> 21) & 31) == rt && ((ori >> 16) & 31) == rt;
}

// [offset, offset + width) lies inside a guard of `length` bytes.
bool inside_guard(int64_t offset, uint64_t width, size_t length)
{
    // The first test keeps the subtraction from wrapping, and a negative offset fails it too,
    // since it converts to a huge number. With a length of 8, offset 6 and width 2 pass because 2
    // <= 2, but width 4 does not.
    return uint64_t(offset) <= length && width <= length - uint64_t(offset);
}

// Gives null both for an unknown option and for one of another type, so callers need a single test
// and a single message for the two cases.
const ModOption* integer_option(const ModPackage& p, const std::string& feature, const std::string& id)
{
    const ModOption* o = find_option(p, feature, id);
    return o != nullptr && o->type == ModOptionType::integer ? o : nullptr;
}

// A byte range of a guard that one sparse field owns.
struct RelativeRange {
    // Counted from the start of the guard, not from the patch target. The range ends just before
    // offset + length.
    uint64_t offset;
    uint64_t length;
};

// Reads a patch whose bytes come from an integer option. read_patch must already have set the
// feature, target, offset and expected bytes, because the checks here use all four.
void read_replace_from(const ManifestScope& scope, const ConfigValue& rf, ModPatch& patch)
{
    if (scope.format_version < 2) {
        refuse("replace_from requires format_version 2");
    }
    only_keys(rf, {"option", "encoding", "offset", "addend", "omit_when_default"}, "replace_from has unknown field: ");
    patch.replace_from_option = required_string(rf, "option");
    const std::string encoding = required_string(rf, "encoding");
    patch.replace_from_offset = lenient_integer(rf, "offset", 0);
    if (patch.replace_from_offset < 0) {
        refuse("replace_from offset must not be negative");
    }
    patch.replace_from_addend = lenient_integer(rf, "addend", 0);
    patch.omit_when_default = lenient_boolean(rf, "omit_when_default");
    if (!parse_value_encoding(encoding, patch.replace_from_encoding)) {
        refuse("replace_from encoding is unsupported");
    }
    // Valid only after the encoding has been parsed above. The typed form and omit_when_default
    // need version 3, although replace_from as a whole is open from version 2.
    const bool typed = patch.replace_from_encoding == ModValueEncoding::mips_lui_ori_u32;
    if ((typed || patch.omit_when_default) && scope.format_version < 3) {
        refuse("typed MIPS encodings and omit_when_default require format_version 3");
    }
    const ModOption* o = integer_option(scope.package, patch.feature, patch.replace_from_option);
    if (o == nullptr) {
        refuse("replace_from must reference a same-feature integer option");
    }
    if (!inside_guard(patch.replace_from_offset, mod_encoding_width(patch.replace_from_encoding),
                      patch.expected.size())) {
        refuse("replace_from value exceeds expected byte range");
    }
    // The option's whole range is tested, not just its default, so no later choice by the user can
    // overflow the field. An option from 0 to 255 with an addend of 1 would reach 256, more than
    // one byte can hold.
    if (!option_range_fits_encoding(o->min, o->max, patch.replace_from_encoding, patch.replace_from_addend)) {
        refuse("replace_from option range/addend does not fit encoding");
    }
    if (typed) {
        // The guard must be exactly the two instructions, eight bytes on a four-byte boundary. The
        // size test also has to come before linked_lui_ori, which reads all eight bytes without
        // checking.
        if (patch.target != ModPatchTarget::main_exe || patch.expected.size() != 8 || patch.offset % 4 != 0 ||
            patch.replace_from_addend != 0 || patch.replace_from_offset != 0) {
            refuse("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                   "zero without an addend");
        }
        if (!linked_lui_ori(patch.expected.data())) {
            refuse("typed MIPS encoding guard is not a linked LUI/ORI register pair");
        }
    }
}

// Reads a patch that changes only parts of its guard. Each field is either literal bytes or an
// encoded option, must lie inside the expected bytes, and may not share a byte with another field.
void read_fields(const ManifestScope& scope, const ConfigValue& fields, ModPatch& patch)
{
    if (scope.format_version < 4) {
        refuse("sparse patch fields require format_version 4");
    }
    const ConfigArray& list = fields.as_array();
    if (list.empty()) {
        refuse("sparse patch fields must not be empty");
    }
    const size_t guard = patch.expected.size();
    // Collects the ranges of all the fields accepted so far in this patch, so every new field is
    // compared with each earlier one, in whatever order they are listed.
    std::vector<RelativeRange> owned;
    for (const ConfigValue& entry : list) {
        only_keys(entry, {"offset", "replace", "option", "encoding", "addend"}, "sparse patch field has unknown field: ");
        ModPatchField field;
        field.offset = lenient_integer(entry, "offset", 0);
        if (field.offset < 0) {
            refuse("sparse patch field offset must not be negative");
        }
        const bool literal = entry.contains("replace");
        const bool dynamic = entry.contains("option") || entry.contains("encoding") || entry.contains("addend");
        // Equal means both or neither. Any one of the three option keys makes a field dynamic, so
        // an addend next to a literal replace is refused instead of being ignored.
        if (literal == dynamic) {
            refuse("sparse patch field requires exactly one of literal replace or option encoding");
        }
        const uint64_t at = uint64_t(field.offset);
        std::vector<RelativeRange> ranges;
        if (dynamic) {
            if (!entry.contains("option") || !entry.contains("encoding")) {
                refuse("sparse dynamic field requires option and encoding");
            }
            field.option = required_string(entry, "option");
            const std::string encoding = required_string(entry, "encoding");
            field.addend = lenient_integer(entry, "addend", 0);
            if (!parse_value_encoding(encoding, field.encoding)) {
                refuse("sparse dynamic field encoding is unsupported");
            }
            const ModOption* o = integer_option(scope.package, patch.feature, field.option);
            if (o == nullptr) {
                refuse("sparse dynamic field must reference a same-feature integer option");
            }
            if (!option_range_fits_encoding(o->min, o->max, field.encoding, field.addend)) {
                refuse("sparse dynamic field option range/addend does not fit encoding");
            }
            const bool typed = field.encoding == ModValueEncoding::mips_lui_ori_u32;
            // The order of these tests matters: inside_guard must confirm eight bytes before
            // linked_lui_ori reads them. Unlike replace_from, the pair may sit anywhere in the
            // guard, as the alignment is that of the final address: a patch at 0x80010002 with a
            // field at 2 gives 0x80010004, which is divisible by 4.
            if (typed && (patch.target != ModPatchTarget::main_exe || field.addend != 0 ||
                          (patch.offset + at) % 4 != 0 || !inside_guard(field.offset, 8, guard) ||
                          !linked_lui_ori(patch.expected.data() + at))) {
                refuse("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
            }
            if (!inside_guard(field.offset, mod_encoding_width(field.encoding), guard)) {
                refuse("sparse patch field exceeds expected guard");
            }
            // A typed field owns only the two immediates of its little-endian instruction words.
            if (typed) {
                // For a pair at 0 these are bytes 0-1 and 4-5. Bytes 2-3 and 6-7, with the opcodes
                // and registers, are not claimed by the field.
                ranges = {{at, 2}, {at + 4, 2}};
            } else {
                ranges = {{at, mod_encoding_width(field.encoding)}};
            }
        } else {
            if (!parse_hex_bytes(entry.at("replace").as_string(), field.replace) || field.replace.empty()) {
                refuse("sparse patch literal field must be non-empty hex");
            }
            if (!inside_guard(field.offset, field.replace.size(), guard)) {
                refuse("sparse patch field exceeds expected guard");
            }
            ranges = {{at, field.replace.size()}};
        }
        for (const RelativeRange& r : ranges) {
            for (const RelativeRange& o : owned) {
                // Two ranges overlap when each starts before the other ends. A field on bytes 0-3
                // and one on bytes 2-3 collide, since 2 < 4 and 0 < 4. Neighbours on bytes 0-1 and
                // 2-3 do not, since 2 < 2 is false.
                if (r.offset < o.offset + o.length && o.offset < r.offset + r.length) {
                    refuse("sparse patch fields overlap");
                }
            }
            owned.push_back(r);
        }
        patch.fields.push_back(std::move(field));
    }
}

// Uses the length of the guard for every kind of patch, since neither a replacement nor a field
// may reach beyond it.
void check_bounds(const ModPatch& patch)
{
    const uint64_t length = patch.expected.size();
    if (patch.target == ModPatchTarget::main_exe) {
        // The end may equal 0x100000000, as it is one past the last byte. Four bytes at 0xFFFFFFFC
        // just fit, while five are refused.
        if (patch.offset > 0xFFFFFFFFu || patch.offset + length > 0x100000000u) {
            refuse("main_exe patch exceeds 32-bit guest address space");
        }
        return;
    }
    const uint64_t sector = patch.target == ModPatchTarget::disc_raw ? 2352 : 2048;
    // A patch has to stay within one sector of its own view of the disc. In the raw view, two
    // bytes at offset 2350 end exactly at 2352 and pass, while three would reach into the next
    // sector.
    if (patch.offset % sector + length > sector) {
        refuse("disc patch may not cross a sector boundary");
    }
    if (patch.offset / sector > 0xFFFFFFFFu) {
        refuse("disc patch LBA exceeds runtime index range");
    }
}

// Adds a comparison with an integer option to the patch. The option must belong to the patch's own
// feature, and the value must lie within that option's bounds for every operator.
void read_when_integer(const ManifestScope& scope, const ConfigValue& wi, ModPatch& patch)
{
    if (scope.format_version < 4) {
        refuse("when_integer requires format_version 4");
    }
    only_keys(wi, {"option", "op", "value"}, "when_integer has unknown field: ");
    patch.when_integer_option = required_string(wi, "option");
    const std::string op = required_string(wi, "op");
    patch.when_integer_value = required_integer(wi, "value");
    if (!parse_integer_predicate_op(op, patch.when_integer_op)) {
        refuse("when_integer op must be eq, ne, lt, le, gt, or ge");
    }
    const ModOption* o = integer_option(scope.package, patch.feature, patch.when_integer_option);
    if (o == nullptr) {
        refuse("when_integer must reference a same-feature integer option");
    }
    const int64_t v = patch.when_integer_value;
    if (v < o->min || v > o->max) {
        refuse("when_integer value is outside option bounds");
    }
    const bool equality = patch.when_integer_op == ModIntegerPredicateOp::eq || patch.when_integer_op == ModIntegerPredicateOp::ne;
    // Equality makes sense only for a value the option can take. With min 0 and step 5, "eq" 7
    // leaves a remainder of 2 and is refused because it could never be true. "lt" 7 is accepted,
    // as it still separates 5 from 10. The step test guards the remainder against division by
    // zero.
    if (equality && (o->step < 1 || (uint64_t(v) - uint64_t(o->min)) % uint64_t(o->step) != 0)) {
        refuse("when_integer equality value is not selectable");
    }
    patch.has_when_integer = true;
}

// Refuses negative numbers before the caller converts to unsigned, where -1 would become a huge
// offset. The message is passed in because main_exe speaks of an address and the disc targets of
// an offset.
int64_t read_position(const ConfigValue& entry, const char* key, const char* message)
{
    const int64_t v = required_integer(entry, key);
    if (v < 0) {
        refuse(message);
    }
    return v;
}

// Builds one patch step by step. The feature, target, offset and expected bytes come first because
// the replacement readers check against them. The patch is stored only at the end, so a refused
// entry leaves nothing in p.patches.
void read_patch(ManifestScope& scope, const ConfigValue& entry, size_t position)
{
    ModPackage& p = scope.package;
    ModPatch patch;
    patch.feature = scope.entry_feature(entry);
    if (find_feature(p, patch.feature) == nullptr) {
        refuse("patch references unknown feature");
    }
    const std::string target = required_string(entry, "target");
    if (target == "main_exe") {
        patch.target = ModPatchTarget::main_exe;
        // Executable patches take their position from the key "address", disc patches from
        // "offset". Both end up in patch.offset, so its meaning depends on the target.
        patch.offset = uint64_t(read_position(entry, "address", "patch address is negative"));
    } else if (target == "disc_raw" || target == "disc") {
        patch.target = ModPatchTarget::disc_raw;
        patch.offset = uint64_t(read_position(entry, "offset", "patch offset is negative"));
    } else if (target == "disc_user") {
        patch.target = ModPatchTarget::disc_user;
        patch.offset = uint64_t(read_position(entry, "offset", "patch offset is negative"));
    } else {
        refuse("patch target must be main_exe, disc_raw, or disc_user");
    }
    if (!parse_hex_bytes(required_string(entry, "expected"), patch.expected) || patch.expected.empty()) {
        refuse("patch expected must be non-empty hex");
    }
    const ConfigValue* replace = entry.find("replace");
    const ConfigValue* replace_from = entry.find("replace_from");
    const ConfigValue* fields = entry.find("fields");
    // Each comparison counts as 0 or 1, so the sum is the number of replacement forms given. Zero
    // is refused just as two or three are.
    if ((replace != nullptr) + (replace_from != nullptr) + (fields != nullptr) != 1) {
        refuse("patch requires exactly one of replace, replace_from, or fields");
    }
    if (replace != nullptr) {
        // The expected bytes are known to be non-empty here, so equal length also rules out an
        // empty replacement.
        if (!parse_hex_bytes(replace->as_string(), patch.replace) || patch.replace.size() != patch.expected.size()) {
            refuse("patch expected/replace must be equal-length non-empty hex");
        }
    } else if (replace_from != nullptr) {
        read_replace_from(scope, *replace_from, patch);
    } else {
        read_fields(scope, *fields, patch);
    }
    check_bounds(patch);
    patch.order = lenient_integer(entry, "order", int64_t(position));
    read_conditions(entry, p.options, patch.feature, patch.conditions, "patch");
    // Only the first condition is repeated in these two fields; patch.conditions remains the full
    // set.
    if (!patch.conditions.empty()) {
        patch.when_option = patch.conditions.begin()->first;
        patch.when_value = patch.conditions.begin()->second;
    }
    if (const ConfigValue* wi = entry.find("when_integer")) {
        read_when_integer(scope, *wi, patch);
    }
    p.patches.push_back(std::move(patch));
}

}  // namespace

void read_patches(ManifestScope& scope)
{
    if (const ConfigArray* patches = optional_array(scope.document, "patch")) {
        // The index is handed on because a patch without an order of its own takes its place in
        // the list instead.
        for (size_t i = 0; i < patches->size(); ++i) {
            read_patch(scope, (*patches)[i], i);
        }
    }
}

}  // namespace KestravinV4::mod_manifest
