// The Hunyuan3D-2.1 shape at octree resolution 256 from its latents, against
// python3-torch running the same weights in float32 on every core (the
// tests' torch reference of the shape decoder, tests/mesh/hunyuan3d_reference.py).
//
// Shape: the published decoder widths (4,096 latents of 64 channels, width
// 1,024, 16 heads, 16 latent-transformer layers, 8 frequencies), the test
// pack's weights with its geometry decoder wired to the surface of a ball
// (cos x + cos y + cos z = 2.7, radius about 0.8) so that the octree refines
// around a real surface; its other weights are seeded, float16 with some
// linears 4-bit. Ours: the latent transformer, the geometry decoder's keys
// and values, the hierarchical volume at 256 in batches of 32,768 points and
// marching cubes, as the pipeline takes them. Torch: the latent transformer,
// then the geometry decoder on one batch of 4,096 points, its time scaled
// to the points ours evaluated (the decoder's cost is the same for every
// point); torch has no octree of its own in the reference, so it is given
// ours.
//
// Figure: torch seconds over ours, per round, alternated. The diffusion
// steps before the volume are bench_dit_step's.
//
//   bench_shape_volume_torch [rounds]   (default 5)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../torch_rounds.h"
#include "bench_support.h"
#include "fixtures/hunyuan3d_pack.h"
#include "fixtures/temp_dir.h"
#include "mesh/hunyuan3d_pipeline.h"
#include "mesh/hunyuan3d_vae.h"
#include "mesh/marching_cubes.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

constexpr std::uint32_t kResolution = 256, kBatch = 32768;
// Torch's batch: its scores of one batch take kSample · 4,096 · 16 floats.
constexpr int kSample = 4096;

template <typename T>
T must(base::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    fixtures::Hunyuan3dPackSpec pack;
    pack.numLatents = 4096;
    pack.embedDim = 64;
    pack.vaeWidth = 1024;
    pack.vaeHeads = 16;
    pack.vaeLayers = 16;
    pack.freqs = 8;
    pack.ball = true;
    fixtures::TempDir dir;
    fixtures::writeHunyuan3dShapePack(dir.path(), pack);
    hunyuan3d::Config config;
    config.numLatents = pack.numLatents;
    config.embedDim = pack.embedDim;
    config.vaeWidth = pack.vaeWidth;
    config.vaeHeads = pack.vaeHeads;
    config.vaeDecoderLayers = pack.vaeLayers;
    config.numFreqs = pack.freqs;
    const hunyuan3d::ShapeVae vae = must(hunyuan3d::loadVae(config, dir.path().string()), "loading the decoder");

    const int latents = static_cast<int>(pack.numLatents);
    const mx::array z = mx::random::normal({1, latents, pack.embedDim}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const mx::array sample = mx::random::uniform(mx::array(-1.01f), mx::array(1.01f), {1, kSample, 3},
                                                 mx::float32, mx::random::key(4));
    std::size_t points = 0, triangles = 0;
    auto shape = [&] {
        const mx::array tokens = must(vae.decodeLatents(z), "the latent transformer");
        const hunyuan3d::GeoKeysValues kv = must(vae.geoDecodePrepare(tokens), "the keys and values");
        points = 0;
        const hunyuan3d::OccupancyBatch occupancy = [&](std::span<const float> at,
                                                        std::span<float> logits) -> base::Result<void> {
            const int m = static_cast<int>(logits.size());
            const mx::array out = must(vae.geoDecodeChunk(kv, mx::array(at.data(), {1, m, 3})), "a batch");
            std::copy_n(out.data<float>(), logits.size(), logits.begin());
            points += logits.size();
            return {};
        };
        const std::vector<float> grid =
            must(hunyuan3d::evaluateVolume(occupancy, kResolution, kBatch, 0.0f, nullptr), "the volume");
        triangles = marching_cubes::extract(grid, kResolution, 0.0f).indices.size() / 3;
    };
    shape();
    std::printf("shape decoder at the published widths, octree %u: %zu points evaluated (of %u^3), %zu triangles\n",
                kResolution, points, kResolution + 1, triangles);

    const std::string inputs = (dir / "inputs.safetensors").string();
    if (!mx::save_safetensors(inputs, {{"latents", z}, {"points", sample}})) {
        std::fprintf(stderr, "cannot write the inputs\n");
        return 1;
    }
    benchsupport::TorchRounds torch("hy3d-volume", {dir.path().string(), inputs, std::to_string(points)});
    benchsupport::alternateWithTorch("shape at octree 256", rounds, shape, torch);
}
