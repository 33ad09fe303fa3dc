// The avx512 instance of the SIMD kernels.
#include "simd/avx512.h"
#define MX_SIMD_NS avx512_isa
#define MX_SIMD_ISA Isa::avx512
#define MX_SIMD_NAME "avx512"
#include "simd/kernels_impl.h"

namespace mx::simd::avx512_isa {

// The same kernels, with the bfloat16 dot products of the many-row product.
extern const Kernels table_bf16;
const Kernels table_bf16 = [] {
    Kernels k = table;
    k.isa = Isa::avx512_bf16;
    k.name = "avx512-bf16";
    return k;
}();

}  // namespace mx::simd::avx512_isa
