// The recompiler's analysis: functions, blocks, resume points and table rows of the test
// programs and of small hand-made images; the [recompiler] settings and instruction patches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/mips_words.h"
#include "tests/support/temp_files.h"
#include "tests/tools/recompiler/harness.h"
#include "tools/recompiler/recompiler.h"

namespace fs = std::filesystem;

namespace {

AnalysisInput program_input(const std::string& name) {
    ExeImage exe;
    std::string error;
    EXPECT_TRUE(read_exe_file(fs::path(KESTRAVIN_BINARY_DIR) / "mips" / (name + ".exe"), exe, error)) << error;
    std::vector<std::string> warnings;
    return game_input(exe, RecompilerSettings{}, warnings);
}

// A hand-made image at 0x80010000.
AnalysisInput image_input(const std::vector<uint32_t>& words, std::vector<uint32_t> seeds = {},
                          Discovery discovery = Discovery::WholeImage) {
    AnalysisInput in;
    in.space = CodeSpace::game(0x80010000u, static_cast<uint32_t>(words.size() * 4));
    in.image.base = 0x80010000u;
    for (uint32_t w : words) {
        for (int k = 0; k < 4; ++k) in.image.bytes.push_back(static_cast<uint8_t>(w >> (8 * k)));
    }
    in.entry = 0x80010000u;
    in.seeds = std::move(seeds);
    in.discovery = discovery;
    return in;
}

uint32_t at(size_t index) { return 0x80010000u + static_cast<uint32_t>(index) * 4; }

// Encoders for the hand-made images.
using mw::addiu;
using mw::jal;
using mw::jr;
constexpr uint32_t kUndefined = 0xFC000000u;
// A branch from word `from` to word `to` of the image.
uint32_t beq(uint32_t rs, uint32_t rt, size_t from, size_t to) {
    return mw::beq(rs, rt, static_cast<int32_t>(to) - static_cast<int32_t>(from) - 1);
}

std::vector<uint32_t> resume_points_of(const Analysis& a, uint32_t entry) {
    const FunctionInfo* f = a.function_at(entry);
    EXPECT_NE(f, nullptr) << std::hex << entry;
    return f ? f->resume_points : std::vector<uint32_t>{};
}

}  // namespace

TEST(Analysis, TablesAreConsistentForEveryProgram) {
    for (const std::string& name : kTranslatedNames) {
        SCOPED_TRACE(name);
        const AnalysisInput in = program_input(name);
        const Analysis a = analyze(in);
        ASSERT_FALSE(a.rows.empty());
        size_t entry_rows = 0;
        for (size_t k = 0; k < a.rows.size(); ++k) {
            const DispatchRow& r = a.rows[k];
            if (k > 0) {
                EXPECT_LT(a.rows[k - 1].pc & 0x1FFFFFFFu, r.pc & 0x1FFFFFFFu) << "rows strictly ascending";
            }
            const FunctionInfo& f = a.functions[r.function];
            const CodeRangeRow& range = a.ranges[r.range];
            EXPECT_GE(r.pc, range.start);
            EXPECT_LT(r.pc, range.start + range.length);
            if (r.resume_pc == 0) {
                EXPECT_EQ(r.pc, f.entry);
                EXPECT_EQ(r.range, entry_rows) << "range i belongs to the i-th entry row";
                ++entry_rows;
            } else {
                EXPECT_EQ(r.resume_pc, r.pc);
                EXPECT_TRUE(std::binary_search(f.resume_points.begin(), f.resume_points.end(), r.pc));
                EXPECT_EQ(a.entries.count(r.pc), 0u) << "an entry keeps only its entry row";
            }
        }
        EXPECT_EQ(entry_rows, a.ranges.size());
        for (const FunctionInfo& f : a.functions) {
            ASSERT_TRUE(f.translated);
            std::set<uint32_t> starts;
            for (const Block& b : f.blocks) {
                starts.insert(b.start);
                for (uint32_t i : b.insns) {
                    EXPECT_GE(i, f.range_start);
                    EXPECT_LT(i, f.range_end);
                }
            }
            EXPECT_EQ(f.blocks.front().start, f.entry);
            std::set<uint32_t> expected(f.resume_points.begin(), f.resume_points.end());
            expected.insert(f.entry);
            EXPECT_EQ(starts, expected) << "every block start but the entry is a resume point";
        }
        // The tables linked into the tests are these rows.
        const PsxGameTables& t = *find_translated(name)->tables;
        ASSERT_EQ(t.dispatch_count, a.rows.size());
        for (size_t k = 0; k < a.rows.size(); ++k) EXPECT_EQ(t.dispatch[k].pc, a.rows[k].pc);
        EXPECT_EQ(t.dispatch[a.rows.size()].fn, nullptr) << "closing all-zero row";
    }
}

TEST(Analysis, CallsProgramShape) {
    const AnalysisInput in = program_input("calls");
    const Analysis a = analyze(in);
    const auto sym = [](const char* s) { return elf_symbol("calls", s); };
    std::set<uint32_t> expected;
    for (const char* s : {"_start", "depth", "countdown", "first_half", "second_half", "tail_caller", "tail_target"}) {
        expected.insert(sym(s));
    }
    EXPECT_EQ(a.entries, expected);

    const uint32_t depth = sym("depth"), countdown = sym("countdown");
    // Not-taken successor of the entry branch, the return point of the recursive call, the
    // taken target.
    EXPECT_EQ(resume_points_of(a, depth), (std::vector<uint32_t>{depth + 8, depth + 20, depth + 36}));
    // The loop branches back to the entry, which is no resume point.
    EXPECT_EQ(resume_points_of(a, countdown), (std::vector<uint32_t>{countdown + 16}));
    const std::string body = emit_function(in, a, *a.function_at(countdown));
    EXPECT_NE(body.find("goto L_" + hex8(countdown) + ";"), std::string::npos) << body;
    // The loop's second version, which starts knowing the load windows, is entered only after an
    // inline pass of the check; after the runtime's check (which may have run a handler) the
    // loop goes on in the version that knows nothing.
    const std::string loop = hex8(countdown);
    EXPECT_NE(body.find("if (psx_gen_fast_pass(ctx, fast)) goto K_" + loop + ";\n"), std::string::npos) << body;
    const size_t full = body.find("psx_check_interrupts_at(ctx, 0x" + loop + "u);\n");
    ASSERT_NE(full, std::string::npos) << body;
    const size_t next = body.find_first_not_of(" \n", body.find('\n', full));
    EXPECT_EQ(body.compare(next, 8 + loop.size(), "goto L_" + loop + ";"), 0) << body;
    EXPECT_NE(body.find("K_" + loop + ":"), std::string::npos) << body;

    const FunctionInfo* first = a.function_at(sym("first_half"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->blocks.back().end, BlockEnd::FallThrough);
    EXPECT_EQ(first->blocks.back().next, sym("second_half"));
    EXPECT_EQ(first->range_end - first->range_start, 4u);

    const FunctionInfo* tail = a.function_at(sym("tail_caller"));
    ASSERT_NE(tail, nullptr);
    EXPECT_TRUE(tail->resume_points.empty()) << "a jump to another function leaves";
    EXPECT_EQ(tail->range_end - tail->range_start, 12u);
}

TEST(Analysis, SystemCallFormFollowsWhatA0ProvablyHolds) {
    const AnalysisInput in = program_input("cop0");
    const Analysis a = analyze(in);
    ASSERT_EQ(a.functions.size(), 1u);
    const FunctionInfo& f = a.functions[0];
    std::vector<uint32_t> syscalls;
    for (uint32_t i : f.walked) {
        if (in.image.word(i) == 0x0000000Cu) syscalls.push_back(i);
    }
    ASSERT_EQ(syscalls.size(), 2u);
    // a0 copied from another register: the full form, resumable after the call.
    EXPECT_EQ(f.short_syscalls.count(syscalls[0]), 0u);
    EXPECT_EQ(f.resume_points, std::vector<uint32_t>{syscalls[0] + 4});
    // a0 = 2 right before: leave a critical section, the short form.
    EXPECT_EQ(f.short_syscalls.count(syscalls[1]), 1u);
}

TEST(Analysis, WarnsOnlyWhereALoadDelaySlotReadsTheLoadedRegister) {
    std::vector<std::string> found;
    for (const std::string& name : kTranslatedNames) {
        for (const std::string& w : analyze(program_input(name)).warnings) {
            if (w.find("load-delay slot") != std::string::npos) found.push_back(name + ": " + w);
        }
    }
    ASSERT_EQ(found.size(), 1u) << (found.empty() ? "" : found[0]);
    load_program(find_translated("load_delay"));
    uint32_t lw = 0;
    for (uint32_t a = exe_entry("load_delay"); !lw && a < exe_entry("load_delay") + 0x100; a += 4) {
        if (ram_word(a) == 0x8C8D0000u) lw = a;  // lw t5, 0(a0)
    }
    EXPECT_NE(found[0].find("load_delay: the load-delay slot of 0x" + hex8(lw)), std::string::npos) << found[0];
}

TEST(Analysis, HandMadeImages) {
    // 0 calls 6 and returns. 6 jumps through t0 at 8 and goes on after the delay slot (a
    // switch), inside its own code; 16 jumps through t0 as its last act (a tail call); 19 is
    // seeded but undefined.
    std::vector<uint32_t> w(20, mw::nop);
    w[0] = jal(at(6));
    w[2] = jr(31);
    w[6] = beq(0, 0, 6, 14);
    w[8] = jr(8);
    w[10] = addiu(2, 0, 1);
    w[11] = jr(31);
    w[14] = beq(0, 0, 14, 8);
    w[16] = jr(8);
    w[19] = kUndefined;
    const AnalysisInput in = image_input(w, {at(16), at(19)});
    const Analysis a = analyze(in);
    EXPECT_EQ(a.entries, (std::set<uint32_t>{at(0), at(6), at(16), at(19)}));
    EXPECT_EQ(resume_points_of(a, at(0)), std::vector<uint32_t>{at(2)});
    EXPECT_EQ(resume_points_of(a, at(6)), (std::vector<uint32_t>{at(8), at(10), at(14)}));
    EXPECT_TRUE(resume_points_of(a, at(16)).empty());

    const FunctionInfo* undefined = a.function_at(at(19));
    ASSERT_NE(undefined, nullptr);
    EXPECT_FALSE(undefined->translated);
    for (const DispatchRow& r : a.rows) {
        EXPECT_NE(r.pc, at(19)) << "no row for an unknown-dispatch body";
    }
    EXPECT_EQ(emit_function(in, a, *undefined),
              "void func_8001004C(CPUState* ctx)\n{\n    psx_unknown_dispatch(ctx, 0x8001004Cu, 0x0001004Cu);\n}\n");
}

TEST(Analysis, OnlyPurePollingLoopsGetTheirBackEdgeMarked) {
    // 0: v1 = the flag's page, a0 = the value waited out; 2..5: the loop, which reads the flag,
    // then (word 3) whatever the case puts there; 6..7 return.
    using mw::lw;
    const uint32_t v0 = 2, v1 = 3, a0 = 4, t0 = 8;
    const struct {
        const char* name;
        uint32_t word2, word3;
        bool pure;
    } cases[] = {
        {"poll", lw(v0, 0x100, v1), mw::nop, true},
        {"value rebuilt from a constant", lw(v0, 0x100, v1), addiu(t0, 0, 5), true},
        {"value rebuilt from the load", lw(v0, 0x100, v1), mw::sll(t0, v0, 2), true},
        {"counter", lw(v0, 0x100, v1), addiu(t0, t0, 1), false},
        {"moving pointer", lw(v0, 0x100, v1), addiu(v1, v1, 4), false},
        {"store", lw(v0, 0x100, v1), mw::sw(v0, 0x104, v1), false},
        {"multiply unit", lw(v0, 0x100, v1), mw::mfhi(t0), false},
        {"trapping add", lw(v0, 0x100, v1), mw::addi(t0, 0, 1), false},
        {"coprocessor", lw(v0, 0x100, v1), mw::mfc0(t0, 12), false},
        {"merging load", mw::lwl(v0, 0x103, v1), mw::nop, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> w = {mw::lui(v1, 0x8001), addiu(a0, 0, 0x2000), c.word2, c.word3,
                                   beq(v0, a0, 4, 2), mw::nop, jr(31), mw::nop};
        const AnalysisInput in = image_input(w);
        const Analysis a = analyze(in);
        const FunctionInfo* f = a.function_at(at(0));
        ASSERT_NE(f, nullptr);
        const auto edges = pure_poll_back_edges(in, *f);
        const std::string code = emit_function(in, a, *f);
        if (c.pure) {
            EXPECT_EQ(edges, (std::set<std::pair<uint32_t, uint32_t>>{{at(2), at(2)}}));
            EXPECT_NE(code.find("psx_poll_loop_pass(ctx, fast, 0x80010000u, 0x80010008u);"), std::string::npos);
        } else {
            EXPECT_TRUE(edges.empty());
            EXPECT_EQ(code.find("psx_poll_loop_pass"), std::string::npos);
        }
    }

    // A loop of two blocks closed by a jump, whose exit test sits at the top: pure. The same loop
    // storing on its way round is not.
    std::vector<uint32_t> w = {mw::lui(v1, 0x8001), lw(v0, 0x100, v1), mw::nop, mw::bne(v0, 0, 4), mw::nop,
                               mw::lbu(t0, 0x104, v1), mw::j(at(1)), mw::nop, jr(31), mw::nop};
    AnalysisInput in = image_input(w);
    Analysis a = analyze(in);
    EXPECT_EQ(pure_poll_back_edges(in, *a.function_at(at(0))),
              (std::set<std::pair<uint32_t, uint32_t>>{{at(5), at(1)}}));
    w[5] = mw::sb(t0, 0x104, v1);
    in = image_input(w);
    a = analyze(in);
    EXPECT_TRUE(pure_poll_back_edges(in, *a.function_at(at(0))).empty());
}

TEST(Analysis, OverlappingFunctionsShareCodeAndOneOwnsEachResumeRow) {
    // 0 and 2 are both called; 0 jumps over 2's first instructions, and both reach the loop at 4.
    std::vector<uint32_t> w(12, mw::nop);
    w[0] = addiu(8, 0, 1);
    w[1] = beq(0, 0, 1, 4);
    w[2] = addiu(8, 0, 2);
    w[3] = addiu(9, 0, 3);
    w[4] = addiu(8, 8, -1);
    w[5] = beq(8, 0, 5, 4);
    w[7] = jr(31);
    w[9] = jal(at(2));
    const AnalysisInput in = image_input(w);
    const Analysis a = analyze(in);
    ASSERT_EQ(a.entries, (std::set<uint32_t>{at(0), at(2)}));
    EXPECT_EQ(resume_points_of(a, at(0)), (std::vector<uint32_t>{at(4), at(7)}));
    EXPECT_EQ(resume_points_of(a, at(2)), (std::vector<uint32_t>{at(4), at(7)}));
    size_t resume_rows = 0;
    for (const DispatchRow& r : a.rows) {
        if (r.resume_pc == 0) continue;
        ++resume_rows;
        EXPECT_EQ(a.functions[r.function].entry, at(2)) << "the nearest entry below owns the row";
    }
    EXPECT_EQ(resume_rows, 2u);
    // Each function's range covers all the code it was compiled from.
    EXPECT_EQ(a.function_at(at(0))->range_start, at(0));
    EXPECT_EQ(a.function_at(at(0))->range_end, at(9));
    EXPECT_EQ(a.function_at(at(2))->range_start, at(2));
}

TEST(Analysis, DiscoveryModesAndEscapes) {
    // A call in code nothing reaches is an entry only when the whole image is searched. A branch
    // with a branch in its delay slot is handed to the dispatcher.
    std::vector<uint32_t> w(12, mw::nop);
    w[1] = beq(0, 0, 1, 3);
    w[2] = beq(0, 0, 2, 4);
    w[6] = jal(at(9));
    w[9] = jr(31);
    const Analysis whole = analyze(image_input(w));
    const Analysis reachable = analyze(image_input(w, {}, Discovery::Reachable));
    EXPECT_EQ(whole.entries, (std::set<uint32_t>{at(0), at(9)}));
    EXPECT_EQ(reachable.entries, std::set<uint32_t>{at(0)});
    const FunctionInfo& f = reachable.functions[0];
    ASSERT_EQ(f.blocks.size(), 1u);
    EXPECT_EQ(f.blocks[0].insns, std::vector<uint32_t>{at(0)});
    EXPECT_EQ(f.blocks[0].end, BlockEnd::Escape);
    EXPECT_EQ(f.blocks[0].next, at(1));
    ASSERT_EQ(reachable.warnings.size(), 1u);
    EXPECT_NE(reachable.warnings[0].find("transfer in a delay slot"), std::string::npos) << reachable.warnings[0];
}

TEST(Analysis, BiosCodeCopiedToRamKeepsItsFormsAndEndsWithItsCopy) {
    // A 0x100-byte ROM: code at 0x00 calls the kernel copy (ROM 0x40, run at RAM 0x500); the
    // kernel calls itself at 0x510 and runs off the end of its copy, straight into the bytes of
    // the shell's copy (ROM 0x60, run at 0x80030000).
    std::vector<uint32_t> w(64, mw::nop);
    w[0] = addiu(8, 0, 0x500);
    w[1] = mw::jalr(mw::ra, mw::t0);
    w[16] = jal(0x510);
    w[18] = jr(31);
    w[20] = addiu(2, 2, 1);  // 0x510: no transfer before the copy ends
    w[23] = addiu(2, 2, 2);
    w[24] = jr(31);          // first word of the shell's copy
    AnalysisInput in;
    in.space = CodeSpace::bios("Toy_", 0x100, {0x40, 0x20, 0x500}, {0x60, 0x20, 0x80030000u});
    in.image.base = 0xBFC00000u;
    for (uint32_t x : w) {
        for (int k = 0; k < 4; ++k) in.image.bytes.push_back(static_cast<uint8_t>(x >> (8 * k)));
    }
    in.entry = 0xBFC00000u;
    in.seeds = {0xBFC00040u};
    in.discovery = Discovery::Reachable;
    const Analysis a = analyze(in);

    EXPECT_EQ(a.entries, (std::set<uint32_t>{0xBFC00000u, 0xBFC00040u, 0xBFC00050u}));
    const FunctionInfo* tail = a.function_at(0xBFC00050u);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->blocks.back().end, BlockEnd::Escape);
    EXPECT_EQ(tail->blocks.back().next, 0xBFC00060u) << "the shell's bytes do not follow the kernel where it runs";
    EXPECT_EQ(tail->range_end, 0xBFC00060u);
    ASSERT_EQ(a.warnings.size(), 1u);
    EXPECT_NE(a.warnings[0].find("copy ends"), std::string::npos) << a.warnings[0];

    // Rows are keyed by the physical name; the resume key is the ROM (image) form of the point,
    // the link the RAM (run-time) form.
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (const DispatchRow& r : a.rows) rows.push_back({r.pc, r.resume_pc});
    EXPECT_EQ(rows, (std::vector<std::pair<uint32_t, uint32_t>>{
                        {0x500, 0}, {0x508, 0xBFC00048u}, {0x510, 0}, {0x1FC00000u, 0}, {0x1FC0000Cu, 0xBFC0000Cu}}));
    const std::string body = emit_function(in, a, *a.function_at(0xBFC00040u));
    EXPECT_NE(body.find("void Toy_func_00000500(CPUState* ctx)"), std::string::npos) << body;
    EXPECT_NE(body.find("case 0xBFC00048u:"), std::string::npos) << body;
    EXPECT_NE(body.find("ctx->gpr[31] = 0x00000508u;"), std::string::npos) << body;
    EXPECT_EQ(in.space.thunk_symbol(0xBFC00040u, 0xBFC00048u), "Toy_func_00000500_cont_BFC00048");
}

TEST(Settings, ReadsTheRecompilerSection) {
    const test_support::TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "games" / "demo");
    std::ofstream(root / "CMakeLists.txt") << "";
    std::ofstream(root / "games" / "demo" / "game.toml") << R"(
[recompiler]
seeds = "games/demo/seeds.txt"
discovery = "reachable"
strict = false
[[recompiler.patch]]
id = "skip-check"
address = "0x80010008"
expected = "0x10400003"
replacement = "0x00000000"
)";
    const RecompilerSettings s = read_recompiler_settings(root / "games" / "demo" / "game.toml");
    EXPECT_EQ(s.seeds, root / "games" / "demo" / "seeds.txt");
    EXPECT_EQ(s.discovery, Discovery::Reachable);
    EXPECT_FALSE(s.strict);
    ASSERT_EQ(s.patches.size(), 1u);
    EXPECT_EQ(s.patches[0].address, 0x80010008u);
    EXPECT_EQ(s.patches[0].expected, 0x10400003u);

    struct Row {
        const char* text;
        const char* message;
    };
    const Row rows[] = {
        {"[game]\n", "missing [recompiler] block"},
        {"[recompiler]\n", "missing 'seeds' field"},
        {"[recompiler]\nseeds='s'\ndiscovery='Reachable'\n", "must be 'whole-image' or 'reachable'"},
        {"[recompiler]\nseeds='s'\n[[recompiler.patch]]\nid='a'\naddress='0x80010002'\nexpected='0'\nreplacement='0'\n",
         "not instruction-aligned"},
        {"[recompiler]\nseeds='s'\n[[recompiler.patch]]\nid='a'\naddress='0x80010000'\nexpected='0'\nreplacement='0'\n"
         "[[recompiler.patch]]\nid='a'\naddress='0x80010004'\nexpected='0'\nreplacement='0'\n",
         "duplicate [[recompiler.patch]] id 'a'"},
        {"[recompiler]\nseeds='s'\n[[recompiler.patch]]\nid='a'\naddress='0x80010000'\nexpected='0'\nreplacement='0'\n"
         "[[recompiler.patch]]\nid='b'\naddress='0x00010000'\nexpected='0'\nreplacement='0'\n",
         "duplicate [[recompiler.patch]] physical address"},
    };
    for (const Row& r : rows) {
        std::ofstream(root / "bad.toml") << r.text;
        try {
            read_recompiler_settings(root / "bad.toml");
            ADD_FAILURE() << "accepted: " << r.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(parse_seeds("# entries\n80010010 main\n0x80010020\n\n", "seeds"),
              (std::vector<uint32_t>{0x80010010u, 0x80010020u}));
    EXPECT_THROW(parse_seeds("80010012\n", "seeds"), std::runtime_error);
}

TEST(Settings, PatchesChangeTheAnalysedWordOnly) {
    ExeImage exe;
    exe.entry = 0x80010000u;
    exe.load_address = 0x80010000u;
    exe.payload = {0x08, 0x00, 0xE0, 0x03, 0, 0, 0, 0};  // jr ra; nop
    RecompilerSettings s;
    s.patches.push_back({"p", 0x00010004u, 0x00000000u, 0x24020007u, ""});  // nop -> addiu v0, zero, 7
    std::vector<std::string> warnings;
    const AnalysisInput in = game_input(exe, s, warnings);
    EXPECT_EQ(in.image.word(0x80010004u), 0x24020007u);
    EXPECT_EQ(in.image.original_word(0x80010004u), 0u) << "the guard compares against the image as loaded";
    EXPECT_TRUE(warnings.empty());

    s.patches[0].expected = 0x11111111u;
    EXPECT_THROW(game_input(exe, s, warnings), std::runtime_error);
    s.strict = false;
    const AnalysisInput lenient = game_input(exe, s, warnings);
    EXPECT_EQ(lenient.image.word(0x80010004u), 0u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("skipped"), std::string::npos);
}
