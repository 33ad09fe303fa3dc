// The scalar instance of the SIMD kernels.
#include "simd/scalar.h"
#define MX_SIMD_NS scalar_isa
#define MX_SIMD_ISA Isa::scalar
#define MX_SIMD_NAME "scalar"
#include "simd/kernels_impl.h"
