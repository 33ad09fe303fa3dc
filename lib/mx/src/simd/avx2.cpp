// The avx2 instance of the SIMD kernels.
#include "simd/avx2.h"
#define MX_SIMD_NS avx2_isa
#define MX_SIMD_ISA Isa::avx2
#define MX_SIMD_NAME "avx2"
#include "simd/kernels_impl.h"
