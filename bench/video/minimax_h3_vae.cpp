// MiniMax-H3's video decoder on one window (7 × 16 × 16 latents, 1,797
// tokens with the register and zero tokens) at the model's widths (2,048
// wide, 32 heads of 64, feed-forward 8,192) over 4 of its 36 layers, random
// bfloat16 weights. Its figure is the FLOP rate of the window (every product,
// the attention's two included) against the array runtime's bfloat16 matmul
// rate on the decoder's largest product (1,797 × 2,048 by 2,048 × 16,384,
// the weight held as the layers hold it), in the same run. Target: decoder / matmul ≥ 0.6. It also prints a default
// clip's decode (256², 56 frames, 3 windows) extrapolated to 36 layers.
//
//   bench_minimax_h3_vae [rounds]   (default 2, after one warm-up pass)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../fastest.h"
#include "mx/node_times.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/minimax_h3_vae.h"

namespace {

constexpr int kWidth = 2048;
constexpr int kFeedForward = 8192;
constexpr int kLayers = 4;
constexpr int kModelLayers = 36;
constexpr int kTokens = 7 * 16 * 16;
// 1,792 latent tokens, the register tokens and one more: 1,797 in all.
constexpr int kSequence = kTokens + minimax_h3_vae::kRegisterTokens + 1;
constexpr int kClipWindows = 3;

// Does no warm-up itself, unlike a plain timing helper might suggest: each caller runs its work
// once before calling.
double best(int rounds, const std::function<void()>& run) {
    return benchsupport::fastest(rounds, run, benchsupport::WarmUp::no);
}

// The decoder's tensors for `layers` blocks, uniform in ±√(3 / fan-in), bfloat16.
weight_map::WeightMap randomDecoder(int layers) {
    // With layers = 0 the loop at the end adds nothing and the map holds just the tensors outside
    // the blocks, which is what the run without layers needs.
    weight_map::WeightMap map;
    std::uint64_t seed = 1;
    const auto put = [&](const std::string& name, const mx::Shape& shape, float bound, float offset = 0.0f) {
        mx::array a = mx::random::uniform(mx::array(-bound), mx::array(bound), shape, mx::bfloat16,
                                          mx::random::key(seed++));
        if (offset != 0.0f) a = mx::add(a, mx::array(offset));
        a.eval();
        map.map.emplace(name, a);
    };
    const auto linear = [&](const std::string& prefix, int in, int out) {
        put(prefix + ".weight", {out, in}, std::sqrt(3.0f / in));
        put(prefix + ".bias", {out}, 0.02f);
    };
    linear("decoder.x_embedder", 24, kWidth);
    put("decoder.register_tokens", {1, 4, kWidth}, 1.0f);
    put("decoder.norm_out.weight", {kWidth}, 0.1f, 1.0f);
    put("decoder.norm_out.bias", {kWidth}, 0.1f);
    linear("decoder.proj_out", kWidth, minimax_h3_vae::kPatchValues);
    put("post_quant_conv.weight", {24, 24, 1, 1, 1}, 0.3f);
    put("post_quant_conv.bias", {24}, 0.1f);
    put("latents_mean", {24}, 0.1f);
    // Centred on 1, so the values stay between 0.9 and 1.1, away from zero.
    put("latents_std", {24}, 0.1f, 1.0f);
    for (int i = 0; i < layers; ++i) {
        const std::string p = "decoder.transformer_blocks." + std::to_string(i);
        put(p + ".norm1.weight", {kWidth}, 0.1f, 1.0f);
        put(p + ".norm2.weight", {kWidth}, 0.1f, 1.0f);
        // Block scales fall between 0.4 and 0.6.
        put(p + ".scale1", {kWidth}, 0.1f, 0.5f);
        put(p + ".scale2", {kWidth}, 0.1f, 0.5f);
        linear(p + ".attn.to_qkv", kWidth, 3 * kWidth);
        linear(p + ".attn.to_out", kWidth, kWidth);
        // Twice the feed-forward width comes out, and w2 takes in one width, as the two halves are
        // merged in between.
        linear(p + ".ff.w1", kWidth, 2 * kFeedForward);
        linear(p + ".ff.w2", kFeedForward, kWidth);
    }
    return map;
}

double layerFlops() {
    // The bracket sums qkv (3w), attention output (w) and the doubled w1 (2f); then come w2 and
    // the two attention products. For 1,797 tokens that is about 241 GFLOP of projections and 26
    // of attention, 268 a layer.
    const double s = kSequence, w = kWidth, f = kFeedForward;
    return 2 * s * w * (3 * w + w + 2 * f) + 2 * s * f * w + 2 * 2 * s * s * w;
}

// The embedding runs on the 1,792 latent tokens only, the output projection is counted over the
// full sequence.
double outerFlops() { return 2.0 * kTokens * 24 * kWidth + 2.0 * kSequence * kWidth * minimax_h3_vae::kPatchValues; }

double matmulGflops(int rounds) {
    const mx::array a = mx::random::normal({kSequence, kWidth}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(90));
    // The weight as the layers hold it: the transposed view of its [out, in] rows.
    const mx::array rows = mx::random::normal({2 * kFeedForward, kWidth}, mx::bfloat16, 0.0f, 0.02f, mx::random::key(91));
    const mx::array b = mx::transpose(rows, {1, 0});
    mx::eval({a, rows});
    // The warm-up pass, which also settles the lazy transpose before the timing.
    mx::matmul(a, b).eval();
    const double t = best(rounds, [&] { mx::matmul(a, b).eval(); });
    return 2.0 * kSequence * kWidth * 2.0 * kFeedForward / t / 1e9;
}

// Builds random weights and a matching geometry for any depth, 0 included, and hands the decoder
// to the caller. A load error ends the process.
minimax_h3_vae::Decoder loadDecoder(int layers) {
    const weight_map::WeightMap map = randomDecoder(layers);
    const std::string config = R"({"video_vae":{"num_layers":)" + std::to_string(layers) + "}}";
    minimax_h3::Geometry geometry = minimax_h3::videoVaeGeometry(config, map);
    // Set outright, so the depth agrees with the blocks just generated whatever the geometry took
    // from the config.
    geometry.videoDecoder.layers = layers;
    auto decoder = minimax_h3_vae::Decoder::load(map, geometry);
    if (!decoder) {
        std::fprintf(stderr, "load failed: %s %s\n", decoder.error().name.c_str(), decoder.error().detail.c_str());
        std::exit(1);
    }
    return std::move(*decoder);
}

// Best time of decoding one window, after a warm-up of its own. So a call with rounds = 1 makes
// two passes.
double windowSeconds(const minimax_h3_vae::Decoder& decoder, const mx::array& window, int rounds) {
    const auto run = [&] {
        auto pixels = decoder.decodePixels(window);
        if (!pixels) {
            std::fprintf(stderr, "decode failed: %s\n", pixels.error().detail.c_str());
            std::exit(1);
        }
        // The pixels are lazy; without this the timing could miss the computation.
        pixels->eval();
    };
    run();
    return best(rounds, run);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    mx::array window = mx::random::normal({1, 24, 7, 16, 16}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(7));
    window.eval();
    std::printf("building random weights (%d layers of %d wide, feed-forward %d)...\n", kLayers, kWidth, kFeedForward);
    // Shows the message before the slow build even when stdout is buffered.
    std::fflush(stdout);
    const minimax_h3_vae::Decoder decoder = loadDecoder(kLayers);
    const double withLayers = windowSeconds(decoder, window, rounds);
    // Node times are collected in a separate call, after the measured one, so that the collection
    // cannot weigh on withLayers. The call makes a warm-up and one round, the two passes named in
    // the printout.
    mx::start_node_times();
    windowSeconds(decoder, window, 1);
    const std::vector<mx::NodeTime> kinds = mx::stop_node_times();
    // The same window through a decoder with no blocks gives the fixed cost: embedding, output
    // projection and whatever else lies outside the layers.
    const double without = windowSeconds(loadDecoder(0), window, rounds);
    // The fixed cost is included on both sides here, in the FLOPs and in the time.
    const double gflops = (outerFlops() + kLayers * layerFlops()) / withLayers / 1e9;
    const double reference = matmulGflops(rounds);
    std::printf("window of %d tokens, %d layers: %.3f s (%.3f s without the layers), %.1f GFLOP/s\n", kSequence,
                kLayers, withLayers, without, gflops);
    std::printf("bf16 matmul %d x %d by %d x %d: %.1f GFLOP/s\n", kSequence, kWidth, kWidth, 2 * kFeedForward,
                reference);
    std::printf("decoder / matmul: %.2f (target >= 0.6)\n", gflops / reference);
    std::printf("the most time by node kind (two passes):\n");
    // Prints at most eight kinds, in the order they were returned.
    for (std::size_t i = 0; i < kinds.size() && i < 8; ++i)
        std::printf("  %7.3f s  %5llu  %s\n", kinds[i].seconds, static_cast<unsigned long long>(kinds[i].nodes),
                    kinds[i].kind.c_str());
    // Takes time as linear in depth. With 0.50 s for 4 layers and 0.10 s for none, a layer costs
    // 0.10 s, a 36-layer window 0.10 + 3.60 = 3.70 s and the three-window clip 11.1 s.
    const double perLayer = (withLayers - without) / kLayers;
    const double fullWindow = without + kModelLayers * perLayer;
    std::printf("default clip (256x256, 56 frames, %d windows) at %d layers: %.1f s (%.2f s a window)\n", kClipWindows,
                kModelLayers, kClipWindows * fullWindow, fullWindow);
    return 0;
}
