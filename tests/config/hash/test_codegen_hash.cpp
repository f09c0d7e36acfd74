/*
 * Pins the byte stream that describes the code-affecting part of a GameConfig, and the hash taken
 * over it. The first test checks the stream's size, its beginning and end and a few records, and
 * recomputes the hash with a local FNV-1a. The second edits copies of one filled-in config and
 * states for each edit whether the hash must move. Together they guard both directions: a setting
 * that matters must not be left out, and one that doesn't must not disturb the hash.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/config/game/game_fixture.h"

using namespace config_test;
using KestravinV4::GameConfig;

namespace {

// A separate 32-bit FNV-1a, so the library's hash is compared with something other than itself.
// The byte is mixed in before the multiplication, and the product wraps modulo 2^32 by unsigned
// arithmetic.
uint32_t fnv1a(const std::vector<uint8_t>& bytes)
{
    uint32_t h = 2166136261u;
    for (uint8_t b : bytes) {
        h = (h ^ b) * 16777619u;
    }
    return h;
}

// Returns a copy, because the project and the load result end with this function. It throws on
// failure since gtest's ASSERT macros can't be used in a function that returns a value.
GameConfig defaults()
{
    GameProject project;
    Loaded r = project.load(kMinimalGame);
    if (!r.config) {
        throw std::runtime_error(r.error);
    }
    return *r.config;
}

// Spells out words as little-endian bytes whatever the host's order: 320, or 0x140, becomes 40 01
// 00 00.
std::vector<uint8_t> le(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(uint8_t(w >> (8 * i)));
        }
    }
    return out;
}

// Looks for the name, its terminating zero and the given bytes as one unbroken run. The zero keeps
// a name from matching a longer one that merely starts with it.
bool contains(const std::vector<uint8_t>& hay, const std::string& name, const std::vector<uint8_t>& after)
{
    std::vector<uint8_t> needle(name.begin(), name.end());
    needle.push_back(0);
    needle.insert(needle.end(), after.begin(), after.end());
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

TEST(CodegenHash, DefaultStream)
{
    const GameConfig c = defaults();
    const std::vector<uint8_t> stream = KestravinV4::overlay_codegen_config_stream(c);
    // The total catches a record added, dropped or resized anywhere, including those not checked
    // by name below.
    EXPECT_EQ(stream.size(), 627u);
    EXPECT_EQ(KestravinV4::overlay_codegen_config_hash(c), fnv1a(stream));
    // Both names with their terminating zeros (sizeof counts the literal's final one).
    static const char kHead[] = "kestravin-overlay-config-v1\0sprite_tag_funcs";
    // The length must be passed: built from the pointer alone, the string would stop at the zero
    // after "v1".
    const std::string head(kHead, sizeof kHead);
    // Stops the test before the iterators below could run past the end. The head is 45 bytes, so
    // this also covers the 26-byte tail comparison.
    ASSERT_GE(stream.size(), head.size());
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + std::ptrdiff_t(head.size())), head);
    EXPECT_TRUE(contains(stream, "flags", le({0, 0, 0, 0, 0})));
    // A list is written as its count followed by its values, hence the leading 2.
    EXPECT_TRUE(contains(stream, "cull_w_imms", le({2, 320, 321})));
    EXPECT_TRUE(contains(stream, "cull_h_imms", le({2, 224, 241})));
    const std::vector<uint8_t> tail = [] {
        std::vector<uint8_t> t{'l', 'o', 'a', 'd', '_', 'c', 'h', 'a', 'r', 'g', 'e', '_', 'b', 'a', 't', 'c', 'h', 0};
        std::vector<uint8_t> w = le({0, 0});
        t.insert(t.end(), w.begin(), w.end());
        return t;
    }();
    // Compares backwards from the last byte, which proves that this record closes the stream.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), stream.rbegin()));
}

TEST(CodegenHash, WhatChangesTheHashAndWhatDoesNot)
{
    // The lists hold two entries each where a later case swaps them, and some start out of address
    // order, so that sorting has something to do.
    const GameConfig base = [] {
        GameConfig c = defaults();
        c.sprite_tag_funcs = {0x80020000, 0x80010000};
        c.cull_keep = {{0x80010010, 0x0085102A, 1}, {0x80010000, 0x0085102B, 0}};
        c.signed_x_bounds = {{0x80012340, 0x3C020140}};
        c.patches = {{"a", 0x80010000, 1, 2, "note"}, {"b", 0x80010100, 3, 4, ""}};
        c.load_charge_batch = true;
        c.load_charge_batch_funcs = {0x80030000, 0x80030010};
        c.cull_slti_sites = {0x80010020};
        return c;
    }();
    const uint32_t h0 = KestravinV4::overlay_codegen_config_hash(base);
    struct Case {
        const char* what;
        std::function<void(GameConfig&)> edit;
        bool changes;
    };
    // Site lists, keep records and patches act as sets: order doesn't count, and neither does a
    // repeated sprite_tag_funcs entry. load_charge_batch_funcs is different, as a repeat there
    // changes the hash. Patch addresses are compared in physical form, so 0x00010000 equals
    // 0x80010000. Moving an address from cull_slti_sites to cull_slti_lower_sites must count,
    // although the address itself stays the same.
    const std::vector<Case> cases = {
        {"site listed twice", [](auto& c) { c.sprite_tag_funcs.push_back(0x80010000); }, false},
        {"sites reordered", [](auto& c) { std::swap(c.sprite_tag_funcs[0], c.sprite_tag_funcs[1]); }, false},
        {"keep records reordered", [](auto& c) { std::swap(c.cull_keep[0], c.cull_keep[1]); }, false},
        {"patches reordered", [](auto& c) { std::swap(c.patches[0], c.patches[1]); }, false},
        {"patch written in KUSEG", [](auto& c) { c.patches[0].address = 0x00010000; }, false},
        {"patch note and id", [](auto& c) { c.patches[0].note = "x", c.patches[0].id = "z"; }, false},
        {"runtime settings", [](auto& c) { c.runtime.renderer = 0, c.offer_vulkan = true; }, false},
        {"load-charge function twice", [](auto& c) { c.load_charge_batch_funcs.push_back(0x80030000); }, true},
        {"load-charge switch", [](auto& c) { c.load_charge_batch = false; }, true},
        {"patch replacement", [](auto& c) { c.patches[1].replacement = 5; }, true},
        {"bound's expected word", [](auto& c) { c.signed_x_bounds[0].expected = 0x3C030140; }, true},
        {"keep result", [](auto& c) { c.cull_keep[0].result = 0; }, true},
        {"new site", [](auto& c) { c.cull_depth_sites.push_back(4); }, true},
        {"wide cull site moved", [](auto& c) { c.cull_slti_sites = {0x80010024}; }, true},
        {"wide cull site made a lower one", [](auto& c) { std::swap(c.cull_slti_sites, c.cull_slti_lower_sites); }, true},
        {"aspect cone", [](auto& c) { c.aspect_cone.queue_type_masks[2] = 8; }, true},
        {"bg2d init function", [](auto& c) { c.bg2d.init_func = 0x80040000; }, true},
        {"mod entry function", [](auto& c) { c.mod_function_entry_funcs = {1}; }, true},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next comparison with h0.
        GameConfig edited = base;
        c.edit(edited);
        EXPECT_EQ(KestravinV4::overlay_codegen_config_hash(edited) != h0, c.changes) << c.what;
    }
}
