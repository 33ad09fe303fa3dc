#pragma once
// Float32 scratch buffers for the kernels that compute in float32, and the
// conversions of whole row-contiguous arrays into and out of them.
#include <cstdint>

#include "graph.h"

namespace mx::detail {

// A float buffer from the allocator (so it counts as active memory), left
// uninitialised.
class FloatBuffer {
public:
    explicit FloatBuffer(std::size_t count);
    ~FloatBuffer();
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    float* data() const { return p_; }
    // The same memory as 32-bit words (bfloat16 pairs).
    std::uint32_t* words() const { return reinterpret_cast<std::uint32_t*>(p_); }

private:
    std::size_t bytes_;
    float* p_;
};

// n values of a float dtype (float32, float16, bfloat16, float64) as float32.
void floats_from(const void* src, Dtype dtype, float* dst, std::int64_t n);
// n float32 values stored as dtype (rounding to nearest even).
void floats_to(const float* src, void* dst, Dtype dtype, std::int64_t n);
// The elements of a row-contiguous evaluated array as float32, converted in
// parallel.
void to_floats(const array& a, float* dst);
// Writes out (allocated here) from float32 values in row-major order.
void store_floats(const float* src, array& out);

// C [m, n] = A [m, k] @ op(B) + beta * C (row-major; op(B) is B [k, n], or
// Bᵀ of B [n, k] when b_transposed), split over the pool in fixed blocks of
// columns, each one single-threaded sgemm call.
void parallel_sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                    const float* b, std::int64_t ldb, bool b_transposed, float beta, float* c, std::int64_t ldc);

}  // namespace mx::detail
