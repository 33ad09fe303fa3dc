#include "kv/kv_quant_cache.h"

#include "mx/ops.h"
#include "mx/quantized.h"

namespace kv {

using kv::DenseKVView;
using kv::KVCache;
using kv::KVEntry;

namespace {

bool isTurbo(kv_quant::Scheme s) { return s == kv_quant::Scheme::turboquant_2 || s == kv_quant::Scheme::turboquant_4; }

// A buffer of the new capacity holding the first len rows of the old one.
// The rows past len are left unwritten: every reader stops at the length
// (the views, attention over them, snapshots and the disk tier).
void growQuantBuf(mx::array& buf, bool allocated, std::uint64_t len, int capacity, int B, int H, int width,
                  mx::Dtype dtype) {
    mx::array grown = mx::empty({B, H, capacity, width}, dtype);
    if (allocated && len > 0) {
        const int n = static_cast<int>(len);
        grown = mx::slice_update(grown, mx::slice(buf, {0, 0, 0, 0}, {B, H, n, width}), {0, 0, 0, 0}, {B, H, n, width});
    }
    buf = grown;
}

void writeAtOffset(mx::array& buf, std::uint64_t offset, const mx::array& rows) {
    const int at = static_cast<int>(offset), T = rows.shape(2);
    buf = mx::slice_update(buf, mx::astype(rows, buf.dtype()), {0, 0, at, 0},
                           {buf.shape(0), buf.shape(1), at + T, buf.shape(3)});
}

// The view of an affine layer: the packed views borrowed, dequantized
// bfloat16 keys and values owned (computed only when attention reads them).
DenseKVView affineView(const KVEntry& e, const kv_quant::Options& o) {
    const int g = static_cast<int>(o.group_size);
    DenseKVView out;
    out.keys = mx::dequantize(e.k_view, e.k_scales_view, e.k_biases_view, g, o.bits, "affine", mx::bfloat16);
    out.values = mx::dequantize(e.v_view, e.v_scales_view, e.v_biases_view, g, o.bits, "affine", mx::bfloat16);
    out.k_packed = e.k_view;
    out.k_scales = e.k_scales_view;
    out.k_biases = e.k_biases_view;
    out.v_packed = e.v_view;
    out.v_scales = e.v_scales_view;
    out.v_biases = e.v_biases_view;
    out.group_size = o.group_size;
    out.bits = o.bits;
    out.owned = true;
    out.quantized = true;
    return out;
}

// The stored rotation of a layer, built at its first use; a later head size
// must match it.
base::Result<mx::array> layerRotation(std::vector<mx::array>& rots, std::vector<std::uint32_t>& dims,
                                      std::uint32_t layer, std::uint32_t n, bool values) {
    if (dims[layer] != 0) {
        if (dims[layer] != n)
            return base::fail("TurboShapeMismatch", "layer " + std::to_string(layer) + " was built for head size " +
                                                        std::to_string(dims[layer]) + ", got " + std::to_string(n));
        return rots[layer];
    }
    auto r = turboRotation(layer, n, values);
    if (!r) return std::unexpected(r.error());
    rots[layer] = *r;
    dims[layer] = n;
    return *r;
}

// Affine append of already rotated (turbo) or plain rows.
base::Result<DenseKVView> appendAffine(KVCache& cache, std::uint32_t layer, const mx::array& keys,
                                       const mx::array& values, std::uint32_t window) {
    KVEntry& e = cache.layers[layer];
    const kv_quant::Options& o = cache.kv_opts;
    clearEntryViews(e);
    auto qk = quantizeAffine(keys, o.group_size, o.bits);
    if (!qk) return std::unexpected(qk.error());
    auto qv = quantizeAffine(values, o.group_size, o.bits);
    if (!qv) return std::unexpected(qv.error());
    const int B = keys.shape(0), H = keys.shape(1), T = keys.shape(2), D = keys.shape(3);
    const int words = D * o.bits / 32, groups = D / static_cast<int>(o.group_size);
    if (e.allocated && (e.k.shape(0) != B || e.k.shape(1) != H || e.k.shape(3) != words))
        return base::fail("KVShapeMismatch", "new keys differ from the cached layout");
    auto stored = mx::capture([&] {
        const std::uint64_t needed = e.len + static_cast<std::uint64_t>(T);
        if (!e.allocated || e.capacity() < needed) {
            const int cap = static_cast<int>(kv::grownCapacity(e.capacity(), needed, kv::linearGrowth()));
            const mx::Dtype st = qk->scales.dtype();
            growQuantBuf(e.k, e.allocated, e.len, cap, B, H, words, mx::uint32);
            growQuantBuf(e.v, e.allocated, e.len, cap, B, H, words, mx::uint32);
            growQuantBuf(e.k_scales, e.allocated, e.len, cap, B, H, groups, st);
            growQuantBuf(e.k_biases, e.allocated, e.len, cap, B, H, groups, st);
            growQuantBuf(e.v_scales, e.allocated, e.len, cap, B, H, groups, st);
            growQuantBuf(e.v_biases, e.allocated, e.len, cap, B, H, groups, st);
            e.allocated = true;
        }
        writeAtOffset(e.k, e.len, qk->w);
        writeAtOffset(e.v, e.len, qv->w);
        writeAtOffset(e.k_scales, e.len, qk->scales);
        writeAtOffset(e.k_biases, e.len, qk->biases);
        writeAtOffset(e.v_scales, e.len, qv->scales);
        writeAtOffset(e.v_biases, e.len, qv->biases);
        // As in the dense path: only the entry holds the buffers now, so
        // evaluating writes them in place.
        mx::eval({e.k, e.v, e.k_scales, e.k_biases, e.v_scales, e.v_biases});
    });
    if (!stored) return std::unexpected(stored.error());
    e.len += static_cast<std::uint64_t>(T);
    if (layer == 0) cache.offset += static_cast<std::uint64_t>(T);
    const std::uint64_t start = (window != 0 && e.len > window) ? e.len - window : 0;
    return mx::capture([&] {
        buildEntryViews(e, start);
        return affineView(e, o);
    });
}

// A turbo view: the affine view rotated back to the model's basis.
base::Result<DenseKVView> rotateBack(DenseKVView affine, const mx::array& k_rot, const mx::array& v_rot) {
    return mx::capture([&] {
        DenseKVView out;
        out.keys = mx::matmul(affine.keys, k_rot);
        out.values = mx::matmul(affine.values, v_rot);
        out.owned = true;
        return out;
    });
}

}  // namespace

mx::array sliceView(const mx::array& buffer, std::uint64_t len, std::uint64_t start) {
    if (start == 0 && static_cast<std::uint64_t>(buffer.shape(2)) == len) return buffer;
    return mx::slice(buffer, {0, 0, static_cast<int>(start), 0},
                     {buffer.shape(0), buffer.shape(1), static_cast<int>(len), buffer.shape(3)});
}

void clearEntryViews(KVEntry& e) {
    e.k_view = e.v_view = {};
    e.view_position = {};
    e.k_scales_view = e.k_biases_view = e.v_scales_view = e.v_biases_view = {};
}

void buildEntryViews(KVEntry& e, std::uint64_t start) {
    e.k_view = sliceView(e.k, e.len, start);
    e.v_view = sliceView(e.v, e.len, start);
    if (!e.k_scales.valid()) return;
    e.k_scales_view = sliceView(e.k_scales, e.len, start);
    e.k_biases_view = sliceView(e.k_biases, e.len, start);
    e.v_scales_view = sliceView(e.v_scales, e.len, start);
    e.v_biases_view = sliceView(e.v_biases, e.len, start);
}

base::Result<void> checkHeadGrouped(const kv_quant::Options& opts, std::uint32_t head_dim) {
    if (opts.scheme == kv_quant::Scheme::off) return {};
    if (opts.group_size == 0 || head_dim % opts.group_size != 0)
        return base::fail("KVHeadDimNotGrouped", "the model's head size " + std::to_string(head_dim) +
                                                     " is not a multiple of the group " +
                                                     std::to_string(opts.group_size));
    return {};
}

base::Result<void> checkModelHeadsGrouped(const kv_quant::Options& opts, const model::ModelConfig& config) {
    for (std::uint32_t head : {config.head_dim, config.global_head_dim})
        if (head != 0)
            if (auto grouped = checkHeadGrouped(opts, head); !grouped) return grouped;
    return {};
}

base::Result<DenseKVView> updateQuantized(KVCache& cache, std::uint32_t layer, const mx::array& keys,
                                          const mx::array& values, std::uint32_t window) {
    if (!keys.valid() || !values.valid() || keys.ndim() != 4 || keys.shape() != values.shape())
        return base::fail("KVShapeMismatch", "keys and values must share one [B, Hkv, T, D] shape");
    const std::uint32_t D = static_cast<std::uint32_t>(keys.shape(3));
    if (!isTurbo(cache.kv_opts.scheme)) {
        if (auto grouped = checkHeadGrouped(cache.kv_opts, D); !grouped) return std::unexpected(grouped.error());
        return appendAffine(cache, layer, keys, values, window);
    }
    if (!cache.turbo) return base::fail("MissingTurboState");
    kv::TurboState& t = *cache.turbo;
    auto rk = layerRotation(t.k_rot, t.k_rot_dim, layer, D, false);
    if (!rk) return std::unexpected(rk.error());
    auto rv = layerRotation(t.v_rot, t.v_rot_dim, layer, D, true);
    if (!rv) return std::unexpected(rv.error());
    if (auto grouped = checkHeadGrouped(cache.kv_opts, D); !grouped) return std::unexpected(grouped.error());
    auto rotated = mx::capture([&] {
        return std::pair{mx::matmul(mx::astype(keys, mx::bfloat16), *rk),
                         mx::matmul(mx::astype(values, mx::bfloat16), *rv)};
    });
    if (!rotated) return std::unexpected(rotated.error());
    auto affine = appendAffine(cache, layer, rotated->first, rotated->second, window);
    if (!affine) return std::unexpected(affine.error());
    return rotateBack(std::move(*affine), *rk, *rv);
}

base::Result<DenseKVView> quantizedDenseView(const KVCache& cache, std::uint32_t layer) {
    return quantizedEntryView(cache, layer, cache.layers[layer]);
}

base::Result<DenseKVView> quantizedEntryView(const KVCache& cache, std::uint32_t layer, const KVEntry& e) {
    if (!e.allocated) {
        DenseKVView plain;
        plain.keys = e.k_view;
        plain.values = e.v_view;
        return plain;
    }
    // A layer restored from a snapshot has no views until its next update:
    // it is read over everything it holds.
    auto view = mx::capture([&] {
        if (e.k_view.valid()) return affineView(e, cache.kv_opts);
        KVEntry whole = e;
        buildEntryViews(whole, 0);
        return affineView(whole, cache.kv_opts);
    });
    if (!view || !isTurbo(cache.kv_opts.scheme)) return view;
    if (!cache.turbo) return base::fail("MissingTurboState");
    const std::uint32_t D = static_cast<std::uint32_t>(e.k.shape(3)) * 32 / cache.kv_opts.bits;
    const kv::TurboState& t = *cache.turbo;
    auto rk = t.k_rot_dim[layer] != 0 ? base::Result<mx::array>(t.k_rot[layer]) : turboRotation(layer, D, false);
    if (!rk) return std::unexpected(rk.error());
    auto rv = t.v_rot_dim[layer] != 0 ? base::Result<mx::array>(t.v_rot[layer]) : turboRotation(layer, D, true);
    if (!rv) return std::unexpected(rv.error());
    return rotateBack(std::move(*view), *rk, *rv);
}

}  // namespace kv
