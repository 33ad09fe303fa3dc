// The Pixtral vision tower and the projector of the Mistral Small 3.x
// vision-language model at their full geometry (hidden 1024, 24 layers, 16
// heads of 64, feed-forward 4096; projector into 5120) with random bf16
// weights, over a 1024² picture (stretched to 1036², 74 × 74 patches): the
// FLOPs per second of one whole pass against mx::matmul on the tower's
// largest product ([5476, 1024] × [1024, 4096] against bf16 weights) in the
// same run. Target: ratio ≥ 0.5.
//
//   bench_pixtral_tower
#include <cstdio>

#include "../mx/timing.h"
#include "encoders/mistral_vlm_config.h"
#include "encoders/multimodal_projector.h"
#include "encoders/pixtral_image_processor.h"
#include "encoders/pixtral_vision_encoder.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace {

void toBF16(mx::nn::Module& module) {
    mx::nn::Tree tree = mx::nn::map_leaves(module.parameters(), [](const mx::array& a) {
        mx::array b = mx::astype(a, mx::bfloat16);
        mx::eval(b);
        return b;
    });
    module.update(tree);
}

}  // namespace

int main() {
    const auto& v = pixtral_vision_encoder::PixtralVisionConfig::mistralSmall;
    const auto& p = multimodal_projector::MultiModalProjectorConfig::mistralSmall;
    mx::random::seed(1);
    pixtral_vision_encoder::VisionEncoder tower(v);
    multimodal_projector::MultiModalProjector projector(p);
    toBF16(tower);
    toBF16(projector);

    raster_image::RasterImage picture{1024, 1024, std::vector<std::uint8_t>(1024 * 1024 * 4)};
    for (std::size_t i = 0; i < picture.rgba.size(); ++i) picture.rgba[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const pixtral_image_processor::ImageProcessor processor(pixtral_image_processor::ImageProcessorConfig::pixtral);
    const mx::array pixels = *processor.preprocess(picture);
    mx::eval(pixels);
    const int ph = pixels.shape(1) / 14, pw = pixels.shape(2) / 14;
    const double L = static_cast<double>(ph) * pw, D = 1024, I = 4096, T = 5120, M = L / 4;

    auto pass = [&] {
        auto features = tower(pixels);
        auto tokens = projector(*features, ph, pw);
        mx::eval(*tokens);
    };
    pass();  // warm-up
    const double towerSeconds = bench::best_seconds(2, pass);
    const double perLayer = 2 * L * D * D * 4 + 2 * L * D * I * 3 + 2 * 2 * L * L * D;
    const double flops = 24 * perLayer + 2 * M * (4 * D) * D + 2 * M * D * T + 2 * M * T * T;

    const mx::array x = mx::random::normal({static_cast<int>(L), 1024});
    const mx::array w = mx::astype(mx::random::normal({4096, 1024}), mx::bfloat16);
    mx::eval({x, w});
    auto product = [&] {
        mx::array y = mx::matmul(x, mx::transpose(w));
        mx::eval(y);
    };
    product();
    const double matmulSeconds = bench::best_seconds(3, product);
    const double matmulFlops = 2 * L * D * I;

    const double towerRate = flops / towerSeconds, matmulRate = matmulFlops / matmulSeconds;
    std::printf("Pixtral tower + projector, %dx%d patches: %.3f s, %.1f GFLOP/s\n", ph, pw, towerSeconds,
                towerRate / 1e9);
    std::printf("anchor mx::matmul [%d, 1024] x [1024, 4096] (bf16 weights): %.4f s, %.1f GFLOP/s\n",
                static_cast<int>(L), matmulSeconds, matmulRate / 1e9);
    std::printf("ratio %.2f (target >= 0.5)\n", towerRate / matmulRate);
    return 0;
}
