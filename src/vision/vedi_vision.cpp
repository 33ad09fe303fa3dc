// The VEDI vision tower: loading from the weight map (with or without the
// "model." prefix), patch rows, and the forward pass.
#include "vision/vedi_vision.h"

#include <cmath>
#include <string>
#include <vector>

#include "base/error_names.h"
#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "vision/vision.h"

namespace vedi_vision {
namespace {

// Composes tensor names under the prefix the checkpoint uses.
struct NameCtx {
    // Held by reference, so a NameCtx must not outlive the map; init uses one as a local while it
    // loads.
    const weight_map::WeightMap& weights;
    std::string prefix;
    std::string mode;

    // Block 3 with suffix ".norm1.weight" and prefix "model." gives
    // "model.vision_tower.layers.3.norm1.weight". The suffix brings its own leading dot.
    std::string key(std::uint32_t block, std::string_view suffix) const {
        return prefix + "vision_tower.layers." + std::to_string(block) + std::string(suffix);
    }

    const mx::array* find(const std::string& name) const { return weights.find(name); }

    // Turns an absent tensor into a logged warning and an error that carries the full name, so
    // callers just pass the error on.
    base::Result<mx::array> required(const std::string& name) const {
        const mx::array* a = find(name);
        if (!a) {
            base::logging::warn("MISSING VEDI VISION WEIGHT: {}", name);
            return base::fail(base::errors::kMissingVisionWeights, name);
        }
        return *a;
    }

    // stem + ".weight" (required), ".bias", ".scales" and, with scales, ".biases".
    base::Result<Linear> linear(const std::string& stem, std::uint32_t in_size) const {
        Linear l;
        l.mode = mode;
        auto weight = required(stem + ".weight");
        if (!weight) return std::unexpected(weight.error());
        l.weight = *weight;
        if (const mx::array* a = find(stem + ".bias")) l.bias = *a;
        // Scales decide whether the layer is quantized, so ".biases" is looked up inside this
        // branch and bits and group_size stay 0 for a dense layer.
        if (const mx::array* a = find(stem + ".scales")) {
            l.scales = *a;
            if (const mx::array* b = find(stem + ".biases")) l.biases = *b;
            const auto columns = static_cast<std::uint32_t>(l.weight.shape(-1));
            const auto groups = static_cast<std::uint32_t>(l.scales.shape(-1));
            // A quantized weight packs its values into 32-bit words, so the bits per input value
            // follow from the column count: 128 columns for 1024 inputs give 128 * 32 / 1024 = 4
            // bits. With 16 scales per row the group size is 1024 / 16 = 64. The zero checks keep
            // both divisions defined.
            l.bits = in_size == 0 ? 0 : columns * 32 / in_size;
            l.group_size = groups == 0 ? 0 : in_size / groups;
        }
        return l;
    }
};

// Multiplying a bfloat16 array by a float32 one promotes the result to float32, so constants are
// cast first to keep the tower in bfloat16.
mx::array bf16(float value) { return mx::astype(mx::array(value), mx::bfloat16); }

// Converts a patch order to the signed 32-bit indices from which forward builds its index arrays.
// The values are positions below the patch count.
std::vector<std::int32_t> permutationIndices(const std::vector<std::uint32_t>& order) {
    return {order.begin(), order.end()};
}

}  // namespace

// Stops at the first tensor that cannot be found and returns its error, dropping the partly filled
// tower. Scalar sizes are copied first because the input widths passed to the linear loader are
// derived from them.
base::Result<VediVision> VediVision::init(const model::ModelConfig& config, const weight_map::WeightMap& weights) {
    VediVision t;
    // One probe settles the prefix for every later name, the adapter and projection included. If
    // neither spelling of ln_pre is present the prefix is empty, and loading fails later on an
    // unprefixed name.
    const NameCtx names{weights, weights.find("model.vision_tower.ln_pre.weight") ? "model." : "",
                        vision::quantModeName(config.quant_mode)};
    t.hidden = config.tower_hidden_size;
    t.heads = config.tower_num_heads;
    t.head_size = config.tower_head_dim;
    t.merge = config.tower_spatial_merge_size;
    t.table_side = config.tower_pos_emb_height;
    t.output_size = config.tower_out_hidden_size;
    t.layer_norm_eps = config.tower_layer_norm_eps;
    t.output_norm_eps = config.rms_norm_eps;
    t.rope_base = config.tower_rope_theta;
    std::copy(config.tower_layer_is_full_attention.begin(), config.tower_layer_is_full_attention.end(),
              t.full_attention.begin());

    // Sized up front: the loops below hold pointers into the current element, which growing the
    // vector would invalidate.
    t.layers.resize(config.tower_depth);
    for (std::uint32_t i = 0; i < config.tower_depth; ++i) {
        Layer& l = t.layers[i];
        for (auto [suffix, out] : {std::pair{".norm1.weight", &l.norm1_weight}, std::pair{".norm1.bias", &l.norm1_bias},
                                   std::pair{".norm2.weight", &l.norm2_weight}, std::pair{".norm2.bias", &l.norm2_bias}}) {
            auto a = names.required(names.key(i, suffix));
            if (!a) return std::unexpected(a.error());
            *out = *a;
        }
        // The third item is the input width from which bits and group size are computed. It is the
        // tower width except for fc2, which reads the output of fc1 and so takes the intermediate
        // size.
        for (auto [stem, out, in] : {std::tuple{".attn.q_proj", &l.q_proj, t.hidden},
                                     std::tuple{".attn.k_proj", &l.k_proj, t.hidden},
                                     std::tuple{".attn.v_proj", &l.v_proj, t.hidden},
                                     std::tuple{".attn.proj", &l.proj, t.hidden},
                                     std::tuple{".mlp.fc1", &l.fc1, t.hidden},
                                     std::tuple{".mlp.fc2", &l.fc2, config.tower_intermediate_size}}) {
            auto linear = names.linear(names.key(i, stem), in);
            if (!linear) return std::unexpected(linear.error());
            *out = std::move(*linear);
        }
    }
    // RMS normalisation takes a weight, but this tower's last one has no learned scale, so a
    // vector of ones stands in. Evaluating it here builds it once at load and lets a failure
    // surface from init instead of from a later forward.
    auto unit = mx::capture([&] {
        mx::array ones = mx::ones({static_cast<int>(t.output_size)}, mx::bfloat16);
        ones.eval();
        return ones;
    });
    if (!unit) return std::unexpected(unit.error());
    t.unit_weight = *unit;
    base::logging::info("Vision encoder: Vedi-Glimmer ViT (depth={}, hidden={}, heads={}, merge={}, out_hidden={})",
                  config.tower_depth, t.hidden, t.heads, t.merge, t.output_size);

    for (auto [name, out] : {std::pair{"vision_tower.patch_embedder.patch_embedding.weight", &t.patch_embedding},
                             std::pair{"vision_tower.patch_embedder.position_embedding_table.weight", &t.position_table},
                             std::pair{"vision_tower.ln_pre.weight", &t.pre_norm_weight},
                             std::pair{"vision_tower.ln_pre.bias", &t.pre_norm_bias},
                             std::pair{"vision_tower.ln_post.weight", &t.post_norm_weight},
                             std::pair{"vision_tower.ln_post.bias", &t.post_norm_bias}}) {
        auto a = names.required(names.prefix + name);
        if (!a) return std::unexpected(a.error());
        *out = *a;
    }
    // fc1 of the adapter sees a whole block of patches flattened into one row: with hidden 1024
    // and merge 2 that is 1024 * 2 * 2 = 4096 inputs.
    const std::uint32_t merged = t.hidden * t.merge * t.merge, projector = config.tower_projector_hidden_size;
    for (auto [stem, out, in] : {std::tuple{"vision_adapter.fc1", &t.adapter_fc1, merged},
                                 std::tuple{"vision_adapter.fc2", &t.adapter_fc2, projector},
                                 std::tuple{"vision_projection", &t.projection, projector}}) {
        auto linear = names.linear(names.prefix + stem, in);
        if (!linear) return std::unexpected(linear.error());
        *out = std::move(*linear);
    }
    return t;
}

// Weights are stored as [out, in], so the dense path transposes and the quantized path passes true
// for the same effect. Both map [..., in] to [..., out], and the bias is added afterwards in
// either case.
mx::array VediVision::linear(const mx::array& x, const Linear& l) const {
    mx::array y = l.quantized() ? mx::quantized_matmul(x, l.weight, l.scales,
                                                       l.biases.valid() ? std::optional(l.biases) : std::nullopt, true,
                                                       static_cast<int>(l.group_size), static_cast<int>(l.bits), l.mode)
                                : mx::matmul(x, mx::transpose(l.weight));
    return l.bias.valid() ? mx::add(y, l.bias) : y;
}

// Component j is rotated together with component j + D/2: for D = 4, [a, b, c, d] becomes [-c, -d,
// a, b]. This is a true rotation only if cos and sin hold the same angle at j and j + D/2, which
// is how forward fills its tables. Tables shaped [tokens, 1, D] broadcast over the heads.
mx::array applyRope(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const int N = x.shape(0), H = x.shape(1), D = x.shape(2), half = D / 2;
    mx::array rotated = mx::concatenate(
        {mx::negative(mx::slice(x, {0, 0, half}, {N, H, D})), mx::slice(x, {0, 0, 0}, {N, H, half})}, -1);
    return mx::add(mx::multiply(x, cos), mx::multiply(rotated, sin));
}

mx::array gelu(const mx::array& x) {
    return mx::multiply(mx::multiply(x, mx::add(bf16(1.0f), mx::erf(mx::multiply(x, bf16(0.70710677f))))), bf16(0.5f));
}

// m must be at least 1, since the clamp range is [0, m - 1]; forward rejects a zero table side
// before calling. With n equal to m each position lands on its own table entry with fraction 0.
Axis bilinearAxis(std::uint32_t n, std::uint32_t m) {
    Axis a;
    const std::int64_t last = static_cast<std::int64_t>(m) - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        // For n = 4 and m = 2, position 0 maps to 0.5 * 0.5 - 0.5 = -0.25. Its floor is -1 and its
        // fraction 0.75, so low is clamped to 0 and marked invalid, while high is entry 0 and
        // valid.
        const double s = static_cast<double>(m) / n * (i + 0.5) - 0.5;
        const double fl = std::floor(s);
        const auto i0 = static_cast<std::int64_t>(fl);
        // Indices are clamped even when the neighbour is invalid, because forward still gathers
        // that row and cancels it with a zero weight.
        a.low.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(i0, 0, last)));
        a.high.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(i0 + 1, 0, last)));
        a.fraction.push_back(s - fl);
        a.low_valid.push_back(i0 >= 0 && i0 <= last);
        a.high_valid.push_back(i0 >= -1 && i0 < last);
    }
    return a;
}

// out must hold rows * cols * temporal * 3 * patch * patch floats and planes 3 * height * width;
// the spans' lengths are not consulted. With patch 16 and temporal 2 a row is 2 * 3 * 256 = 1536
// values. Pixels beyond the last whole patch are skipped: a height of 50 gives 3 patch rows and
// leaves 2 pixel rows unread.
void buildPixelValues(std::span<float> out, std::span<const float> planes, std::uint32_t height, std::uint32_t width,
                      std::uint32_t patch, std::uint32_t temporal) {
    if (patch == 0 || patch > height || patch > width) return;
    const std::uint32_t rows = height / patch, cols = width / patch;
    const std::size_t plane = std::size_t{height} * width;
    float* dst = out.data();
    for (std::uint32_t pr = 0; pr < rows; ++pr)
        for (std::uint32_t pc = 0; pc < cols; ++pc)
            for (std::uint32_t t = 0; t < temporal; ++t)
                for (int c = 0; c < 3; ++c)
                    for (std::uint32_t y = 0; y < patch; ++y) {
                        // Selects plane c, then the pixel row inside patch row pr, then the first
                        // column of patch pc. The source does not depend on t, so a still image is
                        // repeated for each temporal copy.
                        const float* src = planes.data() + c * plane + (std::size_t{pr} * patch + y) * width +
                                           std::size_t{pc} * patch;
                        dst = std::copy(src, src + patch, dst);
                    }
}

// Works in three patch orders: row-major on input, window order through the blocks, and merge
// order before the adapter. Index lists and rotary tables are computed on the CPU first, then the
// array graph is built inside one capture, whose failure becomes the returned error.
base::Result<mx::array> VediVision::forward(const mx::array& rows, std::uint32_t grid_rows,
                                            std::uint32_t grid_columns) const {
    const std::uint32_t M = merge, P = table_side;
    const std::size_t N = std::size_t{grid_rows} * grid_columns;
    // The order of tests matters: M is checked before it is used as a divisor, and validity and
    // rank before the shape is read. The head size must divide by 4 because the rotary angles
    // split it into two halves of two axes.
    if (M == 0 || grid_rows == 0 || grid_columns == 0 || grid_rows % M != 0 || grid_columns % M != 0 || P == 0 ||
        head_size % 4 != 0 || heads == 0 || !rows.valid() || rows.ndim() != 2 ||
        static_cast<std::size_t>(rows.shape(0)) != N || position_table.shape(0) != static_cast<int>(P * P))
        return base::fail("InvalidPatchGrid", "patch rows do not match a " + std::to_string(grid_rows) + "x" +
                                                  std::to_string(grid_columns) + " grid");

    // Position resampling: four corners per patch, a corner outside the table weighing 0.
    const Axis ys = bilinearAxis(grid_rows, P), xs = bilinearAxis(grid_columns, P);
    std::vector<std::int32_t> corner_index[4];
    std::vector<float> corner_weight[4];
    for (std::uint32_t r = 0; r < grid_rows; ++r)
        for (std::uint32_t c = 0; c < grid_columns; ++c) {
            const double fy = ys.fraction[r], fx = xs.fraction[c];
            // Table rows are stored as y * P + x, so the vertical index is scaled by P once here.
            const std::int32_t lo_y = ys.low[r] * static_cast<std::int32_t>(P), hi_y = ys.high[r] * static_cast<std::int32_t>(P);
            const std::int32_t index[4] = {xs.low[c] + lo_y, xs.high[c] + lo_y, xs.low[c] + hi_y, xs.high[c] + hi_y};
            const double weight[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
            const bool valid[4] = {ys.low_valid[r] && xs.low_valid[c], ys.low_valid[r] && xs.high_valid[c],
                                   ys.high_valid[r] && xs.low_valid[c], ys.high_valid[r] && xs.high_valid[c]};
            for (int k = 0; k < 4; ++k) {
                corner_index[k].push_back(index[k]);
                // Weights are not rescaled when a corner drops out. On a 4 x 4 grid over a 2 x 2
                // table the first patch keeps just its high/high corner, with weight 0.75 * 0.75 =
                // 0.5625, so border patches get a weaker position term.
                corner_weight[k].push_back(valid[k] ? static_cast<float>(weight[k]) : 0.0f);
            }
        }

    // Window order: P × P windows row-major, positions row-major inside each.
    std::vector<std::uint32_t> window_order;
    std::vector<int> window_lengths;
    window_order.reserve(N);
    // On a grid of 4 rows and 6 columns with P = 4 the first window holds columns 0 to 3 and the
    // second columns 4 and 5, giving lengths 16 and 8. Patch 4 therefore moves to position 16.
    // Making windows contiguous lets attention cut them out as plain slices.
    for (std::uint32_t wr = 0; wr < grid_rows; wr += P)
        for (std::uint32_t wc = 0; wc < grid_columns; wc += P) {
            const std::size_t before = window_order.size();
            for (std::uint32_t r = wr; r < std::min(wr + P, grid_rows); ++r)
                for (std::uint32_t c = wc; c < std::min(wc + P, grid_columns); ++c)
                    window_order.push_back(r * grid_columns + c);
            window_lengths.push_back(static_cast<int>(window_order.size() - before));
        }

    // Rotary tables in window order, positions counted from 1.
    const int D = static_cast<int>(head_size), Q = D / 4;
    std::vector<double> freqs(static_cast<std::size_t>(Q));
    // Both axes share these Q frequencies. For D = 8 and base 10000, Q is 2 and they are 1 and
    // 0.01.
    for (int j = 0; j < Q; ++j) freqs[j] = std::pow(rope_base, -2.0 * j / (D / 2));
    std::vector<float> cos_table(N * D), sin_table(N * D);
    for (std::size_t t = 0; t < N; ++t) {
        // a is the column and b the row, recovered from the row-major index: on 6 columns, patch 8
        // gives a = 3 and b = 2.
        const double a = window_order[t] % grid_columns + 1.0, b = window_order[t] / grid_columns + 1.0;
        // The second pass writes the same angles into the upper half of the row, as applyRope
        // needs for its pairing.
        for (int rep = 0; rep < 2; ++rep)
            for (int j = 0; j < Q; ++j) {
                const std::size_t base = t * D + rep * 2 * Q;
                cos_table[base + j] = static_cast<float>(std::cos(a * freqs[j]));
                cos_table[base + Q + j] = static_cast<float>(std::cos(b * freqs[j]));
                sin_table[base + j] = static_cast<float>(std::sin(a * freqs[j]));
                sin_table[base + Q + j] = static_cast<float>(std::sin(b * freqs[j]));
            }
    }

    // Merge order: the window-order position of every patch of each M × M block.
    std::vector<std::uint32_t> inverse(N);
    // Inverts the permutation: for the 4 x 6 example, inverse[6] is 4, since patch 6 is fifth in
    // the first window.
    for (std::size_t t = 0; t < N; ++t) inverse[window_order[t]] = static_cast<std::uint32_t>(t);
    std::vector<std::uint32_t> merge_order;
    merge_order.reserve(N);
    // With M = 2 and the same grid, the first block covers patches 0, 1, 6 and 7 and yields
    // positions 0, 1, 4 and 5. Going through the inverse means that a block need not lie inside
    // one window.
    for (std::uint32_t br = 0; br < grid_rows / M; ++br)
        for (std::uint32_t bc = 0; bc < grid_columns / M; ++bc)
            for (std::uint32_t r = 0; r < M; ++r)
                for (std::uint32_t c = 0; c < M; ++c) merge_order.push_back(inverse[(br * M + r) * grid_columns + bc * M + c]);

    return mx::capture([&] {
        const int n = static_cast<int>(N), H = static_cast<int>(heads), hid = static_cast<int>(hidden);
        mx::array x = mx::matmul(mx::astype(rows, mx::bfloat16), mx::transpose(patch_embedding));
        mx::array pos;
        for (int k = 0; k < 4; ++k) {
            // Gathers one table row per patch, giving [n, hidden]; the [n, 1] weights broadcast
            // across the width.
            mx::array term = mx::multiply(mx::take(position_table, mx::array(corner_index[k], {n}), 0),
                                          mx::astype(mx::array(corner_weight[k], {n, 1}), mx::bfloat16));
            pos = k == 0 ? term : mx::add(pos, term);
        }
        x = mx::add(x, pos);
        x = mx::fast::layer_norm(x, pre_norm_weight, pre_norm_bias, layer_norm_eps);
        // Reordering comes after the position term, which was computed in row-major order, and
        // before the blocks, whose rotary tables are already in window order.
        x = mx::take(x, mx::array(permutationIndices(window_order), {n}), 0);
        mx::array cos = mx::astype(mx::array(cos_table, {n, 1, D}), mx::bfloat16);
        mx::array sin = mx::astype(mx::array(sin_table, {n, 1, D}), mx::bfloat16);
        const float scale = 1.0f / std::sqrt(static_cast<float>(D));

        auto trace = mlx_helpers::DtypeTrace::begin(
            "vedi-vision", x,
            layers.empty() ? std::optional<const mx::array*>(nullptr) : std::optional<const mx::array*>(&layers[0].norm1_weight));
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const Layer& l = layers[i];
            mx::array h = mx::fast::layer_norm(x, l.norm1_weight, l.norm1_bias, layer_norm_eps);
            auto heads_first = [&](const mx::array& z) {
                return mx::reshape(mx::transpose(z, {1, 0, 2}), {1, H, n, D});
            };
            mx::array q = heads_first(applyRope(mx::reshape(linear(h, l.q_proj), {n, H, D}), cos, sin));
            mx::array k = heads_first(applyRope(mx::reshape(linear(h, l.k_proj), {n, H, D}), cos, sin));
            mx::array v = heads_first(mx::reshape(linear(h, l.v_proj), {n, H, D}));
            mx::array o;
            // A global block can stay in window order, because each token carries its own rotary
            // angles and attention itself does not depend on token order.
            if (blockIsFull(i)) {
                o = mx::fast::scaled_dot_product_attention(q, k, v, scale);
            } else {
                std::vector<mx::array> parts;
                int start = 0;
                for (int len : window_lengths) {
                    // Slices along the token axis. Attending per slice confines tokens to their
                    // window without a mask.
                    auto cut = [&](const mx::array& z) { return mx::slice(z, {0, 0, start, 0}, {1, H, start + len, D}); };
                    parts.push_back(mx::fast::scaled_dot_product_attention(cut(q), cut(k), cut(v), scale));
                    start += len;
                }
                o = parts.size() == 1 ? parts[0] : mx::concatenate(parts, 2);
            }
            // Back to one row per token; this needs heads * head_size to equal hidden.
            o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {n, hid});
            x = mx::add(x, linear(o, l.proj));
            h = mx::fast::layer_norm(x, l.norm2_weight, l.norm2_bias, layer_norm_eps);
            x = mx::add(x, linear(gelu(linear(h, l.fc1)), l.fc2));
            trace.layer(x, i);
        }
        trace.end(x);

        // Brings the M * M patches of each block next to each other, so the reshape below can
        // group them.
        x = mx::take(x, mx::array(permutationIndices(merge_order), {n}), 0);
        x = mx::fast::layer_norm(x, post_norm_weight, post_norm_bias, layer_norm_eps);
        const int mm = static_cast<int>(M * M), tokens = n / mm;
        // The swap places the values of one channel from all patches of a block side by side: for
        // M = 2 the row starts with channel 0 of patches 0 to 3, then channel 1. The adapter
        // weights depend on this layout, and flattening without the swap would give the same shape
        // but mix up the inputs.
        x = mx::reshape(mx::swapaxes(mx::reshape(x, {tokens, mm, hid}), 1, 2), {tokens, hid * mm});
        x = linear(gelu(linear(gelu(linear(x, adapter_fc1)), adapter_fc2)), projection);
        x = mx::fast::rms_norm(x, unit_weight, output_norm_eps);
        return mx::reshape(x, {1, tokens, static_cast<int>(output_size)});
    });
}

}  // namespace vedi_vision
