#pragma once
// Element types of mx arrays, in the library's enumeration order, the
// 16-bit float storage types and the type-promotion rules.
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mx {

enum class Dtype : std::uint8_t {
    bool_,
    uint8,
    uint16,
    uint32,
    uint64,
    int8,
    int16,
    int32,
    int64,
    float16,
    float32,
    float64,
    bfloat16,
    complex64,
};

inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype uint16 = Dtype::uint16;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype uint64 = Dtype::uint64;
inline constexpr Dtype int8 = Dtype::int8;
inline constexpr Dtype int16 = Dtype::int16;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype int64 = Dtype::int64;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float64 = Dtype::float64;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype complex64 = Dtype::complex64;

inline constexpr int dtype_count = 14;

// "bool_", "uint8", ... "complex64".
std::string_view dtype_name(Dtype t);
std::size_t size_of(Dtype t);
bool is_floating(Dtype t);        // f16, f32, f64, bf16
bool is_integral(Dtype t);        // bool and the integer types
bool is_unsigned(Dtype t);        // bool and uint*
bool is_complex(Dtype t);

// The result type of a binary operation on two arrays of these types.
Dtype promote_types(Dtype a, Dtype b);

// Bit conversions with round-to-nearest-even (NaN stays NaN, overflow gives
// infinity, subnormals are exact where representable).
// (Inline: kernels convert element by element in their inner loops.)
inline std::uint16_t float_to_bf16_bits(float f);
inline std::uint16_t float_to_f16_bits(float f);
inline float bf16_bits_to_float(std::uint16_t b);
inline float f16_bits_to_float(std::uint16_t b);

inline std::uint16_t float_to_bf16_bits(float f) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40u);  // quiet NaN
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<std::uint16_t>(u >> 16);
}

inline float bf16_bits_to_float(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

inline std::uint16_t float_to_f16_bits(float f) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
    std::uint32_t a = u & 0x7fffffffu;
    if (a > 0x7f800000u) return sign | 0x7e00u | static_cast<std::uint16_t>((a >> 13) & 0x3ffu);  // NaN
    if (a >= 0x477ff000u) return sign | 0x7c00u;  // rounds to or beyond infinity
    if (a >= 0x38800000u) {
        // Normal half: rebias the exponent and round the 13 dropped bits.
        std::uint32_t v = a - 0x38000000u;
        v += 0xfffu + ((v >> 13) & 1u);
        return sign | static_cast<std::uint16_t>(v >> 13);
    }
    if (a < 0x33000000u) return sign;  // below half the smallest subnormal
    // Subnormal half: shift the full mantissa into place, rounding to even.
    int e = static_cast<int>(a >> 23);
    std::uint32_t m = (a & 0x7fffffu) | 0x800000u;
    int shift = 126 - e;  // 14 + (112 - e) + ... places the value in units of 2^-24
    std::uint32_t result = m >> shift;
    std::uint32_t rest = m & ((1u << shift) - 1u);
    std::uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (result & 1u))) ++result;
    return sign | static_cast<std::uint16_t>(result);
}

inline float f16_bits_to_float(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t e = (h >> 10) & 0x1fu;
    std::uint32_t m = h & 0x3ffu;
    // Infinity, or a NaN made quiet (payload kept), as the F16C instructions do.
    if (e == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13) | (m ? 0x400000u : 0u));
    if (e == 0) {
        // Subnormal: m × 2^-24.
        float v = static_cast<float>(m) * 0x1p-24f;
        return sign ? -v : v;
    }
    return std::bit_cast<float>(sign | ((e + 112u) << 23) | (m << 13));
}

struct float16_t {
    std::uint16_t bits = 0;
    float16_t() = default;
    float16_t(float f) : bits(float_to_f16_bits(f)) {}
    operator float() const { return f16_bits_to_float(bits); }
    static float16_t from_bits(std::uint16_t b) { float16_t h; h.bits = b; return h; }
};

struct bfloat16_t {
    std::uint16_t bits = 0;
    bfloat16_t() = default;
    bfloat16_t(float f) : bits(float_to_bf16_bits(f)) {}
    operator float() const { return bf16_bits_to_float(bits); }
    static bfloat16_t from_bits(std::uint16_t b) { bfloat16_t h; h.bits = b; return h; }
};

using complex64_t = std::complex<float>;

// The Dtype of a C++ storage type.
template <class T> struct dtype_of;
template <> struct dtype_of<bool> { static constexpr Dtype value = bool_; };
template <> struct dtype_of<std::uint8_t> { static constexpr Dtype value = uint8; };
template <> struct dtype_of<std::uint16_t> { static constexpr Dtype value = uint16; };
template <> struct dtype_of<std::uint32_t> { static constexpr Dtype value = uint32; };
template <> struct dtype_of<std::uint64_t> { static constexpr Dtype value = uint64; };
template <> struct dtype_of<std::int8_t> { static constexpr Dtype value = int8; };
template <> struct dtype_of<std::int16_t> { static constexpr Dtype value = int16; };
template <> struct dtype_of<std::int32_t> { static constexpr Dtype value = int32; };
template <> struct dtype_of<std::int64_t> { static constexpr Dtype value = int64; };
template <> struct dtype_of<float16_t> { static constexpr Dtype value = float16; };
template <> struct dtype_of<float> { static constexpr Dtype value = float32; };
template <> struct dtype_of<double> { static constexpr Dtype value = float64; };
template <> struct dtype_of<bfloat16_t> { static constexpr Dtype value = bfloat16; };
template <> struct dtype_of<complex64_t> { static constexpr Dtype value = complex64; };

}  // namespace mx
