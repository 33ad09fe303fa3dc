// The SIMD kernels, written once over the 16-lane vector V of one instruction
// set. Included by scalar.cpp, avx2.cpp and avx512.cpp after the matching
// vector header, with MX_SIMD_NS (the header's namespace), MX_SIMD_ISA and
// MX_SIMD_NAME defined. These sources are compiled with -ffp-contract=off so
// the compiler fuses no multiply-add the scalar reference does not.
//
// One header per kernel family, in this order (a later one may build on an
// earlier one), then the set's table of them.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "mx/dtype.h"
#include "simd/simd.h"

namespace mx::simd {
extern const float e2m1_table[16];
extern const float e4m3_table[256];
}  // namespace mx::simd

// Unrolls the loop that follows completely. The register-blocked kernels
// mark each loop over their accumulators: one left rolled (the compiler
// gives up on the larger ones) indexes them at run time, which keeps them
// all in memory instead of registers.
#define MX_UNROLL _Pragma("GCC unroll 16")

#include "simd/quantized.h"
#include "simd/half.h"
#include "simd/elementwise.h"
#include "simd/activations.h"
#include "simd/attention.h"
#include "simd/packed_attention.h"
#include "simd/dot_attention.h"
#include "simd/bf16_products.h"
#include "simd/bf16_tiles.h"
#include "simd/norms.h"
#include "simd/layer_norm.h"
#include "simd/narrow_products.h"
#include "simd/softmax.h"
#include "simd/lane_products.h"
#include "simd/interleaved_rows.h"

#ifdef MX_SIMD_DOT
#define MX_SIMD_DOT_KERNELS dot_key_scores, dot_weighted_rows, qmv_bf16, dequantize_bf16, transpose_floats, qmv_bf16_tiles
#else
#define MX_SIMD_DOT_KERNELS nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
#endif

namespace mx::simd::MX_SIMD_NS {

extern const Kernels table;
const Kernels table{MX_SIMD_ISA,  MX_SIMD_NAME, qmv,          dequantize,    half_mv,     bf16_to_f32,
                    f16_to_f32,   f32_to_bf16,  f32_to_f16,   f16_to_bf16,   bf16_to_f16, dot,
                    key_scores,   weighted_rows, softmax_step, exp,        log,         erf,
                    sigmoid,      silu,         gelu,         rms_norm_row, layer_norm_row,
                    narrow_product,
                    quant_key_scores, quant_weighted_rows, lane_order, lane_qmv, interleaved_rows, MX_SIMD_DOT_KERNELS};

}  // namespace mx::simd::MX_SIMD_NS
