// MiniMax-H3's diffusion transformer on the tiny pack: loading and its
// refusals, LoRA binding, the forward pass against the torch reference
// (every profiling arm and sparse mode, adapters merged), the modulation
// precompute and the attention-broadcast cache, the sparse attention
// against masked attention, the sparse policy and the rotary tables.
#include "video/minimax_h3_dit.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "minimax_h3_support.h"
#include "mx/fast.h"
#include "mx/memory.h"
#include "video/minimax_h3_attention.h"

namespace minimax_h3_dit_test {

using minimax_h3::ModGroup;
using minimax_h3::Segment;
using minimax_h3::SegmentKind;

// The pack is written once, when the second static is initialised: the comma expression does the
// writing and yields true. The directory is static as well, so the path stays valid for the tests
// that follow.
const std::filesystem::path& quantizedPack() {
    static fixtures::TempDir dir;
    static const bool written = (fixtures::writeMinimaxH3Transformer(dir.path(), {.dit = {.quantized = true}}), true);
    (void)written;
    return dir.path();
}

// The plain pack's tensors are loaded on first use and shared as a const map; tests that vary a
// model load their own from it.
const weight_map::WeightMap& ditMap() {
    static const weight_map::WeightMap map = h3test::loadMap(h3test::tinyPack() / "transformer.safetensors");
    return map;
}

// The configuration is read from the same map, so sizes and weights agree. A failed load is
// recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, and the
// caller gets an empty model.
minimax_h3::Model load(const weight_map::WeightMap& map, mx::Dtype type = mx::float32) {
    auto model = minimax_h3::loadDit(map, minimax_h3::ditConfig(map), type);
    EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().name + ": " + model.error().detail);
    return model ? std::move(*model) : minimax_h3::Model{};
}

// A prompt of 6 rows in three groups, a keyframe and a picture of 4 video
// rows each, an audio reference of 3 rows, 5 generated audio rows and 2
// latent frames of 4 × 4 latent cells (8 video rows): 30 rows, 16 video
// and 8 audio tokens, two timesteps (the keyframe clean, the rest at 1).
struct Window {
    minimax_h3::PackedLayout layout;
    minimax_h3::StepInput step;
    mx::array text, video, audio;
    minimax_h3::RopeTables rope;
};

Window window(const minimax_h3::Model& model) {
    Window w;
    // The ranges are half-open and follow one another without gaps from 0 to 30; the generated
    // audio comes directly before the generated video, at the end.
    w.layout.segments = {{0, 6, SegmentKind::prompt},   {6, 10, SegmentKind::keyframe},
                         {10, 14, SegmentKind::refVisual}, {14, 17, SegmentKind::refAudio},
                         {17, 22, SegmentKind::audio},     {22, 30, SegmentKind::video}};
    w.layout.totalRows = 30;
    w.layout.textRows = 6;
    w.layout.latentFrames = 2;
    w.layout.latentHeight = 4;
    w.layout.latentWidth = 4;
    // Three coordinates for each row, 90 numbers in all, with fractions and a different period on
    // each axis, so that swapped axes would change the result. Row 6, for example, gets (0.7, 3.0,
    // 0.0).
    for (int r = 0; r < 30; ++r)
        w.layout.positions.insert(w.layout.positions.end(), {0.7 * (r % 5), 1.5 + r * 0.25, 3.0 - (r % 7) * 0.5});
    w.step.ts = {0.0, 730.5};
    w.step.count = 2;
    // Each entry is a start row, an end row and a row of the modulation table. Together they cover
    // the 30 rows in order and make use of table rows 0 to 5, with the prompt alone split into
    // three groups.
    w.step.groups = {{0, 2, 1},   {2, 4, 4},   {4, 6, 1},   {6, 10, 0},
                     {10, 14, 3}, {14, 17, 2}, {17, 22, 5}, {22, 30, 3}};
    w.text = h3test::seeded({6, model.config.hidden}, 101);
    // A video row is 96 wide: 24 channels times the four latent cells it covers. The rows follow
    // the layout's order, so the last 8 of the 16 are the generated ones.
    w.video = h3test::seeded({16, 96}, 102);
    w.audio = h3test::seeded({8, 32}, 103);
    // The tables are built from the model's own frequencies and in its dtype, so a window belongs
    // to the model it was made for.
    auto rope = minimax_h3::ropeTables(w.layout.positions, model.ropeInvFreq, model.dtype);
    EXPECT_TRUE(rope.has_value());
    if (rope) w.rope = *rope;
    return w;
}

// The two shifts differ on purpose: with equal ones the factor applied to the audio would be −1
// and an error in it could go unnoticed.
const minimax_h3::Sigmas kSigmas{.sigma = 0.6, .videoShift = 3.0, .audioShift = 2.0};

// The wrapper records a failed forward and returns an empty output, so that the tests can use the
// result directly. Without a cache, attention is computed in each block.
minimax_h3::ForwardOutput run(const minimax_h3::Model& model, const Window& w, minimax_h3::AttnBroadcast* cache = nullptr,
                              bool refresh = false, const minimax_h3::Sigmas& sigmas = kSigmas) {
    auto out = model.forward(w.layout, w.step, w.text, w.video, w.audio, w.rope, cache, refresh, sigmas);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().name + ": " + out.error().detail);
    return out ? std::move(*out) : minimax_h3::ForwardOutput{};
}

// The integers of a layout travel to the reference as floats, in rows of three; they are small
// enough for float32 to hold them exactly.
mx::array table(const std::vector<std::array<float, 3>>& rows) {
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return mx::array(flat.data(), {static_cast<int>(rows.size()), 3});
}

struct Setting {
    int mode = 0, arm = 0;
};

// The torch reference's velocities for the window (over `pack`), one pair per setting.
std::vector<std::pair<mx::array, mx::array>> references(const std::filesystem::path& pack, const Window& w,
                                                        const std::vector<Setting>& cases,
                                                        const fixtures::ReferenceInputs& deltas = {}) {
    // The segments and groups are copied from the window itself, so a changed layout reaches both
    // sides of the comparison.
    std::vector<std::array<float, 3>> segs, groups;
    for (const Segment& s : w.layout.segments)
        segs.push_back({float(s.start), float(s.end), float(static_cast<int>(s.kind))});
    for (const ModGroup& g : w.step.groups) groups.push_back({float(g.start), float(g.end), float(g.row)});
    std::vector<float> positions(w.layout.positions.begin(), w.layout.positions.end());
    // Two times are passed, which ties this helper to windows with at least two entries in their
    // step.
    std::vector<float> times = {float(w.step.ts[0]), float(w.step.ts[1])};
    std::vector<float> settings;
    // Each setting is five numbers in the order the script reads them: the three schedule values
    // and then the sparse mode and the arm.
    for (const Setting& c : cases)
        settings.insert(settings.end(), {float(kSigmas.sigma), float(kSigmas.videoShift), float(kSigmas.audioShift),
                                         float(c.mode), float(c.arm)});
    std::vector<float> grid = {2.0f, 4.0f};
    fixtures::ReferenceInputs in = {{"text", w.text},
                                    {"video", w.video},
                                    {"audio", w.audio},
                                    {"positions", mx::array(positions.data(), {30, 3})},
                                    {"segments", table(segs)},
                                    {"groups", table(groups)},
                                    {"times", mx::array(times.data(), {2})},
                                    {"settings", mx::array(settings.data(), {static_cast<int>(cases.size()), 5})},
                                    {"grid", mx::array(grid.data(), {2})}};
    // Extra inputs named after layers are weight changes, added by the script before it runs; with
    // none the pack is used as written.
    in.insert(in.end(), deltas.begin(), deltas.end());
    fixtures::TempDir dir;
    // One run covers the whole list of settings, and the outputs are numbered in the same order.
    auto file = fixtures::runTorchReference(h3test::kScript, "dit_forward", dir.path(), pack.string(), in);
    std::vector<std::pair<mx::array, mx::array>> out;
    for (std::size_t c = 0; c < cases.size(); ++c)
        out.emplace_back(fixtures::referenceOutput(file, "video" + std::to_string(c)),
                         fixtures::referenceOutput(file, "audio" + std::to_string(c)));
    return out;
}

std::pair<mx::array, mx::array> reference(const std::filesystem::path& pack, const Window& w,
                                          const fixtures::ReferenceInputs& deltas = {}) {
    return references(pack, w, {Setting{}}, deltas).front();
}

TEST(MinimaxH3DitGeometry, SizesComeFromTheTensors) {
    // Quantized weights are stored in packed form with other widths than the plain ones, yet the
    // sizes derived from both packs have to be the same.
    for (const auto* pack : {&h3test::tinyPack(), &quantizedPack()}) {
        const weight_map::WeightMap map = h3test::loadMap(*pack / "transformer.safetensors");
        const minimax_h3::DitConfig c = minimax_h3::ditConfig(map);
        EXPECT_EQ(c.hidden, 48);
        EXPECT_EQ(c.heads, 2);
        EXPECT_EQ(c.headDim, 32);
        EXPECT_EQ(c.mlpHidden, 80);
        EXPECT_EQ(c.ropeFreqsPerAxis, 4);
        EXPECT_EQ(c.conditionWidth, 64);
        EXPECT_EQ(c.adalnIn, 32);
        EXPECT_EQ(c.depth, 10);
        EXPECT_EQ(c.refinerDepth, 2);
        EXPECT_EQ(c.videoChannels, 24);
        EXPECT_EQ(c.audioChannels, 32);
        // Ten blocks with four trunk layers and one AdaLN projection make 50, two refiner blocks
        // with four layers make 8, and the final layer's projection makes 59.
        EXPECT_EQ(c.loraKeyCount(), 59);
        EXPECT_EQ(minimax_h3::loraKeys(c).size(), 59u);
    }
    // The same sum with the default depth of 50: 50 · 5 + 2 · 4 + 1 = 259.
    EXPECT_EQ(minimax_h3::DitConfig{}.loraKeyCount(), 259);
}

TEST(MinimaxH3DitLoad, RefusalsNameTheTensorAndLeaveMemoryAsItWas) {
    struct Case {
        std::string omitted, error, line;
    };
    // The omitted tensors come from three places, the final layer, a trunk MLP and the text
    // refiner. The trunk layer reports under another error name than the other two, and its log
    // line is matched by the key alone.
    const Case cases[] = {
        {"final_layer.audio_out.bias", "MissingMiniMaxH3Weight", "[minimax-h3] MISSING WEIGHT: final_layer.audio_out.bias"},
        {"blocks.7.mlp.fc2.weight", "MissingRiroZaduWeight", "blocks.7.mlp.fc2.weight"},
        {"token_refiner.blocks.1.attn.k_norm.weight", "MissingMiniMaxH3Weight",
         "[minimax-h3] MISSING WEIGHT: token_refiner.blocks.1.attn.k_norm.weight"},
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        fixtures::writeMinimaxH3Transformer(dir.path(), {.omitted = {c.omitted}});
        const weight_map::WeightMap map = h3test::loadMap(dir.path() / "transformer.safetensors");
        const minimax_h3::DitConfig config = minimax_h3::ditConfig(map);
        // Counted with the map loaded and before the model is built, so that layers converted
        // before the refusal must have been released again by the second count.
        const std::size_t before = mx::get_active_memory();
        fixtures::OutputCapture err(2);
        auto model = minimax_h3::loadDit(map, config, mx::bfloat16);
        const std::string log = err.finish();
        ASSERT_FALSE(model) << c.omitted;
        EXPECT_EQ(model.error().name, c.error);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(mx::get_active_memory(), before) << c.omitted;
    }
}

TEST(MinimaxH3DitLoad, ADepthPastTheBlocksAndAMisshapenTensorAreRefused) {
    minimax_h3::DitConfig deeper = minimax_h3::ditConfig(ditMap());
    // The pack has blocks 0 to 9, so a depth of 11 asks for blocks.10, and that is the name the
    // error carries.
    deeper.depth = 11;
    auto model = minimax_h3::loadDit(ditMap(), deeper, mx::bfloat16);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().name, "MiniMaxH3Geometry");
    EXPECT_NE(model.error().detail.find("blocks.10"), std::string::npos) << model.error().detail;

    minimax_h3::DitConfig wider = minimax_h3::ditConfig(ditMap());
    // An MLP width of 96 makes the first layer expect 2 · 96 = 192 outputs where the file has 160.
    // The refiner's first block is where the load stops.
    wider.mlpHidden = 96;
    fixtures::OutputCapture err(2);
    model = minimax_h3::loadDit(ditMap(), wider, mx::bfloat16);
    (void)err.finish();
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().name, "WeightShapeMismatch");
    EXPECT_NE(model.error().detail.find("token_refiner.blocks.0.mlp.fc1"), std::string::npos) << model.error().detail;
}

TEST(MinimaxH3DitForward, EveryArmAndSparseModeMatchesTorch) {
    // Each pair is a sparse mode and a profiling arm: the four modes with the arm off, then arms 1
    // to 5, with arm 2 tried together with a sparse mode.
    const std::vector<Setting> cases = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {2, 2}, {0, 3}, {0, 4}, {0, 5}};
    minimax_h3::Model model = load(ditMap());
    const Window w = window(model);
    const auto expected = references(h3test::tinyPack(), w, cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Setting& c = cases[i];
        // Mode and arm are plain fields that the forward pass reads, so one loaded model serves
        // the whole list without reloading.
        model.sparseMode = static_cast<std::uint8_t>(c.mode);
        model.arm = static_cast<std::uint8_t>(c.arm);
        const minimax_h3::ForwardOutput out = run(model, w);
        const auto& [video, audio] = expected[i];
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " arm " + std::to_string(c.arm));
        h3test::expectClose(out.video, video, 1e-4);
        h3test::expectClose(out.audio, audio, 1e-4);
    }
}

TEST(MinimaxH3DitForward, QuantizedLayersAndBfloat16StayWithTheReference) {
    const weight_map::WeightMap map = h3test::loadMap(quantizedPack() / "transformer.safetensors");
    const minimax_h3::Model model = load(map);
    // The pack is mixed: the attention's output layer is quantized and the joint query, key and
    // value layer is not, so both kinds of layer run in one forward pass.
    ASSERT_TRUE(model.blocks[0].attn.out.scales.has_value());
    ASSERT_FALSE(model.blocks[0].attn.qkv.scales.has_value());
    const Window w = window(model);
    const auto [video, audio] = reference(quantizedPack(), w);
    h3test::expectClose(run(model, w).video, video, 1e-4);

    const minimax_h3::Model half = load(ditMap(), mx::bfloat16);
    // The rotary tables follow the model's dtype, so the half-precision model needs a window of
    // its own; the seeded inputs are the same.
    const Window wh = window(half);
    const auto [v16, a16] = reference(h3test::tinyPack(), wh);
    const minimax_h3::ForwardOutput out = run(half, wh);
    // A bfloat16 value has about eight significant bits, and rounding adds up through ten blocks,
    // hence a bound of 0.1 where float32 gets 1e-4.
    h3test::expectClose(out.video, v16, 0.1);
    h3test::expectClose(out.audio, a16, 0.1);
}

TEST(MinimaxH3DitForward, ArmFiveKeepsTheRowsAndTheFinalLayerStillModulates) {
    minimax_h3::Model model = load(ditMap());
    // With this arm the blocks pass the rows on unchanged, so the expected output can be worked
    // out by hand from the input projection and the final layer.
    model.arm = 5;
    const Window w = window(model);
    const minimax_h3::ForwardOutput out = run(model, w);
    // x leaves the blocks as packed: the heads see the projected video rows.
    const mx::array rows = mx::slice(mx::add(mx::matmul(w.video, mx::transpose(model.videoPatchW, {1, 0})), model.videoPatchB),
                                     {8, 0}, {16, 48});
    // From here the final layer is repeated step by step: the RMS norm, the time embedding through
    // x · sigmoid(x), the projection to shift and scale, and the output matrix.
    const mx::array n = mx::fast::rms_norm(rows, model.finalNorm, 1e-5f);
    auto t = model.timeEmbed(w.step.times());
    ASSERT_TRUE(t);
    const mx::array y = model.finalAdaln->linear(mx::multiply(*t, mx::sigmoid(*t)));
    // Row 1 belongs to the second time, 730.5, which the generated video uses. The 96 outputs are
    // the shift in the first 48 and the scale in the last 48.
    const mx::array shift = mx::slice(y, {1, 0}, {2, 48}), scale = mx::slice(y, {1, 48}, {2, 96});
    const mx::array m = mx::add(mx::multiply(n, mx::add(mx::array(1.0f), scale)), shift);
    // The model returns the negated projection; leaving out the sign would flip the direction of
    // the sampling step.
    const mx::array expected =
        mx::negative(mx::add(mx::matmul(m, mx::transpose(model.videoOutW, {1, 0})), model.videoOutB));
    h3test::expectClose(out.video, expected, 1e-5);
}

TEST(MinimaxH3DitForward, TheAudioFactorIsTheScheduleSlopeRatio) {
    const minimax_h3::Model model = load(ditMap());
    const Window w = window(model);
    // At sigma 0 the factor is −s_a / s_v; with equal shifts it is −1 at any sigma.
    const mx::array atZero = run(model, w, nullptr, false, {.sigma = 0.0, .videoShift = 3.0, .audioShift = 2.0}).audio;
    // The first run has the factor −2 / 3 and this one −1, with the times and inputs unchanged, so
    // the first must be two thirds of the second. No torch run is needed for this.
    const mx::array equal = run(model, w, nullptr, false, {.sigma = 0.4, .videoShift = 5.0, .audioShift = 5.0}).audio;
    h3test::expectClose(atZero, mx::multiply(equal, mx::array(2.0f / 3.0f)), 1e-6);
}

TEST(MinimaxH3DitForward, InputsThatDisagreeWithTheLayoutAreNamed) {
    const minimax_h3::Model model = load(ditMap());
    const Window good = window(model);
    struct Case {
        std::string what;
        std::function<void(Window&)> spoil;
    };
    // Each case breaks one thing in a fresh copy of a good window, and the phrase is both its
    // label and the text the error must contain. Moving a group's start from 6 to 7 leaves row 6
    // without modulation; dropping the last group leaves rows 22 to 29 without it.
    const Case cases[] = {
        {"text rows", [](Window& w) { w.text = h3test::seeded({5, 48}, 9); }},
        {"video rows", [](Window& w) { w.video = h3test::seeded({15, 96}, 9); }},
        {"audio rows", [](Window& w) { w.audio = h3test::seeded({9, 32}, 9); }},
        {"modulation groups", [](Window& w) { w.step.groups.pop_back(); }},
        {"modulation group at row", [](Window& w) { w.step.groups[3].start = 7; }},
        {"generated audio and video", [](Window& w) { std::swap(w.layout.segments[4].kind, w.layout.segments[5].kind); }},
    };
    for (const Case& c : cases) {
        Window w = good;
        c.spoil(w);
        auto out = model.forward(w.layout, w.step, w.text, w.video, w.audio, w.rope, nullptr, false, kSigmas);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().name, "MiniMaxH3LayoutMismatch");
        EXPECT_NE(out.error().detail.find(c.what), std::string::npos) << out.error().detail;
    }
}

TEST(MinimaxH3DitModulation, PrecomputedAgreesFreesTheProjectionsAndRefusesLateAdapters) {
    // bfloat16: the layers hold weights of their own, not the file's.
    minimax_h3::Model model = load(ditMap(), mx::bfloat16);
    const Window w = window(model);
    const minimax_h3::ForwardOutput perStep = run(model, w);
    // MLX arrays are computed on demand, so the weights are evaluated first; otherwise the count
    // below would miss memory that had not been allocated yet.
    mx::eval(model.weightsToEvaluate());
    const std::size_t before = mx::get_active_memory();
    // The window's schedule has more times than this step: rows index the table.
    const std::vector<double> schedule = {0.0, 730.5};
    // The modulation is computed for the given times and kept as a table, after which the
    // projections are dropped; the active memory has to fall even with the table added.
    ASSERT_TRUE(model.precomputeAdaln(schedule));
    EXPECT_LT(mx::get_active_memory(), before);
    for (const auto& b : model.blocks) EXPECT_FALSE(b.adaln.has_value());
    EXPECT_FALSE(model.finalAdaln.has_value());
    // The table gives the same result as projecting on each step, to within 1e-5.
    const minimax_h3::ForwardOutput table = run(model, w);
    h3test::expectClose(table.video, perStep.video, 1e-5);
    h3test::expectClose(table.audio, perStep.audio, 1e-5);

    // Even an empty stack is refused now: adapters on the AdaLN projections could no longer take
    // effect, since the projections are gone. Adapters therefore have to be attached before the
    // precompute.
    lora::Stack stack;
    auto attached = model.attachLoras(stack);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().name, "LoraAfterAdalnPrecompute");
}

TEST(MinimaxH3DitBroadcast, ARefreshFillsEverySlotAndLaterStepsReuseThem) {
    minimax_h3::Model model = load(ditMap());
    const Window w = window(model);
    const minimax_h3::ForwardOutput plain = run(model, w);
    // There is one slot for each block, and the slots start out empty.
    minimax_h3::AttnBroadcast cache(model.blocks.size());
    model.arm = 3;
    // This arm is run with the refresh flag set, which shows that the flag alone does not fill the
    // slots.
    run(model, w, &cache, true);
    for (const auto& slot : cache.slots) EXPECT_FALSE(slot.has_value());  // arm 3 leaves the cache alone
    model.arm = 0;
    // A refresh computes attention as usual and stores it on the way, so its output must agree
    // with a run that has no cache.
    const minimax_h3::ForwardOutput refreshed = run(model, w, &cache, true);
    for (const auto& slot : cache.slots) ASSERT_TRUE(slot.has_value());
    h3test::expectClose(refreshed.video, plain.video, 1e-6);
    const mx::array first = *cache.slots[4];
    const minimax_h3::ForwardOutput reused = run(model, w, &cache, false);
    h3test::expectClose(reused.video, plain.video, 1e-6);
    h3test::expectClose(reused.audio, plain.audio, 1e-6);
    // The array's identity is compared, not its values: an equal but newly computed slot would
    // mean that the attention had been run again.
    EXPECT_EQ(cache.slots[4]->id(), first.id());

    // Reuse keeps the current step's gates: a new time changes the output.
    Window later = w;
    // The first time stays as it was and the second moves from 730.5 to 500, while the cached
    // attention is reused as it is.
    later.step.ts[1] = 500.0;
    const mx::array moved = run(model, later, &cache, false).video;
    EXPECT_GT(h3test::values(mx::max(mx::abs(mx::subtract(moved, plain.video))))[0], 1e-4);
}

// Builds one adapter pair in memory. The factors are held transposed to the file's shapes, a as
// [in, rank] and b as [rank, out], and the shapes in the source record are the file's own. The
// second factor uses seed + 1, so callers step their seeds by two.
lora::Part part(const std::string& key, int in, int out, int rank, float scale, std::uint64_t seed) {
    lora::Part p;
    p.key = key;
    p.a = mx::astype(h3test::seeded({in, rank}, seed, 0.3f), mx::bfloat16);
    p.b = mx::astype(h3test::seeded({rank, out}, seed + 1, 0.3f), mx::bfloat16);
    p.scale = scale;
    p.source.down = {rank, in};
    p.source.up = {out, rank};
    return p;
}

TEST(MinimaxH3DitLora, EntriesBindPerAdapterAndRebindEmptiesUnmatchedSlots) {
    minimax_h3::Model model = load(ditMap(), mx::bfloat16);
    lora::Stack stack;
    stack.count = 2;
    stack.scales = {0.5f, 2.0f};
    // The sizes follow the tiny model: 160 is twice the MLP width of 80, and 864 is 18 times the
    // hidden width of 48. The repeated key carries a scale of 9 so that it would be noticed if it
    // were bound.
    stack.adapters[0].parts = {part("blocks.3.mlp.fc1", 48, 160, 2, 1.5f, 1), part("blocks.3.mlp.fc1", 48, 160, 2, 9.0f, 3),
                               part("blocks.0.adaln_proj.linear", 32, 864, 2, 1.0f, 5)};
    stack.adapters[1].parts = {part("blocks.3.mlp.fc1", 48, 160, 2, 0.25f, 7), part("elsewhere.fc", 48, 48, 2, 1.0f, 9)};
    auto counts = model.attachLoras(stack);
    ASSERT_TRUE(counts) << counts.error().detail;
    // The counts are bound layers for each adapter: the repeated key counts once, and a key
    // without a layer is skipped without an error.
    EXPECT_EQ((*counts)[0], 2u);
    EXPECT_EQ((*counts)[1], 1u);
    const minimax_h3::MfLinear& fc1 = model.blocks[3].mlp.fc1;
    ASSERT_EQ(fc1.loraCount, 2);
    // The stored scale is the adapter's strength times the part's own: 0.5 · 1.5 = 0.75 for the
    // first and 2 · 0.25 = 0.5 for the second.
    EXPECT_FLOAT_EQ(fc1.loraParts[0].scale, 0.5f * 1.5f);  // the first of the repeated key
    EXPECT_FLOAT_EQ(fc1.loraParts[1].scale, 2.0f * 0.25f);
    EXPECT_EQ(model.blocks[0].adaln->linear.loraCount, 1);

    lora::Stack other;
    other.count = 1;
    other.scales = {1.0f};
    other.adapters[0].parts = {part("blocks.5.attn.out_proj", 64, 48, 2, 1.0f, 11)};
    // Attaching touches the layers the stack names and leaves the rest, so adapters from an
    // earlier call stay bound. Rebinding, further down, replaces the trunk's slots as a whole.
    ASSERT_TRUE(model.attachLoras(other));
    EXPECT_EQ(model.blocks[3].mlp.fc1.loraCount, 2);  // no match: left as it was
    EXPECT_EQ(model.blocks[5].attn.out.loraCount, 1);
    auto total = model.rebindTrunkLoras(other);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 1u);
    EXPECT_EQ(model.blocks[3].mlp.fc1.loraCount, 0);  // no match: emptied
    EXPECT_EQ(model.blocks[0].adaln->linear.loraCount, 1);  // AdaLN slots are not rebound

    lora::Stack misfit;
    misfit.count = 1;
    misfit.scales = {1.0f};
    // The second MLP layer takes 80 inputs, and this part offers 48, so the key matches but the
    // shape does not.
    misfit.adapters[0].parts = {part("blocks.2.mlp.fc2", 48, 48, 2, 1.0f, 13)};
    auto refused = model.attachLoras(misfit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "LoraShapeMismatch");
}

TEST(MinimaxH3DitLora, BoundAdaptersGiveTheMergedForward) {
    minimax_h3::Model model = load(ditMap());
    lora::Stack stack;
    // Two adapters meet on one layer, and others sit on the attention, on a block's AdaLN
    // projection and on the final one, so both the sum and the kinds of layer are covered.
    stack.count = 2;
    stack.scales = {0.8f, 1.3f};
    stack.adapters[0].parts = {part("blocks.3.mlp.fc1", 48, 160, 3, 1.0f, 21), part("blocks.1.attn.qkv_proj", 48, 192, 2, 0.5f, 23),
                               part("final_layer.adaln_proj.linear", 32, 96, 2, 1.0f, 25)};
    stack.adapters[1].parts = {part("blocks.3.mlp.fc1", 48, 160, 2, 0.7f, 27), part("blocks.6.adaln_proj.linear", 32, 864, 2, 1.0f, 29)};
    ASSERT_TRUE(model.attachLoras(stack));
    // Each layer's weight plus Σ scale · (a · b)ᵀ.
    std::map<std::string, mx::array> deltas;
    for (std::size_t u = 0; u < stack.count; ++u)
        for (const lora::Part& p : stack.adapters[u].parts) {
            // The product a · b is [in, out], while a weight is [out, in], hence the transpose.
            // Each delta carries both scales, as the bound parts do.
            const mx::array d = mx::multiply(mx::transpose(mx::matmul(mx::astype(p.a, mx::float32), mx::astype(p.b, mx::float32)), {1, 0}),
                                             mx::array(stack.scales[u] * p.scale));
            const std::string name = "delta." + p.key;
            // Deltas for the same key are added up, since the reference takes one change per
            // layer. Within an adapter no key is repeated here, which matters because the model
            // would bind the first alone.
            deltas.insert_or_assign(name, deltas.contains(name) ? mx::add(deltas.at(name), d) : d);
        }
    fixtures::ReferenceInputs in(deltas.begin(), deltas.end());
    const Window w = window(model);
    const auto [video, audio] = reference(h3test::tinyPack(), w, in);
    const minimax_h3::ForwardOutput out = run(model, w);
    h3test::expectClose(out.video, video, 1e-4);
    h3test::expectClose(out.audio, audio, 1e-4);
}

// An adapter file with a rank-2 pair for each of the keys, sized for the layer.
std::string adapterFile(const fixtures::TempDir& dir, const std::string& name, const minimax_h3::Model& model,
                        const std::vector<std::string>& keys) {
    // The order of the tests matters: the final layer's key also ends in adaln_proj.linear but has
    // 2 · hidden outputs instead of 18 · hidden, so it has to be caught first. A key that fits
    // none of them gets a square pair.
    const auto widths = [&](const std::string& key) -> std::pair<int, int> {
        const minimax_h3::DitConfig& c = model.config;
        if (key.ends_with("qkv_proj")) return {c.hidden, 3 * c.attnWidth()};
        if (key.ends_with("out_proj")) return {c.attnWidth(), c.hidden};
        if (key.ends_with("fc1")) return {c.hidden, 2 * c.mlpHidden};
        if (key.ends_with("fc2")) return {c.mlpHidden, c.hidden};
        if (key.starts_with("final_layer")) return {c.adalnIn, 2 * c.hidden};
        if (key.ends_with("adaln_proj.linear")) return {c.adalnIn, 18 * c.hidden};
        return {c.hidden, c.hidden};
    };
    fixtures::SafetensorsWriter writer;
    std::uint64_t seed = 500;
    for (const std::string& key : keys) {
        const auto [in, out] = widths(key);
        // In the file the first matrix is [rank, in] and the second [out, rank]; the seed is
        // advanced for each matrix, so no two hold the same values.
        writer.addF32(key + ".lora_A.weight", {2, in}, fixtures::seededFloats(++seed, 2 * std::size_t(in), 0.2f));
        writer.addF32(key + ".lora_B.weight", {out, 2}, fixtures::seededFloats(++seed, 2 * std::size_t(out), 0.2f));
    }
    const std::string path = (dir.path() / name).string();
    writer.write(path);
    return path;
}

TEST(MinimaxH3DitLora, AdapterFilesBindEveryKeyOfTheModelAndNothingForeign) {
    minimax_h3::Model model = load(ditMap(), mx::bfloat16);
    fixtures::TempDir dir;
    const std::vector<std::string> keys = minimax_h3::loraKeys(model.config);
    std::vector<std::string> trunk;
    for (const std::string& key : keys)
        if (key.starts_with("blocks.") && !key.ends_with("adaln_proj.linear")) trunk.push_back(key);
    ASSERT_EQ(trunk.size(), 40u);
    const std::string files[] = {adapterFile(dir, "turbo.safetensors", model, keys),
                                 adapterFile(dir, "trunk.safetensors", model, trunk),
                                 adapterFile(dir, "foreign.safetensors", model, {"transformer_blocks.0.attn.to_q"})};
    lora::Stack stack;
    for (const std::string& file : files) {
        auto adapter = lora::loadFile(file, lora::KeyFamily::minimax_h3);
        ASSERT_TRUE(adapter) << adapter.error().detail;
        // The slot is filled before the count is raised in the next statement, so adapter and
        // scale share an index.
        stack.adapters[stack.count] = std::move(*adapter);
        stack.scales[stack.count++] = 1.0f;
    }
    auto counts = model.attachLoras(stack);
    ASSERT_TRUE(counts) << counts.error().detail;
    EXPECT_EQ((*counts)[0], 59u);
    EXPECT_EQ((*counts)[1], 40u);
    // The foreign file loads without an error and simply binds nothing; callers learn of it from
    // the count.
    EXPECT_EQ((*counts)[2], 0u);
    // A trunk layer is named by two of the files and gets two parts, while the refiner and the
    // final projection are named by the first file alone.
    EXPECT_EQ(model.blocks[9].mlp.fc2.loraCount, 2);
    EXPECT_EQ(model.refiner[1].attn.qkv.loraCount, 1);
    EXPECT_EQ(model.finalAdaln->linear.loraCount, 1);
}

TEST(MinimaxH3DitRefiner, TextRowsMatchTorchAndWideRowsPassThrough) {
    const minimax_h3::Model model = load(ditMap());
    // The width of the rows decides: 64 is the condition width, so these go through the refiner.
    const mx::array rows = h3test::seeded({7, 64}, 41);
    auto refined = model.refineText(rows);
    ASSERT_TRUE(refined);
    fixtures::TempDir dir;
    auto file = fixtures::runTorchReference(h3test::kScript, "dit_refine", dir.path(), h3test::tinyPack().string(),
                                            {{"rows", rows}});
    h3test::expectClose(*refined, fixtures::referenceOutput(file, "refined"), 1e-4);
    // Rows that already have the hidden width of 48 are taken as refined and returned untouched,
    // which is why the tolerance is zero.
    const mx::array wide = h3test::seeded({3, 48}, 43);
    auto same = model.refineText(wide);
    ASSERT_TRUE(same);
    h3test::expectClose(*same, wide, 0.0);
}

// softmax over the keys a boolean mask keeps.
mx::array maskedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                          const minimax_h3::SparseParams& p) {
    // The slow but plain form of the sparse attention, used as the yardstick: one full attention
    // with a mask over all pairs of rows.
    const int length = q.shape(2), start = static_cast<int>(p.start);
    std::vector<std::uint8_t> keep(static_cast<std::size_t>(length) * length);
    // Rows before the start belong to no group. After it, pattern 1 groups rows by frame and
    // pattern 2 by position within the frame: with start 7 and 5 rows a frame, row 12 is frame 1
    // in the first and position 0 in the second, where it joins row 7.
    const auto own = [&](int r) {
        if (r < start) return -1;
        return p.pattern == 1 ? (r - start) / static_cast<int>(p.perFrame) : (r - start) % static_cast<int>(p.perFrame);
    };
    for (int i = 0; i < length; ++i)
        for (int j = 0; j < length; ++j) keep[i * length + j] = i < start || j < start || own(i) == own(j);
    const mx::array mask = mx::astype(mx::array(keep.data(), {1, 1, length, length}, mx::uint8), mx::bool_);
    return mx::fast::scaled_dot_product_attention(q, k, v, scale, "", mask);
}

TEST(MinimaxH3DitSparse, TheTwoKeyBlocksEqualTheMaskedAttention) {
    struct Case {
        std::uint32_t frames, perFrame, start;
        std::uint8_t pattern;
    };
    // The single-frame cases are the extremes: pattern 1 then keeps every pair, while under
    // pattern 2 a video row sees the prefix and itself. The start values are no multiples of the
    // frame size, so a wrong offset would show.
    const Case cases[] = {{3, 5, 7, 1}, {3, 5, 7, 2}, {1, 6, 5, 2}, {1, 6, 5, 1}, {4, 3, 11, 2}};
    for (const Case& c : cases) {
        const int length = static_cast<int>(c.start + c.frames * c.perFrame);
        const mx::array q = h3test::seeded({1, 3, length, 8}, 51), k = h3test::seeded({1, 3, length, 8}, 52);
        const mx::array v = h3test::seeded({1, 3, length, 8}, 53);
        const minimax_h3::SparseParams p{.frames = c.frames, .perFrame = c.perFrame, .start = c.start,
                                         .pattern = c.pattern, .on = true};
        SCOPED_TRACE("T " + std::to_string(c.frames) + " P " + std::to_string(c.perFrame) + " pattern " +
                     std::to_string(c.pattern));
        h3test::expectClose(minimax_h3::sparseAttention(q, k, v, 0.35f, p), maskedAttention(q, k, v, 0.35f, p), 1e-5);
    }
}

TEST(MinimaxH3DitSparse, ThePolicyOfFiftyBlocks) {
    minimax_h3::PackedLayout layout;
    // The video has 36 − 12 = 24 rows, which is 6 frames of 4 rows; start and frame size must come
    // out of this layout.
    layout.segments = {{0, 10, SegmentKind::prompt}, {10, 12, SegmentKind::audio}, {12, 36, SegmentKind::video}};
    layout.latentFrames = 6;
    layout.latentHeight = 4;
    layout.latentWidth = 4;
    // Mode 1 leaves the first two, the middle two and the last two of the fifty blocks dense.
    // Among the blocks sampled in between, even ones get pattern 1 and odd ones pattern 2.
    const std::pair<int, int> mix[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {24, 1}, {25, 0}, {26, 0}, {27, 2}, {47, 2}, {48, 0}, {49, 0}};
    for (auto [block, pattern] : mix) {
        const minimax_h3::SparseParams p = minimax_h3::sparseFor(1, block, 50, layout);
        EXPECT_EQ(p.pattern, pattern) << "block " << block;
        EXPECT_EQ(p.on, pattern != 0);
        EXPECT_EQ(p.frames, 6u);
        EXPECT_EQ(p.perFrame, 4u);
        EXPECT_EQ(p.start, 12u);
    }
    EXPECT_EQ(minimax_h3::sparseFor(0, 5, 50, layout).pattern, 0);
    // Modes 2 and 3 apply one pattern throughout, including the outermost blocks that mode 1
    // leaves dense.
    EXPECT_EQ(minimax_h3::sparseFor(2, 0, 50, layout).pattern, 1);
    EXPECT_EQ(minimax_h3::sparseFor(3, 49, 50, layout).pattern, 2);
    // The words are matched with their case, so a capital letter turns the mode off.
    const std::pair<std::optional<std::string>, int> words[] = {
        {std::nullopt, 0}, {"", 0}, {"0", 0}, {"mix", 1}, {"spatial", 2}, {"temporal", 3}, {"Mix", 0}};
    for (const auto& [word, mode] : words) EXPECT_EQ(minimax_h3::sparseModeOf(word), mode) << word.value_or("(unset)");
}

TEST(MinimaxH3DitAblation, WordsChooseTheArmOfEachStep) {
    struct Case {
        std::optional<std::string> value;
        bool on;
        std::vector<int> arms;  // steps 0, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17
    };
    const std::vector<int> zeros(12, 0);
    // An accepted word turns the plan on even if it selects arm 0, so "none" gives a profiled run
    // without any part removed, while an unknown word leaves it off.
    const Case cases[] = {
        {std::nullopt, false, zeros},
        {"", false, zeros},
        {"none", true, zeros},
        {"sdpa", true, std::vector<int>(12, 1)},
        {"sdpa_dep", true, std::vector<int>(12, 2)},
        {"attn", true, std::vector<int>(12, 3)},
        {"mlp", true, std::vector<int>(12, 4)},
        {"adaln", true, std::vector<int>(12, 5)},
        {"ladder", true, {0, 0, 0, 1, 1, 3, 3, 4, 4, 5, 5, 0}},
        {"Ladder", false, zeros},
    };
    const std::uint32_t steps[] = {0, 2, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17};
    for (const Case& c : cases) {
        fixtures::OutputCapture err(2);
        const minimax_h3::AblationPlan plan = minimax_h3::ablationOf(c.value);
        const std::string log = err.finish();
        const std::string shown = c.value.value_or("(unset)");
        EXPECT_EQ(plan.on, c.on) << shown;
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(plan.armAt(steps[i]), c.arms[i]) << shown << " step " << steps[i];
        const bool warned = log.find("[minimax-h3] MINIMAX_H3_ABLATE='Ladder' not recognized; profiling arms OFF") !=
                            std::string::npos;
        // The warning is tied to the unknown word: unset and accepted values must stay silent.
        EXPECT_EQ(warned, shown == "Ladder") << log;
    }
}

TEST(MinimaxH3DitRope, TablesHoldEachAxisAnglesInTurn) {
    const std::vector<double> positions = {1.0, 2.0, 3.0, 0.5, -1.0, 4.0};
    const mx::array freqs = mx::array(std::vector<float>{1.0f, 0.5f}.data(), {2});
    auto t = minimax_h3::ropeTables(positions, freqs, mx::float32);
    ASSERT_TRUE(t);
    // Two rows of six angles: three axes times two frequencies, with axes of length 1 that
    // broadcast over the batch and the heads.
    ASSERT_EQ(t->cos.shape(), (mx::Shape{1, 2, 1, 6}));
    const std::vector<float> cos = h3test::values(t->cos);
    // An angle is position times frequency, with the frequencies varying fastest: the first row
    // has 1 · 1, 1 · 0.5, 2 · 1, 2 · 0.5, 3 · 1 and 3 · 0.5.
    const double angles[2][6] = {{1.0, 0.5, 2.0, 1.0, 3.0, 1.5}, {0.5, 0.25, -1.0, -0.5, 4.0, 2.0}};
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(cos[r * 6 + j], std::cos(angles[r][j]), 1e-6) << r << " " << j;
}

}  // namespace minimax_h3_dit_test
