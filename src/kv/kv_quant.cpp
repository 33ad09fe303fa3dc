#include "kv/kv_quant.h"

#include <cmath>
#include <limits>

#include "mx/ops.h"
#include "mx/quantized.h"

namespace kv {
namespace {

constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ull;
constexpr std::uint64_t kLcgIncrement = 1442695040888963407ull;

bool isPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The additive causal mask of L query rows over Tk keys: -inf where
// key j > Tk - L + r for row r, else 0 (bfloat16 [L, Tk]).
mx::array causalMask(int L, int Tk) {
    mx::array upper = mx::triu(mx::ones({L, Tk}, mx::float32), Tk - L + 1);
    mx::array hidden = mx::greater(upper, mx::array(0.5f));
    return mx::astype(mx::where(hidden, mx::array(-std::numeric_limits<float>::infinity()), mx::array(0.0f)),
                      mx::bfloat16);
}

}  // namespace

void QuantizedKV::deinit() { *this = QuantizedKV{}; }

base::Result<QuantizedKV> quantizeAffine(const mx::array& a, std::uint32_t group_size, std::uint8_t bits) {
    auto parts = mx::capture([&] { return mx::quantize(a, static_cast<int>(group_size), bits, "affine"); });
    if (!parts) return std::unexpected(parts.error());
    if (parts->size() != 3) return base::fail("UnexpectedQuantizeOutput", std::to_string(parts->size()) + " arrays");
    return QuantizedKV{(*parts)[0], (*parts)[1], (*parts)[2]};
}

base::Result<mx::array> buildHadamardArray(std::uint32_t n) {
    return mx::capture([&] {
        std::vector<float> h(static_cast<std::size_t>(n) * n, 0.0f);
        h[0] = 1.0f;
        for (std::uint32_t size = 1; size < n; size *= 2)
            for (std::uint32_t r = 0; r < size; ++r)
                for (std::uint32_t c = 0; c < size; ++c) {
                    const float v = h[r * n + c];
                    h[r * n + c + size] = v;
                    h[(r + size) * n + c] = v;
                    h[(r + size) * n + c + size] = -v;
                }
        const float norm = 1.0f / std::sqrt(static_cast<float>(n));
        for (float& v : h) v *= norm;
        const int side = static_cast<int>(n);
        return mx::astype(mx::array(h.data(), {side, side}), mx::bfloat16);
    });
}

std::vector<float> turboSigns(std::uint32_t n, std::uint64_t seed) {
    std::vector<float> signs(n);
    std::uint64_t state = seed * kLcgMultiplier;
    for (float& s : signs) {
        state = state * kLcgMultiplier + kLcgIncrement;
        s = ((state >> 33) & 1u) != 0 ? -1.0f : 1.0f;
    }
    return signs;
}

base::Result<mx::array> cloneWithSignFlip(const mx::array& hadamard, std::uint32_t n, std::uint64_t seed) {
    if (n > kMaxTurboDim) return base::fail("HeadDimTooLarge", "head size " + std::to_string(n) + " exceeds 4096");
    return mx::capture([&] {
        const std::vector<float> signs = turboSigns(n, seed);
        const int side = static_cast<int>(n);
        mx::array s = mx::astype(mx::array(signs.data(), {side}), mx::bfloat16);
        return mx::multiply(mx::multiply(hadamard, mx::reshape(s, {side, 1})), mx::reshape(s, {1, side}));
    });
}

base::Result<mx::array> turboRotation(std::uint32_t layer, std::uint32_t n, bool values) {
    if (!isPowerOfTwo(n)) return base::fail("NonPowerOfTwoHeadDim", "head size " + std::to_string(n));
    if (n > kMaxTurboDim) return base::fail("HeadDimTooLarge", "head size " + std::to_string(n) + " exceeds 4096");
    auto h = buildHadamardArray(n);
    if (!h) return std::unexpected(h.error());
    return cloneWithSignFlip(*h, n, layer ^ (values ? kTurboValueSeed : kTurboKeySeed));
}

base::Result<mx::array> dequantizeTurbo(const mx::array& packed, const mx::array& scales, const mx::array& biases,
                                        const mx::array& rotation, std::uint32_t group_size, std::uint8_t bits) {
    return mx::capture([&] {
        mx::array plain =
            mx::dequantize(packed, scales, biases, static_cast<int>(group_size), bits, "affine", mx::bfloat16);
        return mx::matmul(plain, rotation);
    });
}

base::Result<mx::array> quantAttention(const mx::array& queries, const mx::array& k_packed, const mx::array& k_scales,
                                       const mx::array& k_biases, const mx::array& v_packed,
                                       const mx::array& v_scales, const mx::array& v_biases, std::uint8_t bits,
                                       std::uint32_t group_size, float scale, const std::string& mask_mode,
                                       const mx::array& mask) {
    if (!queries.valid() || queries.ndim() < 4) return base::fail("UnexpectedQShape", "queries need 4 dimensions");
    if (!k_packed.valid() || k_packed.ndim() < 4) return base::fail("UnexpectedKShape", "keys need 4 dimensions");
    const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
    const int Hkv = k_packed.shape(1);
    if (Hkv <= 0 || Hq % Hkv != 0)
        return base::fail("UnsupportedGqaRatio", std::to_string(Hq) + " query heads over " + std::to_string(Hkv));
    const int rep = Hq / Hkv;
    const bool tile_array_mask = mask_mode == "array" && rep > 1 && L > 1;
    if (tile_array_mask && (!mask.valid() || mask.ndim() < 2 || mask.ndim() > 8))
        return base::fail("UnexpectedMaskShape", "the mask needs 2 to 8 dimensions");
    const int g = static_cast<int>(group_size);
    return mx::capture([&] {
        mx::array q = rep > 1 ? mx::reshape(queries, {B, Hkv, rep * L, D}) : queries;
        mx::array logits = mx::multiply(
            mx::quantized_matmul(q, k_packed, k_scales, k_biases, true, g, bits, "affine"), mx::array(scale));
        if (mask_mode == "causal" && L > 1) {
            const int Tk = logits.shape(-1);
            mx::array m = causalMask(L, Tk);
            if (rep > 1) m = mx::tile(m, {rep, 1});
            logits = mx::add(logits, m);
        } else if (mask_mode == "array" && mask.valid()) {
            mx::array m = mask;
            if (tile_array_mask) {
                std::vector<int> reps(mask.ndim(), 1);
                reps[mask.ndim() - 2] = rep;
                m = mx::tile(m, reps);
            }
            logits = mx::add(logits, m);
        }
        mx::array probs = mx::softmax(logits, -1, true);
        mx::array out = mx::quantized_matmul(probs, v_packed, v_scales, v_biases, false, g, bits, "affine");
        return rep > 1 ? mx::reshape(out, {B, Hq, L, out.shape(-1)}) : out;
    });
}

}  // namespace kv
