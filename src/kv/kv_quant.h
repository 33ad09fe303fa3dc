#pragma once
// Quantized KV storage: the affine quantizer of cache rows, the per-layer
// randomized Hadamard rotations of the turbo schemes, and attention computed
// straight from packed keys and values.
//
//   auto q = kv::quantizeAffine(keys, 64, 4);              // keys [B, H, T, D]
//   auto out = kv::quantAttention(queries, kq, ks, kb, vq, vs, vb, 4, 64, scale, "causal", {});
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace kv {

// One array quantized along its last axis: packed words [..., D * bits / 32]
// and scales and biases [..., D / group] in the array's float type.
struct QuantizedKV {
    mx::array w, scales, biases;
    void deinit();
};

// Errors: "UnexpectedQuantizeOutput", "MlxError".
base::Result<QuantizedKV> quantizeAffine(const mx::array& a, std::uint32_t group_size, std::uint8_t bits);

// The rotations of a turbo cache, one pair per layer, built at the layer's
// first update. A dimension of 0 means not built yet.
struct TurboState {
    std::vector<mx::array> k_rot, v_rot;  // bfloat16 [n, n]
    std::vector<std::uint32_t> k_rot_dim, v_rot_dim;

    explicit TurboState(std::uint32_t layer_count)
        : k_rot(layer_count), v_rot(layer_count), k_rot_dim(layer_count, 0), v_rot_dim(layer_count, 0) {}
};

// Seeds of layer i's rotations: i XOR these. They never change, so every
// cache builds the same rotations and stored rotated rows stay readable.
inline constexpr std::uint64_t kTurboKeySeed = 0x5A17;
inline constexpr std::uint64_t kTurboValueSeed = 0xC3E9;
// Largest rotation order.
inline constexpr std::uint32_t kMaxTurboDim = 4096;

// The Sylvester Hadamard matrix of order n (a power of two) scaled by
// 1/sqrt(n), bfloat16 [n, n].
base::Result<mx::array> buildHadamardArray(std::uint32_t n);
// D·H·D with D = diag of n signs drawn from the 64-bit MMIX generator seeded
// with `seed`. Errors: "HeadDimTooLarge" (n > 4096), "MlxError".
base::Result<mx::array> cloneWithSignFlip(const mx::array& hadamard, std::uint32_t n, std::uint64_t seed);
// The n signs (+1 or -1) that cloneWithSignFlip uses.
std::vector<float> turboSigns(std::uint32_t n, std::uint64_t seed);
// The rotation of one layer's keys (values = false) or values. Errors:
// "NonPowerOfTwoHeadDim", "HeadDimTooLarge", "MlxError".
base::Result<mx::array> turboRotation(std::uint32_t layer, std::uint32_t n, bool values);

// Packed rows dequantized (bfloat16) and multiplied by the rotation.
base::Result<mx::array> dequantizeTurbo(const mx::array& packed, const mx::array& scales, const mx::array& biases,
                                        const mx::array& rotation, std::uint32_t group_size, std::uint8_t bits);

// Attention of queries [B, Hq, L, D] over packed keys and values
// [B, Hkv, Tk, ...] with their scales and biases; Hq must be a multiple of
// Hkv. mask_mode "causal" (L > 1: key j is hidden from query row r when
// j > Tk - L + r), "array" (the mask is added) or anything else (nothing).
// Returns [B, Hq, L, D]. Errors: "UnexpectedQShape", "UnexpectedKShape",
// "UnsupportedGqaRatio", "UnexpectedMaskShape" ("array" mode over several
// query rows and heads per KV head needs a mask of 2 to 8 dimensions),
// "MlxError".
base::Result<mx::array> quantAttention(const mx::array& queries, const mx::array& k_packed, const mx::array& k_scales,
                                       const mx::array& k_biases, const mx::array& v_packed,
                                       const mx::array& v_scales, const mx::array& v_biases, std::uint8_t bits,
                                       std::uint32_t group_size, float scale, const std::string& mask_mode,
                                       const mx::array& mask);

}  // namespace kv
