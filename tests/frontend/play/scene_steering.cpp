#include "tests/frontend/play/scene_steering.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frontend/png_image.h"

namespace play_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kShotsPerStage = 8;
constexpr auto kShotGap = 60ms;
// Long enough for the demo to move the cube as far as it goes (30 frames) even on a busy machine.
constexpr auto kHold = 800ms;
// The scene shows a 24-bit picture for a few frames soon after it starts; the steering begins after.
constexpr auto kSettle = 1500ms;

// The colour that covers most of the picture (sampled), and its share of it.
std::pair<uint32_t, double> dominant_colour(const Shot& s)
{
    std::unordered_map<uint32_t, long> count;
    long samples = 0;
    for (size_t i = 0; i < s.rgb.size(); i += 7) {
        ++count[s.rgb[i]];
        ++samples;
    }
    std::pair<uint32_t, long> best{0, 0};
    for (const auto& [colour, n] : count) {
        if (n > best.second) {
            best = {colour, n};
        }
    }
    return {best.first, samples > 0 ? double(best.second) / double(samples) : 0.0};
}

// The scene: a background over a good part of the window with things drawn on it (a window still
// black or cleared to one colour is not the scene, nor is the full-screen 24-bit picture).
bool scene_in(const Shot& s, uint32_t* background)
{
    const auto [colour, share] = dominant_colour(s);
    *background = colour;
    return share > 0.2 && share < 0.97;
}

bool far_from(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift <= 16; shift += 8) {
        if (std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)) > 8) {
            return true;
        }
    }
    return false;
}

void write_png(const Shot& s, const std::string& file)
{
    const std::filesystem::path dir = std::filesystem::path(KESTRAVIN_BINARY_DIR) / "test-output";
    std::filesystem::create_directories(dir);
    std::vector<uint8_t> rgb;
    rgb.reserve(s.rgb.size() * 3);
    for (uint32_t p : s.rgb) {
        rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
    (void)png_write_rgb_file(dir / file, rgb.data(), s.w, s.h);
}

}  // namespace

SteeredScene steer_scene(const std::function<void(PadInput, bool)>& press, const std::function<bool(Shot*)>& shot,
                         const std::string& name, std::chrono::seconds wait)
{
    SteeredScene out;
    Shot s;
    uint32_t background = 0;
    const Clock::time_point give_up = Clock::now() + wait;
    while (!(shot(&s) && scene_in(s, &background))) {
        if (Clock::now() > give_up) {
            out.failure = "the scene did not show in the window";
            if (!s.rgb.empty()) {
                write_png(s, name + "_no_scene.png");
            }
            return out;
        }
        std::this_thread::sleep_for(100ms);
    }
    out.shown = true;
    out.w = s.w;
    out.h = s.h;
    std::this_thread::sleep_for(kSettle);

    // Pictures of the scene (with the same background, of the same size) for each stage.
    std::vector<std::vector<Shot>> stages(3);
    const auto take = [&](std::vector<Shot>& into) {
        const Clock::time_point stage_end = Clock::now() + 15s;
        while (int(into.size()) < kShotsPerStage) {
            uint32_t seen = 0;
            if (Clock::now() > stage_end || !shot(&s)) {
                return false;
            }
            if (s.w == out.w && s.h == out.h && scene_in(s, &seen) && seen == background) {
                into.push_back(s);
            }
            std::this_thread::sleep_for(kShotGap);
        }
        return true;
    };
    bool ok = take(stages[0]);
    press(PadInput::Right, true);
    std::this_thread::sleep_for(kHold);
    ok = ok && take(stages[1]);
    press(PadInput::Right, false);
    press(PadInput::Down, true);
    std::this_thread::sleep_for(kHold);
    ok = ok && take(stages[2]);
    press(PadInput::Down, false);
    out.start_pressed = Clock::now();
    press(PadInput::Start, true);
    std::this_thread::sleep_for(300ms);
    press(PadInput::Start, false);
    if (!ok) {
        out.failure = "the window could no longer be read, or no longer showed the scene";
        return out;
    }

    // What changes within a stage moved then; what changes within every stage moves in place (the
    // sprites, the frame counter) and says nothing of where the cube went.
    const size_t n = size_t(out.w) * size_t(out.h);
    std::vector<std::vector<uint8_t>> moving(stages.size(), std::vector<uint8_t>(n, 0));
    std::vector<uint8_t> in_place(n, 1);
    for (size_t k = 0; k < stages.size(); ++k) {
        const Shot& first = stages[k][0];
        for (const Shot& p : stages[k]) {
            for (size_t i = 0; i < n; ++i) {
                moving[k][i] |= uint8_t(p.rgb[i] != first.rgb[i]);
            }
        }
        for (size_t i = 0; i < n; ++i) {
            in_place[i] &= moving[k][i];
        }
    }
    const char* const names[] = {"rest", "right", "down"};
    Place* const places[] = {&out.rest, &out.right, &out.down};
    for (size_t k = 0; k < stages.size(); ++k) {
        double sx = 0, sy = 0;
        long count = 0;
        for (const Shot& p : stages[k]) {
            for (size_t i = 0; i < n; ++i) {
                if (moving[k][i] != 0 && in_place[i] == 0 && far_from(p.rgb[i], background)) {
                    sx += double(i % size_t(out.w));
                    sy += double(i / size_t(out.w));
                    ++count;
                }
            }
        }
        if (count > 0) {
            *places[k] = Place{sx / double(count), sy / double(count), count};
        }
        write_png(stages[k].back(), name + "_" + names[k] + ".png");
    }
    return out;
}

::testing::AssertionResult moved_as_steered(const SteeredScene& s)
{
    const auto where = [](const Place& p) {
        return "(" + std::to_string(int(p.x)) + ", " + std::to_string(int(p.y)) + ") of " +
               std::to_string(p.pixels) + " pixels";
    };
    const std::string seen = "at rest " + where(s.rest) + ", Right held " + where(s.right) + ", then Down held " +
                             where(s.down) + " in a window of " + std::to_string(s.w) + "x" + std::to_string(s.h);
    if (!s.failure.empty()) {
        return ::testing::AssertionFailure() << s.failure;
    }
    if (s.rest.pixels == 0 || s.right.pixels == 0 || s.down.pixels == 0) {
        return ::testing::AssertionFailure() << "nothing moved in the scene: " << seen;
    }
    if (s.right.x - s.rest.x < s.w / 10.0) {
        return ::testing::AssertionFailure() << "Right did not move the cube right: " << seen;
    }
    if (s.down.y - s.right.y < s.h / 10.0) {
        return ::testing::AssertionFailure() << "Down did not move the cube down: " << seen;
    }
    return ::testing::AssertionSuccess() << seen;
}

}  // namespace play_test
