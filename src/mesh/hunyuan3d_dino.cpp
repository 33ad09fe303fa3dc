#include "mesh/hunyuan3d_dino.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/logger.h"
#include "mesh/hunyuan3d.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace hunyuan3d {

namespace {

// What tells the two sizes apart in files, log lines and errors.
struct SizeNames {
    std::string_view tag, badConfig, badWeights;
    std::string_view positionsLine;  // before "<stored> != expected <expected>"
    std::string_view readyLine;      // before "<layers> layers)"
    std::string_view mlpIn, mlpOut;
};

const SizeNames& namesOf(DinoSize size) {
    static const SizeNames large{"[hy3d]",
                                 "BadHy3dConfig",
                                 "BadHy3dWeights",
                                 "[hy3d] pos_embed token count ",
                                 "[hy3d] DINOv2-L conditioner ready (",
                                 ".mlp.fc1",
                                 ".mlp.fc2"};
    static const SizeNames giant{"[hy3d-paint]",
                                 "BadPaintConfig",
                                 "BadPaintWeights",
                                 "[hy3d-paint] DINO pos_embed token count ",
                                 "[hy3d-paint] DINOv2-giant conditioner ready (",
                                 ".mlp.w_in",
                                 ".mlp.w_out"};
    return size == DinoSize::giant ? giant : large;
}

base::Result<void> checkGeometry(const DinoGeometry& g, const SizeNames& names) {
    std::string problem;
    if (g.patch == 0) problem = "patch size 0";
    else if (g.heads == 0) problem = "head count 0";
    else if (g.hidden % g.heads != 0) problem = "width " + std::to_string(g.hidden) + " not divisible by " +
                                                 std::to_string(g.heads) + " heads";
    if (problem.empty()) return {};
    base::logging::err("{} DINO {}", names.tag, problem);
    return base::fail(std::string(names.badConfig), problem);
}

base::Result<void> take(const WeightSource& src, const std::string& name, mx::Dtype dtype, mx::array& into) {
    auto taken = ownWeightAs(src, name, dtype);
    if (!taken) return std::unexpected(taken.error());
    into = std::move(*taken);
    return {};
}

base::Result<void> takeLinear(const WeightSource& src, const std::string& prefix, std::uint32_t in,
                              MixedLinear& into) {
    auto layer = MixedLinear::load(src, prefix, in);
    if (!layer) return std::unexpected(layer.error());
    into = std::move(*layer);
    return {};
}

base::Result<DinoBlock> loadLayer(const WeightSource& src, const DinoGeometry& g, DinoSize size, std::uint32_t i) {
    const SizeNames& names = namesOf(size);
    const std::string prefix = layerKey("layers.", i, "");
    const std::uint32_t mlpWidth = size == DinoSize::giant ? g.intermediate : 4 * g.hidden;
    DinoBlock b;
    base::Result<void> r = take(src, prefix + ".norm1.weight", mx::float32, b.norm1Weight);
    if (r) r = take(src, prefix + ".norm1.bias", mx::float32, b.norm1Bias);
    if (r) r = takeLinear(src, prefix + ".attn.q", g.hidden, b.q);
    if (r) r = takeLinear(src, prefix + ".attn.k", g.hidden, b.k);
    if (r) r = takeLinear(src, prefix + ".attn.v", g.hidden, b.v);
    if (r) r = takeLinear(src, prefix + ".attn.out", g.hidden, b.out);
    if (r) r = take(src, prefix + ".ls1", mx::float16, b.ls1);
    if (r) r = take(src, prefix + ".norm2.weight", mx::float32, b.norm2Weight);
    if (r) r = take(src, prefix + ".norm2.bias", mx::float32, b.norm2Bias);
    if (r) r = takeLinear(src, prefix + std::string(names.mlpIn), g.hidden, b.mlpIn);
    if (r) r = takeLinear(src, prefix + std::string(names.mlpOut), mlpWidth, b.mlpOut);
    if (r) r = take(src, prefix + ".ls2", mx::float16, b.ls2);
    if (!r) return std::unexpected(r.error());
    return b;
}

base::Result<DinoEncoder> loadEmbeddingsAndLayers(const WeightSource& src, const DinoGeometry& g, DinoSize size) {
    const SizeNames& names = namesOf(size);
    DinoEncoder e;
    e.geometry = g;
    e.size = size;
    if (auto r = take(src, "cls_token", mx::float16, e.classToken); !r) return std::unexpected(r.error());
    if (auto r = take(src, "pos_embed", mx::float16, e.positions); !r) return std::unexpected(r.error());
    if (e.positions.ndim() < 2) {
        base::logging::err("{} pos_embed has rank {}: a table [1, tokens, width] is needed", names.tag,
                           e.positions.ndim());
        return base::fail(std::string(names.badWeights), "pos_embed rank " + std::to_string(e.positions.ndim()));
    }
    const std::uint32_t grid = g.imageSize / g.patch;
    const std::uint32_t expected = grid * grid + 1;
    const auto stored = static_cast<std::uint32_t>(e.positions.shape(1));
    if (stored != expected) {
        base::logging::err("{}{} != expected {}", names.positionsLine, stored, expected);
        return base::fail(std::string(names.badWeights),
                          "pos_embed holds " + std::to_string(stored) + " tokens, not " + std::to_string(expected));
    }
    if (auto shaped = checkDinoShapes(src.map, g, size); !shaped) return std::unexpected(shaped.error());
    auto patch = ownWeight(src, "patch_embed.weight");
    if (!patch) return std::unexpected(patch.error());
    e.patchWeight = mx::astype(size == DinoSize::large ? mx::contiguous(mx::transpose(*patch, {0, 2, 3, 1})) : *patch,
                               mx::float16);
    e.patchWeight.eval();
    if (auto r = take(src, "patch_embed.bias", mx::float16, e.patchBias); !r) return std::unexpected(r.error());
    // Layer by layer, so that a count the tensors do not bear ends at the first missing one.
    for (std::uint32_t i = 0; i < g.layers; ++i) {
        auto block = loadLayer(src, g, size, i);
        if (!block) return std::unexpected(block.error());
        e.blocks.push_back(std::move(*block));
    }
    if (auto r = take(src, "norm.weight", mx::float32, e.normWeight); !r) return std::unexpected(r.error());
    if (auto r = take(src, "norm.bias", mx::float32, e.normBias); !r) return std::unexpected(r.error());
    return e;
}

float cubic(float x) {
    constexpr float a = -0.75f;
    x = std::fabs(x);
    if (x <= 1.0f) return (a + 2.0f) * x * x * x - (a + 3.0f) * x * x + 1.0f;
    if (x < 2.0f) return a * (x * x * x - 5.0f * x * x + 8.0f * x - 4.0f);
    return 0.0f;
}

// The stored position table resampled from its N0 × N0 grid to n × n.
mx::array resampledPositions(const mx::array& positions, int n, int n0, int channels) {
    const mx::array cls = mx::slice(positions, {0, 0, 0}, {1, 1, channels});
    const mx::array grid = mx::contiguous(mx::transpose(
        mx::reshape(mx::astype(mx::slice(positions, {0, 1, 0}, {1, 1 + n0 * n0, channels}), mx::float32),
                    {n0, n0, channels}),
        {2, 0, 1}));
    const std::vector<float> weights = bicubicMatrix(n, n0);
    const mx::array m(weights.data(), {n, n0});
    const mx::array both = mx::matmul(mx::matmul(m, grid), mx::transpose(m));
    const mx::array tokens = mx::reshape(mx::contiguous(mx::transpose(both, {1, 2, 0})), {1, n * n, channels});
    return mx::concatenate({cls, mx::astype(tokens, mx::float16)}, 1);
}

mx::array mlpForward(const DinoBlock& b, DinoSize size, const mx::array& x) {
    if (size == DinoSize::large) return b.mlpOut.forward(geluErf(b.mlpIn.forward(x)));
    const mx::array u = b.mlpIn.forward(x);
    const int width = u.shape(-1), half = width >> 1;
    std::vector<int> start(u.ndim(), 0), stop(u.shape().begin(), u.shape().end());
    stop.back() = half;
    const mx::array u1 = mx::slice(u, start, stop);
    start.back() = half;
    stop.back() = width;
    const mx::array u2 = mx::slice(u, start, stop);
    return b.mlpOut.forward(mx::multiply(mx::multiply(u1, mx::sigmoid(u1)), u2));
}

}  // namespace

std::vector<float> bicubicMatrix(int n, int n0) {
    std::vector<float> m(static_cast<std::size_t>(n) * n0, 0.0f);
    const float scale = static_cast<float>(n0) / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        const float s = scale * (static_cast<float>(i) + 0.5f) - 0.5f;
        const float f = std::floor(s);
        const float t = s - f;
        const float w[4] = {cubic(t + 1.0f), cubic(t), cubic(1.0f - t), cubic(2.0f - t)};
        for (int tap = 0; tap < 4; ++tap) {
            const int at = std::clamp(static_cast<int>(f) - 1 + tap, 0, n0 - 1);
            m[static_cast<std::size_t>(i) * n0 + at] += w[tap];
        }
    }
    return m;
}

base::Result<void> checkDinoShapes(const weight_map::WeightMap& map, const DinoGeometry& g, DinoSize size) {
    const SizeNames& names = namesOf(size);
    const bool giant = size == DinoSize::giant;
    const int c = static_cast<int>(g.hidden), p = static_cast<int>(g.patch);
    ShapeChecks checks(map);
    checks.tensor("cls_token", {1, 1, c});
    checks.tensor("patch_embed.weight", giant ? mx::Shape{c, p, p, 3} : mx::Shape{c, 3, p, p});
    checks.tensor("patch_embed.bias", {c});
    const std::uint32_t mlpWidth = giant ? g.intermediate : 4 * g.hidden;
    const auto stored = static_cast<std::uint32_t>(weight_map::numberedCount(map, "layers."));
    const std::uint32_t layers = std::min(g.layers, stored);
    for (std::uint32_t i = 0; i < layers; ++i) {
        const std::string l = layerKey("layers.", i, "");
        checks.norm(l + ".norm1", g.hidden);
        for (const char* name : {".attn.q", ".attn.k", ".attn.v", ".attn.out"})
            checks.linear(l + name, g.hidden, g.hidden);
        checks.tensor(l + ".ls1", {c});
        checks.norm(l + ".norm2", g.hidden);
        checks.linear(l + std::string(names.mlpIn), g.hidden, giant ? 2 * mlpWidth : mlpWidth);
        checks.linear(l + std::string(names.mlpOut), mlpWidth, g.hidden);
        checks.tensor(l + ".ls2", {c});
    }
    checks.norm("norm", g.hidden);
    return checks.status();
}

base::Result<DinoEncoder> loadDinoWeights(const WeightSource& src, const DinoGeometry& geometry, DinoSize size) {
    const SizeNames& names = namesOf(size);
    if (auto ok = checkGeometry(geometry, names); !ok) return std::unexpected(ok.error());
    auto encoder = guarded([&] { return loadEmbeddingsAndLayers(src, geometry, size); });
    if (!encoder) return encoder;
    base::logging::info("{}{} layers)", names.readyLine, geometry.layers);
    return encoder;
}

base::Result<DinoEncoder> loadDino(const Config& config, std::string_view dir) {
    auto map = loadFileWeights(dir, "conditioner.safetensors");
    if (!map) return std::unexpected(map.error());
    const DinoGeometry geometry{config.dinoHidden, config.dinoLayers, config.dinoHeads, config.dinoPatch,
                                config.dinoImageSize, 0};
    return loadDinoWeights(WeightSource{*map}, geometry, DinoSize::large);
}

base::Result<mx::array> DinoEncoder::encode(const mx::array& image) const {
    return mx::capture([&] {
        const int c = static_cast<int>(geometry.hidden), p = static_cast<int>(geometry.patch);
        const int heads = static_cast<int>(geometry.heads), headDim = c / heads;
        const int n0 = static_cast<int>(geometry.imageSize / geometry.patch);
        const mx::array pixels = mx::astype(mx::contiguous(mx::transpose(image, {0, 2, 3, 1})), mx::float16);
        const mx::array patches = mx::conv2d(pixels, patchWeight, {p, p}, {0, 0});
        const int n = patches.shape(1);
        mx::array x = mx::concatenate({classToken, mx::add(mx::reshape(patches, {1, -1, c}), patchBias)}, 1);
        x = mx::add(x, size == DinoSize::giant && n != n0 ? resampledPositions(positions, n, n0, c) : positions);
        const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
        for (const DinoBlock& b : blocks) {
            const mx::array a = layerNorm(x, b.norm1Weight, b.norm1Bias);
            const mx::array o = mx::fast::scaled_dot_product_attention(splitHeads(b.q.forward(a), heads, headDim),
                                                                       splitHeads(b.k.forward(a), heads, headDim),
                                                                       splitHeads(b.v.forward(a), heads, headDim),
                                                                       scale);
            x = mx::add(x, mx::multiply(b.out.forward(mergeHeads(o)), b.ls1));
            x = mx::add(x, mx::multiply(mlpForward(b, size, layerNorm(x, b.norm2Weight, b.norm2Bias)), b.ls2));
        }
        return layerNorm(x, normWeight, normBias);
    });
}

}  // namespace hunyuan3d
