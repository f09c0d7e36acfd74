// Where the text-image guard's reference comes from: the boot file SYSTEM.CNF names, the local
// executable or the disc's, and the address it is registered at.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "frontend/text_guard_arm.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "tests/frontend/disc/disc_images.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

class TextGuardArming : public disc_images::FreshDisc {};

std::string boot_name(const std::string& cnf)
{
    // The size is passed along with the pointer, so the row with a zero byte inside reaches the
    // parser whole, and the parser itself has to stop there.
    return system_cnf_boot_name(reinterpret_cast<const uint8_t*>(cnf.data()), cnf.size());
}

// Whether the guard lets compiled code run for [addr, addr + size) once the guest has stored
// `bytes` there.
bool guard_accepts(uint32_t addr, const std::vector<uint8_t>& bytes)
{
    // The bytes go in through the guest's own store function, as a running game would write them,
    // before the guard is asked about the range.
    for (size_t i = 0; i < bytes.size(); ++i) {
        psx_write_byte(addr + uint32_t(i), bytes[i]);
    }
    // One pair of start address and length in bytes; the 1 in the call is the number of pairs.
    const uint32_t range[2] = {addr, uint32_t(bytes.size())};
    return dirty_ram_text_native_ok_ranges(range, 1);
}

}  // namespace

TEST_F(TextGuardArming, BootNameFromSystemCnf)
{
    // Longer than the 65 bytes that are kept, so five of its 70 letters must be cut off.
    const std::string long_name(70, 'N');
    const struct {
        std::string cnf;
        // Empty when the text has no "cdrom:" to start from, as in "BOOT = PSX.EXE". Otherwise the
        // name ends at a semicolon, a tab, a zero byte or the end of the text.
        std::string want;
    } cases[] = {
        {"BOOT = cdrom:\\GAME.EXE;1\r\nTCB = 4\r\n", "GAME.EXE"},
        {"BOOT=cdrom:GAME.EXE", "GAME.EXE"},
        {"BOOT = CDROM:\\Game.Exe;1", "Game.Exe"},             // found in any case, kept as written
        {"BOOT = cdrom:\\DIR\\SUB/GAME.EXE;1", "GAME.EXE"},     // only the file name
        {"BOOT = cdrom://GAME.EXE\tx", "GAME.EXE"},
        {std::string("BOOT = cdrom:GAME.EXE") + '\0' + "X", "GAME.EXE"},
        {"BOOT = cdrom:\\" + long_name, long_name.substr(0, 65)},  // stops right after the 65th byte
        {"BOOT = PSX.EXE", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boot_name(c.cnf), c.want) << c.cnf;
    }
}

TEST_F(TextGuardArming, LocalExecutableElseTheDiscsBootFile)
{
    TempDir dir;
    quiet_surroundings();
    // The 2048-byte header is not part of the text, so the registered range is 4096 bytes long:
    // 0x80010000..0x80011000.
    const std::vector<uint8_t> disc_exe = disc_images::exe_bytes(2048 + 4096);
    disc_images::write_game_disc(dir / "game.cue", "GAME.EXE", disc_exe);
    disc_images::write_disc(dir / "bare.cue", {{"GAME.EXE", disc_exe}});  // no SYSTEM.CNF
    std::vector<uint8_t> local = disc_images::exe_bytes(2049);
    // The pattern would put 0x08 here, as it does in the disc's executable (2048 * 7 + 8, cut to
    // one byte). With 0x5A the first text byte alone tells which of the two was registered.
    local[2048] = 0x5A;
    write_bytes(dir / "local.exe", local);
    write_bytes(dir / "GAME.EXE", disc_exe);
    // A header with no text after it: one byte fewer than local.exe, which is the shortest that is
    // accepted.
    write_bytes(dir / "header_only.exe", disc_images::exe_bytes(2048));
    // One byte more than the 2 MiB of text that is allowed.
    write_bytes(dir / "huge.exe", disc_images::exe_bytes(2048 + 2 * 1024 * 1024 + 1));
    // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing
    // does so here, so code that simply opened the file would hang the test.
    ASSERT_EQ(mkfifo((dir / "pipe.exe").c_str(), 0600), 0);
    const std::vector<uint8_t> disc_text(disc_exe.begin() + 2048, disc_exe.end());

    const struct {
        const char* what;
        std::string exe;
        std::string disc;
        std::string out;
        std::vector<uint8_t> text;  // what RAM must hold for compiled code to run; empty: unarmed
    } cases[] = {
        {"a local executable of 2049 bytes registers one byte", (dir / "local.exe").string(), (dir / "bare.bin").string(),
         "kestravin: text image guard armed (0x80010000..0x80010001, local EXE)\n", {0x5A}},
        {"without a disc the local executable is taken", (dir / "local.exe").string(), "",
         "kestravin: text image guard armed (0x80010000..0x80010001, local EXE)\n", {0x5A}},
        {"one the same as the disc's is taken", (dir / "GAME.EXE").string(), (dir / "game.bin").string(),
         "kestravin: text image guard armed (0x80010000..0x80011000, local EXE)\n", disc_text},
        {"the disc holds another: the disc's runs, so it is taken", (dir / "local.exe").string(),
         (dir / "game.bin").string(), "kestravin: text image guard armed (0x80010000..0x80011000, disc GAME.EXE)\n",
         disc_text},
        {"one of 2048 bytes is refused and the disc is tried", (dir / "header_only.exe").string(),
         (dir / "game.bin").string(), "kestravin: text image guard armed (0x80010000..0x80011000, disc GAME.EXE)\n",
         disc_text},
        {"one larger than 2 MiB after its header is refused", (dir / "huge.exe").string(),
         (dir / "game.bin").string(), "kestravin: text image guard armed (0x80010000..0x80011000, disc GAME.EXE)\n",
         disc_text},
        {"a FIFO in its place is not waited on", (dir / "pipe.exe").string(), (dir / "game.bin").string(),
         "kestravin: text image guard armed (0x80010000..0x80011000, disc GAME.EXE)\n", disc_text},
        {"the executable's name is looked up on the disc", "/nowhere/GAME.EXE", (dir / "bare.bin").string(),
         "kestravin: text image guard armed (0x80010000..0x80011000, disc GAME.EXE)\n", disc_text},
        {"no name, no SYSTEM.CNF", "", (dir / "bare.bin").string(),
         "kestravin: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch "
         "will be conservative\n",
         {}},
        {"no executable, no disc", "", "",
         "kestravin: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch "
         "will be conservative\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The guard is reset before each test but not between rows, so an earlier row's image is
        // still registered. A row that arms nothing can therefore only be checked for leaving this
        // state as it was.
        const bool was_armed = dirty_ram_text_image_registered();
        OutputCapture capture(dir.path());
        arm_text_image_guard(c.exe, 0x80010000, c.disc);
        capture.stop();
        EXPECT_EQ(capture.out, c.out);
        if (c.text.empty()) {
            EXPECT_EQ(dirty_ram_text_image_registered(), was_armed) << "nothing registered";
            continue;
        }
        // Registered at the physical load address, 0x10000.
        EXPECT_TRUE(guard_accepts(0x80010000, c.text));
        std::vector<uint8_t> changed = c.text;
        // Flipping one bit, such as 0x5A to 0x5B, must be enough for the guard to refuse compiled
        // code. Without this check, a guard that accepted everything would pass.
        changed.at(0) ^= 1;
        EXPECT_FALSE(guard_accepts(0x80010000, changed));
    }
}
