// A 30-step MiniMax-H3 window's sampling loop at reduced widths (hidden
// 512, 4 heads of 128, MLP 1,024, 4 blocks) on the default request's
// sequence (256², 56 frames: 1,088 video rows, 186 audio rows, 100 prompt
// rows), random weights, the modulation precomputed:
//   - the loop without the speed recipe against its 30 transformer
//     evaluations timed alone: loop overhead, target ≤ 1.1×;
//   - the loop with the recipe (step cache 0.05, attention broadcast k = 2)
//     against without: target within 15 % of (evaluated steps ÷ 30) × the
//     plain loop's time.
//
//   bench_minimax_h3_window
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "minimax_h3_random_dit.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "video/minimax_h3_attention.h"
#include "video/minimax_h3_dit.h"
#include "video/minimax_h3_window.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kHidden = 512, kHeads = 4, kHeadDim = 128, kMlp = 1024, kAdalnIn = 256, kBlocks = 4;
constexpr int kSteps = 30;
constexpr std::uint32_t kPromptRows = 100;

double seconds(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

struct Silent : gen::ProgressHooks {
    void progress(std::string_view, std::uint32_t, std::uint32_t) override {}
    void preview(const Preview&) override {}
    bool cancelled() override { return false; }
};

weight_map::WeightMap randomTransformer(bool quantized) {
    return benchvideo::randomTransformer({kHidden, kHeads, kHeadDim, kMlp, kAdalnIn, kBlocks, kHidden}, quantized);
}

}  // namespace

int main() {
    constexpr bool quantized = false;
    weight_map::WeightMap map = randomTransformer(quantized);
    minimax_h3::DitConfig config = minimax_h3::ditConfig(map);
    config.refinerDepth = 0;  // the prompt rows come at the hidden width
    auto model = minimax_h3::loadDit(map, config, mx::bfloat16);
    if (!model) {
        std::fprintf(stderr, "load failed: %s\n", model.error().text().c_str());
        return 1;
    }
    const std::vector<std::uint8_t> flags(kPromptRows, 1);
    const minimax_h3::FrameGeometry g = minimax_h3::frameGeometry(56);
    const minimax_h3::PackedLayout layout = minimax_h3::buildLayout(
        {.textRows = kPromptRows, .textFlags = flags, .width = 256, .height = 256, .latentFrames = g.latentFrames,
         .audioFrames = g.audioFrames, .videoFrames = g.frames, .keyframes = {}, .refs = {}});
    minimax_h3::LoopInput in;
    in.layout = &layout;
    in.steps = kSteps;
    in.schedule = minimax_h3::noiseSchedule(kSteps, 0, in.videoShift);
    const auto times = minimax_h3::collectScheduleTs(layout, in.schedule, kSteps, in.videoShift, in.audioShift);
    if (auto pre = model->precomputeAdaln(times); !pre) {
        std::fprintf(stderr, "precompute failed: %s\n", pre.error().text().c_str());
        return 1;
    }
    in.precomputedTimes = times;
    mx::eval(model->weightsToEvaluate());
    const mx::array text = mx::random::normal({static_cast<int>(kPromptRows), kHidden}, mx::bfloat16, 0.0f, 1.0f,
                                              mx::random::key(5));
    const auto rope = *minimax_h3::ropeTables(layout.positions, model->ropeInvFreq, model->dtype);
    const int videoRows = static_cast<int>(g.latentFrames * 64), audioRows = static_cast<int>(2 * g.audioFrames);
    const minimax_h3::Latents noise{minimax_h3::randomNormal({videoRows, 96}, 1),
                                    minimax_h3::randomNormal({audioRows, 32}, 2)};
    int evaluations = 0;
    const minimax_h3::Transformer transformer{
        .forward = [&](const minimax_h3::StepInput& step, const mx::array& video, const mx::array& audio,
                       minimax_h3::AttnBroadcast* cache, bool refresh, const minimax_h3::Sigmas& sigmas) {
            ++evaluations;
            return model->forward(layout, step, text, video, audio, rope, cache, refresh, sigmas);
        },
        .rebindRefiner = {},
        .setArm = {},
    };

    // The evaluations alone: the same 30 plans and inputs, nothing else.
    const auto alone = [&] {
        const auto start = clock_type::now();
        for (int i = 0; i < kSteps; ++i) {
            minimax_h3::StepInput plan = minimax_h3::buildTimestepPlan(layout, in.schedule[i], in.videoShift, in.audioShift);
            (void)minimax_h3::rebasePlan(plan, times);
            auto out = model->forward(layout, plan, text, noise.video, noise.audio, rope, nullptr, true,
                                      {in.schedule[i], in.videoShift, in.audioShift});
            mx::eval({out->video, out->audio});
        }
        return seconds(start);
    };
    const auto looped = [&](minimax_h3::SpeedRecipe recipe) {
        in.recipe = recipe;
        in.blocks = recipe.interval > 1 ? model->blocks.size() : 0;
        evaluations = 0;
        Silent hooks;
        const auto start = clock_type::now();
        auto out = minimax_h3::sample(in, noise, transformer, hooks);
        if (!out) std::fprintf(stderr, "loop failed: %s\n", out.error().text().c_str());
        return seconds(start);
    };
    alone();  // warm-up
    const double evalTime = alone();
    const double plain = looped({});
    const double fast = looped({.threshold = 0.05, .interval = 2});
    const int evaluated = evaluations;
    const double expected = plain * evaluated / kSteps;
    std::printf("evaluations alone: %.3f s; plain loop: %.3f s; overhead %.3fx (target <= 1.10)\n", evalTime, plain,
                plain / evalTime);
    std::printf("speed recipe: %.3f s over %d evaluated steps of %d; expected %.3f s; ratio %.3f (target 0.85..1.15)\n",
                fast, evaluated, kSteps, expected, fast / expected);
    return 0;
}
