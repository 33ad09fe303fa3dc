#pragma once
// Float to binary16 with the processor's F16C conversion: round to nearest
// even, subnormals and overflow as the plain rule gives them, and every NaN
// as the quiet NaN 0x7E00 with its sign (the conversion alone would keep part
// of its payload). Only for processors the CPU layer runs at AVX2 or above.
#include <cstdint>

// Converts the leading multiple of 8 of `count` values and returns how many it converted.
std::uint64_t keel_f16c_convert(const float* values, std::uint16_t* out, std::uint64_t count);
