// The avx512-bf16 instance of the SIMD kernels: the AVX-512 kernels, with
// attention over packed rows on the VNNI and BF16 dot products and the 4-bit
// products of bfloat16 rows on the latter (as are the many-row bfloat16
// products of weight_gemm.h).
#define MX_SIMD_NS avx512_bf16_isa
#include "simd/avx512.h"
#define MX_SIMD_ISA Isa::avx512_bf16
#define MX_SIMD_NAME "avx512-bf16"
#define MX_SIMD_DOT 1
#include "simd/kernels_impl.h"
