// The scalar instance of the SIMD kernels, the reference of every other
// (of the dot-product kernels too).
#include "simd/scalar.h"
#define MX_SIMD_NS scalar_isa
#define MX_SIMD_ISA Isa::scalar
#define MX_SIMD_NAME "scalar"
#define MX_SIMD_DOT 1
#include "simd/kernels_impl.h"
