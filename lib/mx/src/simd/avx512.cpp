// The avx512 instance of the SIMD kernels.
#define MX_SIMD_NS avx512_isa
#include "simd/avx512.h"
#define MX_SIMD_ISA Isa::avx512
#define MX_SIMD_NAME "avx512"
#include "simd/kernels_impl.h"
