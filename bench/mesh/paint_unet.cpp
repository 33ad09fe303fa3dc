// One main-pass evaluation of the texture painter's multiview UNet at the
// released geometry (latents of 64², level widths 320, 640, 1280, 1280,
// context 1024): twelve latents (six views × two materials), the reference
// cache and the image tokens random, the weights dense float16 random. A
// textured request runs two such passes per denoising step. Its work is
// counted from the shapes (every convolution, linear and attention product)
// and set against the array runtime's float16 matmul rate on the pass's
// feed-forward product at the first level, timed in the same run.
// Target: ratio ≥ 0.5.
//
//   bench_paint_unet [rounds]   (default 1, after one warm-up pass)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fixtures/hunyuan3d_paint_pack.h"
#include "mesh/hunyuan3d_paint_unet.h"
#include "bench_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using mesh_bench::clock_type;
using mesh_bench::randomHalf;
using mesh_bench::seconds;
using hunyuan3d_paint::PaintGeometry;

constexpr int kTextTokens = 77, kImageTokens = 1028, kBatch = 12, kViews = 6;

// The UNet's tensors as random arrays in a weight map.
class RandomWeights : public fixtures::PaintTensorSink {
public:
    void linear(const std::string& name, int out, int in, bool bias) override {
        map.map.emplace(name + ".weight", randomHalf({out, in}, 1.0f / std::sqrt(static_cast<float>(in))));
        if (bias) map.map.emplace(name + ".bias", randomHalf({out}, 0.02f));
    }
    void conv(const std::string& name, int out, int in, int k) override {
        map.map.emplace(name + ".weight", randomHalf({out, k, k, in}, 1.0f / std::sqrt(static_cast<float>(in * k * k))));
        map.map.emplace(name + ".bias", randomHalf({out}, 0.02f));
    }
    void norm(const std::string& prefix, int width) override {
        map.map.emplace(prefix + ".weight", mx::ones({width}, mx::float16));
        map.map.emplace(prefix + ".bias", mx::zeros({width}, mx::float16));
    }
    weight_map::WeightMap map;
};

double product(double rows, double in, double out) { return 2.0 * rows * in * out; }

// Floating-point operations of one pass, from the geometry.
struct FlopCount {
    const PaintGeometry& g;
    double total = 0;

    void conv(double side, double in, double out, double k) { total += product(kBatch * side * side, in * k * k, out); }
    void resnet(double side, double in, double out) {
        conv(side, in, out, 3);
        conv(side, out, out, 3);
        if (in != out) conv(side, in, out, 1);
    }
    void attention(double side, double c) {
        const double l = side * side, rows = kBatch * l, ctx = g.contextWidth;
        total += 2 * product(rows, c, c);                                       // proj_in, proj_out
        total += 4 * product(rows, c, c) + 4.0 * kBatch * l * l * c;            // material self-attention
        total += 3 * product(kViews * l, c, c) + 3 * product(l, c, c);         // reference q, two outs; k, v, v_mr
        total += 4.0 * kViews * l * l * 2 * c;                                  // its 128-wide heads
        total += 4 * product(rows, c, c) + 4.0 * 2 * (kViews * l) * (kViews * l) * c;  // multiview
        for (double tokens : {double(kTextTokens), double(kImageTokens)})
            total += 2 * product(rows, c, c) + 2 * product(kBatch * tokens, ctx, c) + 4.0 * kBatch * l * tokens * c;
        total += product(rows, c, 8 * c) + product(rows, 4 * c, c);           // feed-forward
    }
    double count() {
        const auto& w = g.widths;
        double side = g.latentSide, h = w[0];
        conv(side, 12, w[0], 3);
        std::vector<double> skips{h};
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 2; ++j) {
                resnet(side, h, w[i]);
                h = w[i];
                if (i < 3) attention(side, h);
                skips.push_back(h);
            }
            if (i < 3) {
                side /= 2;
                conv(side, h, h, 3);
                skips.push_back(h);
            }
        }
        resnet(side, h, g.midWidth);
        attention(side, g.midWidth);
        resnet(side, g.midWidth, g.midWidth);
        h = g.midWidth;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                resnet(side, h + skips.back(), w[3 - i]);
                skips.pop_back();
                h = w[3 - i];
                if (i > 0) attention(side, h);
            }
            if (i < 3) {
                side *= 2;
                conv(side, h, h, 3);
            }
        }
        conv(side, w[0], 4, 3);
        return total;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const PaintGeometry g;
    fixtures::Hunyuan3dPaintSpec spec;
    spec.latentSide = static_cast<int>(g.latentSide);
    for (int i = 0; i < 4; ++i) spec.widths[i] = static_cast<int>(g.widths[i]);
    spec.midWidth = static_cast<int>(g.midWidth);
    spec.contextWidth = static_cast<int>(g.contextWidth);

    hunyuan3d_paint_unet::PaintUnet unet;
    unet.geometry = g;
    {
        RandomWeights weights;
        fixtures::paintUnetTensors(weights, spec, true);
        auto base = hunyuan3d_paint_unet::BaseUnet::load({weights.map}, g, true);
        if (!base) {
            std::fprintf(stderr, "load: %s\n", base.error().text().c_str());
            return 1;
        }
        unet.base = std::move(*base);
    }
    const int ctx = static_cast<int>(g.contextWidth), n = static_cast<int>(g.latentSide);
    unet.textAlbedo = randomHalf({kTextTokens, ctx}, 1.0f);
    unet.textMr = randomHalf({kTextTokens, ctx}, 1.0f);

    hunyuan3d_paint_unet::RefCache cache;
    const std::uint32_t slotLevel[16] = {0, 0, 1, 1, 2, 2, 3, 2, 2, 2, 1, 1, 1, 0, 0, 0};
    for (std::uint32_t s = 0; s < 16; ++s) {
        const int side = static_cast<int>(g.grid(slotLevel[s]));
        const int width = static_cast<int>(s == 6 ? g.midWidth : g.widths[slotLevel[s]]);
        cache.entries[s] = randomHalf({1, side * side, width}, 1.0f);
    }
    const int view = static_cast<int>(g.viewSide());
    mx::array maps = mx::random::uniform({6, 3, view, view}, mx::float32, mx::random::key(99));
    maps.eval();
    auto ropes = hunyuan3d_paint_unet::voxelRopes(std::span(maps.data<float>(), maps.size()), g);
    if (!ropes) return 1;
    const mx::array latents = mx::random::normal({kBatch, 4, n, n}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
    const mx::array normals = mx::random::normal({kViews, 4, n, n}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    const mx::array positions = mx::random::normal({kViews, 4, n, n}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const mx::array tokens = randomHalf({1, kImageTokens, ctx}, 1.0f);
    mx::eval({latents, normals, positions});

    auto pass = [&] {
        const auto start = clock_type::now();
        auto out = unet.forward(latents, normals, positions, tokens, true, cache, *ropes, 500.0f, 1.0f);
        if (!out) std::fprintf(stderr, "forward: %s\n", out.error().text().c_str());
        return seconds(start);
    };
    pass();
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) best = std::min(best, pass());

    const int rows = kBatch * n * n, width = static_cast<int>(g.widths[0]);
    const mx::array a = randomHalf({rows, width}, 1.0f);
    const mx::array w = randomHalf({width, 8 * width}, 0.05f);
    double anchor = 1e30;
    for (int r = 0; r < 3; ++r) {
        const auto start = clock_type::now();
        mx::array y = mx::matmul(a, w);
        y.eval();
        anchor = std::min(anchor, seconds(start));
    }
    const double flops = FlopCount{g}.count();
    const double passRate = flops / best / 1e9;
    const double anchorRate = product(rows, width, 8 * width) / anchor / 1e9;
    std::printf("paint UNet main pass (12 latents of %d², widths %u-%u): %.1f GFLOP in %.3f s = %.1f GFLOP/s\n", n,
                g.widths[0], g.widths[3], flops / 1e9, best, passRate);
    std::printf("anchor: float16 matmul [%d, %d] x [%d, %d] = %.1f GFLOP/s\n", rows, width, width, 8 * width,
                anchorRate);
    std::printf("ratio: %.2f (target >= 0.5)\n", passRate / anchorRate);
    return 0;
}
