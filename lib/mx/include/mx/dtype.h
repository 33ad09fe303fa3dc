#pragma once
// Element types of mx arrays, in the library's enumeration order, the
// 16-bit float storage types and the type-promotion rules.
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
std::uint16_t float_to_bf16_bits(float f);
std::uint16_t float_to_f16_bits(float f);
float bf16_bits_to_float(std::uint16_t b);
float f16_bits_to_float(std::uint16_t b);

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
