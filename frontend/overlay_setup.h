// The overlay pipeline's set-up at launch (only with a game whose overlay_cache is on) and its
// shutdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct OverlaySetupInputs {
    std::filesystem::path exe_dir;      // E
    std::filesystem::path project_dir;
    std::string game_id;
    bool capture_history = false;
    std::string capture_persist_dir;    // project-relative
    uint32_t codegen_hash = 0;
    std::vector<uint32_t> native_block;
    std::string backend;                // empty: none
    bool cmd_present = false;
    std::string cmd;
    bool cmd_tcc_present = false;
    std::string cmd_tcc;
    std::filesystem::path game_toml;
};

// Where captures are written: PSX_OVERLAY_CAPTURES, PSX_OVERLAY_CAPTURE_ROOT (root/game id/...),
// or the same keys from .kestravin.env / .env in the project folder or .kestravin.env in the
// program's folder; else E/overlay_captures.json. The parent folders are created.
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path& project_dir,
                                                   const std::filesystem::path& exe_dir, const std::string& game_id);

// Throws std::runtime_error when the capture path cannot be set at all.
void overlay_setup_run(const OverlaySetupInputs& in);
// Runs the set-up on its own thread; false (with the exception's text) when it threw.
bool overlay_setup_on_thread(const OverlaySetupInputs& in, std::string* error);
// After the compile job's shutdown: the pending capture, the preserve writer, the last write.
void overlay_shutdown_captures();
// The exit summary's overlay line (only when the pipeline was set up): overlay calls that ran
// natively and that the interpreter took, libraries loaded, compile runs, and the shadow diff's
// checks and divergences (PSX_OVERLAY_DIFF).
void overlay_exit_summary();
