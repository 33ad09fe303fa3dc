// Quantization in the checkpoint layouts and the quantized products. Few
// activation rows (decode) go through the SIMD matrix-vector kernel, split
// over output rows; many rows (prefill) go through the weight product,
// which dequantizes a stretch of weight rows at a time as its blocks need
// them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "base/switches.h"
#include "dispatch.h"
#include "mx/quantized.h"
#include "float_buffer.h"
#include "quantized_kernels.h"
#include "thread_pool.h"
#include "weight_gemm.h"

namespace mx::detail {
namespace {

static_assert(qmv_max_rows <= simd::qmv_tile_max_rows, "the matrix tiles take every few-row product");
// Float32 values per dequantized weight tile of the untransposed product.
constexpr std::int64_t tile_values = std::int64_t(1) << 21;

simd::QFormat format_of(const QuantSpec& s) {
    switch (s.mode) {
        case QuantMode::mxfp4:
        case QuantMode::nvfp4: return simd::QFormat::fp4;
        case QuantMode::mxfp8: return simd::QFormat::fp8;
        case QuantMode::affine: break;
    }
    switch (s.bits) {
        case 2: return simd::QFormat::affine2;
        case 3: return simd::QFormat::affine3;
        case 4: return simd::QFormat::affine4;
        case 5: return simd::QFormat::affine5;
        case 6: return simd::QFormat::affine6;
        default: return simd::QFormat::affine8;
    }
}

simd::ScaleType scale_type_of(const QuantSpec& s, Dtype scales) {
    if (s.mode == QuantMode::nvfp4) return simd::ScaleType::e4m3;
    if (s.mode != QuantMode::affine) return simd::ScaleType::e8m0;
    switch (scales) {
        case float32: return simd::ScaleType::f32;
        case bfloat16: return simd::ScaleType::bf16;
        case float16: return simd::ScaleType::f16;
        default: fail("quantized weights: scales must be float32, float16 or bfloat16");
    }
}

inline void put_code(std::uint32_t* row, std::int64_t i, int bits, std::uint32_t code) {
    std::int64_t bit = i * bits;
    std::int64_t word = bit >> 5;
    int shift = static_cast<int>(bit & 31);
    row[word] |= code << shift;
    if (shift + bits > 32) row[word + 1] |= code >> (32 - shift);
}

// One quantized matrix: `rows` packed rows of `cols` values each.
struct QMatrix {
    const std::uint32_t* w;
    const void* scales;
    const void* biases;
    std::int64_t rows, cols;
    QuantSpec layout;
    simd::ScaleType scale_type;
    bool stack;  // a matrix of a stack of experts

    std::int64_t words() const { return cols * layout.bits / 32; }
    std::int64_t groups() const { return cols / layout.group; }
};

// Matrix `index` of a stack of quantized matrices.
QMatrix qmatrix(const array& wq, const array& scales, const array& biases, const QuantSpec& layout,
                std::int64_t rows, std::int64_t index) {
    std::int64_t cols = wq.shape(-1) * 32 / layout.bits;
    std::int64_t groups = cols / layout.group;
    std::size_t si = scales.itemsize();
    return QMatrix{ptr<std::uint32_t>(wq) + index * rows * (cols * layout.bits / 32),
                   base(scales) + index * rows * groups * si,
                   biases.valid() ? base(biases) + index * rows * groups * si : nullptr,
                   rows,
                   cols,
                   layout,
                   scale_type_of(layout, scales.dtype()),
                   wq.ndim() > 2};
}

// The weight fields of the SIMD kernels' arguments for this matrix.
simd::QmvArgs weight_args(const QMatrix& m) {
    simd::QmvArgs a;
    a.k = m.cols;
    a.w = m.w;
    a.w_stride = m.words();
    a.scales = m.scales;
    a.biases = m.biases;
    a.s_stride = m.groups();
    a.scale_type = m.scale_type;
    a.group = m.layout.group;
    a.format = format_of(m.layout);
    return a;
}

// Rows [r0, r1) of the matrix as float32, cols values per row.
void dequantize_rows(const QMatrix& m, std::int64_t r0, std::int64_t r1, float* out) {
    simd::kernels().dequantize(weight_args(m), r0, r1, out);
}

std::size_t scale_bytes(simd::ScaleType t) {
    switch (t) {
        case simd::ScaleType::f32: return 4;
        case simd::ScaleType::bf16:
        case simd::ScaleType::f16: return 2;
        default: return 1;
    }
}

// The arguments of the matrix's columns [c0, c0 + len), c0 and len
// multiples of the group size.
simd::QmvArgs stretch_args(const QMatrix& m, std::int64_t c0, std::int64_t len) {
    simd::QmvArgs a = weight_args(m);
    const std::size_t sb = scale_bytes(m.scale_type);
    a.k = len;
    a.w = m.w + c0 * m.layout.bits / 32;
    a.scales = static_cast<const char*>(m.scales) + c0 / m.layout.group * sb;
    if (m.biases) a.biases = static_cast<const char*>(m.biases) + c0 / m.layout.group * sb;
    return a;
}

// Rows [r0, r1) of the matrix over columns [c0, c0 + len) as float32, row r
// at out + (r - r0) * ld.
void dequantize_stretch(const QMatrix& m, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t len,
                        float* out, std::int64_t ld) {
    const simd::QmvArgs a = stretch_args(m, c0, len);
    const auto& kern = simd::kernels();
    for (std::int64_t r = r0; r < r1; ++r) kern.dequantize(a, r, r + 1, out + (r - r0) * ld);
}

// The same stretch as bfloat16 pairs, for weights qmv_bf16 takes.
void dequantize_stretch_bf16(const QMatrix& m, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t len,
                             std::uint32_t* out, std::int64_t ld) {
    const simd::QmvArgs a = stretch_args(m, c0, len);
    simd::kernels().dequantize_bf16(a, r0, r1, out, ld);
}

// ---- quantization ----

// The code of the table value nearest to v (ties to the even code); table
// holds the non-negative values in ascending order, the sign is bit `sign`.
std::uint32_t nearest_code(float v, const float* table, int count, std::uint32_t sign_bit) {
    float a = std::fabs(v);
    int hi = static_cast<int>(std::lower_bound(table, table + count, a) - table);
    std::uint32_t code;
    if (hi >= count) code = count - 1;  // saturate at the largest finite value
    else if (hi == 0) code = 0;
    else {
        float dl = a - table[hi - 1], dh = table[hi] - a;
        code = dl < dh ? hi - 1 : dh < dl ? hi : ((hi - 1) % 2 == 0 ? hi - 1 : hi);
    }
    return (std::signbit(v) && code != 0) ? code | sign_bit : code;
}

struct FpTables {
    float e2m1[8];
    float e4m3[127];  // codes 0..126 (127 is NaN)
    FpTables() {
        for (int i = 0; i < 8; ++i) e2m1[i] = simd::e2m1_value(static_cast<std::uint8_t>(i));
        for (int i = 0; i < 127; ++i) e4m3[i] = simd::e4m3_value(static_cast<std::uint8_t>(i));
    }
};
const FpTables& fp_tables() {
    static const FpTables t;
    return t;
}

// One group of float values into codes, its scale and bias (stored in the
// scales' type; the codes are computed against the stored values).
template <class S>
void quantize_affine_group(const float* v, int n, int bits, std::uint32_t* codes, S& scale_out, S& bias_out) {
    float lo = *std::min_element(v, v + n), hi = *std::max_element(v, v + n);
    float levels = static_cast<float>((1 << bits) - 1);
    scale_out = convert<S>((hi - lo) / levels);
    bias_out = convert<S>(lo);
    float s = convert<float>(scale_out), b = convert<float>(bias_out);
    for (int i = 0; i < n; ++i) {
        float q = s > 0.0f ? std::nearbyint((v[i] - b) / s) : 0.0f;
        codes[i] = q >= 0.0f ? static_cast<std::uint32_t>(std::min(q, levels)) : 0u;  // NaN gives 0
    }
}

// Microscaling: the E8M0 scale 2^e with e = floor(log2(max |v|)) − emax.
std::uint8_t quantize_mx_group(const float* v, int n, bool fp4, std::uint32_t* codes) {
    const FpTables& t = fp_tables();
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) amax = std::max(amax, std::fabs(v[i]));
    int e = amax > 0.0f ? std::ilogb(amax) - (fp4 ? 2 : 8) : -127;
    e = std::clamp(e, -127, 127);
    float inv = std::ldexp(1.0f, -e);
    for (int i = 0; i < n; ++i)
        codes[i] = fp4 ? nearest_code(v[i] * inv, t.e2m1, 8, 8u) : nearest_code(v[i] * inv, t.e4m3, 127, 128u);
    return static_cast<std::uint8_t>(e + 127);
}

// NVFP4: an E4M3 scale of max |v| / 6.
std::uint8_t quantize_nv_group(const float* v, int n, std::uint32_t* codes) {
    const FpTables& t = fp_tables();
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) amax = std::max(amax, std::fabs(v[i]));
    std::uint8_t sc = static_cast<std::uint8_t>(nearest_code(amax / 6.0f, t.e4m3, 127, 128u));
    float s = simd::e4m3_value(sc);
    for (int i = 0; i < n; ++i) codes[i] = s > 0.0f ? nearest_code(v[i] / s, t.e2m1, 8, 8u) : 0u;
    return sc;
}

}  // namespace

QuantSpec quant_spec(const std::string& mode, int group, int bits, const char* op) {
    std::string where = std::string(op) + ": ";
    if (mode == "affine") {
        if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
            fail(where + "affine bits must be 2, 3, 4, 5, 6 or 8, got " + std::to_string(bits));
        if (group != 32 && group != 64 && group != 128)
            fail(where + "affine group size must be 32, 64 or 128, got " + std::to_string(group));
        return {QuantMode::affine, bits, group};
    }
    QuantSpec s;
    if (mode == "mxfp4") s = {QuantMode::mxfp4, 4, 32};
    else if (mode == "mxfp8") s = {QuantMode::mxfp8, 8, 32};
    else if (mode == "nvfp4") s = {QuantMode::nvfp4, 4, 16};
    else fail(where + "unknown quantization mode '" + mode + "'");
    if (bits != s.bits || group != s.group)
        fail(where + mode + " needs bits " + std::to_string(s.bits) + " and group size " + std::to_string(s.group));
    return s;
}

Dtype scale_dtype(const QuantSpec& layout, Dtype float_type) {
    return layout.mode == QuantMode::affine ? float_type : uint8;
}

void quantize_kernel(const array& w, const QuantSpec& layout, array& wq, array& scales, array& biases) {
    allocate(wq);
    allocate(scales);
    if (biases.valid()) allocate(biases);
    std::int64_t k = w.shape(-1);
    std::int64_t rows = k ? static_cast<std::int64_t>(w.size()) / k : 0;
    std::int64_t words = k * layout.bits / 32, groups = k / layout.group;
    std::memset(base(wq), 0, wq.nbytes());
    dispatch(scales.dtype(), [&]<class S>() {
        if constexpr (std::is_same_v<S, float> || std::is_same_v<S, bfloat16_t> || std::is_same_v<S, float16_t> ||
                      std::is_same_v<S, std::uint8_t>) {
            parallel_for(rows, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(k, 1)), [&](std::int64_t r0,
                                                                                                   std::int64_t r1) {
                std::vector<float> v(k);
                std::vector<std::uint32_t> codes(layout.group);
                for (std::int64_t r = r0; r < r1; ++r) {
                    floats_from(base(w) + r * k * w.itemsize(), w.dtype(), v.data(), k);
                    std::uint32_t* row = ptr<std::uint32_t>(wq) + r * words;
                    for (std::int64_t g = 0; g < groups; ++g) {
                        const float* gv = v.data() + g * layout.group;
                        S* sc = ptr<S>(scales) + r * groups + g;
                        if constexpr (std::is_same_v<S, std::uint8_t>) {
                            *sc = layout.mode == QuantMode::nvfp4
                                      ? quantize_nv_group(gv, layout.group, codes.data())
                                      : quantize_mx_group(gv, layout.group, layout.bits == 4, codes.data());
                        } else {
                            quantize_affine_group(gv, layout.group, layout.bits, codes.data(), *sc,
                                                  ptr<S>(biases)[r * groups + g]);
                        }
                        for (int i = 0; i < layout.group; ++i) put_code(row, g * layout.group + i, layout.bits, codes[i]);
                    }
                }
            });
        } else {
            fail("quantize: unsupported scale type");
        }
    });
}

void dequantize_kernel(const array& wq, const array& scales, const array& biases, const QuantSpec& layout,
                       array& out) {
    std::int64_t cols = out.shape(-1);
    std::int64_t rows = cols ? static_cast<std::int64_t>(out.size()) / cols : 0;
    QMatrix m = qmatrix(wq, scales, biases, layout, rows, 0);
    allocate(out);
    char* dst = base(out);
    std::size_t item = out.itemsize();
    parallel_for(rows, std::max<std::int64_t>(1, 8192 / std::max<std::int64_t>(cols, 1)), [&](std::int64_t r0,
                                                                                              std::int64_t r1) {
        std::vector<float> tmp(cols);
        for (std::int64_t r = r0; r < r1; ++r) {
            dequantize_rows(m, r, r + 1, tmp.data());
            floats_to(tmp.data(), dst + r * cols * item, out.dtype(), cols);
        }
    });
}

namespace {

// y [m, n] = x [m, k] @ W.T for many rows (x and y of float types): the
// weight product, dequantizing each stretch of weight rows as it needs it;
// bfloat16 rows take the weight as bfloat16 (the dot-product instructions).
void qmm_many_rows(const void* x, Dtype x_type, std::int64_t m, const QMatrix& w, void* y, Dtype y_type) {
    WeightRowLoader floats = [&](std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t len, float* out,
                                 std::int64_t ld) { dequantize_stretch(w, j0, j1, k0, len, out, ld); };
    if (x_type != bfloat16 || !weight_gemm_bf16_dot()) return weight_gemm(x, x_type, m, w.cols, w.rows, floats, y, y_type, w.rows);
    if (!simd::qmv_bf16_takes(weight_args(w)))
        return weight_gemm_bf16(x, x_type, m, w.cols, w.rows, rounded_pairs(floats), y, y_type, w.rows);
    // 4-bit rows straight to the pairs the one-row products take.
    weight_gemm_bf16(x, x_type, m, w.cols, w.rows,
                     [&](std::int64_t j0, std::int64_t j1, std::int64_t k0, std::int64_t len, std::uint32_t* out,
                         std::int64_t ld) { dequantize_stretch_bf16(w, j0, j1, k0, len, out, ld); },
                     y, y_type, w.rows);
}

// Whether the processor's matrix tiles take few bfloat16 rows on the dot
// products (one row too: the tiles add in an order of their own, so a
// row's sums are the same at any row count only if every count takes them).
bool row_tiles() { return simd::kernels().qmv_bf16_tiles && amx_tiles(); }

std::atomic<bool>& row_tiles_preferred() {
    static std::atomic<bool> preferred{false};
    return preferred;
}

// Whether few bfloat16 rows (one-token steps, verify passes, batched steps)
// against a weight run on the bfloat16 dot products (qmv_bf16, or its
// matrix tiles) or on the float kernels; one process gives rows of any
// count against one weight the same bits (MX_ROW_DOTS chooses for every
// weight).
//
// A dot product does twice the multiply-adds of a float one and the
// weights' bfloat16 look-ups cost less than the float kernels' conversions,
// so for one row the dot products are the faster where one costs up to
// about three float multiply-adds of time; some processors take nearly
// four, and there the float kernels decode about a sixth faster (measured
// once per process). A process that prefers the tiles (set_row_tiles_preferred)
// puts a model's own weights on them. Stacks of experts (`stack`) keep the
// one-row choice: a decode step multiplies each expert slot's row alone.
// (A processor without the dot products runs qmv_bf16 only in the scalar
// reference set, chosen on purpose: it keeps it.)
constexpr double kDotWorthFmas = 3.0;
bool few_rows_on_dots(bool stack) {
    if (!simd::kernels().qmv_bf16) return false;
    if (const std::optional<bool>& chosen = base::switches().mx_row_dots) return *chosen;
    if (!stack && row_tiles_preferred().load(std::memory_order_relaxed) && row_tiles()) return true;
    static const bool faster =
        !simd::kernels_for(simd::Isa::avx512_bf16) || simd::dot_time_in_fmas() <= kDotWorthFmas;
    return faster;
}

// x [m, k] as the row kernels of the weights `a` describes read it:
// bfloat16 words for qmv_bf16 (`bf16_rows`: x holds bfloat16 values, taken
// as they are where few_rows_on_dots(stack) says so), with those words as
// the matrix tiles' pairs where the tiles take them; floats in pair order
// for other 4-bit weights, nothing for the rest (which read x as it is).
// Prepared bfloat16 words of x.rows rows of k values, laid out for the
// matrix tiles too where they take them.
void lay_out_for_tiles(QuantizedRows::Prepared& x, std::int64_t k) {
    x.tiles = row_tiles();
    if (x.tiles && x.rows > 1) x.pairs = simd::tile_pairs(x.words.data(), x.rows, k);
}

QuantizedRows::Prepared prepare_rows(const simd::QmvArgs& a, const float* x, std::int64_t m, bool bf16_rows,
                                     bool stack) {
    QuantizedRows::Prepared out;
    out.rows = m;
    if (bf16_rows && few_rows_on_dots(stack) && simd::qmv_bf16_takes(a)) {
        out.words.resize(static_cast<std::size_t>(m * a.k));
        simd::dot_order(x, m, a.k, out.words.data());
        lay_out_for_tiles(out, a.k);
    } else if (a.format == simd::QFormat::affine4) {
        out.floats.resize(static_cast<std::size_t>(m * a.k));
        simd::pair_order(x, m, a.k, out.floats.data());
    }
    return out;
}

using RowKernel = void (*)(const simd::QmvArgs&, std::int64_t, std::int64_t);

// Points `a` at the rows of x from `row` on (a.m of them, at most
// qmv_max_rows), as prepare_rows left them (`plain`: x itself, for weights
// it leaves x to), and returns the kernel that reads them.
RowKernel point_at_rows(simd::QmvArgs& a, const QuantizedRows::Prepared& x, const float* plain, std::int64_t row) {
    if (x.tiles) {
        a.x_pairs = x.rows == 1 ? reinterpret_cast<const std::uint32_t*>(x.words.data()) : x.pairs.data() + row;
        a.x_pairs_stride = x.rows;
        return simd::kernels().qmv_bf16_tiles;
    }
    if (!x.words.empty()) {
        a.x_words = x.words.data() + row * a.k;
        return simd::kernels().qmv_bf16;
    }
    a.x = (x.floats.empty() ? plain : x.floats.data()) + row * a.k;
    a.x_in_pair_order = a.format == simd::QFormat::affine4;
    return simd::kernels().qmv;
}

// Runs run(t, e) over tiles [t, e) of n output rows, about eight tiles
// per thread, each a long contiguous stretch of the weight. The tiles are
// dealt in one run of neighbours per thread, which it takes in order (one
// stream of the weight, not a tile here and there); a thread done with its
// own run takes the tiles still left in the runs after it, up to the first
// it finds done, and the thread of run 0 those left in any: a core that is
// busy elsewhere delays no one, and at the end of a job a thread other
// than run 0's looks at one other run's line, not at all of them
// (bench_expert_products: fifteen lines that each come from another core
// took longer than a short product's tiles). Run r is at home on thread
// r: the rows the pool's read-ahead fetches there (qmv_max_rows).
template <class Run>
void over_output_tiles(std::int64_t n, const Run& run) {
    const std::int64_t tile = std::max<std::int64_t>(32, n / (8 * thread_count()) / 8 * 8);
    const std::int64_t tiles = (n + tile - 1) / tile;
    const std::int64_t runs = std::min<std::int64_t>(thread_count(), tiles);
    // The next tile of each run, each on a line of its own.
    struct alignas(64) Next {
        std::atomic<std::int64_t> tile;
    };
    std::vector<Next> next(static_cast<std::size_t>(runs));
    for (std::int64_t r = 0; r < runs; ++r) next[static_cast<std::size_t>(r)].tile.store(tiles * r / runs);
    // Runs the tiles left in run r; false when it had none left.
    const auto run_left_in = [&](std::int64_t r) {
        const std::int64_t end = tiles * (r + 1) / runs;
        std::atomic<std::int64_t>& word = next[static_cast<std::size_t>(r)].tile;
        // A look before each claim: a thread sweeping the runs at the end
        // of a job finds them taken without writing their lines.
        bool ran = false;
        while (word.load(std::memory_order_relaxed) < end) {
            const std::int64_t t = word.fetch_add(1);
            if (t >= end) break;
            run(t * tile, std::min(n, (t + 1) * tile));
            ran = true;
        }
        return ran;
    };
    parallel_for(runs, 1, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) run_left_in(r);
        for (std::int64_t i = 1; i < runs; ++i)
            if (!run_left_in((r0 + i) % runs) && r0 != 0) break;
    });
}

// The words of x [m, k] in dot order for the calling thread's tiles of
// product `job`, laid out when it takes its first tile of it.
const std::uint16_t* own_dot_order(const std::uint16_t* x, std::int64_t m, std::int64_t k, std::uint64_t job) {
    thread_local std::vector<std::uint16_t> words;
    thread_local std::uint64_t laid_out = 0;
    if (laid_out != job) {
        words.resize(static_cast<std::size_t>(m * k));
        simd::dot_order(x, m, k, words.data());
        laid_out = job;
    }
    return words.data();
}

// Runs `product` (pointed at its rows, sums into a.y [a.m, n]) over tiles
// of the n output rows; with `out`, each tile's sums are stored in out's type
// by the thread that made them (the lines of y stay in its cache, and no
// pass of the calling thread alone converts them afterwards). With
// `bf16_x`, the bfloat16 rows x [a.m, a.k] of qmv_bf16: each thread lays
// out its own words of them, so no thread waits on a pass of the caller's,
// and their lines come to each from the caches of the threads that wrote x
// rather than all from the caller's.
void product_tiles(RowKernel product, const simd::QmvArgs& a, std::int64_t n, void* out, Dtype out_type,
                   const std::uint16_t* bf16_x = nullptr) {
    static std::atomic<std::uint64_t> products{0};
    const std::uint64_t job = bf16_x ? ++products : 0;
    const std::size_t item = size_of(out_type);
    over_output_tiles(n, [&](std::int64_t t, std::int64_t e) {
        if (bf16_x) {
            simd::QmvArgs own = a;
            own.x_words = own_dot_order(bf16_x, a.m, a.k, job);
            product(own, t, e);
        } else {
            product(a, t, e);
        }
        if (out == nullptr) return;
        for (std::int64_t r = 0; r < a.m; ++r)
            floats_to(a.y + r * n + t, static_cast<char*>(out) + (r * n + t) * item, out_type, e - t);
    });
}

// y [m, n] = x [m, k] @ W.T for few rows (m <= qmv_max_rows) on the row
// kernels, float32 throughout; with `out`, stored in its type as well (see
// product_tiles). `bf16_rows` as prepare_rows takes it.
void qmm_few_rows(const float* x, std::int64_t m, const QMatrix& w, bool bf16_rows, float* y, void* out = nullptr,
                  Dtype out_type = float32) {
    simd::QmvArgs a = weight_args(w);
    a.m = m;
    a.y = y;
    a.y_stride = w.rows;
    const QuantizedRows::Prepared rows = prepare_rows(a, x, m, bf16_rows, w.stack);
    product_tiles(point_at_rows(a, rows, x, 0), a, w.rows, out, out_type);
}

// y [m, n] = x [m, k] @ W.T with W [n, k] quantized (float32 throughout).
void qmm_transposed(const float* x, std::int64_t m, const QMatrix& w, bool bf16_rows, float* y) {
    if (m <= qmv_max_rows) return qmm_few_rows(x, m, w, bf16_rows, y);
    qmm_many_rows(x, float32, m, w, y, float32);
}

// Whether few bfloat16 rows against w go straight to qmv_bf16.
bool bf16_words_take(const QMatrix& w) { return few_rows_on_dots(w.stack) && simd::qmv_bf16_takes(weight_args(w)); }

// out [m, n] = x [m, k] @ W.T for few bfloat16 rows (m <= qmv_max_rows) on
// qmv_bf16: the rows' words taken as they are (no float32 copy), and each
// tile of sums stored in out's type by the thread that made it. The same
// sums and rounding as through float32 buffers.
void qmm_bf16_words(const std::uint16_t* x, std::int64_t m, const QMatrix& w, void* out, Dtype out_type) {
    const std::int64_t n = w.rows;
    simd::QmvArgs a = weight_args(w);
    a.m = m;
    // Each thread takes a run of neighbouring tiles in order: a tile's
    // look-ahead runs on into the next.
    a.w_end = a.w + n * a.w_stride;
    FloatBuffer y(static_cast<std::size_t>(m * n));
    a.y = y.data();
    a.y_stride = n;
    if (!row_tiles()) return product_tiles(simd::kernels().qmv_bf16, a, n, out, out_type, x);
    QuantizedRows::Prepared rows;
    rows.rows = m;
    rows.words.resize(static_cast<std::size_t>(m * a.k));
    simd::dot_order(x, m, a.k, rows.words.data());
    lay_out_for_tiles(rows, a.k);
    product_tiles(point_at_rows(a, rows, nullptr, 0), a, n, out, out_type);
}

// y [m, n] = x [m, k] @ W with W [k, n] quantized along n.
void qmm_plain(const float* x, std::int64_t m, const QMatrix& w, float* y) {
    std::int64_t k = w.rows, n = w.cols;
    // At least 16 weight rows per tile, at most k.
    std::int64_t tile = std::min(std::max<std::int64_t>(k, 1), std::max<std::int64_t>(tile_values / std::max<std::int64_t>(n, 1), 16));
    FloatBuffer wt(static_cast<std::size_t>(tile * n));
    std::fill_n(y, m * n, 0.0f);
    for (std::int64_t k0 = 0; k0 < k; k0 += tile) {
        std::int64_t kb = std::min(tile, k - k0);
        parallel_for(kb, 4, [&](std::int64_t r0, std::int64_t r1) {
            dequantize_rows(w, k0 + r0, k0 + r1, wt.data() + r0 * n);
        });
        parallel_sgemm(m, n, kb, x + k0, k, wt.data(), n, false, 1.0f, y, n);
    }
}

// Whether x [m, k] times W.T is read and written in their own types, without
// float32 copies: many rows, or few bfloat16 rows the one-row kernels take
// as words (transposed_in_own_type then runs it).
bool rows_in_own_type(Dtype x_type, std::int64_t m, const QMatrix& w) {
    return m > qmv_max_rows || (x_type == bfloat16 && bf16_words_take(w));
}
void transposed_in_own_type(const void* x, Dtype x_type, std::int64_t m, const QMatrix& w, void* y, Dtype y_type) {
    if (m > qmv_max_rows) return qmm_many_rows(x, x_type, m, w, y, y_type);
    qmm_bf16_words(static_cast<const std::uint16_t*>(x), m, w, y, y_type);
}

void qmm(const float* x, std::int64_t m, const QMatrix& w, bool transpose, bool bf16_rows, float* y) {
    if (m == 0) return;
    if (transpose) qmm_transposed(x, m, w, bf16_rows, y);
    else qmm_plain(x, m, w, y);
}

}  // namespace

void quantized_matmul_kernel(const array& x, const array& wq, const array& scales, const array& biases,
                             const QuantSpec& layout, bool transpose, array& out) {
    std::int64_t k = x.shape(-1);
    std::int64_t m = k ? static_cast<std::int64_t>(x.size()) / k : 0;
    std::int64_t n = out.shape(-1);
    QMatrix w = qmatrix(wq, scales, biases, layout, wq.shape(-2), 0);
    if (transpose && rows_in_own_type(x.dtype(), m, w)) {
        allocate(out);
        transposed_in_own_type(base(x), x.dtype(), m, w, base(out), out.dtype());
        return;
    }
    FloatBuffer xf(static_cast<std::size_t>(m * k)), yf(static_cast<std::size_t>(m * n));
    to_floats(x, xf.data());
    if (transpose && m > 0 && m <= qmv_max_rows) {
        allocate(out);
        qmm_few_rows(xf.data(), m, w, x.dtype() == bfloat16, yf.data(), base(out), out.dtype());
        return;
    }
    qmm(xf.data(), m, w, transpose, x.dtype() == bfloat16, yf.data());
    store_floats(yf.data(), out);
}

namespace {

// The positions of a gathered product grouped by the matrix they pick:
// positions order[first .. end) of each group share one matrix. Fails on
// an index out of range.
struct MatrixGroups {
    struct Group {
        std::int64_t first, end;
    };
    std::vector<std::int64_t> order;
    std::vector<Group> groups;
};

MatrixGroups group_by_matrix(const std::uint32_t* lhs, const std::uint32_t* rhs, std::int64_t p, std::int64_t xb,
                             std::int64_t rhs_count) {
    for (std::int64_t q = 0; q < p; ++q) {
        if (rhs[q] >= rhs_count) fail("gather: rhs index " + std::to_string(rhs[q]) + " out of range");
        if (lhs[q] >= xb) fail("gather: lhs index " + std::to_string(lhs[q]) + " out of range");
    }
    // A counting sort by matrix, positions of one matrix in their order.
    std::vector<std::int64_t> first(static_cast<std::size_t>(rhs_count) + 1, 0);
    for (std::int64_t q = 0; q < p; ++q) ++first[rhs[q] + 1];
    MatrixGroups out;
    out.groups.reserve(static_cast<std::size_t>(std::min(p, rhs_count)));
    for (std::int64_t e = 0; e < rhs_count; ++e) {
        if (first[e + 1] > 0) out.groups.push_back({first[e], first[e] + first[e + 1]});
        first[e + 1] += first[e];
    }
    out.order.resize(static_cast<std::size_t>(p));
    for (std::int64_t q = 0; q < p; ++q) out.order[static_cast<std::size_t>(first[rhs[q]]++)] = q;
    return out;
}

// Where a gathered product's sums go: row r's n columns at data + r *
// stride + first (a product alone fills whole rows; the two of a pair share
// them side by side).
struct OutColumns {
    float* data;
    std::int64_t stride, first;
    float* row(std::int64_t r) const { return data + r * stride + first; }
};

// Runs product(matrix index, row count, x rows, y rows) for each group of
// positions that pick one matrix, with the x rows of those positions
// gathered (m rows each) and the results scattered back into out [p, m, n].
// With at least as many
// matrices in use as threads (a prefill over many experts) the matrices are
// shared out among the threads, largest first, each product on one thread;
// with fewer, one product after another, each over every thread.
template <class Product>
void for_each_matrix(const void* x, std::size_t item, std::int64_t m, std::int64_t k, std::int64_t n,
                     const std::uint32_t* lhs, const std::uint32_t* rhs, MatrixGroups grouped, OutColumns out,
                     Product&& product) {
    const std::vector<std::int64_t>& order = grouped.order;
    using Group = MatrixGroups::Group;
    std::vector<Group>& groups = grouped.groups;
    const std::size_t x_rows = static_cast<std::size_t>(m * k) * item;
    auto run = [&](const Group& g) {
        const std::int64_t rows = (g.end - g.first) * m;
        const std::size_t x_bytes = static_cast<std::size_t>(g.end - g.first) * x_rows;
        FloatBuffer xs((x_bytes + sizeof(float) - 1) / sizeof(float)), ys(static_cast<std::size_t>(rows * n));
        auto* dst = reinterpret_cast<char*>(xs.data());
        for (std::int64_t q = g.first; q < g.end; ++q)
            std::memcpy(dst + (q - g.first) * x_rows, static_cast<const char*>(x) + lhs[order[q]] * x_rows, x_rows);
        product(rhs[order[g.first]], rows, dst, ys.data());
        for (std::int64_t q = g.first; q < g.end; ++q)
            for (std::int64_t j = 0; j < m; ++j)
                std::memcpy(out.row(order[q] * m + j), ys.data() + ((q - g.first) * m + j) * n, n * sizeof(float));
    };
    if (static_cast<std::int64_t>(groups.size()) < thread_count()) {
        for (const Group& g : groups) run(g);
        return;
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.end - a.first > b.end - b.first; });
    std::atomic<std::size_t> next{0};
    parallel_for(thread_count(), 1, [&](std::int64_t, std::int64_t) {
        for (std::size_t g = next++; g < groups.size(); g = next++) run(groups[g]);
    });
}

// One matrix's part of a gathered few-row product: its rows laid out for
// the row kernel (which sums them into a.y [rows, n], each tile's sums
// there until they are stored).
struct FewRowsPart {
    simd::QmvArgs a;
    QuantizedRows::Prepared prepared;
    std::vector<float> x;  // the rows as float32, for kernels that read them so
    RowKernel kernel = nullptr;
};

// Whether groups a and b of a gathered product read the same x rows, in the
// same order (the expert slots of one token all read that token's row).
bool same_rows(const std::uint32_t* lhs, const std::vector<std::int64_t>& order, const MatrixGroups::Group& a,
               const MatrixGroups::Group& b) {
    if (a.end - a.first != b.end - b.first) return false;
    for (std::int64_t q = 0; q < a.end - a.first; ++q)
        if (lhs[order[a.first + q]] != lhs[order[b.first + q]]) return false;
    return true;
}

// The rows of the positions order[g.first .. g.end) of a gathered product,
// m rows each of k values gathered from x (bfloat16 words with `words`, else
// float32), laid out in `slot` as the few-row products of qmm_transposed
// and qmm_bf16_words lay them out (slot.a set for w already).
void lay_out_group_rows(FewRowsPart& slot, const QMatrix& w, const void* x, bool words, bool bf16_rows,
                        std::int64_t m, const std::uint32_t* lhs, const std::vector<std::int64_t>& order,
                        const MatrixGroups::Group& g) {
    const std::int64_t k = w.cols, r = (g.end - g.first) * m, values = m * k;  // values: a position's rows
    const std::size_t item = words ? sizeof(std::uint16_t) : sizeof(float);
    // Each position's rows are laid out straight from x: the layouts take
    // row after row, so no gathered copy of them is needed first.
    const auto rows_of = [&](std::int64_t q) {
        return static_cast<const char*>(x) + static_cast<std::size_t>(lhs[order[q]] * values) * item;
    };
    if (words && bf16_words_take(w)) {
        slot.prepared.rows = r;
        slot.prepared.words.resize(static_cast<std::size_t>(r * k));
        for (std::int64_t q = g.first; q < g.end; ++q)
            simd::dot_order(reinterpret_cast<const std::uint16_t*>(rows_of(q)), m, k,
                            slot.prepared.words.data() + (q - g.first) * values);
        lay_out_for_tiles(slot.prepared, k);
    } else {
        FloatBuffer floats(static_cast<std::size_t>(r * k));
        for (std::int64_t q = g.first; q < g.end; ++q)
            floats_from(rows_of(q), words ? bfloat16 : float32, floats.data() + (q - g.first) * values, values);
        slot.prepared = prepare_rows(slot.a, floats.data(), r, bf16_rows, w.stack);
        // Copied out only for the kernels that read the float32 rows as they
        // are: the buffer goes back to the runtime's cache at once, and the
        // next part's rows take it again from the caches (a buffer kept by
        // each part made a decode token's down product 5-8 % slower).
        if (slot.prepared.floats.empty()) slot.x.assign(floats.data(), floats.data() + r * k);
    }
}

// Group g of a gathered product times W.T: its rows laid out (or read from
// `shared`, an earlier group's of the same stack with the same rows), its
// sums [rows, n] going to y.
void prepare_part(FewRowsPart& part, const FewRowsPart* shared, const QMatrix& w, const void* x, bool words,
                  bool bf16_rows, std::int64_t m, const std::uint32_t* lhs, const std::vector<std::int64_t>& order,
                  const MatrixGroups::Group& g, std::int64_t n, float* y) {
    part.a = weight_args(w);
    part.a.m = (g.end - g.first) * m;
    if (shared == nullptr) lay_out_group_rows(part, w, x, words, bf16_rows, m, lhs, order, g);
    const FewRowsPart& rows = shared != nullptr ? *shared : part;
    part.kernel = point_at_rows(part.a, rows.prepared, rows.x.data(), 0);
    part.a.y = y;
    part.a.y_stride = n;
    // A thread's run of tiles goes on into the matrix's next rows.
    part.a.w_end = part.a.w + n * part.a.w_stride;
}

// Whether every group of a gathered product has few rows (at most
// qmv_max_rows): a decode step's expert slots.
bool few_rows_each(const MatrixGroups& grouped, std::int64_t m) {
    for (const MatrixGroups::Group& g : grouped.groups)
        if ((g.end - g.first) * m > qmv_max_rows) return false;
    return true;
}

// One weight stack of a gathered product: its matrices, their output rows
// and the first column of out their products fill.
struct GatherStack {
    std::function<QMatrix(std::uint32_t)> matrix;
    std::int64_t n, first;
};

// out [p, m, out_width] (of type out_type) for a gathered product that
// few_rows_each takes, times W.T of each stack: every matrix's rows in one
// job (one job a matrix would leave most threads waiting on each small
// one), the matrices' output rows taken one after another and cut as one
// product's are (over_output_tiles): each thread streams its own run of
// neighbouring rows, a matrix or two, the look-ahead running on from tile
// to tile up to its matrix's end, and takes what is left of the others'
// runs when done. Each tile's sums are stored in out by the thread that
// made them. The stacks' matrices of one group read the rows laid out
// once. Each row gets the bits of its matrix's own product.
void gather_few_rows(const void* x, bool words, bool bf16_rows, std::int64_t m, const std::uint32_t* lhs,
                     const std::uint32_t* rhs, const MatrixGroups& grouped, const std::vector<GatherStack>& stacks,
                     std::uint32_t extra, std::int64_t out_width, void* out, Dtype out_type) {
    const std::vector<std::int64_t>& order = grouped.order;
    const std::vector<MatrixGroups::Group>& groups = grouped.groups;
    const std::size_t count = groups.size();
    // Part s * count + i: group i against stack s; source[i] the part whose
    // rows group i reads. The extra matrix (rhs `extra`) lays out rows of
    // its own, as its own product would.
    std::vector<FewRowsPart> parts(stacks.size() * count);
    std::vector<std::size_t> source(count);
    const auto picks_extra = [&](std::size_t i) { return rhs[order[groups[i].first]] == extra; };
    for (std::size_t i = 0; i < count; ++i) {
        source[i] = i;
        for (std::size_t j = 0; j < i; ++j)
            if (source[j] == j && picks_extra(j) == picks_extra(i) && same_rows(lhs, order, groups[j], groups[i])) {
                source[i] = j;
                break;
            }
    }
    // Every part's sums in one buffer, part after part.
    std::int64_t sums_count = 0;
    for (const GatherStack& stack : stacks) sums_count += static_cast<std::int64_t>(order.size()) * m * stack.n;
    FloatBuffer sums(static_cast<std::size_t>(sums_count));
    float* y = sums.data();
    for (std::size_t st = 0; st < stacks.size(); ++st)
        for (std::size_t i = 0; i < count; ++i) {
            const bool own = st == 0 && source[i] == i;
            prepare_part(parts[st * count + i], own ? nullptr : &parts[source[i]],
                         stacks[st].matrix(rhs[order[groups[i].first]]), x, words, bf16_rows, m, lhs, order,
                         groups[i], stacks[st].n, y);
            y += (groups[i].end - groups[i].first) * m * stacks[st].n;
        }
    // Part p's output rows are rows [first_row[p], first_row[p + 1]) of all
    // the parts' rows one after another.
    std::vector<std::int64_t> first_row(parts.size() + 1, 0);
    for (std::size_t p = 0; p < parts.size(); ++p) first_row[p + 1] = first_row[p] + stacks[p / count].n;
    const std::size_t item = size_of(out_type);
    // Rows [t, e) of part p.
    const auto run_part = [&](std::size_t p, std::int64_t t, std::int64_t e) {
        const FewRowsPart& part = parts[p];
        const GatherStack& stack = stacks[p / count];
        const MatrixGroups::Group& g = groups[p % count];
        part.kernel(part.a, t, e);
        // Row j of position q goes to row order[q] * m + j of out.
        for (std::int64_t q = g.first; q < g.end; ++q)
            for (std::int64_t j = 0; j < m; ++j)
                floats_to(part.a.y + ((q - g.first) * m + j) * stack.n + t,
                          static_cast<char*>(out) + ((order[q] * m + j) * out_width + stack.first + t) * item, out_type,
                          e - t);
    };
    over_output_tiles(first_row.back(), [&](std::int64_t t, std::int64_t e) {
        auto p = static_cast<std::size_t>(std::upper_bound(first_row.begin(), first_row.end(), t) - first_row.begin() - 1);
        for (; t < e; ++p) {
            const std::int64_t end = std::min(e, first_row[p + 1]);
            if (end > t) run_part(p, t - first_row[p], end - first_row[p]);
            t = end;
        }
    });
}

// One weight stack of a gathered product as its arrays hold it, with the
// output columns its products fill (n of them from column first), and its
// extra matrix (or null).
struct StackArrays {
    const array &wq, &scales, &biases;
    std::int64_t n, first;
    const ExtraArrays* extra = nullptr;
};

// out [P, M, width] for the stacks' gathered products side by side.
void gather_stacks(const array& x, const std::vector<StackArrays>& stacks, const array& lhs, const array& rhs,
                   const QuantSpec& layout, bool transpose, array& out) {
    std::int64_t k = x.shape(-1), m = x.shape(-2), width = out.shape(-1);
    std::int64_t xb = static_cast<std::int64_t>(x.size()) / std::max<std::int64_t>(m * k, 1);
    const array& first = stacks.front().wq;
    std::int64_t rows = first.shape(-2);
    std::int64_t experts = static_cast<std::int64_t>(first.size()) / std::max<std::int64_t>(rows * first.shape(-1), 1);
    std::int64_t p = static_cast<std::int64_t>(lhs.size());
    const bool bf16_rows = x.dtype() == bfloat16;
    // bfloat16 rows against W.T are gathered as they are: many rows take the
    // bfloat16 weight products, few the one-row kernels' words.
    const bool words = bf16_rows && transpose && x.is_row_contiguous();
    FloatBuffer xf(words ? 0 : static_cast<std::size_t>(x.size()));
    if (!words) to_floats(x, xf.data());
    const void* xs_all = words ? static_cast<const void*>(base(x)) : static_cast<const void*>(xf.data());
    const auto* li = ptr<std::uint32_t>(lhs);
    const auto* ri = ptr<std::uint32_t>(rhs);
    // Index `experts` picks the stacks' extra matrices, when they have them.
    const bool with_extra = stacks.front().extra != nullptr;
    MatrixGroups grouped = group_by_matrix(li, ri, p, xb, experts + (with_extra ? 1 : 0));
    const auto matrices = [&](const StackArrays& s) {
        const std::int64_t stack_rows = s.wq.shape(-2);
        return [&s, &layout, stack_rows, experts](std::uint32_t e) {
            if (e == experts) return qmatrix(s.extra->wq, s.extra->scales, s.extra->biases, layout, stack_rows, 0);
            return qmatrix(s.wq, s.scales, s.biases, layout, stack_rows, e);
        };
    };
    if (transpose && few_rows_each(grouped, m)) {
        std::vector<GatherStack> few;
        for (const StackArrays& s : stacks) few.push_back({matrices(s), s.n, s.first});
        allocate(out);
        const std::uint32_t extra =
            with_extra ? static_cast<std::uint32_t>(experts) : std::numeric_limits<std::uint32_t>::max();
        gather_few_rows(xs_all, words, bf16_rows, m, li, ri, grouped, few, extra, width, base(out), out.dtype());
        return;
    }
    FloatBuffer yf(static_cast<std::size_t>(p * m * width));
    for (const StackArrays& s : stacks) {
        const auto matrix = matrices(s);
        for_each_matrix(xs_all, words ? sizeof(std::uint16_t) : sizeof(float), m, k, s.n, li, ri, grouped,
                        OutColumns{yf.data(), width, s.first},
                        [&](std::uint32_t e, std::int64_t r, const void* xs, float* ys) {
                            const QMatrix w = matrix(e);
                            if (!words) return qmm(static_cast<const float*>(xs), r, w, transpose, bf16_rows, ys);
                            if (rows_in_own_type(bfloat16, r, w))
                                return transposed_in_own_type(xs, bfloat16, r, w, ys, float32);
                            FloatBuffer f(static_cast<std::size_t>(r * k));
                            floats_from(xs, bfloat16, f.data(), r * k);
                            qmm(f.data(), r, w, true, true, ys);
                        });
    }
    store_floats(yf.data(), out);
}

}  // namespace

void gather_qmm_kernel(const array& x, const array& wq, const array& scales, const array& biases,
                       const array& lhs, const array& rhs, const QuantSpec& layout, bool transpose, array& out,
                       const ExtraArrays* extra) {
    gather_stacks(x, {{wq, scales, biases, out.shape(-1), 0, extra}}, lhs, rhs, layout, transpose, out);
}

void gather_qmm_pair_kernel(const array& x, const array& wq1, const array& scales1, const array& biases1,
                            const array& wq2, const array& scales2, const array& biases2, const array& lhs,
                            const array& rhs, const QuantSpec& layout, array& out, const ExtraArrays* extra1,
                            const ExtraArrays* extra2) {
    const std::int64_t n1 = wq1.shape(-2), n2 = wq2.shape(-2);
    gather_stacks(x, {{wq1, scales1, biases1, n1, 0, extra1}, {wq2, scales2, biases2, n2, n1, extra2}}, lhs, rhs,
                  layout, true, out);
}

void gather_mm_kernel(const array& a, const array& b, const array& lhs, const array& rhs, array& out) {
    std::int64_t k = a.shape(-1), m = a.shape(-2), n = b.shape(-1);
    std::int64_t ab = static_cast<std::int64_t>(a.size()) / std::max<std::int64_t>(m * k, 1);
    std::int64_t bb = static_cast<std::int64_t>(b.size()) / std::max<std::int64_t>(k * n, 1);
    std::int64_t p = static_cast<std::int64_t>(lhs.size());
    FloatBuffer af(static_cast<std::size_t>(a.size())), yf(static_cast<std::size_t>(p * m * n));
    to_floats(a, af.data());
    std::size_t item = b.itemsize();
    const auto* li = ptr<std::uint32_t>(lhs);
    const auto* ri = ptr<std::uint32_t>(rhs);
    for_each_matrix(af.data(), sizeof(float), m, k, n, li, ri, group_by_matrix(li, ri, p, ab, bb), OutColumns{yf.data(), n, 0}, [&](std::uint32_t e, std::int64_t r, const void* rows, float* ys) {
                        const float* xs = static_cast<const float*>(rows);
                        if (k == 0) {
                            std::fill_n(ys, r * n, 0.0f);
                            return;
                        }
                        FloatBuffer bf(static_cast<std::size_t>(k * n));
                        floats_from(base(b) + e * k * n * item, b.dtype(), bf.data(), k * n);
                        parallel_sgemm(r, n, k, xs, k, bf.data(), n, false, 0.0f, ys, n);
                    });
    store_floats(yf.data(), out);
}

}  // namespace mx::detail

namespace mx {

void set_row_tiles_preferred(bool preferred) { detail::row_tiles_preferred().store(preferred); }

QuantizedRows::QuantizedRows(const array& w_q, const array& scales, const std::optional<array>& biases,
                             int group_size, int bits, const std::string& mode) {
    const detail::QuantSpec layout = detail::quant_spec(mode, group_size, bits, "QuantizedRows");
    if (w_q.ndim() < 2 || w_q.dtype() != uint32) detail::fail("QuantizedRows: w_q must be uint32 [..., N, words]");
    const detail::QMatrix m = detail::qmatrix(w_q, scales, biases ? *biases : array(), layout, w_q.shape(-2), 0);
    w_ = m.w;
    scales_ = m.scales;
    biases_ = m.biases;
    cols_ = m.cols;
    group_ = layout.group;
    bits_ = layout.bits;
    mode_ = static_cast<int>(layout.mode);
    scale_type_ = static_cast<int>(m.scale_type);
    stack_ = m.stack;
}

namespace {

// The quantized_matmul arguments of rows [first, ...) of a stack, without x.
simd::QmvArgs rows_args(const std::uint32_t* w, const void* scales, const void* biases, std::int64_t cols, int group,
                        int bits, int mode, int scale_type, std::int64_t first) {
    const detail::QuantSpec layout{static_cast<detail::QuantMode>(mode), bits, group};
    const auto type = static_cast<simd::ScaleType>(scale_type);
    simd::QmvArgs a = detail::weight_args(detail::QMatrix{w, scales, biases, 0, cols, layout, type, false});
    const std::int64_t param_offset = first * a.s_stride * static_cast<std::int64_t>(detail::scale_bytes(type));
    a.w += first * a.w_stride;
    a.scales = static_cast<const char*>(a.scales) + param_offset;
    if (a.biases) a.biases = static_cast<const char*>(a.biases) + param_offset;
    return a;
}

}  // namespace

QuantizedRows::Prepared QuantizedRows::prepare(const float* x, std::int64_t m, bool bf16_rows) const {
    Prepared out = detail::prepare_rows(rows_args(w_, scales_, biases_, cols_, group_, bits_, mode_, scale_type_, 0),
                                        x, m, bf16_rows, stack_);
    // Rows left as they are are kept here: x is the caller's.
    if (out.words.empty() && out.floats.empty()) out.floats.assign(x, x + m * cols_);
    return out;
}

void QuantizedRows::product(const Prepared& x, std::int64_t row, std::int64_t m, std::int64_t first,
                            std::int64_t count, float* y, std::int64_t y_stride) const {
    simd::QmvArgs a = rows_args(w_, scales_, biases_, cols_, group_, bits_, mode_, scale_type_, first);
    a.y_stride = y_stride;
    // The row kernels take at most qmv_max_rows rows at a time.
    for (std::int64_t r = 0; r < m; r += detail::qmv_max_rows) {
        a.m = std::min(detail::qmv_max_rows, m - r);
        a.y = y + r * y_stride;
        detail::point_at_rows(a, x, x.floats.data(), row + r)(a, 0, count);
    }
}

}  // namespace mx
