/*
 * Checks whether a packed projection has an expected affine layout, remembers the quantization
 * parameters worked out for a weight, and rearranges weights for the products. quantParamsFor asks
 * the memo first and on a miss computes the parameters and stores them, so put and find must agree
 * on how a slot is encoded. The memo's state is four parallel arrays sharing one slot index.
 */
#include "transformer/quant_params.h"

#include "mx/ops.h"

namespace transformer {
bool mtpNaxAffineProjectionMatchesQuant(const mx::array& weight, const mx::array& scales, const mx::array& biases,
                                        std::uint32_t in_width, std::uint32_t out_width, std::uint32_t bits,
                                        std::uint32_t group, std::uint8_t mode) {
    if (!weight.valid() || !scales.valid() || !biases.valid()) return false;
    if (weight.dtype() != mx::uint32 || scales.dtype() != mx::bfloat16 || biases.dtype() != mx::bfloat16) return false;
    if (in_width == 0 || out_width == 0) return false;
    for (const mx::array* a : {&weight, &scales, &biases})
        if (a->ndim() != 2 || static_cast<std::uint32_t>(a->shape(0)) != out_width) return false;
    if (scales.shape(1) != biases.shape(1)) return false;
    // The geometry is derived from the shapes and then compared whole, so a different bit width,
    // group size or mode each fails the match.
    const std::optional<QuantParams> found = affineParamsFromGeometry(weight, scales, in_width);
    if (!found || *found != QuantParams{bits, group, mode}) return false;
    const bool tensor_op_shape = (bits == 5 || bits == 6) ? group == 64 && out_width >= 5120 : bits == 4;
    const bool aligned = in_width % 256 == 0 && out_width % 32 == 0;
    // With 4 bits, 600 outputs are refused because 600 % 32 is 24, while 500 outputs pass whatever
    // their alignment, being under 512.
    return !(out_width >= 512 && tensor_op_shape && !aligned);
}

std::size_t QuantParamsCache::slotOf(std::uint64_t key) {
    // Shifting by 54 keeps the top 10 bits, which gives 0 to 1023. The shift is tied to kSlots, so
    // change them together.
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 54);
}

std::optional<QuantParams> QuantParamsCache::find(std::uint64_t key) const {
    // Key 0 would match a free slot and return its zeroed parameters.
    if (key == 0) return std::nullopt;
    const std::size_t base = slotOf(key);
    for (std::size_t i = 0; i < 4; ++i) {
        // Probes wrap at the end: base 1022 looks at 1022, 1023, 0 and 1.
        const std::size_t slot = (base + i) % kSlots;
        if (keys[slot] == key) return QuantParams{bits[slot], group_div8[slot] * 8u, mode[slot]};
    }
    return std::nullopt;
}

void QuantParamsCache::put(std::uint64_t key, QuantParams params) {
    if (key == 0) return;
    const std::size_t base = slotOf(key);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t slot = (base + i) % kSlots;
        if (keys[slot] != 0 && keys[slot] != key) continue;
        keys[slot] = key;
        bits[slot] = static_cast<std::uint8_t>(params.bits);
        // Stored in eighths to fit a byte: 128 becomes 16, and find multiplies it back. The group
        // must be a multiple of 8 and at most 2040.
        group_div8[slot] = static_cast<std::uint8_t>(params.group / 8);
        mode[slot] = params.mode & 3;
        return;
    }
}

QuantParams quantParamsFor(QuantParamsCache& cache, const model::ModelConfig& config, const mx::array& weight,
                           const mx::array& scales, std::optional<std::uint32_t> in_width) {
    // Only the identity of scales is the key. Later calls with the same scales get the first
    // result, even if they pass another weight or in_width.
    const std::uint64_t key = scales.valid() ? scales.id() : 0;
    if (auto hit = cache.find(key)) return *hit;
    const QuantParams p = computeQuantParams(config, weight, scales, in_width);
    cache.put(key, p);
    return p;
}

base::Result<mx::array> addOne(const mx::array& x) {
    // The one is cast to bf16 first, since a float32 one would promote a bf16 x to float32.
    return mx::capture([&] { return mx::add(x, mx::astype(mx::array(1.0f, mx::float32), mx::bfloat16)); });
}

base::Result<mx::array> transposeBf16Weight(const mx::array& w) {
    return mx::capture([&] {
        const int n = static_cast<int>(w.ndim());
        std::vector<int> axes;
        // Leading axes keep their place: three dimensions give the order 0, 2, 1. The weight needs
        // at least two.
        for (int i = 0; i + 2 < n; ++i) axes.push_back(i);
        axes.push_back(n - 1);
        axes.push_back(n - 2);
        return mx::transpose(w, axes);
    });
}

base::Result<void> maybeTransposeForBf16(mx::array& weight, const mx::array& scales) {
    if (scales.valid() || !weight.valid()) return {};
    auto t = transposeBf16Weight(weight);
    if (!t) return std::unexpected(t.error());
    weight = std::move(*t);
    return {};
}

base::Result<std::pair<mx::array, mx::array>> splitPackedGateUp(const mx::array& w) {
    if (!w.valid() || w.ndim() != 3) return base::fail("BadPackedGateUpShape");
    return mx::capture([&] {
        // The half rounds down, so with N = 5 the gate gets 2 rows and up gets 3.
        const int E = w.shape(0), N = w.shape(1), K = w.shape(2), h = N >> 1;
        mx::array gate = mx::contiguous(mx::slice(w, {0, 0, 0}, {E, h, K}));
        mx::array up = mx::contiguous(mx::slice(w, {0, h, 0}, {E, N, K}));
        return std::make_pair(gate, up);
    });
}

}  // namespace transformer
