// One MiniMax-H3 transformer step at the model's widths (5,376 wide, 56
// heads of 128, MLP 14,336) over 2 of its 50 blocks, on the default
// request's sequence (256², 56 frames: 1,088 video rows, 186 audio rows,
// 100 prompt rows), the modulation precomputed, random weights: first
// bfloat16, then with every block layer 4-bit (group 64). Its figure is the
// step's FLOP rate against the runtime's matmul rate on the block's largest
// product (L × 5,376 by 5,376 × 28,672, the weight as the layers hold it) in
// the same types, same run. Target: step / matmul ≥ 0.6.
//
// Beside it, the attention alone at 512², 56 frames (17 latent frames of
// 16 × 16 positions: 4,352 video rows after 300 prefix rows) under sparse
// patterns 1 and 2 against dense: each should take at most 1.5 × its
// pair-count ratio × dense's time, at a peak memory of at most dense's.
//
//   bench_minimax_h3_step [rounds] [attention]   (rounds default 2, after one warm-up
//                                                pass; "attention": that figure alone)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../fastest.h"
#include "mx/fast.h"
#include "minimax_h3_random_dit.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "video/minimax_h3_attention.h"
#include "video/minimax_h3_dit.h"

namespace {

// The heads together are 56 × 128 = 7,168 wide, more than the hidden 5,376, so the attention's
// projections are not square.
constexpr int kHidden = 5376, kHeads = 56, kHeadDim = 128, kMlp = 14336, kAdalnIn = 2688, kBlocks = 2;
constexpr int kVideoRows = 1088, kAudioRows = 186, kPromptRows = 100;
// 100 + 186 + 1,088 = 1,374 rows, added in the order in which the segments lie in the sequence.
constexpr int kRows = kPromptRows + kAudioRows + kVideoRows;

double best(int rounds, const std::function<void()>& run) {
    return benchsupport::fastest(rounds, run, benchsupport::WarmUp::once);
}

weight_map::WeightMap randomTransformer(bool quantized) {
    // The order must follow RandomDitSizes; the last value, 5,120, is the condition projection's
    // input width.
    return benchvideo::randomTransformer({kHidden, kHeads, kHeadDim, kMlp, kAdalnIn, kBlocks, 5120}, quantized);
}

// Every product of one block's step, the attention's two included.
double blockFlops() {
    // In order: qkv, attention output, fc1, fc2, then the two attention products over all row
    // pairs. With 1,374 rows the four projections come to about 1,059 GFLOP and the attention to
    // 54, so about 1,113 a block.
    const double l = kRows, h = kHidden, a = kHeads * kHeadDim, m = kMlp;
    return 2 * l * h * 3 * a + 2 * l * a * h + 2 * l * h * 2 * m + 2 * l * m * h + 2 * 2 * l * l * a;
}

// Times the reference product on its own. Inputs are evaluated first, since arrays are lazy and
// the first timed run would otherwise also pay for drawing or quantizing them.
double matmulGflops(int rounds, bool quantized) {
    const mx::array x = mx::random::normal({kRows, kHidden}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(90));
    const mx::array rows = mx::random::normal({2 * kMlp, kHidden}, mx::bfloat16, 0.0f, 0.02f, mx::random::key(91));
    mx::eval({x, rows});
    double t = 0;
    if (quantized) {
        std::vector<mx::array> q = mx::quantize(rows, 64, 4);
        mx::eval(q);
        t = best(rounds, [&] { mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, 4).eval(); });
    } else {
        // A transposed view of [out, in] rows, not a copy laid out for the product, so the
        // reference pays the same access pattern as the layers.
        const mx::array w = mx::transpose(rows, {1, 0});
        t = best(rounds, [&] { mx::matmul(x, w).eval(); });
    }
    // The leading 2.0 makes the whole chain double; the product, about 4.2e11, would overflow an
    // int.
    return 2.0 * kRows * kHidden * 2.0 * kMlp / t / 1e9;
}

// What one forward call reads, built once so that the timed runs share it.
struct Inputs {
    minimax_h3::PackedLayout layout;
    minimax_h3::StepInput step;
    mx::array text, video, audio;
    minimax_h3::RopeTables rope;
};

Inputs inputs(const minimax_h3::Model& model) {
    Inputs in;
    // Half-open row ranges that meet without gaps: prompt 0 to 100, audio 100 to 286, video 286 to
    // 1,374.
    in.layout.segments = {{0, kPromptRows, minimax_h3::SegmentKind::prompt},
                          {kPromptRows, kPromptRows + kAudioRows, minimax_h3::SegmentKind::audio},
                          {kPromptRows + kAudioRows, kRows, minimax_h3::SegmentKind::video}};
    // 17 × 16 × 16 = 4,352 latent positions over 1,088 video rows makes four positions a row, so
    // these numbers and kVideoRows have to change together.
    in.layout.latentFrames = 17;
    in.layout.latentHeight = 16;
    in.layout.latentWidth = 16;
    // Three coordinates a row, appended flat. They are made-up patterns, enough to build rotary
    // tables of the right size.
    for (int r = 0; r < kRows; ++r) in.layout.positions.insert(in.layout.positions.end(), {r * 0.1, (r % 8) * 1.0, (r % 5) * 1.0});
    // The same time that stepFigure precomputes the modulation for.
    in.step.ts = {900.0};
    in.step.count = 1;
    in.step.groups = {{0, kPromptRows, 1}, {kPromptRows, kPromptRows + kAudioRows, 2}, {kPromptRows + kAudioRows, kRows, 0}};
    // The prompt rows are already at the hidden width, not at the condition projection's input
    // width.
    in.text = mx::random::normal({kPromptRows, kHidden}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(3));
    in.video = mx::random::normal({kVideoRows, 96}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
    in.audio = mx::random::normal({kAudioRows, 32}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
    mx::eval({in.text, in.video, in.audio});
    in.rope = *minimax_h3::ropeTables(in.layout.positions, model.ropeInvFreq, model.dtype);
    return in;
}

// Builds the model, times its step, frees it, then times the reference in the same types. A failed
// load, precompute or forward ends the process, so no ratio is printed from a partial run.
void stepFigure(int rounds, bool quantized) {
    const char* name = quantized ? "4-bit" : "bfloat16";
    std::printf("building random %s weights (%d blocks)...\n", name, kBlocks);
    std::fflush(stdout);
    double stepSeconds = 0;
    {
        const weight_map::WeightMap map = randomTransformer(quantized);
        minimax_h3::DitConfig config = minimax_h3::ditConfig(map);
        // The random map holds no refiner blocks, so the depth is set to 0 before loading.
        config.refinerDepth = 0;
        auto model = minimax_h3::loadDit(map, config, mx::bfloat16);
        if (!model) {
            std::fprintf(stderr, "load failed: %s %s\n", model.error().name.c_str(), model.error().detail.c_str());
            std::exit(1);
        }
        const std::vector<double> times = {900.0};
        if (auto pre = model->precomputeAdaln(times); !pre) {
            std::fprintf(stderr, "precompute failed: %s\n", pre.error().detail.c_str());
            std::exit(1);
        }
        // Evaluates the weights ahead of the timing, after the precompute, so that pending work on
        // them is not charged to the step.
        mx::eval(model->weightsToEvaluate());
        const Inputs in = inputs(*model);
        stepSeconds = best(rounds, [&] {
            auto out = model->forward(in.layout, in.step, in.text, in.video, in.audio, in.rope, nullptr, false,
                                      {.sigma = 0.9, .videoShift = 12.0, .audioShift = 12.0});
            if (!out) {
                std::fprintf(stderr, "forward failed: %s\n", out.error().detail.c_str());
                std::exit(1);
            }
        });
    }
    // The map, model and inputs went out of scope with the block above, so their buffers can be
    // released before the reference allocates its own.
    mx::clear_cache();
    // Counts only the blocks' products, while the time is that of the entire forward, so work
    // outside the blocks lowers the ratio.
    const double gflops = kBlocks * blockFlops() / stepSeconds / 1e9;
    const double reference = matmulGflops(rounds, quantized);
    std::printf("%s step of %d rows, %d blocks: %.3f s, %.1f GFLOP/s; matmul %d x %d by %d x %d: %.1f GFLOP/s; "
                "step / matmul %.2f (target >= 0.6)\n",
                name, kRows, kBlocks, stepSeconds, gflops, kRows, kHidden, kHidden, 2 * kMlp, reference,
                gflops / reference);
    mx::clear_cache();
}

void attentionFigure(int rounds) {
    constexpr int kFrames = 17, kPerFrame = 256, kPrefix = 300;
    // 300 + 17 × 256 = 4,652 rows.
    constexpr int length = kPrefix + kFrames * kPerFrame;
    const mx::Shape shape{1, kHeads, length, kHeadDim};
    const mx::array q = mx::random::normal(shape, mx::bfloat16, 0.0f, 1.0f, mx::random::key(11));
    const mx::array k = mx::random::normal(shape, mx::bfloat16, 0.0f, 1.0f, mx::random::key(12));
    const mx::array v = mx::random::normal(shape, mx::bfloat16, 0.0f, 1.0f, mx::random::key(13));
    mx::eval({q, k, v});
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    // Runs one variant and reports its best time and its peak above what was already allocated.
    // The inputs are evaluated beforehand, so they fall into the base and not into the peak. The
    // peak spans the warm-up and all rounds; each result is dropped after its run, so results do
    // not pile up.
    const auto measure = [&](const std::function<mx::array()>& run, std::size_t& peak) {
        mx::clear_cache();
        mx::reset_peak_memory();
        const std::size_t base = mx::get_active_memory();
        const double t = best(rounds, [&] { run().eval(); });
        peak = mx::get_peak_memory() - base;
        return t;
    };
    std::size_t densePeak = 0;
    // Dense comes first because both patterns are judged against its time and peak.
    const double dense = measure([&] { return mx::fast::scaled_dot_product_attention(q, k, v, scale); }, densePeak);
    std::printf("attention of %d rows (%d prefix, %d frames of %d): dense %.3f s, peak %.0f MiB\n", length, kPrefix,
                kFrames, kPerFrame, dense, densePeak / 1048576.0);
    const double all = double(length) * length;
    for (std::uint8_t pattern : {1, 2}) {
        const minimax_h3::SparseParams p{.frames = kFrames, .perFrame = kPerFrame, .start = kPrefix, .pattern = pattern, .on = true};
        std::size_t peak = 0;
        const double t = measure([&] { return minimax_h3::sparseAttention(q, k, v, scale, p); }, peak);
        // Video rows a video row is paired with: the 256 of one frame for pattern 1, one in each
        // of the 17 frames for pattern 2.
        const double own = pattern == 1 ? kPerFrame : kFrames;
        // Prefix rows pair with all rows, video rows with the prefix and their own set. Pattern 1:
        // (300 × 4,652 + 4,352 × 556) / 4,652² ≈ 0.176, so the target is 0.26 × dense. Pattern 2:
        // 317 in place of 556 gives 0.128 and 0.19.
        const double ratio = (double(kPrefix) * length + double(kFrames) * kPerFrame * (kPrefix + own)) / all;
        std::printf("  pattern %d: %.3f s (%.2f x dense; pair ratio %.3f, target <= %.2f x), peak %.0f MiB (dense's %s)\n",
                    pattern, t, t / dense, ratio, 1.5 * ratio, peak / 1048576.0, peak <= densePeak ? "or less" : "exceeded");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    // Recognized only as the second argument, so a round count has to precede it.
    const bool attentionOnly = argc > 2 && std::string(argv[2]) == "attention";
    if (!attentionOnly) {
        stepFigure(rounds, false);
        stepFigure(rounds, true);
    }
    attentionFigure(rounds);
    return 0;
}
