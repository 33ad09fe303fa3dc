// One ACE-Step diffusion-transformer step for 60 s of music against
// python3-torch running the same weights in float32 on every core (the
// tests' torch reference of the transformer, tests/audio/acestep_reference.py).
//
// Shape: the model's widths (hidden 2,560; 32 query and 8 key/value heads of
// 128; MLP 9,728) over 4 layers, two banded and two global, for 1,500 latent
// frames (750 patches) and a 300-token condition; random bfloat16 weights
// written to one safetensors file that torch reads. The published 32 layers
// would take about 16 GB in float32 on the torch side; both step times grow
// with the layers alike, so the ratio stands for the full depth. Ours times
// what torch's forward does: the condition's cross keys and values and the
// forward.
//
// Figure: torch seconds over ours, per round, alternated, and our seconds of
// compute per second of music at the full depth (one step).
//
//   bench_acestep_step_torch [rounds]   (default 5)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../torch_rounds.h"
#include "acestep_random_dit.h"
#include "audio/acestep.h"
#include "audio/acestep_dit.h"
#include "fixtures/temp_dir.h"
#include "mx/io.h"
#include "mx/ops.h"

using namespace acestep_bench;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    acestep::Config config;
    const std::uint32_t fullDepth = config.ditLayers;
    config.ditLayers = kLayers;
    const weight_map::WeightMap dit = randomDit();
    const mx::array xt = random({1, kFrames, kLatent}, 1.0f, mx::float32);
    const mx::array context = random({1, kFrames, 2 * kLatent}, 1.0f, mx::float32);
    const mx::array condition = random({1, kCondition, kEncHidden}, 1.0f);
    const float t = 0.75f;

    fixtures::TempDir dir;
    std::vector<std::pair<std::string, mx::array>> tensors(dit.map.begin(), dit.map.end());
    const std::string inputs = (dir / "inputs.safetensors").string();
    if (!mx::save_safetensors((dir / "model.safetensors").string(), tensors) ||
        !mx::save_safetensors(inputs, {{"xt", xt}, {"context", context}, {"cond", condition},
                                       {"t", mx::array({t}, {1})}})) {
        std::fprintf(stderr, "cannot write the weights or inputs\n");
        return 1;
    }
    tensors.clear();
    const std::string settings = "{\"heads\":" + std::to_string(config.ditHeads) +
                                 ",\"kv_heads\":" + std::to_string(config.ditKvHeads) +
                                 ",\"head_dim\":" + std::to_string(config.headDim) +
                                 ",\"window\":" + std::to_string(config.slidingWindow) +
                                 ",\"eps\":" + std::to_string(config.rmsEps) +
                                 ",\"theta\":" + std::to_string(config.ropeTheta) + "}";
    benchsupport::TorchRounds torch("acestep-dit", {dir.path().string(), inputs, settings});
    std::printf("ACE-Step DiT step, 60 s of music (%d patches, %d condition tokens), %d of %u layers\n", kPatches,
                kCondition, kLayers, fullDepth);
    const auto figure = benchsupport::alternateWithTorch("ACE-Step step", rounds, [&] {
        const acestep::CrossKv cross = acestep::crossKeysValues(dit, config, condition);
        acestep::ditForward(dit, config, t, xt, context, cross).eval();
    }, torch);
    const double full = figure.ours * fullDepth / kLayers;
    std::printf("ours at the full %u layers: about %.2f s a step, %.3f s of compute per second of music a step\n",
                fullDepth, full, full / 60.0);
}
