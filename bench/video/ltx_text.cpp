// The LTX text encoder's built-in Gemma route over a 1,024-id window at the
// real widths (hidden 3,840; 16 query and 8 key/value heads of 256; MLP
// 15,360), 2 of its 48 layers, 4-bit affine in groups of 64, with seeded
// weights written as a model folder. The layers' work is counted from the
// shapes (every projection, both attention products over all T × T pairs)
// and set against the array runtime's quantized-matmul rate on the layer's
// largest product (the MLP's gate: [1024, 3840] by [15360, 3840]), timed in
// the same run. Target: ratio ≥ 0.6.
//
// Beside it both routes end to end over the same folder (weights read, the
// embedding, 2 layers): the built-in one and the server's own text model.
//
//   bench_ltx_text [rounds]   (default 2, after one warm-up)
#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fastest.h"
#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "video/ltx_text.h"

namespace {

constexpr int kHidden = 3840, kHeads = 16, kKvHeads = 8, kHeadDim = 256, kMlp = 15360, kLayers = 2, kT = 1024;

double layerFlops() {
    const double t = kT, h = kHidden, q = kHeads * kHeadDim, kv = kKvHeads * kHeadDim;
    const double projections = 2 * t * (h * q + 2 * h * kv + q * h + 3 * h * kMlp);
    const double attention = 2 * 2 * t * t * kHeadDim * kHeads;
    return projections + attention;
}

// Seconds of the best of `rounds` runs of fn, after one warm-up.
double best(int rounds, const std::function<void()>& run) {
    return benchsupport::fastest(rounds, run, benchsupport::WarmUp::once);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    fixtures::TempDir dir;
    fixtures::DenseModelSpec spec;
    spec.model_type = "gemma3_text";
    spec.hidden = kHidden;
    spec.layers = kLayers;
    spec.heads = kHeads;
    spec.kv_heads = kKvHeads;
    spec.head_dim = kHeadDim;
    spec.intermediate = kMlp;
    spec.tied = true;
    spec.rope_theta = 1000000.0;
    spec.rope_local_base_freq = 10000.0;
    spec.rms_norm_eps = 1e-6;
    spec.sliding_window = 1024;
    spec.query_pre_attn_scalar = kHeadDim;
    spec.quant_bits = 4;
    spec.group_size = 64;
    spec.key_prefix = "language_model.model.";
    const std::string folder = (dir / "gemma").string();
    fixtures::writeDenseModel(folder, spec);

    std::vector<std::uint32_t> ids(kT);
    for (int i = 0; i < kT; ++i) ids[static_cast<std::size_t>(i)] = i == 0 ? 2 : 3 + (i * 7) % 200;

    auto weights = model::loadWeightsOpt(folder, false);
    if (!weights) {
        std::fprintf(stderr, "load: %s\n", weights.error().text().c_str());
        return 1;
    }
    const ltx_video::GemmaGeometry g = ltx_video::gemmaGeometry(folder, *weights);
    auto mask = ltx_video::causalPadMask(ids);
    mx::array x0 = mx::astype(mx::random::normal({1, kT, kHidden}, mx::float32, 0, 1, mx::random::key(1)), mx::bfloat16);
    x0.eval();
    const double layers = best(rounds, [&] {
        mx::array x = x0;
        for (int i = 0; i < kLayers; ++i) {
            auto y = ltx_video::gLayer(i % 6 == 5 ? 1e6f : 1e4f, *weights, g, i, x, *mask);
            if (!y) std::abort();
            y->eval();
            x = *y;
        }
    });

    const mx::array* gate = weights->find("language_model.model.layers.0.mlp.gate_proj.weight");
    const mx::array* scales = weights->find("language_model.model.layers.0.mlp.gate_proj.scales");
    const mx::array* biases = weights->find("language_model.model.layers.0.mlp.gate_proj.biases");
    const mx::array xs = mx::reshape(x0, {kT, kHidden});
    const double product = best(rounds, [&] { mx::quantized_matmul(xs, *gate, *scales, *biases, true, 64, 4).eval(); });
    const double productRate = 2.0 * kT * kHidden * kMlp / product;
    const double layerRate = kLayers * layerFlops() / layers;
    weights->deinit();

    const double builtIn = best(rounds, [&] {
        if (!ltx_video::gemmaStates(false, folder, ids)) std::abort();
    });
    const double native = best(rounds, [&] {
        if (!ltx_video::gemmaStates(true, folder, ids)) std::abort();
    });

    std::printf("ltx text encoder, built-in Gemma route: %d layers of %d over %d ids, 4-bit g64\n", kLayers, kHidden, kT);
    std::printf("  layers            %8.3f s   %7.1f GFLOP/s\n", layers, layerRate / 1e9);
    std::printf("  gate product      %8.3f s   %7.1f GFLOP/s  ([%d, %d] x [%d, %d] quantized)\n", product,
                productRate / 1e9, kT, kHidden, kMlp, kHidden);
    std::printf("  ratio             %8.2f      (target >= 0.6)\n", layerRate / productRate);
    std::printf("end to end (weights read, embedding, %d layers):\n", kLayers);
    std::printf("  built-in route    %8.3f s\n", builtIn);
    std::printf("  native route      %8.3f s\n", native);
    return 0;
}
