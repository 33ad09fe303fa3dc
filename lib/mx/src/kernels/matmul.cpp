// Matrix products through OpenBLAS. float32/float64 go straight to
// sgemm/dgemm; float16/bfloat16 operands are converted to float32 (the left
// operand whole, the right one a tile of columns at a time, so a large weight
// is never copied in full) and the result rounded on store; a transposed
// 16-bit weight ([n, k] rows, as linear layers store it) goes through the
// matrix-vector kernel for a few rows and the weight product for more. Many
// float32 rows times a narrow matrix (a short inner dimension, at most 64
// columns) take the SIMD narrow-product kernel, a bias row added in place.
#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "allocator.h"
#include "dispatch.h"
#include "float_buffer.h"
#include "kernels.h"
#include "mx/quantized.h"
#include "simd/simd.h"
#include "strided.h"
#include "thread_pool.h"
#include "weight_gemm.h"

namespace mx::detail {
namespace {

// Offsets (in elements) of each batch matrix of a [..., R, C] array.
std::vector<std::int64_t> batch_offsets(const array& a) {
    Shape batch(a.shape().begin(), a.shape().end() - 2);
    Strides s(a.strides().begin(), a.strides().end() - 2);
    std::size_t count = shape_size(batch);
    std::vector<std::int64_t> out(count, 0);
    for (std::size_t b = 0; b < count; ++b) {
        std::size_t r = b;
        for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
            out[b] += static_cast<std::int64_t>(r % batch[d]) * s[d];
            r /= batch[d];
        }
    }
    return out;
}

// How BLAS can read a rows×cols matrix with these strides: transposed or not
// and the leading dimension; nullopt when it needs a copy.
struct BlasLayout {
    bool trans;
    std::int64_t ld;
};
std::optional<BlasLayout> blas_layout(std::int64_t rows, std::int64_t cols, std::int64_t sr, std::int64_t sc) {
    if ((sc == 1 || cols == 1) && (sr >= std::max<std::int64_t>(cols, 1) || rows == 1))
        return BlasLayout{false, rows == 1 ? std::max<std::int64_t>(cols, 1) : sr};
    if ((sr == 1 || rows == 1) && (sc >= std::max<std::int64_t>(rows, 1) || cols == 1))
        return BlasLayout{true, cols == 1 ? std::max<std::int64_t>(rows, 1) : sc};
    return std::nullopt;
}

// A float buffer from the allocator (so it counts as active memory).
struct Scratch {
    std::size_t bytes = 0;
    float* p = nullptr;
    explicit Scratch(std::size_t n) : bytes(n * sizeof(float)), p(static_cast<float*>(allocator::allocate(bytes))) {}
    ~Scratch() { allocator::release(p, bytes); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// dst[r * cols + c] = src[r * sr + c * sc] as float, in parallel.
template <class T>
void to_float(const T* src, std::int64_t rows, std::int64_t cols, std::int64_t sr, std::int64_t sc, float* dst) {
    parallel_for(rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(cols, 1)), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
            const T* row = src + r * sr;
            float* d = dst + r * cols;
            if (sc == 1 && (std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>))
                floats_from(row, dtype_of<T>::value, d, cols);
            else if (sc == 1)
                for (std::int64_t c = 0; c < cols; ++c) d[c] = static_cast<float>(row[c]);
            else
                for (std::int64_t c = 0; c < cols; ++c) d[c] = static_cast<float>(row[c * sc]);
        }
    });
}

template <class T>
void gemm(bool ta, bool tb, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const T* a, std::int64_t lda,
          const T* b, std::int64_t ldb, float beta, T* c, std::int64_t ldc) {
    auto A = ta ? CblasTrans : CblasNoTrans;
    auto B = tb ? CblasTrans : CblasNoTrans;
    if constexpr (std::is_same_v<T, float>)
        cblas_sgemm(CblasRowMajor, A, B, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    else
        cblas_dgemm(CblasRowMajor, A, B, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// The output split into blocks, one per pool thread: by columns, and also by
// rows when there are too few columns to go round. Each block is one
// single-threaded BLAS call (OpenBLAS runs with one thread; the pool provides
// the parallelism, so the two never compete for cores).
struct Block {
    std::int64_t m0, m1, n0, n1;
};

std::vector<Block> partition(std::int64_t m, std::int64_t n, std::int64_t k) {
    std::int64_t threads = thread_count();
    if (m * n * k < (std::int64_t(1) << 18)) threads = 1;
    // A grid of pm × pn blocks, as square as the shape allows (each block
    // packs its rows of a and columns of b, so a long thin split repeats
    // that work), with at least 16 rows and 64 columns per block.
    std::int64_t pm = 1, pn = 1;
    double best = 1e300;
    for (std::int64_t cn = 1; cn <= threads; ++cn) {
        if (threads % cn != 0) continue;
        std::int64_t cm = threads / cn;
        if ((cn > 1 && n / cn < 64) || (cm > 1 && m / cm < 16)) continue;
        double cost = static_cast<double>(m) / cm + static_cast<double>(n) / cn;
        if (cost < best) best = cost, pm = cm, pn = cn;
    }
    std::vector<Block> blocks;
    for (std::int64_t i = 0; i < pm; ++i)
        for (std::int64_t j = 0; j < pn; ++j)
            blocks.push_back({m * i / pm, m * (i + 1) / pm, n * j / pn, n * (j + 1) / pn});
    return blocks;
}

// Up to this many rows times a transposed weight (decode steps of up to 32
// sequences), or times a plain matrix, go through the SIMD row kernels, which
// give each row exactly the sums of its own product, whatever the other rows
// are.
constexpr std::int64_t matvec_max_rows = 32;

// One product of few float32 rows for the row kernels: out [m, n] = alpha *
// x [m, k] @ B + beta * out, with x rows at x + r * x_stride and B either a
// transposed weight (`transposed`: W [n, k] rows at b + j * b_stride) or a
// plain matrix ([k, n] rows at b + t * b_stride).
struct FewRows {
    const float* x;
    std::int64_t x_stride;
    const float* b;
    std::int64_t b_stride;
    float* out;
};

// The sums of columns [j0, j1) of a FewRows product over inner values
// [t0, t1), row r's at sums + r * (j1 - j0). Against W.T each output is one
// SIMD dot product in a fixed order; against B the weighted-rows kernel
// reads each row of B once for all m rows (no packing of B, which a product
// of a few rows would spend most of its time on), each column summed in a
// fixed order. So a row's sums never depend on how many rows are multiplied
// with it, nor on how the columns are cut (BLAS picks its kernel, and with
// it the order of the additions, from the shape and the processor).
void few_rows_sums(const FewRows& p, bool transposed, std::int64_t m, std::int64_t t0, std::int64_t t1,
                   std::int64_t j0, std::int64_t j1, float* sums) {
    const auto& kern = simd::kernels();
    const float* w = p.b + j0 * p.b_stride + t0;
    // The key kernel reads its rows one after another: a stretch of the
    // inner values of several rows goes one row at a time.
    if (transposed && (m == 1 || t1 - t0 == p.x_stride))
        kern.key_scores(p.x + t0, m, w, simd::Elem::f32, p.b_stride, t1 - t0, j1 - j0, sums, j1 - j0);
    else if (transposed)
        for (std::int64_t r = 0; r < m; ++r)
            kern.key_scores(p.x + r * p.x_stride + t0, 1, w, simd::Elem::f32, p.b_stride, t1 - t0, j1 - j0,
                            sums + r * (j1 - j0), j1 - j0);
    else
        kern.weighted_rows(p.x + t0, p.x_stride, m, p.b + t0 * p.b_stride + j0, simd::Elem::f32, p.b_stride,
                           t1 - t0, j1 - j0, 1.0f, sums, j1 - j0);
}

// Columns [j0, j1) of the product's output from their sums.
void store_few_rows(const FewRows& p, std::int64_t m, std::int64_t n, std::int64_t j0, std::int64_t j1,
                    const float* sums, float alpha, float beta, bool has_c) {
    for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t j = j0; j < j1; ++j) {
            const float y = alpha * sums[r * (j1 - j0) + (j - j0)];
            p.out[r * n + j] = has_c ? y + beta * p.out[r * n + j] : y;
        }
}

// A product of few columns and a long inner dimension (a tall narrow
// projection, as the mixes of hyper-connections are, plain or as a
// transposed weight) has too few columns to keep more than a thread or two
// busy: its inner dimension is cut into stretches of few_rows_piece values,
// each stretch's sums made apart and then added in order. The cut depends on the
// shape alone, so a row's sums still depend on neither the row count nor
// the thread count.
constexpr std::int64_t few_rows_piece = 512;
std::int64_t inner_pieces(std::int64_t k, std::int64_t n) {
    if (n > 64 || k < 2 * few_rows_piece) return 1;
    return (k + few_rows_piece - 1) / few_rows_piece;
}

// What a thread takes at least in few_rows_products: 8,192 values of the
// weight (32 KiB of float32 to read; more would leave the reads of a long
// weight to too few cores) and 32,768 multiply-adds (a few microseconds of
// work, about what handing a share to a worker and waiting for it costs).
// A product of a few rows with a small weight, as the mixing of a few
// streams is, runs on the calling thread.
constexpr std::int64_t few_rows_thread_values = std::int64_t(1) << 13;
constexpr std::int64_t few_rows_thread_macs = std::int64_t(1) << 15;

// Every product of a batch of FewRows (the same m, k, n) in one job: each
// product's columns cut into stretches, a multiple of 16 long, about one
// per thread over the batch (and its rows into inner_pieces), that the
// threads take as they finish (a job per product would leave most threads
// waiting on each small one).
void few_rows_products(const std::vector<FewRows>& products, bool transposed, std::int64_t m, std::int64_t k,
                       std::int64_t n, float alpha, float beta, bool has_c) {
    const auto count = static_cast<std::int64_t>(products.size());
    const std::int64_t pieces = inner_pieces(k, n);
    const std::int64_t threads = std::clamp<std::int64_t>(
        std::max(count * n * k / few_rows_thread_values, count * m * n * k / few_rows_thread_macs), 1, thread_count());
    const std::int64_t stretch =
        std::max<std::int64_t>(16, (count * n * pieces + threads - 1) / threads + 15) / 16 * 16;
    const std::int64_t per_piece = (n + stretch - 1) / stretch, per_product = per_piece * pieces;
    const std::int64_t tasks = per_product * count;
    // With pieces, every piece's sums [count, pieces, m, n], added up after.
    std::vector<float> partial(pieces > 1 ? static_cast<std::size_t>(count * pieces * m * n) : 0);
    share_tasks(tasks, threads, [&](const auto& take) {
        std::vector<float> sums;
        for (std::int64_t i = take(); i >= 0; i = take()) {
            const std::int64_t product = i / per_product, piece = i % per_product / per_piece;
            const std::int64_t j0 = i % per_piece * stretch, j1 = std::min(n, j0 + stretch);
            const std::int64_t t0 = piece * k / pieces, t1 = (piece + 1) * k / pieces;
            sums.assign(static_cast<std::size_t>(m * (j1 - j0)), 0.0f);
            const FewRows& p = products[static_cast<std::size_t>(product)];
            few_rows_sums(p, transposed, m, t0, t1, j0, j1, sums.data());
            if (pieces == 1) {
                store_few_rows(p, m, n, j0, j1, sums.data(), alpha, beta, has_c);
                continue;
            }
            float* dst = partial.data() + (product * pieces + piece) * m * n;
            for (std::int64_t r = 0; r < m; ++r)
                std::copy_n(sums.data() + r * (j1 - j0), j1 - j0, dst + r * n + j0);
        }
    });
    if (pieces == 1) return;
    std::vector<float> total(static_cast<std::size_t>(m * n));
    for (std::int64_t q = 0; q < count; ++q) {
        const float* first = partial.data() + q * pieces * m * n;
        std::copy_n(first, m * n, total.data());
        for (std::int64_t piece = 1; piece < pieces; ++piece)
            for (std::int64_t i = 0; i < m * n; ++i) total[i] += first[piece * m * n + i];
        store_few_rows(products[static_cast<std::size_t>(q)], m, n, 0, n, total.data(), alpha, beta, has_c);
    }
}

// out's block [m0, m1) x [n0, n1) from the 2-D c (any strides).
template <class T>
void copy_block(const array& c, std::int64_t m0, std::int64_t m1, std::int64_t n0, std::int64_t n1, T* out,
                std::int64_t n) {
    const T* cp = ptr<T>(c);
    const std::int64_t sr = c.strides()[0], sc = c.strides()[1];
    for (std::int64_t r = m0; r < m1; ++r) {
        T* o = out + r * n;
        if (sc == 1) std::copy_n(cp + r * sr + n0, n1 - n0, o + n0);
        else
            for (std::int64_t j = n0; j < n1; ++j) o[j] = cp[r * sr + j * sc];
    }
}

// float32 / float64: BLAS reads the operands in place when their layout
// allows. With c_blocks set (a single product of more rows than the row
// kernels take), each block copies its part of c into out just before its
// BLAS call, which then reads it from cache; otherwise out holds c already
// when has_c.
template <class T>
void matmul_native(const array& a, const array& b, const array& c_blocks, float alpha, float beta, bool has_c,
                   array& out) {
    std::int64_t m = a.shape(-2), k = a.shape(-1), n = b.shape(-1);
    auto la = blas_layout(m, k, a.strides().end()[-2], a.strides().end()[-1]);
    auto lb = blas_layout(k, n, b.strides().end()[-2], b.strides().end()[-1]);
    array ac = la ? a : materialize(a);
    array bc = lb ? b : materialize(b);
    if (!la) la = BlasLayout{false, std::max<std::int64_t>(k, 1)};
    if (!lb) lb = BlasLayout{false, std::max<std::int64_t>(n, 1)};
    auto ao = batch_offsets(ac), bo = batch_offsets(bc);
    std::int64_t sam = la->trans ? 1 : la->ld, sbn = lb->trans ? lb->ld : 1;
    std::vector<Block> blocks = partition(m, n, k);
    T* o = ptr<T>(out);
    auto product = [&](std::size_t i) {
        const T* ab = ptr<T>(ac) + ao[i];
        const T* bb = ptr<T>(bc) + bo[i];
        T* ob = o + static_cast<std::int64_t>(i) * m * n;
        parallel_for(static_cast<std::int64_t>(blocks.size()), 1, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t q = s; q < e; ++q) {
                const Block& bl = blocks[q];
                if (c_blocks.valid()) copy_block(c_blocks, bl.m0, bl.m1, bl.n0, bl.n1, ob, n);
                gemm<T>(la->trans, lb->trans, bl.m1 - bl.m0, bl.n1 - bl.n0, k, alpha, ab + bl.m0 * sam, la->ld,
                        bb + bl.n0 * sbn, lb->ld, has_c ? beta : 0.0f, ob + bl.m0 * n + bl.n0, std::max<std::int64_t>(n, 1));
            }
        });
    };
    if constexpr (std::is_same_v<T, float>) {
        if (!la->trans && m <= matvec_max_rows) {
            // The key kernel reads the rows of x one after another.
            std::vector<float> xs(lb->trans ? ao.size() * static_cast<std::size_t>(m * k) : 0);
            std::vector<FewRows> products;
            for (std::size_t i = 0; i < ao.size(); ++i) {
                FewRows p{ptr<T>(ac) + ao[i], la->ld, ptr<T>(bc) + bo[i], lb->ld, o + static_cast<std::int64_t>(i) * m * n};
                if (lb->trans) {
                    float* x = xs.data() + static_cast<std::int64_t>(i) * m * k;
                    for (std::int64_t r = 0; r < m; ++r) std::copy_n(p.x + r * p.x_stride, k, x + r * k);
                    p.x = x, p.x_stride = k;
                }
                products.push_back(p);
            }
            few_rows_products(products, lb->trans, m, k, n, alpha, beta, has_c);
            return;
        }
    }
    // Products too small to split (one block each) run a batch per thread;
    // each is computed as it would be alone, so the results are the same.
    const auto batches = static_cast<std::int64_t>(ao.size());
    if (blocks.size() == 1 && batches > 1 && m * n * k * batches >= (std::int64_t(1) << 18)) {
        parallel_for(batches, 1, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t i = s; i < e; ++i) product(static_cast<std::size_t>(i));
        });
        return;
    }
    for (std::size_t i = 0; i < ao.size(); ++i) product(i);
}

// out [m, n] = alpha * x [m, k] @ W.T + beta * out, with W [n, k] rows at
// w + j * w_stride: the SIMD matrix-vector kernel over contiguous stretches
// of weight rows. Threads take stretches of about 64 KiB of weight as they
// finish, so a core busy elsewhere holds back one stretch, not a share.
template <class T>
void matvec_half(const float* x, std::int64_t m, std::int64_t k, const T* w, std::int64_t w_stride, std::int64_t n,
                 float alpha, float beta, bool has_c, T* out) {
    Scratch y(static_cast<std::size_t>(m * n));
    simd::HalfMvArgs args{x, m, k, reinterpret_cast<const std::uint16_t*>(w), w_stride, std::is_same_v<T, bfloat16_t>,
                          y.p, n};
    const auto& kern = simd::kernels();
    const std::int64_t stretch = std::max<std::int64_t>(8, (std::int64_t(1) << 15) / std::max<std::int64_t>(k, 1) / 8 * 8);
    const std::int64_t stretches = (n + stretch - 1) / stretch;
    const std::int64_t threads = std::min<std::int64_t>(thread_count(), std::max<std::int64_t>(1, n / 64));
    share_tasks(stretches, threads, [&](const auto& take) {
        for (std::int64_t s = take(); s >= 0; s = take()) {
            const std::int64_t j0 = s * stretch, j1 = std::min(n, j0 + stretch);
            kern.half_mv(args, j0, j1);
            for (std::int64_t r = 0; r < m; ++r) {
                float* yr = y.p + r * n;
                T* o = out + r * n;
                for (std::int64_t j = j0; j < j1; ++j) {
                    yr[j] *= alpha;
                    if (has_c) yr[j] += beta * static_cast<float>(o[j]);
                }
                floats_to(yr + j0, o + j0, dtype_of<T>::value, j1 - j0);
            }
        }
    });
}

// out [m, n] = alpha * x [m, k] @ W.T + beta * out for more rows, with W
// [n, k] rows at w + j * w_stride: the weight product, converting each
// stretch of weight rows to float32 as it needs it.
template <class T>
void weight_product_half(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, const T* w,
                         std::int64_t w_stride, std::int64_t n, float alpha, float beta, bool has_c, T* out) {
    // Both operands of a bfloat16 product are bfloat16 values: on the dot
    // products the weight rows are read as pairs where they are (an even
    // number of values per row, on 4-byte boundaries) or copied as pairs.
    const bool pair_rows = k % 2 == 0 && w_stride % 2 == 0 && reinterpret_cast<std::uintptr_t>(w) % 4 == 0;
    auto product = [&](void* dst, Dtype dst_type) {
        if (std::is_same_v<T, bfloat16_t> && weight_gemm_bf16_dot() && pair_rows)
            return weight_gemm_bf16(x, x_type, m, k, n,
                                    WeightPairRows{reinterpret_cast<const std::uint32_t*>(w), w_stride / 2}, dst,
                                    dst_type, n);
        if (std::is_same_v<T, bfloat16_t> && weight_gemm_bf16_dot())
            return weight_gemm_bf16(
                x, x_type, m, k, n,
                [&](std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t len, std::uint32_t* pairs,
                    std::int64_t ld) {
                    for (std::int64_t j = j0; j < j1; ++j) {
                        std::uint32_t* row = pairs + (j - j0) * ld;
                        if (len % 2) row[len / 2] = 0;  // an odd stretch's last pair ends with a zero
                        std::memcpy(row, w + j * w_stride + k0, static_cast<std::size_t>(len) * 2);
                    }
                },
                dst, dst_type, n);
        weight_gemm(x, x_type, m, k, n,
                    [&](std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t len, float* rows,
                        std::int64_t ld) {
                        for (std::int64_t j = j0; j < j1; ++j)
                            floats_from(w + j * w_stride + k0, dtype_of<T>::value, rows + (j - j0) * ld, len);
                    },
                    dst, dst_type, n);
    };
    if (alpha == 1.0f && !has_c) return product(out, dtype_of<T>::value);
    Scratch y(static_cast<std::size_t>(m * n));
    product(y.p, float32);
    parallel_for(m, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(n, 1)), [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) {
            float* yr = y.p + r * n;
            T* o = out + r * n;
            for (std::int64_t j = 0; j < n; ++j)
                yr[j] = has_c ? alpha * yr[j] + beta * static_cast<float>(o[j]) : alpha * yr[j];
            floats_to(yr, o, dtype_of<T>::value, n);
        }
    });
}

// float16 / bfloat16: each block converts b a tile of columns at a time into
// its own float32 scratch, so a large weight is never copied in full.
template <class T>
void matmul_half(const array& a, const array& b, float alpha, float beta, bool has_c, array& out) {
    std::int64_t m = a.shape(-2), k = a.shape(-1), n = b.shape(-1);
    auto ao = batch_offsets(a), bo = batch_offsets(b);
    std::int64_t sam = a.strides().end()[-2], sak = a.strides().end()[-1];
    std::int64_t sbk = b.strides().end()[-2], sbn = b.strides().end()[-1];
    constexpr std::int64_t tile = 128;
    bool column_major = sbk == 1 && sbn != 1;  // b is a transposed [n, k] weight
    // Row-major bfloat16 rows against a weight go to the dot products as
    // they are (the float32 copy would only be rounded back).
    const bool bf16_rows = std::is_same_v<T, bfloat16_t> && column_major && m > matvec_max_rows &&
                           weight_gemm_bf16_dot() && sak == 1 && sam == k;
    std::vector<Block> blocks = partition(m, n, k);
    Scratch af(bf16_rows ? 1 : static_cast<std::size_t>(m * k));
    T* o = ptr<T>(out);
    for (std::size_t i = 0; i < ao.size(); ++i) {
        const T* bb = ptr<T>(b) + bo[i];
        T* ob = o + static_cast<std::int64_t>(i) * m * n;
        if (bf16_rows) {
            weight_product_half(ptr<T>(a) + ao[i], bfloat16, m, k, bb, sbn, n, alpha, beta, has_c, ob);
            continue;
        }
        to_float(ptr<T>(a) + ao[i], m, k, sam, sak, af.p);
        if (column_major && m <= matvec_max_rows) {
            matvec_half(af.p, m, k, bb, sbn, n, alpha, beta, has_c, ob);
            continue;
        }
        if (column_major) {
            weight_product_half(af.p, float32, m, k, bb, sbn, n, alpha, beta, has_c, ob);
            continue;
        }
        parallel_for(static_cast<std::int64_t>(blocks.size()), 1, [&](std::int64_t s, std::int64_t e) {
            for (std::int64_t q = s; q < e; ++q) {
                const Block& bl = blocks[q];
                std::int64_t rows = bl.m1 - bl.m0;
                Scratch bt(static_cast<std::size_t>(tile * k)), ct(static_cast<std::size_t>(rows * tile));
                for (std::int64_t j0 = bl.n0; j0 < bl.n1; j0 += tile) {
                    std::int64_t nb = std::min(tile, bl.n1 - j0);
                    T* oc = ob + bl.m0 * n + j0;
                    if (has_c) to_float(oc, rows, nb, n, 1, ct.p);
                    if (column_major) {
                        to_float(bb + j0 * sbn, nb, k, sbn, sbk, bt.p);  // [nb, k]
                        gemm<float>(false, true, rows, nb, k, alpha, af.p + bl.m0 * k, k, bt.p, k, has_c ? beta : 0.0f, ct.p, nb);
                    } else {
                        to_float(bb + j0 * sbn, k, nb, sbk, sbn, bt.p);  // [k, nb]
                        gemm<float>(false, false, rows, nb, k, alpha, af.p + bl.m0 * k, k, bt.p, nb, has_c ? beta : 0.0f, ct.p, nb);
                    }
                    for (std::int64_t r = 0; r < rows; ++r) floats_to(ct.p + r * nb, oc + r * n, dtype_of<T>::value, nb);
                }
            }
        });
    }
}

// Products of more rows than the row kernels take with at most this many
// columns and values per row go through the narrow-product kernel: each
// output row is summed in registers and written once, a broadcast bias row
// added as it is (BLAS would first copy the bias into every output row and
// read it back).
constexpr std::int64_t narrow_max_cols = 64, narrow_max_inner = 128;

// out = a @ b (+ c, a row vector broadcast over the rows) for float32
// matrices of that shape; false when the product is not one.
bool narrow_product(const array& a, const array& b, const array& c, float alpha, float beta, array& out) {
    if (out.dtype() != float32 || a.ndim() != 2 || b.ndim() != 2 || alpha != 1.0f) return false;
    const std::int64_t m = a.shape(0), k = a.shape(1), n = b.shape(1);
    if (m <= matvec_max_rows || n == 0 || n > narrow_max_cols || k == 0 || k > narrow_max_inner || a.strides()[1] != 1)
        return false;
    if (c.valid() && (beta != 1.0f || c.strides()[0] != 0 || c.strides()[1] != 1)) return false;
    // b as [k, w] rows with zero columns past n, and c padded alike.
    const std::int64_t w = (n + 15) / 16 * 16;
    std::vector<float> bp(static_cast<std::size_t>(k * w), 0.0f), cp;
    const float* bb = ptr<float>(b);
    for (std::int64_t t = 0; t < k; ++t)
        for (std::int64_t j = 0; j < n; ++j) bp[t * w + j] = bb[t * b.strides()[0] + j * b.strides()[1]];
    if (c.valid()) {
        cp.assign(static_cast<std::size_t>(w), 0.0f);
        std::copy_n(ptr<float>(c), n, cp.data());
    }
    allocate(out);
    const simd::NarrowArgs args{ptr<float>(a), a.strides()[0], k, bp.data(), n, cp.empty() ? nullptr : cp.data(),
                                ptr<float>(out), n};
    const auto& kern = simd::kernels();
    parallel_for(m, std::max<std::int64_t>(2, 16384 / (k * w)) / 2 * 2,
                 [&](std::int64_t r0, std::int64_t r1) { kern.narrow_product(args, r0, r1); });
    return true;
}

}  // namespace

void matmul_kernel(const array& a, const array& b, const array& c, float alpha, float beta, array& out) {
    if (narrow_product(a, b, c, alpha, beta, out)) return;
    bool has_c = c.valid();
    const bool native = out.dtype() == float32 || out.dtype() == float64;
    const bool c_in_blocks = has_c && native && out.ndim() == 2 && a.shape(-2) > matvec_max_rows && a.shape(-1) > 0;
    if (has_c && !c_in_blocks) copy_kernel(c, out);
    else allocate(out);
    if (out.size() == 0) return;
    if (a.shape(-1) == 0) {
        // An empty inner dimension: the product is zero.
        if (!has_c) dispatch(out.dtype(), [&]<class T>() { std::fill_n(ptr<T>(out), out.size(), convert<T>(0)); });
        else dispatch(out.dtype(), [&]<class T>() {
            T* o = ptr<T>(out);
            for (std::size_t i = 0; i < out.size(); ++i) o[i] = convert<T>(convert<compute_t<T>>(o[i]) * beta);
        });
        return;
    }
    switch (out.dtype()) {
        case float32: return matmul_native<float>(a, b, c_in_blocks ? c : array(), alpha, beta, has_c, out);
        case float64: return matmul_native<double>(a, b, c_in_blocks ? c : array(), alpha, beta, has_c, out);
        case float16: return matmul_half<float16_t>(a, b, alpha, beta, has_c, out);
        case bfloat16: return matmul_half<bfloat16_t>(a, b, alpha, beta, has_c, out);
        default: fail("matmul: unsupported dtype " + std::string(dtype_name(out.dtype())));
    }
}

}  // namespace mx::detail

namespace mx {

HalfRows::HalfRows(const array& w) {
    if (w.ndim() != 2 || (w.dtype() != bfloat16 && w.dtype() != float16) || !w.is_available() ||
        !w.is_row_contiguous())
        detail::fail("HalfRows: w must be an evaluated row-contiguous bfloat16 or float16 [N, K]");
    w_ = w.data<std::uint16_t>();
    cols_ = w.shape(1);
    bf16_ = w.dtype() == bfloat16;
}

HalfRows HalfRows::columns(const array& wt) {
    if (wt.ndim() != 2 || (wt.dtype() != bfloat16 && wt.dtype() != float16) || !wt.is_available() ||
        wt.strides()[0] != 1 || (wt.shape(1) > 1 && wt.strides()[1] != wt.shape(0)))
        detail::fail("HalfRows: wt must be the evaluated transposed view of a bfloat16 or float16 [N, K]");
    HalfRows rows;
    rows.w_ = wt.data<std::uint16_t>();
    rows.cols_ = wt.shape(0);
    rows.bf16_ = wt.dtype() == bfloat16;
    return rows;
}

void HalfRows::product(const float* x, std::int64_t m, std::int64_t first, std::int64_t count, float* y,
                       std::int64_t y_stride) const {
    simd::HalfMvArgs args{x, m, cols_, w_ + first * cols_, cols_, bf16_, y, y_stride};
    simd::kernels().half_mv(args, 0, count);
}

}  // namespace mx
