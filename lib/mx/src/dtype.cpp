#include "mx/dtype.h"

#include <bit>

namespace mx {

std::string_view dtype_name(Dtype t) {
    static constexpr std::string_view names[dtype_count] = {
        "bool_", "uint8",   "uint16",  "uint32",  "uint64",   "int8",     "int16",
        "int32", "int64",   "float16", "float32", "float64",  "bfloat16", "complex64"};
    return names[static_cast<int>(t)];
}

std::size_t size_of(Dtype t) {
    static constexpr std::size_t sizes[dtype_count] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 8};
    return sizes[static_cast<int>(t)];
}

bool is_floating(Dtype t) { return t == float16 || t == float32 || t == float64 || t == bfloat16; }
bool is_integral(Dtype t) { return t <= int64; }
bool is_unsigned(Dtype t) { return t <= uint64; }
bool is_complex(Dtype t) { return t == complex64; }

namespace {

int int_bits(Dtype t) { return static_cast<int>(size_of(t)) * 8; }

Dtype signed_of_bits(int bits) {
    switch (bits) {
        case 8: return int8;
        case 16: return int16;
        case 32: return int32;
        default: return int64;
    }
}

Dtype unsigned_of_bits(int bits) {
    switch (bits) {
        case 8: return uint8;
        case 16: return uint16;
        case 32: return uint32;
        default: return uint64;
    }
}

}  // namespace

Dtype promote_types(Dtype a, Dtype b) {
    if (a == b) return a;
    if (a == bool_) return b;
    if (b == bool_) return a;
    if (is_complex(a) || is_complex(b)) return complex64;
    bool fa = is_floating(a), fb = is_floating(b);
    if (fa && fb) {
        if (a == float64 || b == float64) return float64;
        // float16 with bfloat16 has no common 16-bit type.
        return float32;
    }
    if (fa) return a;  // integer with float: the float type
    if (fb) return b;
    bool ua = is_unsigned(a), ub = is_unsigned(b);
    if (ua == ub) {
        int bits = std::max(int_bits(a), int_bits(b));
        return ua ? unsigned_of_bits(bits) : signed_of_bits(bits);
    }
    // Unsigned with signed: a signed type wide enough for both, if any.
    int ubits = ua ? int_bits(a) : int_bits(b);
    int sbits = ua ? int_bits(b) : int_bits(a);
    int need = std::max(2 * ubits, sbits);
    return need > 64 ? float32 : signed_of_bits(need);
}

std::uint16_t float_to_bf16_bits(float f) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40u);  // quiet NaN
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<std::uint16_t>(u >> 16);
}

float bf16_bits_to_float(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

std::uint16_t float_to_f16_bits(float f) {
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

float f16_bits_to_float(std::uint16_t h) {
    std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t e = (h >> 10) & 0x1fu;
    std::uint32_t m = h & 0x3ffu;
    if (e == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (m << 13));
    if (e == 0) {
        // Subnormal: m × 2^-24.
        float v = static_cast<float>(m) * 0x1p-24f;
        return sign ? -v : v;
    }
    return std::bit_cast<float>(sign | ((e + 112u) << 23) | (m << 13));
}

}  // namespace mx
