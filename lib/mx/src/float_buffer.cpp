#include "float_buffer.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>

#include "allocator.h"
#include "dispatch.h"
#include "simd/simd.h"
#include "thread_pool.h"

namespace mx::detail {

FloatBuffer::FloatBuffer(std::size_t count)
    : bytes_(std::max<std::size_t>(count, 1) * sizeof(float)),
      p_(static_cast<float*>(allocator::allocate(bytes_))) {}

FloatBuffer::~FloatBuffer() { allocator::release(p_, bytes_); }

void floats_from(const void* src, Dtype dtype, float* dst, std::int64_t n) {
    const auto& k = simd::kernels();
    switch (dtype) {
        case float32: std::memcpy(dst, src, n * sizeof(float)); return;
        case bfloat16: k.bf16_to_f32(static_cast<const std::uint16_t*>(src), dst, n); return;
        case float16: k.f16_to_f32(static_cast<const std::uint16_t*>(src), dst, n); return;
        default:
            dispatch_real(dtype, "float conversion", [&]<class T>() {
                const T* s = static_cast<const T*>(src);
                for (std::int64_t i = 0; i < n; ++i) dst[i] = convert<float>(s[i]);
            });
    }
}

void floats_to(const float* src, void* dst, Dtype dtype, std::int64_t n) {
    const auto& k = simd::kernels();
    switch (dtype) {
        case float32: std::memcpy(dst, src, n * sizeof(float)); return;
        case bfloat16: k.f32_to_bf16(src, static_cast<std::uint16_t*>(dst), n); return;
        case float16: k.f32_to_f16(src, static_cast<std::uint16_t*>(dst), n); return;
        default:
            dispatch_real(dtype, "float conversion", [&]<class T>() {
                T* d = static_cast<T*>(dst);
                for (std::int64_t i = 0; i < n; ++i) d[i] = convert<T>(src[i]);
            });
    }
}

namespace {
constexpr std::int64_t convert_grain = 1 << 16;
}

void to_floats(const array& a, float* dst) {
    const char* src = base(a);
    std::size_t item = a.itemsize();
    Dtype t = a.dtype();
    parallel_for(static_cast<std::int64_t>(a.size()), convert_grain, [&](std::int64_t b, std::int64_t e) {
        floats_from(src + b * item, t, dst + b, e - b);
    });
}

void store_floats(const float* src, array& out) {
    allocate(out);
    char* dst = base(out);
    std::size_t item = out.itemsize();
    Dtype t = out.dtype();
    parallel_for(static_cast<std::int64_t>(out.size()), convert_grain, [&](std::int64_t b, std::int64_t e) {
        floats_to(src + b, dst + b * item, t, e - b);
    });
}

void parallel_sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                    const float* b, std::int64_t ldb, bool b_transposed, float beta, float* c, std::int64_t ldc) {
    constexpr std::int64_t block = 64;
    std::int64_t blocks = (n + block - 1) / block;
    parallel_for(blocks, 1, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t i = b0; i < b1; ++i) {
            std::int64_t j0 = i * block, nb = std::min(block, n - j0);
            const float* bj = b_transposed ? b + j0 * ldb : b + j0;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, b_transposed ? CblasTrans : CblasNoTrans, m, nb, k, 1.0f, a, lda,
                        bj, ldb, beta, c + j0, ldc);
        }
    });
}

}  // namespace mx::detail
