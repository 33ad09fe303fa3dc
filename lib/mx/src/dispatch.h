#pragma once
// Type dispatch and element conversion for kernels.
#include <cmath>
#include <complex>
#include <type_traits>
#include <vector>

#include "graph.h"
#include "mx/dtype.h"

namespace mx::detail {

// Calls f.template operator()<T>() with T the storage type of `t`.
template <class F>
decltype(auto) dispatch(Dtype t, F&& f) {
    switch (t) {
        case Dtype::bool_: return f.template operator()<bool>();
        case Dtype::uint8: return f.template operator()<std::uint8_t>();
        case Dtype::uint16: return f.template operator()<std::uint16_t>();
        case Dtype::uint32: return f.template operator()<std::uint32_t>();
        case Dtype::uint64: return f.template operator()<std::uint64_t>();
        case Dtype::int8: return f.template operator()<std::int8_t>();
        case Dtype::int16: return f.template operator()<std::int16_t>();
        case Dtype::int32: return f.template operator()<std::int32_t>();
        case Dtype::int64: return f.template operator()<std::int64_t>();
        case Dtype::float16: return f.template operator()<float16_t>();
        case Dtype::float32: return f.template operator()<float>();
        case Dtype::float64: return f.template operator()<double>();
        case Dtype::bfloat16: return f.template operator()<bfloat16_t>();
        case Dtype::complex64: return f.template operator()<complex64_t>();
    }
    fail("unknown dtype");
}

// The same, over the real (non-complex) types only.
template <class F>
decltype(auto) dispatch_real(Dtype t, const char* op, F&& f) {
    if (t == complex64) fail(std::string(op) + ": complex64 is not supported");
    switch (t) {
        case Dtype::bool_: return f.template operator()<bool>();
        case Dtype::uint8: return f.template operator()<std::uint8_t>();
        case Dtype::uint16: return f.template operator()<std::uint16_t>();
        case Dtype::uint32: return f.template operator()<std::uint32_t>();
        case Dtype::uint64: return f.template operator()<std::uint64_t>();
        case Dtype::int8: return f.template operator()<std::int8_t>();
        case Dtype::int16: return f.template operator()<std::int16_t>();
        case Dtype::int32: return f.template operator()<std::int32_t>();
        case Dtype::int64: return f.template operator()<std::int64_t>();
        case Dtype::float16: return f.template operator()<float16_t>();
        case Dtype::float32: return f.template operator()<float>();
        case Dtype::float64: return f.template operator()<double>();
        case Dtype::bfloat16: return f.template operator()<bfloat16_t>();
        default: break;
    }
    fail(std::string(op) + ": unsupported dtype");
}

template <class T>
inline constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;
template <class T>
inline constexpr bool is_complex_v = std::is_same_v<T, complex64_t>;

// The type arithmetic on T is done in: float for the 16-bit floats.
template <class T>
using compute_t = std::conditional_t<is_half_v<T>, float, T>;

// Converts between storage types (through float for the 16-bit floats; the
// real part when leaving complex).
template <class To, class From>
inline To convert(From v) {
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (is_complex_v<From>) {
        return convert<To>(v.real());
    } else if constexpr (is_half_v<From>) {
        return convert<To>(static_cast<float>(v));
    } else if constexpr (is_complex_v<To>) {
        return complex64_t(static_cast<float>(v), 0.0f);
    } else if constexpr (is_half_v<To>) {
        return To(static_cast<float>(v));
    } else if constexpr (std::is_same_v<To, bool>) {
        return v != From(0);
    } else {
        return static_cast<To>(v);
    }
}

// The values of an evaluated, row-contiguous array as 64-bit integers.
inline std::vector<std::int64_t> integers_of(const array& a) {
    std::vector<std::int64_t> v(a.size());
    dispatch(a.dtype(), [&]<class T>() {
        const T* p = a.data<T>();
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = convert<std::int64_t>(p[i]);
    });
    return v;
}

}  // namespace mx::detail
