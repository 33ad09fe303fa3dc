// MiniMax-H3 windows: the frame geometry, the sampling loop over scripted
// velocities (its updates, step cache, attention broadcast, refiner tail and
// cancellation), the chain's sound join, and whole windows and chains over
// the tiny pack.
#include "video/minimax_h3_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/minimax_h3_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "diffusion/riro_zadu_linear.h"
#include "models/weight_map.h"
#include "mx/ops.h"

namespace minimax_h3_window_test {

using minimax_h3::Latents;
using minimax_h3::LoopInput;

// Records each progress call and can ask for cancellation. labels and steps grow together, so
// entry i of one belongs to entry i of the other, and a test can pair a stage name with its step
// and total.
struct Hooks : gen::ProgressHooks {
    std::vector<std::string> labels;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;
    std::uint32_t cancelAfter = 0;  // 0: never
    void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) override {
        labels.emplace_back(stage);
        steps.emplace_back(step, total);
    }
    void preview(const Preview&) override {}
    bool cancelled() override {
        // Counts the exact label "Generating". A chain's prefixed labels, such as "Window 2/3:
        // Generating", do not match and would never trigger a cancellation.
        const auto done = static_cast<std::uint32_t>(std::count(labels.begin(), labels.end(), "Generating"));
        // Turns true while step cancelAfter is still unreported: with cancelAfter = 12 it answers
        // true once 11 generating steps have been recorded.
        return cancelAfter != 0 && done + 1 >= cancelAfter;
    }
};

std::vector<float> values(const mx::array& a) {
    // The cast comes first because data<float>() reads the buffer as raw floats. contiguous then
    // lays slices out in row order, and eval must run before the pointer is read, as mx arrays are
    // lazy.
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

// A text-only layout of 4 prompt rows, 4 audio rows and 4 video rows.
minimax_h3::PackedLayout layout() {
    minimax_h3::PackedLayout l;
    // Segments are half-open row ranges that follow each other without gaps, so the last end, 12,
    // is also totalRows.
    l.segments = {{0, 4, minimax_h3::SegmentKind::prompt},
                  {4, 8, minimax_h3::SegmentKind::audio},
                  {8, 12, minimax_h3::SegmentKind::video}};
    l.totalRows = 12;
    l.textRows = 4;
    return l;
}

// Constant velocities: v_v everywhere in the video, v_a × D(σ) in the audio.
struct Scripted {
    float video = 0.5f, audio = -0.25f;
    // refreshes, withCache and sigmas gain one entry per forward call, so their length is the
    // number of model evaluations. A step served from the step cache leaves no entry.
    std::vector<bool> refreshes;
    std::vector<bool> withCache;
    std::vector<double> sigmas;
    // rebindAtCall holds how many forward calls had been made when the refiner was rebound, which
    // places the rebind between two steps.
    std::size_t rebinds = 0, rebindAtCall = 0;
    minimax_h3::Transformer transformer(const LoopInput& in) {
        // The callbacks capture this script and the LoopInput by reference, so both must outlive
        // the returned Transformer and the sampling run that uses it.
        return {
            .forward = [this, &in](const minimax_h3::StepInput&, const mx::array& v, const mx::array& a,
                                   minimax_h3::AttnBroadcast* cache, bool refresh, const minimax_h3::Sigmas& s)
                -> base::Result<minimax_h3::ForwardOutput> {
                refreshes.push_back(refresh);
                sigmas.push_back(s.sigma);
                withCache.push_back(cache != nullptr);
                // The slope converts a velocity per unit of audio level into one per unit of video
                // level. It depends on sigma, so the audio output changes from step to step even
                // though the scripted velocity is constant.
                const float d = static_cast<float>(minimax_h3::audioSigmaSlope(s.sigma, in.videoShift, in.audioShift));
                return minimax_h3::ForwardOutput{mx::full(v.shape(), video, mx::float32),
                                                 mx::full(a.shape(), audio * d, mx::float32)};
            },
            .rebindRefiner = [this]() -> base::Result<std::size_t> {
                ++rebinds;
                rebindAtCall = refreshes.size();
                // An arbitrary module count, which the refiner test looks for again in the log as
                // "7 modules rebound".
                return std::size_t{7};
            },
            .setArm = {},
        };
    }
};

// Builds the input for one sampling run. It keeps a pointer to the layout, so the caller's layout
// must live as long as the result; a temporary would leave the pointer dangling.
LoopInput loopInput(const minimax_h3::PackedLayout& l, std::uint32_t steps, std::uint32_t refiner, bool turbo,
                    minimax_h3::SpeedRecipe recipe) {
    LoopInput in;
    in.layout = &l;
    in.steps = steps;
    in.refinerSteps = refiner;
    // The schedule covers main and refiner steps together, so the tail's levels follow the main
    // ones in the same array.
    in.schedule = minimax_h3::noiseSchedule(steps, refiner, in.videoShift);
    in.turbo = turbo;
    in.recipe = recipe;
    // Attention broadcast needs blocks to cache, so the count is set just for intervals above 1;
    // an interval of 0 leaves it at 0.
    in.blocks = recipe.interval > 1 ? 2 : 0;
    return in;
}

Latents noise() {
    // Four rows each, to match the layout's four video and four audio rows. The fixed seeds let
    // separate runs start from the same noise.
    return {minimax_h3::randomNormal({4, 96}, 3), minimax_h3::randomNormal({4, 32}, 4)};
}

TEST(H3Window, FrameGeometry) {
    struct Case {
        std::uint32_t requested, frames, latent, audio;
    };
    // Requests round up to 5 + 17k frames, with 2 + 5k latent frames: 57 is past 56 (k = 3), so it
    // becomes 73 (k = 4) with 22 latent frames. The audio frames equal the video frames times 5/3,
    // rounded: 73 gives 121.67, so 122.
    for (const Case c : {Case{1, 5, 2, 8}, {5, 5, 2, 8}, {6, 22, 7, 37}, {56, 56, 17, 93}, {57, 73, 22, 122}}) {
        const auto g = minimax_h3::frameGeometry(c.requested);
        EXPECT_EQ(g.frames, c.frames) << c.requested;
        EXPECT_EQ(g.latentFrames, c.latent) << c.requested;
        EXPECT_EQ(g.audioFrames, c.audio) << c.requested;
    }
}

TEST(H3Window, SpeedRecipeAndItsSwitches) {
    const base::Switches none;
    // With no explicit choice and no turbo, the speed-ups are on. An explicit false turns the
    // broadcast off, and turbo alone brings the step-cache threshold to 0.
    EXPECT_EQ(minimax_h3::speedRecipe(std::nullopt, false, none).interval, 2u);
    EXPECT_DOUBLE_EQ(minimax_h3::speedRecipe(true, false, none).threshold, 0.05);
    EXPECT_EQ(minimax_h3::speedRecipe(false, false, none).interval, 0u);
    EXPECT_DOUBLE_EQ(minimax_h3::speedRecipe(std::nullopt, true, none).threshold, 0.0);
    base::Switches set;
    set.minimax_h3_attn_bcast = "3";
    // "fast" is not a number, and the threshold below stays at turbo's 0.0. The broadcast switch
    // does take effect, raising the interval to 3 even under turbo.
    set.minimax_h3_step_cache = "fast";
    const auto turbo = minimax_h3::speedRecipe(std::nullopt, true, set);
    EXPECT_EQ(turbo.interval, 3u);
    EXPECT_DOUBLE_EQ(turbo.threshold, 0.0);
}

// A turbo window integrates the constant velocities over the whole level
// range: x_v = n_v − v_v and x_a = n_a − v_a.
TEST(H3Window, TurboWindowEndsOneVelocityFromTheNoise) {
    const auto l = layout();
    const LoopInput in = loopInput(l, 4, 0, true, {});
    Scripted script;
    Hooks hooks;
    const Latents start = noise();
    auto out = minimax_h3::sample(in, start, script.transformer(in), hooks);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const auto nv = values(start.video), na = values(start.audio), xv = values(out->video), xa = values(out->audio);
    // The level falls from 1 to 0, so the steps' level changes add up to −1 whatever their
    // spacing: the video moves by −1 × 0.5, and the audio by −1 × −0.25 = +0.25.
    for (std::size_t i = 0; i < nv.size(); ++i) ASSERT_NEAR(xv[i], nv[i] - 0.5f, 1e-5f) << i;
    for (std::size_t i = 0; i < na.size(); ++i) ASSERT_NEAR(xa[i], na[i] + 0.25f, 1e-5f) << i;
    // One evaluation for each of the four steps: the empty recipe reuses nothing. The last
    // progress entry reads 4 of 4, so steps are reported counting from 1.
    EXPECT_EQ(script.refreshes.size(), 4u);
    EXPECT_EQ(hooks.steps.back(), (std::pair<std::uint32_t, std::uint32_t>{4, 4}));
}

TEST(H3Window, AttentionBroadcastReusesTheOddMiddleSteps) {
    const auto l = layout();
    // A threshold of 0 keeps the step cache out, so all 30 steps reach the model and the refresh
    // flags can be read by step index.
    const LoopInput in = loopInput(l, 30, 0, false, {.threshold = 0.0, .interval = 2});
    Scripted script;
    Hooks hooks;
    fixtures::OutputCapture capture(2);
    auto out = minimax_h3::sample(in, noise(), script.transformer(in), hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_EQ(script.refreshes.size(), 30u);
    // Attention is recomputed on the first four steps, the last two and every even one between.
    // The odd steps 5, 7, ... 27 reuse it, which makes the 12 of 30 in the log line.
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(script.refreshes[i], i < 4 || i >= 28 || i % 2 == 0) << i;
    EXPECT_NE(log.find("attn-broadcast reused attention on 12/30 steps (k=2)"), std::string::npos) << log;
}

// A threshold every candidate passes: never at steps 0, 1 or 29, at most two
// reused steps in a row.
TEST(H3Window, StepCacheReusesAtMostTwoInARow) {
    const auto l = layout();
    const LoopInput in = loopInput(l, 30, 0, false, {.threshold = 1e9, .interval = 0});
    Scripted script;
    Hooks hooks;
    fixtures::OutputCapture capture(2);
    auto out = minimax_h3::sample(in, noise(), script.transformer(in), hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(out.has_value()) << out.error().text();
    std::vector<std::size_t> evaluated;
    // Reused steps make no forward call, so each recorded sigma is looked up in the schedule to
    // learn which step it was. The exact comparison works because the loop hands over the
    // schedule's own values.
    for (double sigma : script.sigmas)
        evaluated.push_back(static_cast<std::size_t>(std::find(in.schedule.begin(), in.schedule.end(), sigma) -
                                                     in.schedule.begin()));
    ASSERT_GE(evaluated.size(), 3u);
    EXPECT_EQ(evaluated[0], 0u);
    EXPECT_EQ(evaluated[1], 1u);
    EXPECT_EQ(evaluated.back(), 29u);
    // A gap of 3 between evaluated steps means two reused ones: evaluating steps 4 and 7 skips 5
    // and 6.
    for (std::size_t k = 1; k < evaluated.size(); ++k) EXPECT_LE(evaluated[k] - evaluated[k - 1], 3u) << k;
    // Without this the test would also pass with a cache that never reuses anything.
    EXPECT_LT(evaluated.size(), 30u);
    const std::string line =
        "step-cache reused velocity on " + std::to_string(30 - evaluated.size()) + "/30 steps (thresh";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Progress counts reused steps too, so a client still sees all 30.
    EXPECT_EQ(hooks.steps.size(), 30u);
}

TEST(H3Window, RefinerTailRebindsAndKeepsTheHandoverAudio) {
    const auto l = layout();
    const LoopInput in = loopInput(l, 8, 3, false, {});
    Scripted script;
    Hooks hooks;
    fixtures::OutputCapture capture(2);
    const Latents start = noise();
    auto out = minimax_h3::sample(in, start, script.transformer(in), hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(script.rebinds, 1u);
    // The rebind falls after the eight main evaluations and before the first tail step; any
    // earlier, and main steps would run on the refiner's weights.
    EXPECT_EQ(script.rebindAtCall, 8u);
    EXPECT_EQ(hooks.steps.back(), (std::pair<std::uint32_t, std::uint32_t>{11, 11}));
    EXPECT_NE(log.find("refiner tail: 3 steps from step 8, 7 modules rebound"), std::string::npos) << log;
    EXPECT_NE(log.find("refiner tail: audio taken from the handover, not the tail"), std::string::npos);
    // The handover takes the audio from the last main step's level to 0:
    // the main steps' Euler moves, then v_a × (−σ_7), nothing of the tail.
    double moved = 0.0;
    const auto slope = [&](double sigma) { return minimax_h3::audioSigmaSlope(sigma, in.videoShift, in.audioShift); };
    // Covers the first seven main moves, each using the slope at its starting level, as an Euler
    // step does.
    for (std::size_t i = 0; i < 7; ++i) moved += -0.25 * slope(in.schedule[i]) * (in.schedule[i + 1] - in.schedule[i]);
    // The eighth move ends at level 0 and not at schedule[8], because the schedule goes on into
    // the tail; hence −schedule[7] as the level change.
    moved += -0.25 * slope(in.schedule[7]) * -in.schedule[7];
    const auto na = values(start.audio), xa = values(out->audio);
    for (std::size_t i = 0; i < na.size(); ++i) ASSERT_NEAR(xa[i], na[i] + moved, 1e-5f) << i;

    // With no main steps the tail starts at once, so the rebind must come before any forward call.
    const LoopInput tailOnly = loopInput(l, 0, 3, false, {});
    Scripted again;
    ASSERT_TRUE(minimax_h3::sample(tailOnly, noise(), again.transformer(tailOnly), hooks).has_value());
    EXPECT_EQ(again.rebindAtCall, 0u);
}

TEST(H3Window, ProfilingLadderLinesByStep) {
    const auto l = layout();
    LoopInput in = loopInput(l, 20, 0, false, {});
    in.ablation = minimax_h3::ablationOf(std::string("ladder"));
    Scripted script;
    std::vector<std::uint8_t> arms;
    minimax_h3::Transformer t = script.transformer(in);
    // Replaces just the arm callback; the scripted velocities and the rebind stay in place.
    t.setArm = [&arms](std::uint8_t arm) { arms.push_back(arm); };
    Hooks hooks;
    fixtures::OutputCapture capture(2);
    ASSERT_TRUE(minimax_h3::sample(in, noise(), t, hooks).has_value());
    const std::string log = capture.finish();
    ASSERT_EQ(arms.size(), 20u);
    // Picks steps on both sides of arm changes, such as 4 to 5 and 16 to 17. The space after each
    // number keeps "step=1" style prefixes from matching longer step numbers.
    for (const char* line : {"[h3-prof] arm=none step=4 ", "[h3-prof] arm=sdpa step=5 ", "[h3-prof] arm=attn step=8 ",
                             "[h3-prof] arm=mlp step=13 ", "[h3-prof] arm=adaln step=16 ", "[h3-prof] arm=none step=17 "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Under the ladder the profiling lines take the place of the ordinary per-step lines.
    EXPECT_EQ(log.find("[minimax-h3] step "), std::string::npos);
}

TEST(H3Window, CancelledAfterTheStepTheClientLeftIn) {
    const auto l = layout();
    const LoopInput in = loopInput(l, 30, 0, false, {});
    Scripted script;
    Hooks hooks;
    hooks.cancelAfter = 12;
    auto out = minimax_h3::sample(in, noise(), script.transformer(in), hooks);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().name, "Cancelled");
    // Eleven steps are reported and the twelfth is not. The model may have been called for the
    // twelfth before the cancellation was noticed, so the next check allows 12 calls.
    EXPECT_EQ(hooks.steps.size(), 11u);
    EXPECT_LE(script.refreshes.size(), 12u);
}

TEST(H3Window, CrossFadeJoinOverlaps1333Samples) {
    std::vector<std::vector<std::vector<float>>> tracks(3, {std::vector<float>(6400, 1.0f), std::vector<float>(6400, -1.0f)});
    const auto joined = minimax_h3::crossFadeJoin(tracks);
    // Three tracks with two overlaps: 3 · 6400 − 2 · 1333 = 16534.
    EXPECT_EQ(joined[0].size(), 16534u);
    EXPECT_EQ(joined[1].size(), 16534u);
    // cos + sin over an equal-power fade of ones peaks at √2 in the middle.
    EXPECT_NEAR(joined[0][6400 - 667], std::sqrt(2.0f), 1e-3f);
    // Tracks shorter than the fade overlap by their whole length: 1000 + 1000 − 1000 = 1000
    // samples.
    const std::vector<std::vector<std::vector<float>>> shortOnes(2, {std::vector<float>(1000, 0.5f), std::vector<float>(1000, 0.5f)});
    EXPECT_EQ(minimax_h3::crossFadeJoin(shortOnes)[0].size(), 1000u);
}

// Only joins names and touches no file, so a test can pass a folder that does not exist to show
// that a refusal comes before loading.
gen::H3PackPaths packPaths(const std::filesystem::path& folder) {
    const auto at = [&](const char* name) { return (folder / name).string(); };
    return {folder.string(), at("text_encoder.safetensors"), at("transformer.safetensors"), at("video_vae.safetensors"),
            at("audio_vae.safetensors"), "", ""};
}

const std::filesystem::path& tinyPack() {
    static fixtures::TempDir dir;
    // The static initializer writes the pack once, on first use, and later calls share it. dir
    // must be declared first, since the write needs its path. Tests must not change the shared
    // files.
    static const bool written = (fixtures::writeMinimaxH3TinyPack(dir.path()), true);
    (void)written;
    return dir.path();
}

// The base request that tests copy and alter. Five frames is the smallest length the geometry
// gives, so nothing is rounded, and the fixed seed makes runs comparable value by value.
minimax_h3::GenOptions tinyRequest() {
    minimax_h3::GenOptions o;
    o.prompt = "a boat";
    o.seed = 7;
    o.width = 64;
    o.height = 64;
    o.numFrames = 5;
    o.steps = 2;
    return o;
}

TEST(H3Window, TextOnlyWindowOverTheTinyPack) {
    Hooks hooks;
    fixtures::OutputCapture capture(2);
    auto clip = minimax_h3::generateOne(packPaths(tinyPack()), tinyRequest(), hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(clip.has_value()) << clip.error().text() << "\n" << log;
    EXPECT_EQ(clip->video.shape(), (mx::Shape{1, 3, 5, 64, 64}));
    ASSERT_TRUE(clip->audio);
    // Eight audio frames become 6400 samples per channel, 800 for each frame.
    EXPECT_EQ(clip->audio->shape(), (mx::Shape{2, 6400}));
    EXPECT_EQ(clip->audioLatent.shape(), (mx::Shape{1, 32, 2, 8}));
    for (const char* line : {"[minimax-h3] 64x64 5 frames (2 latent, 8 audio), 2 steps",
                             "0 keyframe(s) + 0 reference(s) encoded -> 0 visual / 0 audio cond rows",
                             "speed recipe: step-cache 0.050, attn-broadcast k=2 (fast=null, turbo=false)",
                             "adaln precomputed for", "sampling done in", "audio decoded: 6400 samples/ch at 32000 Hz"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(hooks.labels.front(), "Encoding prompt");
    // The entry before last is the final sampling step, since a single "Decoding audio" report
    // follows it.
    EXPECT_EQ(hooks.steps[hooks.steps.size() - 2], (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
    EXPECT_EQ(hooks.labels.back(), "Decoding audio");
}

// An adapter file with a rank-2 pair for each key, sized for the tiny pack's layers.
std::string adapterFile(const std::filesystem::path& folder, const std::string& name,
                        const std::vector<std::string>& keys) {
    const auto map = weight_map::loadFile((tinyPack() / "transformer.safetensors").string());
    const minimax_h3::DitConfig c = minimax_h3::ditConfig(*map);
    // The input and output widths of the layer a key names. The order of the tests matters: a
    // final_layer key that also ends in adaln_proj.linear must get 2 × hidden, not 18 × hidden.
    // Unknown keys fall through to a square shape, which the foreign adapter relies on.
    const auto widths = [&](const std::string& key) -> std::pair<int, int> {
        if (key.ends_with("qkv_proj")) return {c.hidden, 3 * c.attnWidth()};
        if (key.ends_with("out_proj")) return {c.attnWidth(), c.hidden};
        if (key.ends_with("fc1")) return {c.hidden, 2 * c.mlpHidden};
        if (key.ends_with("fc2")) return {c.mlpHidden, c.hidden};
        if (key.starts_with("final_layer")) return {c.adalnIn, 2 * c.hidden};
        if (key.ends_with("adaln_proj.linear")) return {c.adalnIn, 18 * c.hidden};
        return {c.hidden, c.hidden};
    };
    fixtures::SafetensorsWriter writer;
    // Restarts for every file, so two files with the same key list hold the same weights; within a
    // file each matrix gets its own seed.
    std::uint64_t seed = 900;
    for (const std::string& key : keys) {
        const auto [in, out] = widths(key);
        // A is 2 × in and B is out × 2, so B·A has the layer's out × in shape.
        writer.addF32(key + ".lora_A.weight", {2, in}, fixtures::seededFloats(++seed, 2 * std::size_t(in), 0.05f));
        writer.addF32(key + ".lora_B.weight", {out, 2}, fixtures::seededFloats(++seed, 2 * std::size_t(out), 0.05f));
    }
    const std::string path = (folder / name).string();
    writer.write(path);
    return path;
}

TEST(H3Window, AdapterStacksAndTheirLines) {
    fixtures::TempDir dir;
    const auto map = weight_map::loadFile((tinyPack() / "transformer.safetensors").string());
    const std::vector<std::string> keys = minimax_h3::loraKeys(minimax_h3::ditConfig(*map));
    std::vector<std::string> trunk;
    // Leaves out the modulation layers and all keys outside the blocks, which gives an adapter for
    // 40 of the 59 modules.
    for (const std::string& key : keys)
        if (key.starts_with("blocks.") && !key.ends_with("adaln_proj.linear")) trunk.push_back(key);
    const std::string turbo = adapterFile(dir.path(), "turbo_lora.safetensors", keys);
    const std::string partial = adapterFile(dir.path(), "partial.safetensors", trunk);
    const std::string user = adapterFile(dir.path(), "style.safetensors", trunk);
    const std::string foreign = adapterFile(dir.path(), "foreign.safetensors", {"transformer_blocks.0.attn.to_q"});
    gen::H3PackPaths paths = packPaths(tinyPack());
    paths.turboLora = turbo;
    Hooks hooks;

    minimax_h3::GenOptions three = tinyRequest();
    three.turbo = true;
    three.loraPaths = {user, user};
    // One scale for two adapters: the second falls back to 1.00. The turbo adapter is listed
    // first, so the user's files become 2/3 and 3/3.
    three.loraScales = {0.5f};
    fixtures::OutputCapture capture(2);
    auto served = minimax_h3::generateOne(paths, three, hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(served.has_value()) << served.error().text() << "\n" << log;
    for (const char* line : {"lora 1/3: 59/59 modules, scale 1.00 (turbo) \u2014 turbo_lora.safetensors",
                             "lora 2/3: 40/59 modules, scale 0.50 \u2014 style.safetensors",
                             "lora 3/3: 40/59 modules, scale 1.00 \u2014 style.safetensors",
                             "speed recipe: step-cache 0.000, attn-broadcast k=0 (fast=null, turbo=true)"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    struct Case {
        std::string turbo;
        std::vector<std::string> loras;
        std::uint32_t refiner;
        const char* error;
        const char* line;
    };
    // These files do not exist, so getting TooManyLoras and not a loading error shows that the
    // count is checked before any file is opened.
    const std::vector<std::string> eight(8, "/nonexistent/never-read.safetensors");
    // A user adapter may match part of the modules, as style.safetensors did above, but not none
    // of them; the turbo adapter must match all 59.
    for (const Case& c : {Case{turbo, eight, 0, "TooManyLoras", nullptr},
                          Case{partial, {}, 0, "TurboLoraIncomplete", "lora 1/1: 40/59 modules, scale 1.00 (turbo)"},
                          Case{turbo, {foreign}, 0, "LoraNoMatch", "lora 2/2: 0/59 modules"},
                          Case{turbo, {}, 3, "RefinerLoraMissing", nullptr}}) {
        minimax_h3::GenOptions o = tinyRequest();
        o.turbo = true;
        o.loraPaths = c.loras;
        o.refinerSteps = c.refiner;
        paths.turboLora = c.turbo;
        fixtures::OutputCapture lines(2);
        auto refused = minimax_h3::generateOne(paths, o, hooks);
        const std::string text = lines.finish();
        ASSERT_FALSE(refused.has_value()) << c.error;
        EXPECT_EQ(refused.error().name, c.error);
        if (c.line) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
    }
}

// Without the modulation precompute the same video comes out; the
// dequantize override is back as it was after success and after an error.
TEST(H3Window, PrecomputeOffAndTheOverrideRestored) {
    Hooks hooks;
    const riro_zadu::DqGemmSetting before = riro_zadu::activeDqGemm();
    auto with = minimax_h3::generateOne(packPaths(tinyPack()), tinyRequest(), hooks);
    ASSERT_TRUE(with.has_value()) << with.error().text();
    EXPECT_EQ(riro_zadu::activeDqGemm(), before);
    minimax_h3::GenOptions three = tinyRequest();
    // Three keyframes are more than a window takes, which gives a run that fails, to check the
    // restore on the error path.
    for (int k = 0; k < 3; ++k) three.keyframes.push_back({mx::zeros({1, 3, 1, 64, 64}), std::nullopt, false});
    EXPECT_FALSE(minimax_h3::generateOne(packPaths(tinyPack()), three, hooks).has_value());
    EXPECT_EQ(riro_zadu::activeDqGemm(), before);

    // Holds until the end of the test, so the run with the precompute must come before it.
    const base::ScopedSwitches off(fixtures::switchesWith("MINIMAX_H3_ADALN_PRECOMPUTE", "0"));
    fixtures::OutputCapture capture(2);
    auto without = minimax_h3::generateOne(packPaths(tinyPack()), tinyRequest(), hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(without.has_value()) << without.error().text();
    // Shows that the switch took effect; otherwise the comparison below would set two identical
    // runs side by side.
    EXPECT_EQ(log.find("adaln precomputed"), std::string::npos);
    const auto a = values(with->video), b = values(without->video);
    // Exact equality, with no tolerance: the precompute may change the speed but not one value.
    EXPECT_EQ(a, b);
}

TEST(H3Window, RefusedBeforeAnyModel) {
    Hooks hooks;
    minimax_h3::GenOptions none = tinyRequest();
    none.steps = 0;
    auto refused = minimax_h3::generateOne(packPaths("/nonexistent"), none, hooks);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "BadSteps");
    minimax_h3::GenOptions huge = tinyRequest();
    // 2^20 × 2^20 × 2^30 is 2^70 pixels, more than 64 bits can hold. An estimate that wrapped
    // around could look small, and the request must still be refused.
    huge.width = huge.height = 1u << 20;
    huge.numFrames = 1u << 30;
    auto big = minimax_h3::generateOne(packPaths("/nonexistent"), huge, hooks);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().name, "InsufficientMemory");
    minimax_h3::GenOptions three = tinyRequest();
    for (int k = 0; k < 3; ++k) three.keyframes.push_back({mx::zeros({1, 3, 1, 64, 64}), std::nullopt, false});
    auto keyframes = minimax_h3::generateOne(packPaths(tinyPack()), three, hooks);
    ASSERT_FALSE(keyframes.has_value());
    EXPECT_EQ(keyframes.error().name, "TooManyKeyframes");
    minimax_h3::GenOptions chained = tinyRequest();
    chained.chainWindows = 2;
    // Even a blank reference counts: the refusal depends on there being one, not on its content.
    chained.references.push_back({});
    auto refs = minimax_h3::generate(packPaths(tinyPack()), chained, hooks);
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().name, "ChainWithRefs");
}

// Three windows of 5 frames: 13 frames, the joined sound 3 · 6400 − 2 · 1333
// samples; window 1 equals a direct window at seed 9 starting from window
// 0's last frame.
TEST(H3Window, ChainOfThreeWindows) {
    Hooks hooks;
    minimax_h3::GenOptions request = tinyRequest();
    request.chainWindows = 3;
    fixtures::OutputCapture capture(2);
    auto chain = minimax_h3::generate(packPaths(tinyPack()), request, hooks);
    const std::string log = capture.finish();
    ASSERT_TRUE(chain.has_value()) << chain.error().text();
    // The first window gives 5 frames and the other two 4 each, as their first frame repeats the
    // join: 5 + 4 + 4 = 13.
    EXPECT_EQ(chain->frames, 13u);
    EXPECT_EQ(chain->video.shape(), (mx::Shape{1, 3, 13, 64, 64}));
    ASSERT_TRUE(chain->audio);
    EXPECT_EQ(chain->audio->shape(), (mx::Shape{2, 16534}));
    EXPECT_NE(log.find("chain window 2/3 done (5 frames \u2014 join frame dropped)"), std::string::npos) << log;
    EXPECT_NE(log.find("chain joined: 3 windows -> 13 frames, audio cross-faded"), std::string::npos);
    EXPECT_NE(std::find(hooks.labels.begin(), hooks.labels.end(), "Window 2/3: Generating"), hooks.labels.end());
    // The total spans the chain: three windows of 2 steps.
    EXPECT_EQ(hooks.steps.back().second, 6u);

    minimax_h3::GenOptions first = tinyRequest();
    Hooks quiet;
    auto w0 = minimax_h3::generateOne(packPaths(tinyPack()), first, quiet);
    ASSERT_TRUE(w0.has_value());
    minimax_h3::GenOptions second = tinyRequest();
    // Window 1 of the chain runs at seed 9 where the request said 7, so the direct run has to set
    // it by hand.
    second.seed = 9;
    // Takes frame 4, the last of five, as a one-frame clip that keeps all five dimensions.
    second.keyframes.push_back({mx::contiguous(mx::slice(w0->video, {0, 0, 4, 0, 0}, {1, 3, 5, 64, 64})),
                                std::nullopt, false});
    auto w1 = minimax_h3::generateOne(packPaths(tinyPack()), second, quiet);
    ASSERT_TRUE(w1.has_value());
    // Frames 5 to 8 of the chain are frames 1 to 4 of window 1, because its frame 0 was dropped at
    // the join.
    const auto joined = values(mx::slice(chain->video, {0, 0, 5, 0, 0}, {1, 3, 9, 64, 64}));
    const auto direct = values(mx::slice(w1->video, {0, 0, 1, 0, 0}, {1, 3, 5, 64, 64}));
    EXPECT_EQ(joined, direct);
}

}  // namespace minimax_h3_window_test
