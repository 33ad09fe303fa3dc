#include "mx/dtype.h"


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

}  // namespace mx
