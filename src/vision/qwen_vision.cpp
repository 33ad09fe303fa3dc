// The Qwen3-VL vision tower: loading from the weight map and the forward
// over patch rows (patch embedding, interpolated learned positions, 2-D
// rotary attention over the whole image, merger).
#include "base/error_names.h"
#include "vision/qwen_vision.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace qwen_vision {
namespace {

base::Result<mx::array> required(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* a = weights.find(name);
    if (!a) {
        base::logging::warn("MISSING QWEN VISION WEIGHT: {}", name);
        return base::fail(base::errors::kMissingVisionWeights, name);
    }
    return *a;
}

mx::array bf16(float value) { return mx::astype(mx::array(value), mx::bfloat16); }

mx::array denseLinear(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    return mx::add(mx::matmul(x, mx::transpose(weight)), bias);
}

// (row, column) of every token in merge-block order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> mergeBlockOrder(std::uint32_t grid_h, std::uint32_t grid_w,
                                                                      std::uint32_t m) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    order.reserve(static_cast<std::size_t>(grid_h) * grid_w);
    for (std::uint32_t bh = 0; bh < grid_h / m; ++bh)
        for (std::uint32_t bw = 0; bw < grid_w / m; ++bw)
            for (std::uint32_t r = 0; r < m; ++r)
                for (std::uint32_t c = 0; c < m; ++c) order.emplace_back(bh * m + r, bw * m + c);
    return order;
}

// Corner-aligned sampling of n positions over a table side of G.
struct AxisSample {
    std::vector<std::uint32_t> floor, ceil;
    std::vector<double> fraction;
};

AxisSample sampleAxis(std::uint32_t n, std::uint32_t G) {
    AxisSample s;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (n == 1) {
            s.floor.push_back(0);
            s.ceil.push_back(G > 1 ? 1 : 0);
            s.fraction.push_back(0.0);
            continue;
        }
        const double pos = static_cast<double>(G - 1) * i / (n - 1);
        const auto f = static_cast<std::uint32_t>(pos);
        s.floor.push_back(f);
        s.ceil.push_back(std::min(f + 1, G - 1));
        s.fraction.push_back(pos - f);
    }
    return s;
}

mx::array geluTanh(const mx::array& b) {
    mx::array inner = mx::multiply(bf16(0.7978845834732056f), mx::add(b, mx::multiply(bf16(0.044715f), mx::power(b, bf16(3.0f)))));
    return mx::multiply(mx::multiply(bf16(0.5f), b), mx::add(bf16(1.0f), mx::tanh(inner)));
}

mx::array geluErf(const mx::array& z) {
    return mx::multiply(mx::multiply(bf16(0.5f), z), mx::add(bf16(1.0f), mx::erf(mx::multiply(z, bf16(0.70710677f)))));
}

}  // namespace

std::string fmtLayer(std::uint32_t index, std::string_view suffix) {
    return "vision_tower.blocks." + std::to_string(index) + "." + std::string(suffix);
}

mx::array applyVisionRope(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const int d = x.shape(-1), half = d / 2;
    mx::Shape start(x.ndim(), 0), stop = x.shape();
    start.back() = half;
    mx::array upper = mx::slice(x, start, stop);
    start.back() = 0;
    stop.back() = half;
    mx::array lower = mx::slice(x, start, stop);
    mx::array rotated = mx::concatenate({mx::negative(upper), lower}, -1);
    return mx::add(mx::multiply(x, cos), mx::multiply(rotated, sin));
}

base::Result<QwenVision> QwenVision::init(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    QwenVision t;
    t.depth = config.tower_depth;
    t.hidden = config.tower_hidden_size;
    t.heads = config.tower_num_heads;
    t.head_dim = config.tower_head_dim;
    t.merge = config.tower_spatial_merge_size;
    t.out_hidden = config.tower_out_hidden_size;

    auto patch = required(weights, "vision_tower.patch_embed.proj.weight");
    if (!patch) return std::unexpected(patch.error());
    auto derived = mx::capture([&] {
        if (patch->ndim() != 5) throw std::invalid_argument("vision_tower.patch_embed.proj.weight is not 5-D");
        mx::array w = mx::transpose(*patch, {0, 4, 1, 2, 3});  // [hidden, 3, T, p, p]
        return mx::reshape(w, {w.shape(0), -1});
    });
    if (!derived) return std::unexpected(derived.error());
    t.patch_weight = *derived;
    for (auto [name, out] : {std::pair{"vision_tower.patch_embed.proj.bias", &t.patch_bias},
                             std::pair{"vision_tower.pos_embed.weight", &t.pos_embed}}) {
        auto a = required(weights, name);
        if (!a) return std::unexpected(a.error());
        *out = *a;
    }
    t.blocks.resize(t.depth);
    for (std::uint32_t i = 0; i < t.depth; ++i) {
        QwenBlock& b = t.blocks[i];
        for (auto [suffix, out] :
             {std::pair{"norm1.weight", &b.norm1_weight}, std::pair{"norm1.bias", &b.norm1_bias},
              std::pair{"norm2.weight", &b.norm2_weight}, std::pair{"norm2.bias", &b.norm2_bias},
              std::pair{"attn.qkv.weight", &b.qkv_weight}, std::pair{"attn.qkv.bias", &b.qkv_bias},
              std::pair{"attn.proj.weight", &b.proj_weight}, std::pair{"attn.proj.bias", &b.proj_bias},
              std::pair{"mlp.linear_fc1.weight", &b.fc1_weight}, std::pair{"mlp.linear_fc1.bias", &b.fc1_bias},
              std::pair{"mlp.linear_fc2.weight", &b.fc2_weight}, std::pair{"mlp.linear_fc2.bias", &b.fc2_bias}}) {
            auto a = required(weights, fmtLayer(i, suffix));
            if (!a) return std::unexpected(a.error());
            *out = *a;
        }
    }
    for (auto [name, out] : {std::pair{"vision_tower.merger.norm.weight", &t.merger_norm_weight},
                             std::pair{"vision_tower.merger.norm.bias", &t.merger_norm_bias},
                             std::pair{"vision_tower.merger.linear_fc1.weight", &t.merger_fc1_weight},
                             std::pair{"vision_tower.merger.linear_fc1.bias", &t.merger_fc1_bias},
                             std::pair{"vision_tower.merger.linear_fc2.weight", &t.merger_fc2_weight},
                             std::pair{"vision_tower.merger.linear_fc2.bias", &t.merger_fc2_bias}}) {
        auto a = required(weights, name);
        if (!a) return std::unexpected(a.error());
        *out = *a;
    }
    t.grid_side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(config.tower_num_position_embeddings)));
    base::logging::info("Vision encoder: Qwen3-VL ViT (depth={}, hidden={}, heads={}, merge={}, out_hidden={})", t.depth,
                  t.hidden, t.heads, t.merge, t.out_hidden);
    return t;
}

base::Result<mx::array> QwenVision::posEmbedInterpolate(std::uint32_t grid_h, std::uint32_t grid_w) const {
    const std::uint32_t G = grid_side;
    if (G == 0 || merge == 0) return base::fail("InvalidPatchGrid", "the tower has no position table or merge size");
    const AxisSample ys = sampleAxis(grid_h, G), xs = sampleAxis(grid_w, G);
    const auto order = mergeBlockOrder(grid_h, grid_w, merge);
    const int N = static_cast<int>(order.size());
    std::vector<std::int32_t> idx[4];
    std::vector<float> wt[4];
    for (auto [i, j] : order) {
        const double di = ys.fraction[i], dj = xs.fraction[j];
        const std::uint32_t corners[4] = {ys.floor[i] * G + xs.floor[j], ys.floor[i] * G + xs.ceil[j],
                                          ys.ceil[i] * G + xs.floor[j], ys.ceil[i] * G + xs.ceil[j]};
        const double weights[4] = {(1 - di) * (1 - dj), (1 - di) * dj, di * (1 - dj), di * dj};
        for (int c = 0; c < 4; ++c) {
            idx[c].push_back(static_cast<std::int32_t>(corners[c]));
            wt[c].push_back(static_cast<float>(weights[c]));
        }
    }
    return mx::capture([&] {
        mx::array sum;
        for (int c = 0; c < 4; ++c) {
            mx::array rows = mx::take(pos_embed, mx::array(idx[c], {N}), 0);
            mx::array term = mx::astype(mx::multiply(rows, mx::astype(mx::array(wt[c], {N, 1}), mx::bfloat16)), mx::bfloat16);
            sum = c == 0 ? term : mx::add(sum, term);
        }
        return sum;
    });
}

base::Result<mx::array> QwenVision::forward(const mx::array& rows, std::uint32_t grid_h, std::uint32_t grid_w) const {
    const std::uint32_t m = merge;
    if (m == 0 || grid_h < m || grid_w < m || grid_h % m != 0 || grid_w % m != 0 || !rows.valid() || rows.ndim() != 2 ||
        rows.shape(0) != static_cast<int>(grid_h * grid_w) || rows.shape(1) != patch_weight.shape(1) || heads == 0 ||
        head_dim % 4 != 0)
        return base::fail("InvalidPatchGrid", "patch rows do not match a " + std::to_string(grid_h) + "x" +
                                                  std::to_string(grid_w) + " grid");
    auto positions = posEmbedInterpolate(grid_h, grid_w);
    if (!positions) return positions;

    // Rotary tables: rows [cos(y·f), cos(x·f), cos(y·f), cos(x·f)] in merge-block order.
    const int N = static_cast<int>(grid_h * grid_w), D = static_cast<int>(head_dim), n = D / 4;
    std::vector<double> freqs(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) freqs[j] = std::pow(rope_theta, -2.0 * j / (D / 2.0));
    std::vector<float> cos_table(static_cast<std::size_t>(N) * D), sin_table(cos_table.size());
    std::size_t t = 0;
    for (auto [y, x] : mergeBlockOrder(grid_h, grid_w, m)) {
        float* c = cos_table.data() + t * D;
        float* s = sin_table.data() + t * D;
        for (int part = 0; part < 4; ++part) {
            const double pos = part % 2 == 0 ? y : x;
            for (int j = 0; j < n; ++j) {
                c[part * n + j] = static_cast<float>(std::cos(pos * freqs[j]));
                s[part * n + j] = static_cast<float>(std::sin(pos * freqs[j]));
            }
        }
        ++t;
    }

    return mx::capture([&] {
        const int H = static_cast<int>(heads), hidden = static_cast<int>(this->hidden);
        mx::array cos = mx::astype(mx::array(cos_table, {N, 1, D}), mx::bfloat16);
        mx::array sin = mx::astype(mx::array(sin_table, {N, 1, D}), mx::bfloat16);
        mx::array h = denseLinear(mx::astype(rows, mx::bfloat16), patch_weight, patch_bias);
        h = mx::add(h, *positions);
        const float scale = 1.0f / std::sqrt(static_cast<float>(D));
        auto trace = mlx_helpers::DtypeTrace::begin(
            "qwen3vl-vision", h,
            blocks.empty() ? std::optional<const mx::array*>(nullptr) : std::optional<const mx::array*>(&blocks[0].qkv_weight));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const QwenBlock& b = blocks[i];
            mx::array a = mx::fast::layer_norm(h, b.norm1_weight, b.norm1_bias, 1e-6f);
            mx::array qkv = mx::reshape(denseLinear(a, b.qkv_weight, b.qkv_bias), {N, 3, H, D});
            auto part = [&](int k) { return mx::reshape(mx::slice(qkv, {0, k, 0, 0}, {N, k + 1, H, D}), {N, H, D}); };
            mx::array q = applyVisionRope(part(0), cos, sin), k = applyVisionRope(part(1), cos, sin), v = part(2);
            auto heads_first = [&](const mx::array& z) {
                return mx::expand_dims(mx::astype(mx::transpose(z, {1, 0, 2}), mx::float32), 0);
            };
            mx::array o = mx::fast::scaled_dot_product_attention(heads_first(q), heads_first(k), heads_first(v), scale);
            o = mx::reshape(mx::transpose(mx::astype(mx::squeeze(o, 0), mx::bfloat16), {1, 0, 2}), {N, hidden});
            h = mx::add(h, denseLinear(o, b.proj_weight, b.proj_bias));
            mx::array f = mx::fast::layer_norm(h, b.norm2_weight, b.norm2_bias, 1e-6f);
            f = denseLinear(geluTanh(denseLinear(f, b.fc1_weight, b.fc1_bias)), b.fc2_weight, b.fc2_bias);
            h = mx::add(h, f);
            trace.layer(h, i);
        }
        trace.end(h);
        const int groups = N / static_cast<int>(m * m);
        mx::array z = mx::fast::layer_norm(h, merger_norm_weight, merger_norm_bias, 1e-6f);
        z = mx::reshape(z, {groups, static_cast<int>(m * m) * hidden});
        z = denseLinear(geluErf(denseLinear(z, merger_fc1_weight, merger_fc1_bias)), merger_fc2_weight, merger_fc2_bias);
        return mx::reshape(z, {1, groups, static_cast<int>(out_hidden)});
    });
}

}  // namespace qwen_vision
