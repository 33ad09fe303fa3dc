// Recording the fused operations: argument checks and result types.
#include "mx/fast.h"

#include <algorithm>

#include "dispatch.h"
#include "fast_kernels.h"
#include "graph.h"
#include "kernels.h"
#include "mx/ops.h"
#include "vjp.h"

namespace mx::fast {

using detail::fail;

namespace {

void require_float(const array& a, const char* op, const char* what) {
    if (!is_floating(a.dtype()))
        fail(std::string(op) + ": " + what + " must have a float type, got " + std::string(dtype_name(a.dtype())));
}

// An optional per-feature vector [D].
void check_feature_vector(const std::optional<array>& v, int d, const char* op, const char* what) {
    if (!v) return;
    require_float(*v, op, what);
    if (v->ndim() != 1 || v->shape(0) != d)
        fail(std::string(op) + ": " + what + " must have shape (" + std::to_string(d) + ")");
}

Dtype norm_type(const array& x, const std::optional<array>& w, const std::optional<array>& b) {
    Dtype t = x.dtype();
    if (w) t = promote_types(t, w->dtype());
    if (b) t = promote_types(t, b->dtype());
    return t;
}

// A row-contiguous view, made inside the kernel only when needed.
array unit_last_axis(const array& a) { return a.strides().back() == 1 ? a : detail::materialize(a); }

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps) {
    require_float(x, "rms_norm", "x");
    if (x.ndim() < 1) fail("rms_norm: x needs at least one dimension");
    check_feature_vector(weight, x.shape(-1), "rms_norm", "weight");
    std::vector<array> in{contiguous(x)};
    if (weight) in.push_back(contiguous(*weight));
    return detail::make_node(norm_type(x, weight, std::nullopt), x.shape(), "rms_norm",
                             [eps](const std::vector<array>& in, array& out) {
                                 detail::rms_norm_kernel(in[0], in.size() > 1 ? in[1] : array(), eps, out);
                             },
                             in, detail::vjp::rms_norm(eps));
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps) {
    require_float(x, "layer_norm", "x");
    if (x.ndim() < 1) fail("layer_norm: x needs at least one dimension");
    check_feature_vector(weight, x.shape(-1), "layer_norm", "weight");
    check_feature_vector(bias, x.shape(-1), "layer_norm", "bias");
    std::vector<array> in{contiguous(x), weight ? contiguous(*weight) : array(0.0f), bias ? contiguous(*bias) : array(0.0f)};
    bool has_w = weight.has_value(), has_b = bias.has_value();
    return detail::make_node(norm_type(x, weight, bias), x.shape(), "layer_norm",
                             [eps, has_w, has_b](const std::vector<array>& in, array& out) {
                                 detail::layer_norm_kernel(in[0], has_w ? in[1] : array(), has_b ? in[2] : array(),
                                                           eps, out);
                             },
                             in, detail::vjp::layer_norm(eps, has_w, has_b));
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs) {
    require_float(x, "rope", "x");
    if (x.ndim() < 2) fail("rope: x needs at least two dimensions [..., L, D]");
    if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1))
        fail("rope: dims must be even, positive and at most the last dimension");
    if (base.has_value() == freqs.has_value()) fail("rope: give exactly one of base and freqs");
    if (freqs && (freqs->ndim() != 1 || freqs->shape(0) != dims / 2))
        fail("rope: freqs must have shape (" + std::to_string(dims / 2) + ")");
    if (!is_integral(offset.dtype()) || offset.dtype() == bool_) fail("rope: the offset must be an integer");
    if (offset.size() != 1 && (offset.ndim() != 1 || offset.shape(0) != x.shape(0)))
        fail("rope: the offset array needs one value or one per entry of x's first axis");
    // x is read row by row at its own strides (copied only when its last
    // axis is not laid out value after value).
    std::vector<array> in{x, contiguous(astype(reshape(offset, {-1}), int32)),
                          freqs ? contiguous(astype(*freqs, float32)) : array(0.0f)};
    bool has_freqs = freqs.has_value();
    float b = base.value_or(0.0f);
    return detail::make_node(x.dtype(), x.shape(), "rope",
                             [=](const std::vector<array>& in, array& out) {
                                 detail::rope_kernel(unit_last_axis(in[0]), dims, traditional, b, scale, in[1],
                                                     has_freqs ? in[2] : array(), out);
                             },
                             in);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs) {
    return rope(x, dims, traditional, base, scale, array(offset, int32), freqs);
}

namespace {

void check_attention(const array& q, const array& k, const array& v, const char* op) {
    for (const array* a : {&q, &k, &v}) require_float(*a, op, "q, k and v");
    if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) fail(std::string(op) + ": q, k and v must be 4-D");
    if (k.shape(0) != q.shape(0) || v.shape(0) != q.shape(0) || v.shape(1) != k.shape(1) || v.shape(2) != k.shape(2))
        fail(std::string(op) + ": batch, heads and key counts of q, k and v do not agree");
    if (k.shape(3) != q.shape(3)) fail(std::string(op) + ": q and k head sizes differ");
    if (k.shape(1) == 0 || q.shape(1) % k.shape(1) != 0)
        fail(std::string(op) + ": query heads must be a multiple of key/value heads");
}

}  // namespace

array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::string& mask_mode, const std::optional<array>& mask) {
    const char* op = "scaled_dot_product_attention";
    check_attention(q, k, v, op);
    bool causal = mask_mode == "causal";
    if (!causal && !mask_mode.empty() && mask_mode != "array")
        fail(std::string(op) + ": unknown mask mode '" + mask_mode + "'");
    if (causal && mask) fail(std::string(op) + ": a causal mask takes no mask array");
    if (mask_mode == "array" && !mask) fail(std::string(op) + ": mask mode 'array' needs a mask");
    Shape scores{q.shape(0), q.shape(1), q.shape(2), k.shape(2)};
    std::vector<array> in{q, k, v};
    if (mask) {
        if (mask->dtype() != bool_) require_float(*mask, op, "an additive mask");
        in.push_back(broadcast_to(*mask, scores));
    }
    Shape shape{q.shape(0), q.shape(1), q.shape(2), v.shape(3)};
    return detail::make_node(q.dtype(), shape, op,
                             [scale, causal](const std::vector<array>& in, array& out) {
                                 detail::sdpa_kernel(unit_last_axis(in[0]), unit_last_axis(in[1]),
                                                     unit_last_axis(in[2]), scale, causal,
                                                     in.size() > 3 ? in[3] : array(), out);
                             },
                             in, causal || mask ? nullptr : detail::vjp::attention(scale));
}

array scaled_dot_product_attention_range(const array& q, const array& k, const array& v, float scale,
                                         const array& position, int ahead, int window) {
    const char* op = "scaled_dot_product_attention_range";
    check_attention(q, k, v, op);
    if (!is_integral(position.dtype()) || position.dtype() == bool_ || position.size() != 1 || window < 0)
        fail(std::string(op) + ": the position needs one integer and the window must not be negative");
    Shape shape{q.shape(0), q.shape(1), q.shape(2), v.shape(3)};
    return detail::make_node(
        q.dtype(), shape, op,
        [scale, ahead, window](const std::vector<array>& in, array& out) {
            const std::int64_t end = detail::integers_of(in[3])[0] + ahead;
            const std::int64_t start = window > 0 ? std::max<std::int64_t>(0, end - window) : 0;
            const array& k = in[1];
            if (end < 0 || end > k.shape(2))
                throw std::runtime_error("mx: attention up to key " + std::to_string(end) + " of " +
                                         std::to_string(k.shape(2)));
            auto part = [&](const array& a) {
                Shape s = a.shape();
                s[2] = static_cast<int>(end - start);
                return detail::make_leaf(a.dtype(), s, a.strides(), a.offset() + start * a.strides()[2], a.desc().data);
            };
            detail::sdpa_kernel(unit_last_axis(in[0]), unit_last_axis(part(k)), unit_last_axis(part(in[2])), scale,
                                false, array(), out);
        },
        {q, k, v, contiguous(position.ndim() <= 1 ? position : reshape(position, {-1}))});
}

array scaled_dot_product_attention_shared(const array& q, const array& k, const array& v, const array& shared_keys,
                                          const array& shared_values, float scale) {
    const char* op = "scaled_dot_product_attention_shared";
    check_attention(q, k, v, op);
    const array &k2 = shared_keys, &v2 = shared_values;
    require_float(k2, op, "shared keys");
    require_float(v2, op, "shared values");
    if (k2.ndim() != 4 || v2.ndim() != 4 || k2.shape(0) != 1 || v2.shape(0) != 1 || k2.shape(1) != k.shape(1) ||
        v2.shape(1) != k.shape(1) || k2.shape(3) != k.shape(3) || v2.shape(3) != v.shape(3) || v2.shape(2) != k2.shape(2))
        fail(std::string(op) + ": shared keys and values must be [1, Hkv, S2, D] fitting k and v");
    Shape shape{q.shape(0), q.shape(1), q.shape(2), v.shape(3)};
    return detail::make_node(q.dtype(), shape, op,
                             [scale](const std::vector<array>& in, array& out) {
                                 detail::sdpa_shared_kernel(unit_last_axis(in[0]), unit_last_axis(in[1]),
                                                            unit_last_axis(in[2]), unit_last_axis(in[3]),
                                                            unit_last_axis(in[4]), scale, out);
                             },
                             {q, k, v, k2, v2});
}

array scaled_dot_product_attention_rows(const array& q, const std::vector<array>& keys,
                                        const std::vector<array>& values, float scale) {
    const char* op = "scaled_dot_product_attention_rows";
    if (q.ndim() != 4 || q.shape(2) != 1) fail(std::string(op) + ": q must be [B, H, 1, D]");
    if (keys.size() != static_cast<std::size_t>(q.shape(0)) || values.size() != keys.size())
        fail(std::string(op) + ": one key and one value array per row of q");
    require_float(q, op, "q");
    std::vector<array> in{q};
    for (std::size_t b = 0; b < keys.size(); ++b) {
        const array &k = keys[b], &v = values[b];
        require_float(k, op, "keys");
        require_float(v, op, "values");
        if (k.ndim() != 4 || v.ndim() != 4 || k.shape(0) != 1 || v.shape(0) != 1)
            fail(std::string(op) + ": key and value arrays must be [1, H, S, D]");
        if (v.shape(1) != k.shape(1) || v.shape(2) != k.shape(2) || k.shape(3) != q.shape(3) || k.shape(1) == 0 ||
            q.shape(1) % k.shape(1) != 0 || v.shape(3) != values[0].shape(3))
            fail(std::string(op) + ": row " + std::to_string(b) + "'s keys and values do not fit q or the other rows");
        in.push_back(k);
        in.push_back(v);
    }
    Shape shape{q.shape(0), q.shape(1), 1, values.empty() ? q.shape(3) : values[0].shape(3)};
    return detail::make_node(q.dtype(), shape, op,
                             [scale](const std::vector<array>& in, array& out) {
                                 std::vector<array> k, v;
                                 for (std::size_t i = 1; i + 1 < in.size(); i += 2) {
                                     k.push_back(unit_last_axis(in[i]));
                                     v.push_back(unit_last_axis(in[i + 1]));
                                 }
                                 detail::sdpa_rows_kernel(unit_last_axis(in[0]), k, v, scale, out);
                             },
                             in);
}

}  // namespace mx::fast
