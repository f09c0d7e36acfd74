// The plan-wide checks: contributions of different packages (or features) must not fight over a
// plugin or a byte. Each pass keeps the entries it accepts; a later entry is compared only with
// those. Exact duplicates go silently; every real collision is an error with its diagnostic.
#include <algorithm>

#include "mods/mod_resolve_steps.h"

namespace KestravinV4 {

namespace {

// The common part of [a, a + a_length) and [b, b + b_length); empty when lo >= hi.
void overlap(uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length, uint64_t& lo, uint64_t& hi)
{
    // Neither sum may wrap. For example, 4 bytes at 0x10 and 8 bytes at 0x12 give lo 0x12 and hi
    // 0x14; 4 bytes at 0 and 4 at 8 give lo 8 and hi 4, which reads as empty.
    lo = std::max(a, b);
    hi = std::min(a + a_length, b + b_length);
}

// Without fields, `replace` covers the whole guard; with fields, the write owns only the bytes of
// its fields and the rest of `expected` is merely checked.
bool whole_write(const ModResolution::Write& w) { return w.fields.empty(); }

// The forms a write may take; also that no range runs past the end of the 64-bit space, which
// every comparison below relies on.
bool valid_write(const ModResolution::Write& w)
{
    // An unsigned sum that wraps comes out smaller than the offset. A range ending exactly at 2^64
    // is refused too, because its end wraps to 0.
    if (w.expected.empty() || w.offset + w.expected.size() < w.offset) {
        return false;
    }
    if (whole_write(w)) {
        return w.replace.size() == w.expected.size();
    }
    if (!w.replace.empty()) {
        return false;
    }
    // `end` is where the previous field stopped, so fields must ascend without overlapping. In an
    // 8-byte guard, 4 bytes at 0 followed by 4 at 4 pass, while a second field at 2 fails because
    // 2 < 4. The offset is checked against the guard size before the subtraction, which therefore
    // cannot wrap.
    uint64_t end = 0;
    for (const ModResolution::Write::Field& f : w.fields) {
        if (f.bytes.empty() || f.offset < end || f.offset > w.expected.size() ||
            f.bytes.size() > w.expected.size() - f.offset) {
            return false;
        }
        end = f.offset + f.bytes.size();
    }
    return true;
}

// Comparing by position is enough because valid fields are in ascending order. The same bytes
// split into different fields do not count as equal here; such writes go on to the byte
// comparison.
bool same_fields(const ModResolution::Write& a, const ModResolution::Write& b)
{
    if (a.fields.size() != b.fields.size()) {
        return false;
    }
    for (size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes) {
            return false;
        }
    }
    return true;
}

// The target is not compared, so the caller must have matched it already. Package and feature are
// left out on purpose: the same patch from two packages is one write.
bool duplicate_write(const ModResolution::Write& a, const ModResolution::Write& b)
{
    return a.offset == b.offset && a.expected == b.expected && a.replace == b.replace && same_fields(a, b);
}

// The first address where the two guards disagree over their common range.
bool guard_mismatch(const ModResolution::Write& w, const ModResolution::Write& k, uint64_t& address)
{
    uint64_t lo = 0;
    uint64_t hi = 0;
    overlap(w.offset, w.expected.size(), k.offset, k.expected.size(), lo, hi);
    // Guards are compared over their full length, including bytes that neither write changes,
    // since both expectations must hold for the same original data.
    for (uint64_t a = lo; a < hi; ++a) {
        if (w.expected[a - w.offset] != k.expected[a - k.offset]) {
            address = a;
            return true;
        }
    }
    return false;
}

// Refers to the plan being checked and records each collision twice, as text in `errors` and as
// separate parts in `diagnostics`.
struct Collisions {
    ModResolution& plan;

    void report(const char* how, std::string resource, const std::string& package, const std::string& feature,
                const std::string& other_package, const std::string& other_feature)
    {
        ModResolution::Diagnostic d;
        // The message must be built before `resource` is moved into the record on the next line.
        d.message = package + "/" + feature + how + resource + " with " + other_package + "/" + other_feature;
        d.resource = std::move(resource);
        d.package = package;
        d.feature = feature;
        d.other_package = other_package;
        d.other_feature = other_feature;
        plan.errors.push_back(d.message);
        plan.diagnostics.push_back(std::move(d));
    }

    // Passing the same one-byte range twice makes the overlap that byte itself, so address 0x10 is
    // reported as the range from 0x10 to 0x11, end excluded.
    void at_byte(const char* how, ModPatchTarget target, uint64_t address, const std::string& package,
                 const std::string& feature, const std::string& other_package, const std::string& other_feature)
    {
        report(how, overlap_resource(target, address, 1, address, 1), package, feature, other_package, other_feature);
    }
};

constexpr const char* kCollidesAt = " collides at ";
constexpr const char* kIncompatibleGuardAt = " has an incompatible guard at ";

// This adds one error naming the packages in plan order, without a diagnostic, and leaves the
// discs in the plan.
void check_derived_discs(ModResolution& plan)
{
    if (plan.derived_discs.size() <= 1) {
        return;
    }
    std::string message = "more than one derived-disc provider is active: ";
    for (size_t i = 0; i < plan.derived_discs.size(); ++i) {
        message += (i ? ", " : "") + plan.derived_discs[i].package;
    }
    plan.errors.push_back(std::move(message));
}

// The first plugin with an id wins, so `accepted` holds at most one per id and the search can stop
// at the first match. A repeat from the same package and feature is dropped silently; one from
// elsewhere is reported and dropped as well.
void check_plugins(Collisions& c)
{
    std::vector<ModResolution::Plugin> accepted;
    for (ModResolution::Plugin& p : c.plan.plugins) {
        bool keep = true;
        for (const ModResolution::Plugin& k : accepted) {
            if (k.id != p.id) {
                continue;
            }
            if (k.package != p.package || k.feature != p.feature) {
                c.report(kCollidesAt, "plugin:" + p.id, p.package, p.feature, k.package, k.feature);
            }
            keep = false;
            break;
        }
        if (keep) {
            accepted.push_back(std::move(p));
        }
    }
    // Accepted entries were moved out of the plan's list, so that list must be replaced here and
    // not read before.
    c.plan.plugins = std::move(accepted);
}

// Whether `w` may join the writes accepted so far.
bool write_fits(Collisions& c, const ModResolution::Write& w, const std::vector<ModResolution::Write>& accepted)
{
    for (const ModResolution::Write& k : accepted) {
        if (k.target != w.target) {
            continue;
        }
        // Duplicates are dropped before the other tests, with no report.
        if (duplicate_write(w, k)) {
            return false;
        }
        uint64_t address = 0;
        if (guard_mismatch(w, k, address)) {
            c.at_byte(kIncompatibleGuardAt, w.target, address, w.package, w.feature, k.package, k.feature);
            return false;
        }
        // Overlapping guards alone are no collision. With the same 8-byte guard, one write owning
        // bytes 0-1 and another owning bytes 4-5 are both accepted, as are writes that put equal
        // bytes in the same place.
        if (writes_overlap(w, k) && write_overlap_mismatch(w, k, address)) {
            c.at_byte(kCollidesAt, w.target, address, w.package, w.feature, k.package, k.feature);
            return false;
        }
    }
    return true;
}

void check_writes(Collisions& c)
{
    std::vector<ModResolution::Write> accepted;
    for (ModResolution::Write& w : c.plan.writes) {
        // Validation has to come before any comparison, because the range sums and the indexing
        // into `replace` and the fields rely on it. An invalid write adds an error without a
        // diagnostic and is never compared with others.
        if (!valid_write(w)) {
            c.plan.errors.push_back(w.package + "/" + w.feature + ": resolver emitted invalid write");
            continue;
        }
        if (write_fits(c, w, accepted)) {
            accepted.push_back(std::move(w));
        }
    }
    c.plan.writes = std::move(accepted);
}

// The first address in O's range where its payload differs from what a write owns there.
bool overlay_write_mismatch(const ModResolution::Overlay& o, const ModResolution::Write& w, uint64_t& address)
{
    // The span walk cannot be stopped early, so `found` turns the remaining spans into no-ops and
    // keeps the first address from being overwritten.
    bool found = false;
    for_each_owned_span(w, [&](uint64_t start, const uint8_t*, const uint8_t* owned, uint64_t length) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        overlap(o.offset, o.payload.size(), start, length, lo, hi);
        for (uint64_t a = lo; !found && a < hi; ++a) {
            if (o.payload[a - o.offset] != owned[a - start]) {
                address = a;
                found = true;
            }
        }
    });
    return found;
}

bool overlay_fits(Collisions& c, const ModResolution::Overlay& o, const std::vector<ModResolution::Overlay>& accepted)
{
    uint64_t address = 0;
    // These are the writes that `check_writes` accepted. An overlay may cover a write of the same
    // target as long as its payload already holds the bytes that the write puts there.
    for (const ModResolution::Write& w : c.plan.writes) {
        if (w.target == o.target && overlay_write_mismatch(o, w, address)) {
            c.at_byte(kCollidesAt, o.target, address, o.package, o.feature, w.package, w.feature);
            return false;
        }
    }
    for (const ModResolution::Overlay& k : accepted) {
        uint64_t lo = 0;
        uint64_t hi = 0;
        overlap(o.offset, o.payload.size(), k.offset, k.payload.size(), lo, hi);
        // An empty payload makes `lo >= hi` against every overlay, so it never collides with one.
        if (k.target != o.target || lo >= hi) {
            continue;
        }
        // `expected_sha256` is part of the identity: overlays that differ only there are not
        // duplicates, and both stay because their bytes agree.
        if (o.offset == k.offset && o.payload == k.payload && o.expected_sha256 == k.expected_sha256) {
            return false;
        }
        for (uint64_t a = lo; a < hi; ++a) {
            if (o.payload[a - o.offset] != k.payload[a - k.offset]) {
                c.at_byte(kCollidesAt, o.target, a, o.package, o.feature, k.package, k.feature);
                return false;
            }
        }
    }
    return true;
}

void check_overlays(Collisions& c)
{
    std::vector<ModResolution::Overlay> accepted;
    for (ModResolution::Overlay& o : c.plan.overlays) {
        if (overlay_fits(c, o, accepted)) {
            accepted.push_back(std::move(o));
        }
    }
    c.plan.overlays = std::move(accepted);
}

}  // namespace

const char* mod_target_name(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::main_exe: return "main_exe";
    case ModPatchTarget::disc_raw: return "disc_raw";
    case ModPatchTarget::disc_user: return "disc_user";
    }
    // Reached only for a value outside the enumerators.
    return "main_exe";
}

// Hands `fn` the start address in the target, the guard bytes, the new bytes and their length. The
// pointers lead into `write` and must not outlive it. A whole write is one span as long as its
// guard, which requires `replace` to have the same size.
void for_each_owned_span(const ModResolution::Write& write,
                         const std::function<void(uint64_t, const uint8_t*, const uint8_t*, uint64_t)>& fn)
{
    if (write.fields.empty()) {
        fn(write.offset, write.expected.data(), write.replace.data(), write.expected.size());
        return;
    }
    for (const ModResolution::Write::Field& f : write.fields) {
        // Field offsets count from the start of the guard: a 2-byte field at 4 in a write at 0x100
        // gives a span of 2 bytes at 0x104.
        fn(write.offset + f.offset, write.expected.data() + f.offset, f.bytes.data(), f.bytes.size());
    }
}

// Only owned spans count, not guards, and the targets are not compared, so callers must match them
// first.
bool writes_overlap(const ModResolution::Write& a, const ModResolution::Write& b)
{
    bool found = false;
    for_each_owned_span(a, [&](uint64_t a_start, const uint8_t*, const uint8_t*, uint64_t a_length) {
        for_each_owned_span(b, [&](uint64_t b_start, const uint8_t*, const uint8_t*, uint64_t b_length) {
            uint64_t lo = 0;
            uint64_t hi = 0;
            overlap(a_start, a_length, b_start, b_length, lo, hi);
            found = found || lo < hi;
        });
    });
    return found;
}

bool write_overlap_mismatch(const ModResolution::Write& w, const ModResolution::Write& k, uint64_t& address)
{
    bool found = false;
    for_each_owned_span(k, [&](uint64_t k_start, const uint8_t* k_guard, const uint8_t* k_owned, uint64_t k_length) {
        for_each_owned_span(w, [&](uint64_t w_start, const uint8_t* w_guard, const uint8_t* w_owned,
                                   uint64_t w_length) {
            uint64_t lo = 0;
            uint64_t hi = 0;
            overlap(k_start, k_length, w_start, w_length, lo, hi);
            for (uint64_t a = lo; !found && a < hi; ++a) {
                const uint64_t i = a - w_start;
                const uint64_t j = a - k_start;
                // Suppose `w` puts 1, 2, 3, 4 at 0x100 and `k` puts 3, 9 at 0x102, with agreeing
                // guards. At 0x102 both have 3; at 0x103 it is 4 against 9, so `address` becomes
                // 0x103. `address` is left alone when nothing differs.
                if (w_guard[i] != k_guard[j] || w_owned[i] != k_owned[j]) {
                    address = a;
                    found = true;
                }
            }
        });
    });
    return found;
}

// The end is exclusive: 8 bytes at 0x100 and 8 at 0x104 are named as 0x104 to 0x108. The ranges
// have to meet, or the end comes out at or below the start.
std::string overlap_resource(ModPatchTarget target, uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length)
{
    uint64_t lo = 0;
    uint64_t hi = 0;
    overlap(a, a_length, b, b_length, lo, hi);
    return std::string(mod_target_name(target)) + ":0x" + mod_resolve::hex_number(lo) + "-0x" +
           mod_resolve::hex_number(hi);
}

// Writes must be settled before overlays, which are compared with the writes left in the plan. No
// step stops the next, so one run gathers the problems of all four.
void mod_resolve::check_collisions(ModResolution& plan)
{
    Collisions c{plan};
    check_derived_discs(plan);
    check_plugins(c);
    check_writes(c);
    check_overlays(c);
}

}  // namespace KestravinV4
