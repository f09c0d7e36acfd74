// The game's configuration files: game.toml (strict), settings.toml (lenient), BIOS profiles, and
// the hash of the configuration that keys the compiled-overlay cache.
//
// The strict loaders throw std::runtime_error; each message names the file it is about.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestravinV4 {

// An optional setting: `present` turns true once the file gives an accepted value; until then
// `value` holds the default.
template <class T>
struct Setting {
    bool present = false;
    T value{};

    Setting() = default;
    Setting(T default_value) : value(std::move(default_value)) {}
    void set(T v)
    {
        value = std::move(v);
        present = true;
    }
};

enum : int32_t { PAD_MODE_ANALOG = 1, PAD_MODE_DIGITAL = 2 };

struct RuntimeConfig {
    struct LanguageOption {
        std::string code;
        std::string label;
    };
    struct WarmCdRoute {
        int32_t arm_lba = 0;
        std::vector<int32_t> lbas;
        int32_t instant_max_per_frame = 32;
    };

    Setting<uint16_t> debug_port;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    Setting<std::string> window_title;
    Setting<std::string> controller;
    Setting<std::filesystem::path> memcard_dir;
    Setting<std::string> disc_speed;
    Setting<uint32_t> instant_max_per_frame;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hle_scheduler = true;
    // Another title's memory-card workaround (fixed RAM words of that game); off elsewhere.
    bool yol_card_unstick = false;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    Setting<bool> turbo_loads;
    Setting<bool> offer_turbo_loads;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    Setting<std::string> overlay_autocompile_cmd;
    Setting<std::string> overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    Setting<uint32_t> overlay_region_floor;
    std::vector<uint32_t> overlay_native_block;
    // The two guest functions whose entries the interpreter's diagnostics count per frame.
    Setting<std::array<uint32_t, 2>> interp_hot_sites;
    bool pelorin_timing = false;
    std::string pelorin_mode = "stock";
    int32_t extra_early = 0;
    int32_t extra_late = 0;
    int32_t supersampling = 1;
    int32_t window_width = 0;
    bool antialiasing = true;
    int32_t texture_filtering = 0;   // 0 nearest, 1 bilinear
    int32_t fmv_filter = 0;          // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    int32_t renderer = 1;            // 0 software, 1 opengl, 2 vulkan
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool offer_vulkan = false;
    bool low_latency_input = true;
    int32_t vsync = 1;               // 1 on, 0 off, -1 adaptive
    bool frame_interpolation = false;
    int32_t frame_interpolation_fps = 0;
    bool offer_frame_interpolation = true;
    int32_t crt_filter = 0;          // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool scanlines = false;
    double scanline_strength = 0.5;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    uint32_t fmv_skip_total_table = 0;
    uint32_t fmv_skip_movie_id = 0;
    uint32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    uint32_t fmv_skip_no_xa_hold = 4;
    int32_t aspect_ratio[2] = {4, 3};
    int32_t buffer_ms = 180;
    bool spu_hq = false;
    bool pad_config_set = false;
    int32_t p1_mode = PAD_MODE_ANALOG;
    int32_t p2_mode = PAD_MODE_ANALOG;
    Setting<std::string> p1_device;
    Setting<std::string> p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    Setting<int32_t> deadzone;
    Setting<int32_t> multitap_port{1};
    Setting<bool> multitap_analog{true};
    bool legacy_pad_config = false;
    Setting<int32_t> anti_deadzone;
};

struct RecompilerPatch {
    std::string id;
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t replacement = 0;
    std::string note;
};

struct WidescreenSignedBoundSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

struct WidescreenCullKeepSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    int32_t result = 0;
};

struct WidescreenAngleSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

struct WidescreenAspectConeSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    int32_t cosine_threshold = 0;
    int32_t object_reg = 0;
    int32_t x_reg = 0;
    int32_t z_reg = 0;
    int32_t y_reg = 0;
    bool queue_guard = true;
};

struct WidescreenAspectCone {
    uint32_t forward_addr = 0;
    int32_t object_type_offset = 0;
    int32_t object_reg = 0;
    int32_t x_reg = 0;
    int32_t z_reg = 0;
    int32_t y_reg = 0;
    int32_t hysteresis_pixels = 0;
    int32_t queue_reserve = 0;
    uint32_t queue_count_addrs[3] = {0, 0, 0};
    int32_t queue_capacities[3] = {0, 0, 0};
    uint32_t queue_type_masks[3] = {0, 0, 0};
};

struct WidescreenBg2d {
    uint32_t count_site = 0;
    uint32_t startcol_site = 0;
    uint32_t startx_site = 0;
    uint32_t stream_left_site = 0;
    uint32_t stream_right_site = 0;
    uint32_t bufbase_site = 0;
    uint32_t cap_site = 0;
    uint32_t layer_base = 0x800971F8u;
    uint32_t ring_base = 0x800A21B8u;
    uint32_t map_size_addr = 0x800CD338u;
    uint32_t layer_stride_addr = 0x8008EC10u;
    uint32_t ring_cols = 64;
    uint32_t layer_count = 3;
    uint32_t layer_struct_stride = 84;
    uint32_t init_func = 0;
    uint32_t packet_cap = 1000;
};

// The parsed game.toml.
struct GameConfig {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::string region;
    int32_t players = 1;
    std::filesystem::path exe_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    uint32_t stack_base = 0;
    std::vector<std::filesystem::path> discs;
    std::vector<std::string> disc_serials;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::string disc_sha1;
    bool require_cue = false;
    int32_t required_tracks = 0;
    bool has_required_leadout_lba = false;
    int32_t required_leadout_lba = 0;
    std::string required_disc_fp;
    std::vector<std::string> required_disc_fps;
    std::string local_viewport;
    std::string local_viewport_aspect;
    std::filesystem::path seeds;
    std::filesystem::path bios_thunks;
    std::filesystem::path bios_config;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string discovery = "whole-image";
    std::string out_stem;
    std::vector<RecompilerPatch> patches;
    RuntimeConfig runtime;
    std::vector<uint32_t> sprite_tag_funcs;
    uint32_t sprite_anchor_addr = 0;
    bool hud_sprt_squash = false;
    bool auto_ui_squash = false;
    std::vector<uint32_t> data_shards_funcs;
    std::vector<uint32_t> mod_function_entry_funcs;
    std::vector<uint32_t> hot_funcs;
    bool load_charge_batch = false;
    std::vector<uint32_t> load_charge_batch_funcs;
    uint32_t vsync_query_func = 0;
    uint32_t vsync_query_counter_addr = 0;
    uint32_t vsync_query_gpustat_ptr_addr = 0;
    uint32_t vsync_query_timer1_ptr_addr = 0;
    uint32_t vsync_query_timer1_cache_addr = 0;
    std::vector<uint32_t> event_horizon_sites;
    std::vector<uint32_t> event_horizon_extra_sites;
    bool event_horizon_any = false;
    std::vector<uint32_t> cull_bias_sites;
    std::vector<uint32_t> cull_range_sites;
    std::vector<uint32_t> cull_a1_sites;
    std::vector<uint32_t> cull_screen_x_sites;
    std::vector<uint32_t> cull_slti_sites;
    std::vector<uint32_t> cull_slti_lower_sites;
    std::vector<uint32_t> cull_bltz_sites;
    std::vector<uint32_t> cull_negsub_sites;
    std::vector<uint32_t> cull_vxrange_sites;
    std::vector<uint32_t> cull_depth_sites;
    std::vector<uint32_t> cull_plane_nx_sites;
    std::vector<uint32_t> cull_xclip_load_sites;
    std::vector<uint32_t> cull_nclip_keep_sites;
    std::vector<uint32_t> cull_nclip_exact_sites;
    std::vector<uint32_t> cull_branch_keep_sites;
    std::vector<WidescreenCullKeepSite> cull_keep;
    std::vector<WidescreenAngleSite> cull_angle;
    std::vector<WidescreenAspectConeSite> aspect_cone_sites;
    WidescreenAspectCone aspect_cone;
    int32_t cull_guard_pixels = 0;
    int32_t cull_activation_guard_pixels = 0;
    std::vector<uint32_t> cull_screen_w_imms = {320, 321};
    std::vector<uint32_t> cull_screen_h_imms = {224, 241};
    std::vector<uint32_t> backdrop_x_sites;
    std::vector<uint32_t> backdrop_unsquash_funcs;
    std::vector<uint32_t> dome_call_sites;
    bool cull_auto_screen_x = false;
    bool cull_auto_backdrop = false;
    bool full_2d = false;
    bool gte_game_mode = false;
    bool precise_nclip = false;
    uint32_t gameplay_state_addr = 0;
    std::vector<uint32_t> gameplay_state_values;
    bool native_wide = true;
    bool nw_hud_corners = false;
    uint32_t nw_left_hud_packet_lo = 0;
    uint32_t nw_left_hud_packet_hi = 0;
    bool nw_backdrop = false;
    bool clear_reveal = false;
    bool nw_flat_backdrop = false;
    bool nw_phase_backdrop = false;
    bool nw_textured_edges = false;
    int32_t nw_textured_edge_scale = 0;
    bool nw_full_mirror = false;
    std::vector<WidescreenSignedBoundSite> signed_x_bounds;
    bool widescreen_offer = true;
    bool offer_vulkan = false;
    bool adaptive_view = false;
    bool offer_ultrawide = false;
    WidescreenBg2d bg2d;
};

GameConfig load_game_config(const std::filesystem::path& path);

// Per-player settings of the five controller ports, player 1 first.
template <class T>
struct PerPlayer {
    std::array<bool, 5> present{};
    std::array<T, 5> value{};
};

// The user's settings.toml. Every setting is optional and overrides the game's only when present.
struct UserSettings {
    bool parse_error = false;
    // The file was read but is not TOML: a syntax error, text that is not UTF-8, or nesting deeper
    // than any settings file has (parse_error is set too); a read failure leaves it false.
    bool syntax_error = false;
    Setting<int32_t> renderer{1};
    Setting<int32_t> supersampling{1};
    Setting<int32_t> window_width{1280};
    Setting<bool> antialiasing{true};
    Setting<int32_t> texture_filtering{0};
    Setting<int32_t> fmv_filter{0};
    Setting<bool> geometry_correction{false};
    Setting<bool> perspective_texturing{false};
    Setting<int32_t> crt_filter{0};
    Setting<bool> scanlines{false};
    Setting<double> scanline_strength{0.5};
    Setting<bool> auto_skip_fmv{false};
    Setting<bool> turbo_loads{false};
    Setting<bool> fast_boot{false};
    Setting<bool> bios_hle{false};
    Setting<int32_t> fullscreen{0};   // 0 window, 1 borderless desktop, 2 exclusive
    Setting<bool> low_latency_input{true};
    Setting<int32_t> vsync{1};
    Setting<bool> frame_interpolation{false};
    Setting<int32_t> frame_interpolation_fps{0};
    Setting<bool> skip_launcher{false};
    Setting<std::string> player_name;
    Setting<std::string> lobby_url;
    Setting<std::array<int32_t, 2>> aspect_ratio{{4, 3}};
    Setting<bool> adaptive_view{false};
    Setting<bool> rewind{false};
    Setting<int32_t> rewind_depth{50};
    Setting<int32_t> rewind_interval{15};
    Setting<int32_t> rewind_pad{1272};
    Setting<int32_t> save_state_menu_pad{2040};
    Setting<bool> spu_hq{false};
    Setting<int32_t> frequency{44100};
    Setting<std::filesystem::path> bios_path;
    Setting<std::filesystem::path> disc_path;
    Setting<int32_t> disc_selected{1};
    Setting<std::filesystem::path> memcard_dir;
    Setting<std::filesystem::path> card1;
    Setting<std::filesystem::path> card2;
    Setting<bool> enable1{true};
    Setting<bool> enable2{true};
    PerPlayer<std::string> pad_device{{}, {"keyboard", "none", "none", "none", "none"}};
    PerPlayer<int32_t> pad_mode{{}, {1, 1, 1, 1, 1}};
    PerPlayer<int32_t> pad_deadzone{{}, {3277, 3277, 3277, 3277, 3277}};
    Setting<int32_t> deadzone{3277};
    Setting<bool> multitap{true};
    Setting<bool> multitap_analog{true};
    Setting<std::string> language{"en"};
    Setting<std::string> pelorin_mode{"stock"};
    Setting<int32_t> extra_early{0};
    Setting<int32_t> extra_late{0};
};

// Reads settings.toml leniently: never throws; a value that does not fit is skipped, and an
// unreadable or malformed file gives the defaults with parse_error set.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the present settings in the launcher's layout; the old file stays intact on failure,
// which is reported on stderr. Loading the file back gives the same settings.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings);

// Sets `key = true|false` in the [controller] table of a game.toml by editing its text, keeping
// every other line as it was. A file that is not valid TOML, or whose form the edit cannot change
// without touching other settings, is left as it is: false, with the reason on stderr.
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value);

// "analog" and "hybrid" 1, "digital" 2 (any case), anything else `fallback`.
int32_t pad_mode_from_settings_string(const std::string& word, int32_t fallback);

// "digital" for 2, "analog" otherwise.
const char* pad_mode_to_string(int32_t code);

struct BiosVectorTable {
    uint32_t ram_addr = 0;
    int32_t index_reg = 0;
    uint32_t table_rom_addr = 0;
    int32_t table_count = 0;
    uint32_t table_ram_addr = 0;
};

struct BiosAlias {
    uint32_t ram_addr = 0;
    uint32_t target_key = 0;
};

// Code the BIOS copies from ROM to RAM.
struct AddressCopyRegion {
    std::string name;
    uint32_t rom_lo = 0;
    uint32_t rom_hi = 0;
    uint32_t ram_lo = 0;
    uint32_t runtime_base = 0;
    bool dispatch_ram = false;   // dispatch by the RAM address ("ram") or the ROM one ("rom")
    bool kernel_bless = false;
};

// A BIOS profile: one BIOS image as the static recompiler sees it.
struct BiosProfile {
    std::filesystem::path profile_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path image_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    std::string sha256;
    bool redistributable = false;
    std::filesystem::path seeds;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string out_stem;
    std::vector<BiosVectorTable> bios_vectors;
    std::vector<BiosAlias> bios_aliases;
    std::vector<AddressCopyRegion> copy_regions;
    std::vector<uint32_t> install_slots;
    uint32_t shell_entry_phys = 0;    // non-zero enables the boot skip
    uint32_t deliver_event_ret = 0;   // non-zero enables the kernel-call tier
};

// Reads a BIOS profile strictly; throws std::runtime_error naming the file.
BiosProfile load_bios_config(const std::filesystem::path& path);

// The 32-bit FNV-1a hash over the parts of the configuration that change how overlay code is
// generated; it keys the compiled-overlay cache. Lists count as sets where order cannot matter.
uint32_t overlay_codegen_config_hash(const GameConfig& config);
// The byte stream that hash is taken over.
std::vector<uint8_t> overlay_codegen_config_stream(const GameConfig& config);

// The directory that relative paths of a configuration file resolve against: the nearest of the
// file's directory and its seven closest ancestors holding ".gitignore", ".git" or "CMakeLists.txt",
// else the file's own directory.
std::filesystem::path find_project_root(const std::filesystem::path& file);

// "GAME.EXE" -> "GAME"; a name without a ".bin"/".exe" ending (any case) stays as it is.
std::string derive_out_stem(const std::string& name);

// Hexadecimal text as the standard string-to-unsigned conversion reads it: leading blanks, an
// optional sign (a minus wraps in 32 bits), an optional "0x"; a magnitude beyond 32 bits is refused.
uint32_t parse_hex(const std::string& text, const std::string& field_name);

// "analog" 1, "digital" 2, anything else `fallback`; "hybrid" (any case) is refused.
int32_t pad_mode_from_string(const std::string& word, int32_t fallback);

// "W:H" with each side 1..99, from 4:3 to 32:9.
bool parse_aspect_ratio(const std::string& text, int32_t* width, int32_t* height);

}  // namespace KestravinV4
