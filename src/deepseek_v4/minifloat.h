#pragma once
// The minifloat round trip DeepSeek-V4 puts its cached rows through: values
// are scaled per block by a power of two, rounded to the nearest code of a
// small floating-point format (ties to even) and scaled back. The compressed
// KV rows use E4M3 codes, the indexer rows E2M1.
//
//   deepseek_v4::simInPlace(row.first(d - rd), deepseek_v4::kFp8);
//   auto y = deepseek_v4::gpuSim(x, deepseek_v4::kFp4);
#include <cstddef>
#include <span>

#include "base/error.h"
#include "mx/array.h"

namespace deepseek_v4 {

struct MinifloatProfile {
    std::size_t block;  // values sharing one scale
    float amax_floor;   // smallest block maximum the scale is taken from
    float code_max;     // largest code
    int mantissa_bits;
    int min_exponent;   // exponent of the smallest normal code
};

inline constexpr MinifloatProfile kFp8{64, 1e-4f, 448.0f, 3, -6};
inline constexpr MinifloatProfile kFp4{32, 6.0f * 0x1p-126f, 6.0f, 1, 0};

// The round trip of every value in place, block by block (the last block may
// be shorter), computed in double precision.
void simInPlace(std::span<float> values, const MinifloatProfile& profile);
// The same as one array node over x (float32 [x's shape], the same bits),
// whose element count must be a whole number of blocks. Errors: MlxError.
base::Result<mx::array> gpuSim(const mx::array& x, const MinifloatProfile& profile);

}  // namespace deepseek_v4
