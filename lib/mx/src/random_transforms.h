#pragma once
// The steps from raw random words to the distributions of mx::random. The
// draws in random.cpp are built from them; tests feed them every bit pattern
// a word can hold.
#include <cstdint>

#include "mx/array.h"

namespace mx::detail {

// float32 strictly inside (0, 1) from uint32 words: the top 23 bits choose one
// of 2^23 equal cells and the value is that cell's centre, (k + 0.5) * 2^-23,
// which float32 holds exactly. Neither 0 nor 1 can come out, whatever the
// bits, and 1 - u is as fine-grained as u.
array unit_uniform_from_bits(const array& words);
inline float unit_of_word(std::uint32_t w) { return (static_cast<float>(w >> 9) + 0.5f) * 0x1p-23f; }

// Standard Gumbel noise, -log(-log(u)), of a float32 unit uniform, each log
// the SIMD kernels' (within 1 ulp); g may be u.
array gumbel_from_unit(const array& unit);
void gumbel_of_units(const float* u, float* g, std::int64_t n);

// Standard normal values, sqrt(2) * erfinv(2u - 1), of a float32 unit uniform.
array normal_from_unit(const array& unit);

// The largest value of the array's own floating type that lies below each
// element (the next representable value towards minus infinity).
array next_below(const array& a);

}  // namespace mx::detail
