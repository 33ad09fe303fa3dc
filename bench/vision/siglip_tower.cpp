// The SigLIP-style vision tower at its default geometry (hidden 768, 16
// layers, 12 heads of 64, MLP 3072, 2,520 padded positions) encoding one
// 768 × 768 image: its GFLOP/s against OpenBLAS sgemm's GFLOP/s on the
// tower's largest product shape in the same run (target >= 0.5). Every
// image request waits for this before its first token.
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "fixtures/vision_models.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "vision/vision.h"

#include "../mx/timing.h"

namespace {

double sgemmGflops(int m, int n, int k) {
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(k) * n, 0.25f),
        c(static_cast<std::size_t>(m) * n);
    const double seconds = bench::best_seconds(5, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    });
    openblas_set_num_threads(1);
    return 2.0 * m * n * k / seconds / 1e9;
}

}  // namespace

int main() {
    fixtures::SiglipTowerSpec tower;
    tower.hidden = 768;
    tower.layers = 16;
    tower.heads = 12;
    tower.head_dim = 64;
    tower.intermediate = 3072;
    tower.position_size = 10240;
    tower.text_hidden = 64;
    fixtures::TempDir dir;
    fixtures::writeGemma3VisionModel(dir.path(), tower);
    auto config = model::parseConfig(dir.path().string());
    auto weights = model::loadWeightsOpt(dir.path().string(), true);
    if (!config || !weights) return 1;
    auto encoder = vision::VisionEncoder::init(*config, *weights);
    if (!encoder) return 1;

    mx::array pixels = mx::random::uniform({1, 3, 768, 768}, mx::float32, mx::random::key(1));
    pixels.eval();
    const double seconds = bench::best_seconds(3, [&] { (*encoder->forward(pixels)).eval(); });

    // Work of one image: the patch projection over 2,304 patches, then per
    // layer the seven projections and the two attention products over the
    // 2,520 padded positions.
    const double T = 2520, N = 2304, H = tower.hidden, A = tower.heads * tower.head_dim, I = tower.intermediate;
    const double flops = 2 * N * 768 * H + tower.layers * (2 * T * (4 * H * A + 3 * H * I) + 4 * T * T * A);
    const double ours = flops / seconds / 1e9;
    const double anchor = sgemmGflops(2520, 3072, 768);
    std::printf("SigLIP tower 768x768 image: %.3f s, %.1f GFLOP/s; sgemm 2520x3072x768 %.1f GFLOP/s; ratio %.2f (target >= 0.50)\n",
                seconds, ours, anchor, ours / anchor);
    return 0;
}
