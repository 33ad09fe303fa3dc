// One denoising step of Pictrel's FLUX.2 transformer against python3-torch
// running the same weights in float32 on every core (the tests' torch
// reference of the transformer, tests/flux2/flux2_reference.py).
//
// Shape: klein-4B widths (3072 wide, 24 heads of 128, feed-forward 9216,
// text width 7680) for a 512 × 512 picture: 1,024 image and 512 text tokens.
// The full model's 5 double and 20 single blocks take about 15 GB in
// float32 on the torch side; to stay near 6 GB for both engines together the
// bench keeps 1 double and 4 single blocks, the full model's proportion, so
// that the step time scales by five to the full model on both sides alike.
// Random bfloat16 weights (the published pack's type), written to one
// safetensors file under the model's own names that both engines read.
//
// Figure: torch seconds over ours, per round, alternated. Target: ≥ 2.
//
//   bench_transformer_step_torch [rounds] [double blocks] [single blocks]
//   (defaults 5, 1, 4)
#include <cstdio>
#include <cstdlib>

#include "../torch_rounds.h"
#include "fixtures/temp_dir.h"
#include "flux2/zedu2_rope.h"
#include "flux2/zedu2_transformer.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "random_weights.h"

namespace {

constexpr int kImage = 1024, kText = 512, kGrid = 32;

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    auto config = zedu2_config::Zedu2TransformerConfig::klein4B();
    config.numLayers = argc > 2 ? std::atoi(argv[2]) : 1;
    config.numSingleLayers = argc > 3 ? std::atoi(argv[3]) : 4;
    std::printf("klein-4B widths, %lld double and %lld single blocks, %d image and %d text tokens, bfloat16 "
                "weights\n",
                static_cast<long long>(config.numLayers), static_cast<long long>(config.numSingleLayers), kImage,
                kText);

    fixtures::TempDir dir;
    zedu2_transformer::Zedu2Transformer2DModel model(config);
    bench::randomScaledWeights(model, mx::bfloat16);
    if (!mx::save_safetensors((dir / "model.safetensors").string(), mx::nn::flatten(model.parameters()))) {
        std::fprintf(stderr, "cannot write the weights\n");
        return 1;
    }
    const zedu2_transformer::TransformerInputs in{
        bench::seededNormal({1, kImage, static_cast<int>(config.inChannels)}, 1),
        bench::seededNormal({1, kText, static_cast<int>(config.jointAttentionDim)}, 2), mx::array({0.5f}, {1}),
        std::nullopt, zedu2_rope::generateImagePositionIDs(kGrid, kGrid),
        zedu2_rope::generateTextPositionIDs(kText)};
    const std::string inputs = (dir / "inputs.safetensors").string();
    if (!mx::save_safetensors(inputs, {{"hiddenStates", in.hiddenStates},
                                       {"encoderHiddenStates", in.encoderHiddenStates},
                                       {"timestep", in.timestep},
                                       {"imgIds", in.imgIds},
                                       {"txtIds", in.txtIds}})) {
        std::fprintf(stderr, "cannot write the inputs\n");
        return 1;
    }

    std::string axes;
    for (std::int64_t a : config.axesDimsRope) axes += (axes.empty() ? "" : ",") + std::to_string(a);
    benchsupport::TorchRounds torch("flux2-step", {dir.path().string(), inputs,
                                                   std::to_string(config.numAttentionHeads) + ":" +
                                                       std::to_string(static_cast<int>(config.ropeTheta)) + ":" +
                                                       axes});
    const auto figure = benchsupport::alternateWithTorch("transformer step", rounds, [&] {
        auto v = model(in);
        if (!v) {
            std::fprintf(stderr, "forward failed: %s\n", v.error().detail.c_str());
            std::exit(1);
        }
        mx::eval(*v);
    }, torch);
    std::printf("target torch / ours >= 2: %s; our peak memory %.1f GB\n", figure.ratio >= 2 ? "met" : "not met",
                mx::get_peak_memory() / 1e9);
}
