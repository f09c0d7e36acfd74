// Debug commands over the GPU: its command trace and VRAM words, the presenter's screenshot
// hand-shake, screenshots of the display area and the (never filled) display ring.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_command.h"
#include "debug/debug_device_reply.h"
#include "debug/debug_handlers.h"
#include "debug/debug_output_file.h"
#include "debug/debug_reply_text.h"
#include "frontend/png_image.h"
#include "frontend/present_shot.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vk_renderer.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws.h"  // the native-wide state the GPU owns

namespace {

// Only handle_display_ring_stats uses this, as the capacity it reports; no storage of this size is
// set aside here.
constexpr int kDisplayRingSlots = 64;
// Together with kShotMaxHeight this crops the 1x and hires display screenshots, so the 1x RGB
// buffer stays within 640 * 512 * 3 = 983040 bytes. The wide pictures and the buffer dump don't
// use these limits.
constexpr int kShotMaxWidth = 640;
constexpr int kShotMaxHeight = 512;

// Encodes the picture and writes it under the client's name through the safe writer. Null on
// success, else the reply's error text.
const char* write_png(const char* name, const uint8_t* rgb, int width, int height)
{
    // Opening comes before encoding, so a name that is turned down costs no PNG work.
    DebugOutputFile file;
    const char* error = nullptr;
    if (!file.open(name, &error)) {
        // Only the path refusal reaches the client in its own words. Any other reason for a failed
        // open is folded into the general text.
        const bool refused = error != nullptr && std::strcmp(error, kDebugPathRefused) == 0;
        return refused ? kDebugPathRefused : "cannot open file";
    }
    std::vector<uint8_t> png;
    if (!png_encode_rgb(rgb, width, height, &png)) {
        return "png encode failed";
    }
    // commit() runs only after a complete write, and a failure of either gives the same text as a
    // failed open.
    if (!file.write(png.data(), png.size()) || !file.commit()) {
        return "cannot open file";
    }
    return nullptr;
}

// Writes the picture for a reply: false after replying the error, else true with the client's
// name escaped for the caller's reply.
bool write_png_for_reply(int32_t id, const char* name, const uint8_t* rgb, int width, int height,
                         char (&escaped)[kJsonEscapeBytes])
{
    // The error is replied here, so a caller that gets false must return without replying again,
    // or the client would see two answers to one id.
    if (const char* error = write_png(name, rgb, width, height)) {
        debug_reply_error(id, error);
        return false;
    }
    // This is the name as the client sent it, not the resolved path. The buffer is filled only on
    // success, so callers may read it only after true.
    json_escape_string(escaped, name);
    return true;
}

// Renderer pixels 0x00RRGGBB as R, G, B bytes.
bool argb_to_rgb(const std::vector<uint32_t>& pixels, std::vector<uint8_t>* rgb)
{
    // Three bytes per pixel, packed without row padding, which is the layout write_png hands to
    // the encoder. The top byte of a pixel is dropped: 0x00FF8040 becomes FF, 80, 40.
    rgb->resize(pixels.size() * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        (*rgb)[i * 3 + 0] = uint8_t(pixels[i] >> 16);
        (*rgb)[i * 3 + 1] = uint8_t(pixels[i] >> 8);
        (*rgb)[i * 3 + 2] = uint8_t(pixels[i]);
    }
    return true;
}

// The display as the registers describe it, or null with "display disabled" replied.
bool enabled_display(int32_t id, GpuDisplayInfo* info)
{
    gpu_get_display_info(info);
    // A zero or negative size counts as disabled too. Callers rely on this, because they multiply
    // width and height into buffer sizes without testing them again.
    if (info->disabled != 0 || info->width <= 0 || info->height <= 0) {
        debug_reply_error(id, "display disabled");
        return false;
    }
    return true;
}

}  // namespace

// --- GPU state, command trace and VRAM. ---

void handle_gpu_ring_stats(int32_t id, const char*)
{
    // Both start at 0 so that the reply has defined values even if the call leaves them alone.
    uint32_t oldest = 0;
    uint32_t newest = 0;
    gpu_gp0_ring_frame_span(&oldest, &newest);
    // The 64-bit total is cast because uint64_t is a different type from one platform to another,
    // while %llu needs unsigned long long exactly.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%d,\"oldest_frame\":%u,"
        "\"newest_frame\":%u}",
        id, (unsigned long long)gpu_gp0_ring_total(), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(), oldest,
        newest);
}

// Collects all the snapshots first, then builds one JSON object in three consecutive adds. The
// second add opens "ws" and the third closes it together with the root, so the adds can't be
// reordered or dropped singly.
void handle_gpu_state(int32_t id, const char*)
{
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, hres1 = 0, hres2 = 0;
    gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    // The first four values go out as draw_area and the last two as draw_offset.
    int32_t area[6] = {};
    gpu_get_draw_area(area);
    int split = 0, left_age = 0, right_age = 0;
    gpu_vertical_split_debug(&split, &left_age, &right_age);
    WsDebugInfo ws{};
    gpu_ws_get_debug(&ws);
    // Eight counters, indexed in the same order as the per-site ones that
    // handle_ws_aspect_cone_site prints. The pointer looks into ws, so ws must outlive its use.
    const uint64_t* c = ws.cone_counters;
    DebugReplyText text;
    if (!text.open(4096)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,"
             "\"screen_offset_y\":%d,\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%d,%d],"
             "\"v_display\":[%d,%d],\"hres1\":%d,\"hres2\":%d,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,"
             "\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu,"
             "\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],"
             "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
             id, d.display_x, d.display_y, d.width, d.height, d.screen_offset_y, d.depth24 != 0 ? 24 : 15, d.depth24,
             d.disabled, x1, x2, y1, y2, hres1, hres2, gpu_read_gpustat(), (unsigned long long)gpu_get_gp0_count(),
             (unsigned long long)nop, (unsigned long long)fill, (unsigned long long)draw, (unsigned long long)env,
             (unsigned long long)copy, area[0], area[1], area[2], area[3], area[4], area[5], split, left_age,
             right_age);
    // "configured" is the configured widescreen mode being other than off.
    text.add("\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
             "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%llu,"
             "\"last_tag_frame\":%d,\"last_3d_frame\":%d,\"gte_verts\":%d,\"last_world3d_frame\":%d,"
             "\"ovh_prims\":%d,\"last_ovh_frame\":%d,",
             ws.mode != 0 ? 1 : 0, ws.active, ws.evidence, ws.presented_43, ws.margin, ws.activation_margin, ws.xnum,
             ws.xden, ws.mode, ws.nw_offset_x2, (unsigned long long)ws.frame_count, ws.last_tag_stamp,
             ws.last_3d_stamp, ws.gte_prev_verts, ws.sust_world3d_stamp, ws.ovh_prev, ws.sust_ovh_stamp);
    // Continues the "ws" object left open above. Its final three braces close terrain_angle, ws
    // and the whole reply.
    text.add("\"auto_ui\":{\"configured\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,\"transforms\":%llu},"
             "\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,\"visible_keep\":%llu,"
             "\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,\"queue_reject\":%llu,"
             "\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,"
             "\"max_vanilla\":%d,\"max_widened\":%d}}}",
             ws.auto_ui_squash, ws.auto_ui_dense, ws.ui_prepass_rank, (unsigned long long)ws.auto_ui_candidates,
             (unsigned long long)ws.auto_ui_transforms, (unsigned long long)c[0], (unsigned long long)c[1],
             (unsigned long long)c[2], (unsigned long long)c[3], (unsigned long long)c[4], (unsigned long long)c[5],
             (unsigned long long)c[6], (unsigned long long)c[7], ws.cone_queue_peaks[0], ws.cone_queue_peaks[1],
             ws.cone_queue_peaks[2], (unsigned long long)ws.angle_calls, (unsigned long long)ws.angle_43_identity,
             ws.angle_max_vanilla, ws.angle_max_widened);
    text.send();
}

// Lists the opcodes with a nonzero count in ascending order, in a fixed stack buffer. A full list
// could need 256 members of up to 18 characters, 4608 in all, which is more than the buffer holds,
// so the length is checked before each append.
void handle_gpu_opcodes(int32_t id, const char*)
{
    char buf[4096];
    size_t len = size_t(std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"opcodes\":{", id));
    bool first = true;
    for (uint32_t op = 0; op < 256; ++op) {
        const uint32_t n = gpu_get_opcode_count(op);
        if (n == 0) {
            continue;
        }
        char member[40];
        const int m = std::snprintf(member, sizeof member, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
        // Room stays for the closing braces.
        if (len + size_t(m) + 3 > sizeof buf) {
            // The remaining opcodes are left out, but the reply still gets its closing braces and
            // stays valid JSON.
            break;
        }
        // The extra byte copies the terminator, so buf is a complete string after each member.
        std::memcpy(buf + len, member, size_t(m) + 1);
        len += size_t(m);
        first = false;
    }
    // Three bytes are the two braces and the terminator, the same three that the length check
    // above keeps free.
    std::memcpy(buf + len, "}}", 3);
    debug_server_send_line(buf);
}

// Copies the records of one frame out of the GP0 ring, then formats them into a buffer sized by
// how many were really copied, not by how many were asked for.
void handle_gpu_frame_dump(int32_t id, const char* line)
{
    const int32_t frame = json_get_int(line, "frame", -1);
    if (frame < 0) {
        debug_reply_error(id, "missing frame");
        return;
    }
    const int32_t count = device_arg_clamped(line, "count", 8192, 1, 65536);
    std::vector<Gp0RingRecord> records;
    DebugReplyText text;
    // Bytes of reply text set aside per record. It is a budget and not a hard limit on one record,
    // which is why the loop below compares the text size before starting each one.
    constexpr size_t kPerRecord = 400;
    constexpr size_t kWordsSlack = 224;
    try {
        records.resize(size_t(count));
    } catch (...) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    const int copied = gpu_gp0_ring_dump_frame(uint32_t(frame), records.data(), count);
    const size_t budget = size_t(copied) * kPerRecord;
    // The extra 736 bytes lie beyond the budget the loop checks, leaving room for the record that
    // crosses it and for the closing text. With 10 records the budget is 4000 and the buffer 4736.
    if (!text.open(budget + kWordsSlack + 512)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    const int max_words = gpu_gp0_ring_max_words();
    text.add("{\"id\":%d,\"ok\":true,\"frame\":%d,\"count\":%d,\"max_words\":%d,\"entries\":[", id, frame, copied,
             max_words);
    // With no record copied the budget is 0, so the loop never runs and the client gets an empty
    // list.
    for (int i = 0; i < copied && text.size() < budget; ++i) {
        const Gp0RingRecord& r = records[size_t(i)];
        text.add("%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                 "\"ra\":\"0x%08X\",\"w\":[",
                 i == 0 ? "" : ",", r.seq, r.opcode, r.count, r.source, r.ot_rank, r.store_pc, r.func, r.ra);
        // A command can be longer than the words a record keeps. "n" reports the full count, while
        // "w" stops at max_words so the loop stays inside the stored array.
        const int words = r.count < max_words ? r.count : max_words;
        for (int k = 0; k < words; ++k) {
            text.add("%s\"0x%08X\"", k == 0 ? "" : ",", r.words[k]);
        }
        text.add("]");
        // Only records of this opcode carry the stack pointer and the caller list in the reply.
        if (r.opcode == 0x80) {
            text.add(",\"csp\":\"0x%08X\",\"bld\":[", r.sp);
            // The list ends at the first zero entry or after six, whichever comes first.
            for (int k = 0; k < 6 && r.callers[k] != 0; ++k) {
                text.add("%s\"0x%08X\"", k == 0 ? "" : ",", r.callers[k]);
            }
            text.add("]");
        }
        text.add("}");
    }
    text.add("]}");
    text.send();
}

// Replies a rectangle of VRAM as one hex string, row by row, four digits per word. At the largest
// size, 128 by 128, that is 65536 digits.
void handle_vram_peek(int32_t id, const char* line)
{
    const int32_t x = json_get_int(line, "x", 0);
    const int32_t y = json_get_int(line, "y", 0);
    const int32_t w = device_arg_clamped(line, "w", 8, 1, 128);
    const int32_t h = device_arg_clamped(line, "h", 1, 1, 128);
    std::string hex;
    hex.reserve(size_t(w) * size_t(h) * 4);
    for (int32_t row = 0; row < h; ++row) {
        for (int32_t col = 0; col < w; ++col) {
            // The sums are 64-bit because x and y come from the client unchecked; x = 2147483647
            // plus a column would overflow an int32_t.
            const int64_t px = int64_t(x) + col;
            const int64_t py = int64_t(y) + row;
            uint16_t word = 0;
            // Coordinates outside the 1024 by 512 VRAM don't wrap; they read as 0000. The string
            // therefore has w * h * 4 digits in every case: x = 1020 with w = 8 gives four real
            // words, then four zero words.
            if (px >= 0 && px < 1024 && py >= 0 && py < 512) {
                word = gpu_vram_peek(uint32_t(px), uint32_t(py));
            }
            char digits[8];
            std::snprintf(digits, sizeof digits, "%04x", word);
            hex += digits;
        }
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, x, y, w,
                          h, hex.c_str());
}

// Nothing in the program writes GP1 commands to a trace, so none is kept: handlers run only in a
// started server, where the trace would exist and stay empty.
void handle_gp1_dump(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

// First half of a pair: this arms the capture, and handle_get_quads later reads what was caught.
void handle_capture_quads(int32_t id, const char*)
{
    gpu_arm_shaded_quad_capture();
    debug_reply_ok(id);
}

void handle_get_quads(int32_t id, const char*)
{
    const ShadedQuadRecord* quads = nullptr;
    const int count = gpu_get_shaded_quad_capture(&quads);
    DebugReplyText text;
    if (!text.open(8192)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, count);
    // Stopping at 7936 leaves at least 256 bytes. One entry takes at most 154 characters, so the
    // last one and the closing brackets still fit.
    for (int i = 0; i < count && quads != nullptr && text.size() < 7936; ++i) {
        const ShadedQuadRecord& q = quads[i];
        // The colours are masked to 24 bits so that each prints as exactly six hex digits.
        text.add("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i == 0 ? "" : ",",
                 q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.colour[0] & 0xFFFFFFu,
                 q.colour[1] & 0xFFFFFFu, q.colour[2] & 0xFFFFFFu, q.colour[3] & 0xFFFFFFu);
    }
    text.add("]}");
    text.send();
}

// --- Presentation. ---

void handle_present_shot(int32_t id, const char* line)
{
    // Stays as the name when the request gives no "path". An empty "path" is different and ends in
    // the error below.
    char name[512] = "psx_present_shot.png";
    json_get_str(line, "path", name);
    // The presenter writes the file later, so it gets the checked path inside the folder.
    std::string path;
    const char* error = nullptr;
    if (name[0] != '\0' && !debug_output_path(name, &path, &error)) {
        debug_reply_error(id, error);
        return;
    }
    // Read before the request is staged, so the client holds a number the request can't have moved
    // yet and can compare it with later handle_present_shot_seq replies.
    const uint32_t seq = present_shot_seq();
    // The empty name is tested first, so the presenter is never handed an empty path.
    if (name[0] == '\0' || present_shot_request(path.c_str()) == 0) {
        debug_reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present "
                              "readback)");
        return;
    }
    char escaped[kJsonEscapeBytes];
    json_escape_string(escaped, name);
    // The reply says "staged" and not written: the file appears later, and its outcome has to be
    // polled for.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%u}", id, escaped, seq);
}

void handle_present_shot_seq(int32_t id, const char*)
{
    // The polling side of handle_present_shot, giving the sequence number and the presenter's
    // count side by side.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%u,\"wrote\":%u}", id, present_shot_seq(), present_shot_ok());
}

// Nothing records frames into the display ring, so it stays empty.
void handle_display_ring_stats(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":0,\"oldest_frame\":0,\"newest_frame\":0}",
                          id, kDisplayRingSlots);
}

namespace {

// The checks both display-ring readers make before reaching a recorded frame; with nothing ever
// recorded they end at "display ring not started".
void display_ring_refuse(int32_t id, const char* line)
{
    char path[512];
    // The frame is checked before the path, so a request lacking both hears about the frame.
    if (json_get_int(line, "frame", -1) < 0) {
        debug_reply_error(id, "missing frame");
    } else if (json_get_str(line, "path", path) == nullptr || path[0] == '\0') {
        debug_reply_error(id, "missing path");
    } else {
        debug_reply_error(id, "display ring not started");
    }
}

}  // namespace

void handle_display_ring_get(int32_t id, const char* line) { display_ring_refuse(id, line); }
void handle_display_ring_aux(int32_t id, const char* line) { display_ring_refuse(id, line); }

// --- Screenshots. ---

void handle_screenshot_file(int32_t id, const char* line)
{
    GpuDisplayInfo info{};
    if (!enabled_display(id, &info)) {
        return;
    }
    // The renderers are synced to the CPU side only when the display is not 24-bit; a 24-bit
    // picture is read without that step.
    if (info.depth24 == 0) {
        gl_renderer_sync_cpu();
        vk_renderer_sync_cpu();
    }
    char name[512] = "psx_screenshot.png";
    json_get_str(line, "path", name);
    // Larger displays are cropped to their top left part, not scaled down: a 700 pixel wide
    // display yields columns 0 to 639.
    const int width = info.width < kShotMaxWidth ? info.width : kShotMaxWidth;
    const int height = info.height < kShotMaxHeight ? info.height : kShotMaxHeight;
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Index of the pixel's first byte in packed rows. At width 320, x = 5 and y = 2 give
            // (2 * 320 + 5) * 3 = 1935.
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            gpu_display_pixel_rgb(&info, x, y, &p[0], &p[1], &p[2]);
        }
    }
    char escaped[kJsonEscapeBytes];
    if (!write_png_for_reply(id, name, rgb.data(), width, height, escaped)) {
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, escaped, width,
                          height);
}

void handle_screenshot_hires(int32_t id, const char* line)
{
    GpuDisplayInfo info{};
    if (!enabled_display(id, &info)) {
        return;
    }
    // Unlike handle_screenshot_file, which also takes 24-bit displays, this path turns them away
    // before touching the renderer.
    if (info.depth24 != 0) {
        debug_reply_error(id, "24bpp scanout (unsupported)");
        return;
    }
    int scale = gr_scale();
    // A scale below 1 would make the buffer size zero or nonsense, so it counts as 1.
    scale = scale < 1 ? 1 : scale;
    const int w = info.width < kShotMaxWidth ? info.width : kShotMaxWidth;
    const int h = info.height < kShotMaxHeight ? info.height : kShotMaxHeight;
    char name[512] = "psx_screenshot_hires.png";
    json_get_str(line, "path", name);
    std::vector<uint32_t> pixels;
    try {
        pixels.assign(size_t(w) * size_t(scale) * size_t(h) * size_t(scale), 0);
    } catch (...) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    // The picture grows in both directions: 320 by 240 at scale 4 is 1280 by 960, and the row
    // pitch passed on is 1280 * 4 bytes.
    int out_w = w * scale;
    int out_h = h * scale;
    const int got =
        gr_render_display_hires(pixels.data(), out_w * 4, info.display_x, info.display_y, w, h);
    // Anything short of a full picture falls back to a 1x render. The negative test must come
    // first, since a negative result cast to size_t would look like a huge success.
    if (got < 0 || size_t(got) < pixels.size()) {
        // Cuts the buffer to 1x size and clears it, so no pixels of the failed attempt end up in
        // the file.
        pixels.assign(size_t(w) * size_t(h), 0);
        const int again = gr_render_display(pixels.data(), w * 4, info.display_x, info.display_y, w, h);
        if (again < w * h) {
            debug_reply_error(id, "no display surface");
            return;
        }
        // Size and scale must follow the smaller buffer; the encoder reads out_w * out_h pixels
        // and the client is told scale 1.
        out_w = w;
        out_h = h;
        scale = 1;
    }
    std::vector<uint8_t> rgb;
    argb_to_rgb(pixels, &rgb);
    char escaped[kJsonEscapeBytes];
    if (!write_png_for_reply(id, name, rgb.data(), out_w, out_h, escaped)) {
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d,\"scale\":%d}", id,
                          escaped, out_w, out_h, scale);
}

namespace {

// Converts, writes and replies `path`, `width`, `height` for the wide pictures.
void reply_wide_png(int32_t id, const char* name, const std::vector<uint32_t>& pixels, int width, int height)
{
    std::vector<uint8_t> rgb;
    argb_to_rgb(pixels, &rgb);
    char escaped[kJsonEscapeBytes];
    if (!write_png_for_reply(id, name, rgb.data(), width, height, escaped)) {
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"width\":%d,\"height\":%d}", id, escaped, width,
                          height);
}

}  // namespace

// Checks the backend first, then the extra columns, then the display, and each failure has its own
// error. It writes the displayed buffer with its native-wide columns at the renderer's scale.
void handle_wide_shot(int32_t id, const char* line)
{
    gl_renderer_sync_cpu();
    if (gr_wide_supported() == 0) {
        debug_reply_error(id, "active backend has no wide compositor");
        return;
    }
    const int extra = gpu_impl::ws_nw_extra();
    if (extra <= 0) {
        debug_reply_error(id, "native-wide not engaged (extra=0; need a wide game frame)");
        return;
    }
    GpuDisplayInfo info{};
    if (!enabled_display(id, &info)) {
        return;
    }
    const int scale = gr_scale() < 1 ? 1 : gr_scale();
    char name[512] = "psx_wide.png";
    json_get_str(line, "path", name);
    // The render call gets a pitch and a row count but no width, so the buffer rests on this sum.
    // Width 320 with 108 extra at scale 2 gives (320 + 108) * 2 = 856.
    const int width = scale * (info.width + extra);
    const int height = scale * info.height;
    std::vector<uint32_t> pixels;
    try {
        pixels.assign(size_t(width) * size_t(height), 0);
    } catch (...) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    if (gr_render_wide_display(pixels.data(), width * 4, info.display_x, info.display_y, info.height) <= 0) {
        debug_reply_error(id, "no wide surface for displayed buffer");
        return;
    }
    reply_wide_png(id, name, pixels, width, height);
}

void handle_wide_full(int32_t id, const char* line)
{
    gl_renderer_sync_cpu();
    const int32_t base_x = json_get_int(line, "base_x", 0);
    char name[512] = "psx_wide_full.png";
    json_get_str(line, "path", name);
    // The picture's size is known only after the dump, so a fixed buffer of 2048 * 2048 pixels, 16
    // MiB, is offered and the size comes back through width and height.
    constexpr int kCapacity = 4194304;
    std::vector<uint32_t> pixels;
    try {
        pixels.assign(kCapacity, 0);
    } catch (...) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    int width = 0;
    int height = 0;
    // The product is taken in 64 bits, because 65536 by 65536 would wrap to 0 in 32 bits and pass
    // the capacity test.
    if (gr_wide_dump_full(pixels.data(), kCapacity, &width, &height, base_x) <= 0 || width <= 0 || height <= 0 ||
        int64_t(width) * height > kCapacity) {
        debug_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
        return;
    }
    // Cuts the buffer to the picture, taking the rows as packed with no gap between them.
    pixels.resize(size_t(width) * size_t(height));
    reply_wide_png(id, name, pixels, width, height);
}

// The wide picture when native-wide columns are engaged on a renderer that composes them, else the
// display area at 1x.
void handle_screenshot(int32_t id, const char* line)
{
    // The choice is made once. If the wide path then fails, its error is the answer and the 1x
    // picture is not tried.
    if (gr_wide_supported() != 0 && gpu_impl::ws_nw_extra() > 0) {
        handle_wide_shot(id, line);
    } else {
        handle_screenshot_file(id, line);
    }
}

// Writes a 512 by 240 piece of VRAM starting at x = 0 and the given y, whether or not it is on
// display.
void handle_dump_buffer(int32_t id, const char* line)
{
    gl_renderer_sync_cpu();
    vk_renderer_sync_cpu();
    const int32_t y = json_get_int(line, "y", 0);
    char name[512] = "psx_buffer.png";
    json_get_str(line, "path", name);
    // A hand-made description replaces the registers' one. Zeroing leaves depth24 at 0, so the
    // words are read as 15-bit pixels whatever the current display mode is.
    GpuDisplayInfo info{};
    info.display_x = 0;
    info.display_y = y;
    info.width = 512;
    info.height = 240;
    std::vector<uint8_t> rgb(size_t(512) * 240 * 3);
    for (int row = 0; row < 240; ++row) {
        for (int x = 0; x < 512; ++x) {
            uint8_t* p = &rgb[(size_t(row) * 512 + size_t(x)) * 3];
            gpu_display_pixel_rgb(&info, x, row, &p[0], &p[1], &p[2]);
        }
    }
    char escaped[kJsonEscapeBytes];
    if (!write_png_for_reply(id, name, rgb.data(), 512, 240, escaped)) {
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"y\":%d}", id, escaped, y);
}
