// The many-row weight product. x is packed once into panels of 32 rows
// (32 values per k, zero rows past m). The output is cut into blocks of
// mb x rows by nb weight rows; threads take blocks as they finish. A block
// walks k in stretches of weight_gemm_kc: it asks the loader for its weight
// rows over the stretch, then runs tiles of 32 x rows by a few weight rows
// that keep their sums in registers, one multiply-add per k in order (so the
// sums do not depend on how the work is cut). Sums collect in a block buffer
// laid out by weight row and are written to y at the end. On the bfloat16
// path x is packed as bfloat16 pairs and the loader hands over weight rows
// as pairs too; a tile then takes one dot-product instruction per pair of k.
// Its blocks are taller (every row up to 512 of them, so each weight row is
// loaded once for as many rows as possible) and as wide as still leaves two
// blocks per thread. Where the processor has matrix tiles (AMX) the same
// blocks go to them: 16 weight rows by 16 rows of x per tile, 32 values of k
// per tile product, k padded with zero pairs to a multiple of 32.
#include "weight_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/switches.h"
#include "float_buffer.h"
#include "simd/simd.h"
#include "simd/tile_layout.h"
#include "thread_pool.h"

namespace mx::detail {
namespace {

constexpr std::int64_t mr = 32;  // x rows per tile
constexpr std::int64_t kc = weight_gemm_kc;
constexpr std::int64_t kc_pairs = kc / 2;

// One tile: c[j * ldc + i] = fma chain over t < len of a[t * 32 + i] * b[j * kc + t],
// continuing from the c values, for i < 32 and j < NR.
template <int NR>
__attribute__((target("avx512f"))) void tile_avx512(const float* a, const float* b, std::int64_t len, float* c,
                                                    std::int64_t ldc) {
    __m512 acc[NR][2];
    for (int j = 0; j < NR; ++j) {
        acc[j][0] = _mm512_loadu_ps(c + j * ldc);
        acc[j][1] = _mm512_loadu_ps(c + j * ldc + 16);
    }
    for (std::int64_t t = 0; t < len; ++t) {
        const __m512 a0 = _mm512_loadu_ps(a + t * mr), a1 = _mm512_loadu_ps(a + t * mr + 16);
#pragma GCC unroll 16
        for (int j = 0; j < NR; ++j) {
            const __m512 w = _mm512_set1_ps(b[j * kc + t]);
            acc[j][0] = _mm512_fmadd_ps(a0, w, acc[j][0]);
            acc[j][1] = _mm512_fmadd_ps(a1, w, acc[j][1]);
        }
    }
    for (int j = 0; j < NR; ++j) {
        _mm512_storeu_ps(c + j * ldc, acc[j][0]);
        _mm512_storeu_ps(c + j * ldc + 16, acc[j][1]);
    }
}

template <int NR>
__attribute__((target("avx2,fma"))) void tile_avx2(const float* a, const float* b, std::int64_t len, float* c,
                                                   std::int64_t ldc) {
    __m256 acc[NR][4];
    for (int j = 0; j < NR; ++j)
        for (int q = 0; q < 4; ++q) acc[j][q] = _mm256_loadu_ps(c + j * ldc + 8 * q);
    for (std::int64_t t = 0; t < len; ++t) {
        __m256 av[4];
        for (int q = 0; q < 4; ++q) av[q] = _mm256_loadu_ps(a + t * mr + 8 * q);
#pragma GCC unroll 16
        for (int j = 0; j < NR; ++j) {
            const __m256 w = _mm256_broadcast_ss(b + j * kc + t);
            for (int q = 0; q < 4; ++q) acc[j][q] = _mm256_fmadd_ps(av[q], w, acc[j][q]);
        }
    }
    for (int j = 0; j < NR; ++j)
        for (int q = 0; q < 4; ++q) _mm256_storeu_ps(c + j * ldc + 8 * q, acc[j][q]);
}

// The bfloat16 tile: a holds 32 rows of pairs per t ([t][32]), b row j
// holds pairs at b[j * ldb + t]; c as above.
template <int NR>
__attribute__((target("avx512f,avx512bf16"))) void tile_bf16(const std::uint32_t* a, const std::uint32_t* b,
                                                             std::int64_t ldb, std::int64_t pairs, float* c,
                                                             std::int64_t ldc) {
    __m512 acc[NR][2];
    for (int j = 0; j < NR; ++j) {
        acc[j][0] = _mm512_loadu_ps(c + j * ldc);
        acc[j][1] = _mm512_loadu_ps(c + j * ldc + 16);
    }
    for (std::int64_t t = 0; t < pairs; ++t) {
        const __m512bh a0 = (__m512bh)_mm512_loadu_si512(a + t * mr);
        const __m512bh a1 = (__m512bh)_mm512_loadu_si512(a + t * mr + 16);
#pragma GCC unroll 16
        for (int j = 0; j < NR; ++j) {
            const __m512bh w = (__m512bh)_mm512_set1_epi32(static_cast<int>(b[j * ldb + t]));
            acc[j][0] = _mm512_dpbf16_ps(acc[j][0], a0, w);
            acc[j][1] = _mm512_dpbf16_ps(acc[j][1], a1, w);
        }
    }
    for (int j = 0; j < NR; ++j) {
        _mm512_storeu_ps(c + j * ldc, acc[j][0]);
        _mm512_storeu_ps(c + j * ldc + 16, acc[j][1]);
    }
}
constexpr std::int64_t bf16_tile_rows = 12;

// ---- the matrix tiles ----

// Whether the processor has bfloat16 matrix tiles and the kernel lets this
// process use them (their state is saved only for processes that ask).
bool amx_present() {
    static const bool present = [] {
        if (!__builtin_cpu_supports("amx-tile") || !__builtin_cpu_supports("amx-bf16")) return false;
        constexpr long request_permission = 0x1023, tile_data = 18;
        return syscall(SYS_arch_prctl, request_permission, tile_data) == 0;
    }();
    return present;
}

std::atomic<bool>& amx_wanted() {
    static std::atomic<bool> wanted{base::switches().mx_amx};
    return wanted;
}

constexpr std::int64_t amx_rows = 32;      // weight rows per tile pass (two tiles)
constexpr std::int64_t amx_pairs = 16;     // pairs of k per tile product
constexpr std::int64_t amx_max_tiles = 4;  // tile passes per block

// The tile layout of a calling thread while it lives: tiles 0-3 sums
// (16 x 16 floats), 4-5 weight rows (16 x 16 pairs), 6-7 rows of x as pairs
// (16 pairs x 16 rows).
constexpr simd::TileLayout amx_layout{1, 0, {}, {64, 64, 64, 64, 64, 64, 64, 64}, {16, 16, 16, 16, 16, 16, 16, 16}};

// Sums of weight rows [0, 32) (b, row j at b + j * ldb) and the 32 rows of
// a panel of x (a, pair t of row i at a + t * 32 + i) over `steps` times 16
// pairs, added to c[j * ldc + i].
__attribute__((target("amx-tile,amx-bf16"))) void tile_amx(const std::uint32_t* a, const std::uint32_t* b,
                                                           std::int64_t ldb, std::int64_t steps, float* c,
                                                           std::int64_t ldc) {
    const std::int64_t c_bytes = ldc * 4, b_bytes = ldb * 4, a_bytes = mr * 4;
    _tile_loadd(0, c, c_bytes);
    _tile_loadd(1, c + 16, c_bytes);
    _tile_loadd(2, c + 16 * ldc, c_bytes);
    _tile_loadd(3, c + 16 * ldc + 16, c_bytes);
    for (std::int64_t s = 0; s < steps; ++s) {
        const std::uint32_t* bs = b + s * amx_pairs;
        const std::uint32_t* as = a + s * amx_pairs * mr;
        _tile_loadd(4, bs, b_bytes);
        _tile_loadd(5, bs + 16 * ldb, b_bytes);
        _tile_loadd(6, as, a_bytes);
        _tile_loadd(7, as + 16, a_bytes);
        _tile_dpbf16ps(0, 4, 6);
        _tile_dpbf16ps(1, 4, 7);
        _tile_dpbf16ps(2, 5, 6);
        _tile_dpbf16ps(3, 5, 7);
    }
    _tile_stored(0, c, c_bytes);
    _tile_stored(1, c + 16, c_bytes);
    _tile_stored(2, c + 16 * ldc, c_bytes);
    _tile_stored(3, c + 16 * ldc + 16, c_bytes);
}

void tile_scalar(const float* a, const float* b, std::int64_t len, float* c, std::int64_t) {
    for (std::int64_t t = 0; t < len; ++t)
        for (std::int64_t i = 0; i < mr; ++i) c[i] = std::fma(a[t * mr + i], b[t], c[i]);
}

struct TileKernel {
    void (*run)(const float* a, const float* b, std::int64_t len, float* c, std::int64_t ldc);
    std::int64_t rows;  // weight rows per tile
};

TileKernel tile_kernel() {
    switch (simd::kernels().isa) {
        case simd::Isa::avx512:
        case simd::Isa::avx512_bf16: return {tile_avx512<12>, 12};
        case simd::Isa::avx2: return {tile_avx2<3>, 3};
        default: return {tile_scalar, 1};
    }
}

// Weight rows per block: a multiple of every tile's row count.
constexpr std::int64_t nb_max = 192, nb_min = 48;
constexpr std::int64_t mb_max = 256, mb_min = 64;

// x [m, k] as panels of 32 rows: panel p holds x[32p + i, t] at
// (p * k + t) * 32 + i, zero past row m. Written 64 values of k at a time,
// so the stretch being filled stays in the first-level cache.
void pack_rows(const void* x, Dtype type, std::int64_t m, std::int64_t k, float* packed) {
    constexpr std::int64_t chunk = 64;
    const std::int64_t panels = (m + mr - 1) / mr, chunks = (k + chunk - 1) / chunk;
    const std::size_t item = size_of(type);
    parallel_for(panels * chunks, 4, [&](std::int64_t b0, std::int64_t b1) {
        float row[chunk];
        for (std::int64_t b = b0; b < b1; ++b) {
            const std::int64_t p = b / chunks, t0 = (b % chunks) * chunk, len = std::min(chunk, k - t0);
            float* dst = packed + (p * k + t0) * mr;
            for (std::int64_t i = 0; i < mr; ++i) {
                const std::int64_t r = p * mr + i;
                if (r < m) floats_from(static_cast<const char*>(x) + (r * k + t0) * item, type, row, len);
                else std::fill_n(row, len, 0.0f);
                for (std::int64_t t = 0; t < len; ++t) dst[t * mr + i] = row[t];
            }
        }
    });
}

// x [m, k] as panels of 32 rows of bfloat16 pairs: pair t of row 32p + i at
// (p * pairs + t) * 32 + i, zero past row m and past k (pairs at least
// (k + 1) / 2). bfloat16 rows are copied word by word; float32 ones (holding
// bfloat16 values) rounded.
void pack_rows_bf16(const void* x, Dtype type, std::int64_t m, std::int64_t k, std::int64_t pairs,
                    std::uint32_t* packed) {
    constexpr std::int64_t chunk = 32;  // pairs
    const std::int64_t panels = (m + mr - 1) / mr, chunks = (pairs + chunk - 1) / chunk;
    const auto& kern = simd::kernels();
    parallel_for(panels * chunks, 4, [&](std::int64_t b0, std::int64_t b1) {
        std::uint16_t bits[2 * chunk];
        for (std::int64_t b = b0; b < b1; ++b) {
            const std::int64_t p = b / chunks, t0 = (b % chunks) * chunk, len = std::min(chunk, pairs - t0);
            const std::int64_t values = std::clamp<std::int64_t>(k - 2 * t0, 0, 2 * len);
            std::uint32_t* dst = packed + (p * pairs + t0) * mr;
            for (std::int64_t i = 0; i < mr; ++i) {
                const std::int64_t r = p * mr + i;
                std::fill_n(bits, 2 * len, std::uint16_t{0});
                if (r < m && type == bfloat16)
                    std::memcpy(bits, static_cast<const std::uint16_t*>(x) + r * k + 2 * t0, values * 2);
                else if (r < m) kern.f32_to_bf16(static_cast<const float*>(x) + r * k + 2 * t0, bits, values);
                for (std::int64_t t = 0; t < len; ++t) std::memcpy(dst + t * mr + i, bits + 2 * t, 4);
            }
        }
    });
}

// Block sizes: mb rows of x (whole panels) by nb weight rows.
struct Blocking {
    std::int64_t mb, nb;
};

// The float32 path: blocks as large as still gives every thread a few of
// them (larger blocks read x and convert weight rows fewer times). Heights
// stay whole tiles: a block's tiles write 32 rows of its buffer and read
// whole panels of x.
Blocking float_blocking(std::int64_t m, std::int64_t n, std::int64_t threads) {
    const std::int64_t panels = (m + mr - 1) / mr;
    Blocking b{std::min(mb_max, panels * mr), nb_max};
    auto blocks = [&] { return ((m + b.mb - 1) / b.mb) * ((n + b.nb - 1) / b.nb); };
    while (blocks() < 4 * threads && (b.mb > mb_min || b.nb > nb_min)) {
        if (b.nb > nb_min) b.nb /= 2;
        else b.mb = std::max(mb_min, b.mb / 2 / mr * mr);
    }
    return b;
}

// The bfloat16 path: row blocks of at most 16 panels, as even as they come,
// and the widest blocks of whole tiles of `tile_rows` weight rows (at most
// max_tiles) that still make two blocks per thread.
constexpr std::int64_t bf16_max_panels = 16, bf16_max_tiles = 8;
Blocking bf16_blocking(std::int64_t m, std::int64_t n, std::int64_t threads, std::int64_t tile_rows,
                       std::int64_t max_tiles) {
    const std::int64_t panels = (m + mr - 1) / mr;
    const std::int64_t row_blocks = (panels + bf16_max_panels - 1) / bf16_max_panels;
    const std::int64_t tiles = (n + tile_rows - 1) / tile_rows;
    const std::int64_t col_blocks = (2 * threads + row_blocks - 1) / row_blocks;
    return {(panels + row_blocks - 1) / row_blocks * mr, std::clamp<std::int64_t>(tiles / col_blocks, 1, max_tiles) * tile_rows};
}

// y rows [0, rows), columns [0, cols) (y at the block's first element) from
// a block buffer laid out by weight row (c[j * ldc + i]): sixteen rows at a
// time turned into rows in buf, then converted and stored.
void write_block(const float* c, std::int64_t ldc, std::int64_t rows, std::int64_t cols, float* buf, char* y,
                 Dtype y_type, std::int64_t ldy) {
    const std::size_t y_item = size_of(y_type);
    const auto transpose = simd::kernels().transpose_floats;
    for (std::int64_t i0 = 0; i0 < rows; i0 += 16) {
        const std::int64_t h = std::min<std::int64_t>(16, rows - i0);
        if (transpose) transpose(c + i0, ldc, h, cols, buf, cols);
        else
            for (std::int64_t i = 0; i < h; ++i)
                for (std::int64_t j = 0; j < cols; ++j) buf[i * cols + j] = c[j * ldc + i0 + i];
        for (std::int64_t i = 0; i < h; ++i) floats_to(buf + i * cols, y + (i0 + i) * ldy * y_item, y_type, cols);
    }
}

// The blocks of the product, taken by the threads as they finish: each adds
// the stretches of k to its sums with `stretch(j0, cols, tile0, tiles, k0,
// len, c, ldc)` (made once per thread by make_stretch(nb)) and writes them.
template <class MakeStretch>
void run_blocks(std::int64_t m, std::int64_t k, std::int64_t n, void* y, Dtype y_type, std::int64_t ldy,
                Blocking blocking, const MakeStretch& make_stretch) {
    const std::size_t y_item = size_of(y_type);
    const auto [mb, nb] = blocking;
    const std::int64_t col_blocks = (n + nb - 1) / nb, count = ((m + mb - 1) / mb) * col_blocks;
    std::atomic<std::int64_t> next{0};
    parallel_for(std::min<std::int64_t>(thread_count(), count), 1, [&](std::int64_t, std::int64_t) {
        auto stretch = make_stretch(nb);
        FloatBuffer c(static_cast<std::size_t>(nb * mb)), out(static_cast<std::size_t>(16 * nb));
        for (std::int64_t b = next.fetch_add(1); b < count; b = next.fetch_add(1)) {
            const std::int64_t i0 = (b / col_blocks) * mb, j0 = (b % col_blocks) * nb;
            const std::int64_t rows = std::min(mb, m - i0), cols = std::min(nb, n - j0);
            std::fill_n(c.data(), nb * mb, 0.0f);
            for (std::int64_t k0 = 0; k0 < k; k0 += kc)
                stretch(j0, cols, i0 / mr, (rows + mr - 1) / mr, k0, std::min(kc, k - k0), c.data(), mb);
            write_block(c.data(), mb, rows, cols, out.data(), static_cast<char*>(y) + (i0 * ldy + j0) * y_item, y_type, ldy);
        }
    });
}

// y = 0 for an empty inner dimension.
void write_zeros(std::int64_t m, std::int64_t n, void* y, Dtype y_type, std::int64_t ldy) {
    std::vector<float> zeros(static_cast<std::size_t>(n), 0.0f);
    for (std::int64_t i = 0; i < m; ++i) floats_to(zeros.data(), static_cast<char*>(y) + i * ldy * size_of(y_type), y_type, n);
}

}  // namespace

bool weight_gemm_bf16_dot() { return simd::kernels().isa == simd::Isa::avx512_bf16; }

void weight_gemm(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                 const WeightRowLoader& load, void* y, Dtype y_type, std::int64_t ldy) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) return write_zeros(m, n, y, y_type, ldy);
    const std::int64_t panels = (m + mr - 1) / mr;
    const TileKernel tile = tile_kernel();
    FloatBuffer packed(static_cast<std::size_t>(panels * mr * k));
    pack_rows(x, x_type, m, k, packed.data());
    run_blocks(m, k, n, y, y_type, ldy, float_blocking(m, n, thread_count()), [&](std::int64_t nb) {
        auto w = std::make_shared<FloatBuffer>(static_cast<std::size_t>(nb * kc));
        return [&, w](std::int64_t j0, std::int64_t cols, std::int64_t tile0, std::int64_t tiles, std::int64_t k0,
                      std::int64_t len, float* c, std::int64_t ldc) {
            const std::int64_t padded = (cols + tile.rows - 1) / tile.rows * tile.rows;
            std::fill_n(w->data() + cols * kc, (padded - cols) * kc, 0.0f);
            load(j0, j0 + cols, k0, len, w->data(), kc);
            for (std::int64_t jt = 0; jt < padded; jt += tile.rows)
                for (std::int64_t it = 0; it < tiles; ++it)
                    tile.run(packed.data() + ((tile0 + it) * k + k0) * mr, w->data() + jt * kc, len,
                             c + jt * ldc + it * mr, ldc);
        };
    });
}

namespace {

// The bfloat16 product with weight rows from `load`, or read in place from
// `rows` when set (whole tiles of whole stretches; the rest copied through
// `load`).
void bf16_product(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                  const WeightPairLoader& load, const WeightPairRows* rows, void* y, Dtype y_type, std::int64_t ldy) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) return write_zeros(m, n, y, y_type, ldy);
    const bool amx = amx_tiles();
    const std::int64_t panels = (m + mr - 1) / mr, step = amx ? amx_pairs : 1;
    const std::int64_t pairs = ((k + 1) / 2 + step - 1) / step * step;
    const std::int64_t tile_rows = amx ? amx_rows : bf16_tile_rows;
    FloatBuffer packed(static_cast<std::size_t>(panels * mr * pairs));
    pack_rows_bf16(x, x_type, m, k, pairs, packed.words());
    const Blocking blocking = bf16_blocking(m, n, thread_count(), tile_rows, amx ? amx_max_tiles : bf16_max_tiles);
    run_blocks(m, k, n, y, y_type, ldy, blocking, [&](std::int64_t nb) {
        // Zero rows past the block's last column, zero pairs past the
        // stretch's last value up to a whole tile product.
        auto wb = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(nb * kc_pairs));
        auto session = amx ? std::make_shared<simd::TileScope>(amx_layout) : nullptr;
        return [&, wb, session](std::int64_t j0, std::int64_t cols, std::int64_t tile0, std::int64_t tiles,
                                std::int64_t k0, std::int64_t len, float* c, std::int64_t ldc) {
            const std::int64_t padded = (cols + tile_rows - 1) / tile_rows * tile_rows;
            const std::int64_t used = (len + 1) / 2, whole = (used + step - 1) / step * step;
            const std::uint32_t* b = wb->data();
            std::int64_t ldb = kc_pairs;
            if (rows && whole == used && cols == padded) {
                b = rows->rows + j0 * rows->ld + k0 / 2;
                ldb = rows->ld;
            } else {
                load(j0, j0 + cols, k0, len, wb->data(), kc_pairs);
                if (whole != used)
                    for (std::int64_t j = 0; j < cols; ++j)
                        std::fill_n(wb->data() + j * kc_pairs + used, whole - used, 0u);
                std::fill(wb->begin() + cols * kc_pairs, wb->begin() + padded * kc_pairs, 0u);
            }
            // Each panel's stretch of x stays in the first-level cache while
            // the block's weight tiles pass over it.
            for (std::int64_t it = 0; it < tiles; ++it) {
                const std::uint32_t* panel = packed.words() + ((tile0 + it) * pairs + k0 / 2) * mr;
                for (std::int64_t jt = 0; jt < padded; jt += tile_rows) {
                    if (amx) tile_amx(panel, b + jt * ldb, ldb, whole / amx_pairs, c + jt * ldc + it * mr, ldc);
                    else tile_bf16<bf16_tile_rows>(panel, b + jt * ldb, ldb, used, c + jt * ldc + it * mr, ldc);
                }
            }
        };
    });
}

}  // namespace

void weight_gemm_bf16(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                      const WeightPairLoader& load, void* y, Dtype y_type, std::int64_t ldy) {
    bf16_product(x, x_type, m, k, n, load, nullptr, y, y_type, ldy);
}

void weight_gemm_bf16(const void* x, Dtype x_type, std::int64_t m, std::int64_t k, std::int64_t n,
                      const WeightPairRows& w, void* y, Dtype y_type, std::int64_t ldy) {
    const WeightPairLoader copy = [&](std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t len,
                                      std::uint32_t* out, std::int64_t ld) {
        for (std::int64_t j = j0; j < j1; ++j)
            std::memcpy(out + (j - j0) * ld, w.rows + j * w.ld + k0 / 2, static_cast<std::size_t>(len / 2) * 4);
    };
    bf16_product(x, x_type, m, k, n, copy, &w, y, y_type, ldy);
}

bool amx_tiles() { return amx_wanted().load(std::memory_order_relaxed) && amx_present(); }

bool use_amx_tiles(bool on) {
    amx_wanted().store(on);
    return amx_present();
}

WeightPairLoader rounded_pairs(WeightRowLoader load) {
    return [load = std::move(load)](std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t len,
                                    std::uint32_t* out, std::int64_t ld) {
        thread_local std::vector<float> rows;
        const std::int64_t even = (len + 1) / 2 * 2;
        rows.resize(std::max(rows.size(), static_cast<std::size_t>((j1 - j0) * even)));
        load(j0, j1, k0, len, rows.data(), even);
        const auto& kern = simd::kernels();
        for (std::int64_t j = 0; j < j1 - j0; ++j) {
            float* row = rows.data() + j * even;
            if (even != len) row[len] = 0.0f;
            kern.f32_to_bf16(row, reinterpret_cast<std::uint16_t*>(out + j * ld), even);
        }
    };
}

}  // namespace mx::detail
