/*
 * Builds cosine and sine tables on the host and turns the tail of activation rows with them,
 * leaving the values before the tail as they are. A caller gets a table through the cache, which
 * rebuilds one that is too short, and passes rows of it to one of the two rotations: one position
 * for the whole array, or one per first-axis row through a custom kernel. The growing row buffer
 * at the end is independent of the tables.
 */
#include "deepseek_v4/rotary.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "base/error_names.h"
#include "mx/custom_kernel.h"
#include "mx/ops.h"

namespace deepseek_v4 {
namespace {

// Bounding positions × half by 2^62 keeps the table's element count and the index p × half + i
// from wrapping in 64 bits.
constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 62;

// Blends each frequency between its own value and that value divided by factor. Pairs up to low
// keep their frequency, pairs from high on are fully divided, and those between are mixed
// linearly: with low 10, high 20 and factor 4, pair 15 has ramp 0.5 and ends at 0.5 + 0.125 =
// 0.625 of its frequency.
void scaleFrequencies(std::vector<double>& inv_freq, std::uint64_t dim, std::uint32_t trained_len, double base,
                      double factor, double beta_fast, double beta_slow) {
    constexpr double kPi = 3.141592653589793;
    const double d = static_cast<double>(dim);
    const double len = static_cast<double>(trained_len);
    // Solves len × base^(-2i/d) = 2π × beta for i, the pair that makes beta full turns over the
    // trained length. Faster turning means a smaller index, so beta_fast gives the lower bound and
    // beta_slow the upper one.
    double low = std::floor(d * std::log(len / (2 * kPi * beta_fast)) / (2 * std::log(base)));
    double high = std::ceil(d * std::log(len / (2 * kPi * beta_slow)) / (2 * std::log(base)));
    low = std::max(low, 0.0);
    high = std::min(high, d - 1);
    // Equal bounds would make the ramp divide by zero, and 0 / 0 at i == low would put a NaN in
    // the table.
    if (low == high) high += 0.001;
    for (std::size_t i = 0; i < inv_freq.size(); ++i) {
        const double ramp = std::clamp((static_cast<double>(i) - low) / (high - low), 0.0, 1.0);
        inv_freq[i] = (1 - ramp) * inv_freq[i] + ramp * inv_freq[i] / factor;
    }
}

// Slices of x's last axis: [0, split) and [split, W).
std::pair<mx::array, mx::array> splitLast(const mx::array& x, int split) {
    const int rank = static_cast<int>(x.ndim());
    mx::Shape start(rank, 0), stop = x.shape();
    stop[rank - 1] = split;
    mx::array head = mx::slice(x, start, stop);
    start[rank - 1] = split;
    stop[rank - 1] = x.shape(-1);
    return {head, mx::slice(x, start, stop)};
}

// The rotation of x's tail with c and s already shaped to broadcast over
// [..., a/2, 1].
mx::array rotateTail(const mx::array& x, int a, const mx::array& c, const mx::array& s) {
    // The tail [..., a] is viewed as [..., a/2, 2], so c and s of shape [a/2, 1] line up with the
    // pairs and broadcast over the leading axes. For width 128 and a = 64, values 0 to 63 pass
    // through and 64 to 127 form 32 pairs. An odd a makes the reshape fail.
    const int width = x.shape(-1);
    auto [head, tail] = splitLast(x, width - a);
    mx::Shape pairs = tail.shape();
    pairs.back() = a / 2;
    pairs.push_back(2);
    mx::array t = mx::astype(mx::reshape(tail, pairs), mx::float32);
    auto [even, odd] = splitLast(t, 1);
    mx::array even_r = mx::subtract(mx::multiply(even, c), mx::multiply(odd, s));
    mx::array odd_r = mx::add(mx::multiply(even, s), mx::multiply(odd, c));
    mx::array rotated = mx::reshape(mx::concatenate({even_r, odd_r}, -1), tail.shape());
    return mx::concatenate({head, rotated}, -1);
}

// Cosine is even and sine is odd, so negating the sine alone turns by the opposite angle and
// undoes a forward rotation.
mx::array signedSin(const mx::array& sin, bool inverse) {
    return inverse ? mx::multiply(sin, mx::array(-1.0f, mx::float32)) : mx::astype(sin, mx::float32);
}

// rotateTail for float32 x [R, ..., W] with row r of its first axis turned
// by row r of cos and (signed) sin [R, half], as one node: every product and
// sum is rounded to float32 on its own, as the element-wise form rounds it,
// so both give the same bits.
void rotateRows(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const mx::array& x = in[0];
    const std::int64_t rows = x.shape(0), width = x.shape(-1), half = in[1].shape(1);
    // Leaves before the division by rows × width below.
    if (rows == 0 || width == 0) return;
    // Counts the vectors of length W that share one table row. For x [2, 8, 128] it is 2048 / 256
    // = 8, so v / per_row sends vectors 0 to 7 to table row 0 and 8 to 15 to row 1.
    const std::int64_t per_row = static_cast<std::int64_t>(x.size()) / (rows * width);
    const std::int64_t kept = width - 2 * half;
    const float* src = x.data<float>();
    const float* cos = in[1].data<float>();
    const float* sin = in[2].data<float>();
    float* dst = out[0].data<float>();
    // The second argument scales the share of work to about 4096 values, 32 vectors at width 128;
    // max keeps it at 1 or more when width exceeds 4096.
    mx::parallel_for(rows * per_row, std::max<std::int64_t>(1, 4096 / width), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t v = b; v < e; ++v) {
            const float* a = src + v * width;
            float* y = dst + v * width;
            const float* c = cos + v / per_row * half;
            const float* s = sin + v / per_row * half;
            std::copy_n(a, kept, y);
            for (std::int64_t i = 0; i < half; ++i) {
                const float even = a[kept + 2 * i], odd = a[kept + 2 * i + 1];
                const float ec = even * c[i], os = odd * s[i], es = even * s[i], oc = odd * c[i];
                y[kept + 2 * i] = ec - os;
                y[kept + 2 * i + 1] = es + oc;
            }
        }
    });
}

base::Result<mx::CustomKernel> rotateRowsKernel() {
    const std::string name = "dsv4_rotate_tail_rows";
    // Kernels are found by name, so one already registered is reused instead of being registered
    // again.
    if (!mx::has_kernel(name)) mx::register_kernel(name, rotateRows);
    return mx::CustomKernel::create(name, {"x", "cos", "sin"}, {"y"});
}

}  // namespace

base::Result<FreqTable> precomputeFreqs(std::uint64_t dim, std::uint64_t positions, std::uint32_t trained_len,
                                        double base, double factor, double beta_fast, double beta_slow) {
    if (dim >= kSizeLimit) return base::fail(base::errors::kOutOfMemory, "rotary width too large");
    FreqTable table;
    table.half = dim / 2;
    // Widths 0 and 1 have no pair to rotate and give an empty table. Returning here also keeps the
    // next line from dividing by zero.
    if (table.half == 0) return table;
    if (positions >= kSizeLimit / table.half) return base::fail(base::errors::kOutOfMemory, "rotary table too large");
    try {
        std::vector<double> inv_freq(table.half);
        // Frequencies fall geometrically with the pair index: for base 10000 and dim 64, pair 0
        // has 1 and pair 16 has 10000^(-0.5) = 0.01.
        for (std::uint64_t i = 0; i < table.half; ++i)
            inv_freq[i] = 1.0 / std::pow(base, static_cast<double>(2 * i) / static_cast<double>(dim));
        if (trained_len != 0) scaleFrequencies(inv_freq, dim, trained_len, base, factor, beta_fast, beta_slow);
        table.cos.resize(positions * table.half);
        table.sin.resize(positions * table.half);
        for (std::uint64_t p = 0; p < positions; ++p) {
            for (std::uint64_t i = 0; i < table.half; ++i) {
                // The angle stays in double and just the cosine and sine are narrowed to float32,
                // so large positions do not lose precision in the product.
                const double angle = inv_freq[i] * static_cast<double>(p);
                table.cos[p * table.half + i] = static_cast<float>(std::cos(angle));
                table.sin[p * table.half + i] = static_cast<float>(std::sin(angle));
            }
        }
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory, "rotary table");
    }
    return table;
}

RotaryTables RotaryTables::fromConfig(const model::ModelConfig& config) {
    RotaryTables t;
    t.width = config.qk_rope_head_dim;
    t.rope_base = config.rope_theta;
    t.compressed_base = config.compress_rope_theta;
    t.factor = config.yarn_factor;
    t.beta_fast = config.yarn_beta_fast;
    t.beta_slow = config.yarn_beta_slow;
    t.trained_len = config.original_max_position_embeddings;
    return t;
}

base::Result<const FreqTable*> freqsFor(RotaryTables& tables, RotaryKind kind, std::uint64_t needed) {
    std::optional<FreqTable>& slot = kind == RotaryKind::plain ? tables.plain : tables.compressed;
    if (slot && slot->positions() >= needed) return &*slot;
    // Releases the short table before the longer one is built, so both are not held at once. If
    // the build fails, the slot stays an empty table with zero positions, and a later request for
    // a position builds again.
    if (slot) *slot = FreqTable{};
    // Doubling leaves room for later positions: needing 100 gives 256 rows, needing 300 gives 600.
    const std::uint64_t positions = std::max<std::uint64_t>(2 * needed, 256);
    // The plain table passes a trained length of 0, which skips the scaling, so its factor and
    // beta arguments have no effect.
    auto table = kind == RotaryKind::plain
                     ? precomputeFreqs(tables.width, positions, 0, tables.rope_base, 1.0, 32.0, 1.0)
                     : precomputeFreqs(tables.width, positions, tables.trained_len, tables.compressed_base,
                                       tables.factor, tables.beta_fast, tables.beta_slow);
    if (!table) return std::unexpected(table.error());
    slot = std::move(*table);
    return &*slot;
}

base::Result<mx::array> gpuRopeTail(const mx::array& x, std::uint64_t rope_dim, const mx::array& cos,
                                    const mx::array& sin, bool inverse) {
    return mx::capture([&] {
        const int half = static_cast<int>(rope_dim / 2);
        mx::array c = mx::reshape(mx::astype(cos, mx::float32), {half, 1});
        mx::array s = mx::reshape(signedSin(sin, inverse), {half, 1});
        return rotateTail(x, static_cast<int>(rope_dim), c, s);
    });
}

base::Result<mx::array> gpuRopeTailRows(const mx::array& x, std::uint64_t rope_dim, const mx::array& cos_rows,
                                        const mx::array& sin_rows, bool inverse) {
    // Created on the first call and kept for the life of the process. A failed creation is kept
    // too, so later calls return the same error.
    static const base::Result<mx::CustomKernel> kernel = rotateRowsKernel();
    if (!kernel) return std::unexpected(kernel.error());
    return mx::capture([&] {
        const int half = static_cast<int>(rope_dim / 2);
        // The kernel indexes raw pointers without bounds checks, so this test and the shape test
        // below must come before it is applied. A wider rotation would make its count of kept
        // values negative.
        if (x.shape(-1) < 2 * half) throw std::invalid_argument("rotary width above the row width");
        mx::KernelConfig config;
        config.add_output_arg(x.shape(), mx::float32);
        // The kernel reads its three inputs as float, so they are all brought to float32 first.
        const mx::array rows[] = {mx::astype(x, mx::float32), mx::astype(cos_rows, mx::float32),
                                  signedSin(sin_rows, inverse)};
        if (rows[1].shape() != mx::Shape{x.shape(0), half} || rows[2].shape() != rows[1].shape())
            throw std::invalid_argument("rotary rows do not match the rows of x");
        return kernel->apply({rows[0], rows[1], rows[2]}, config)[0];
    });
}

base::Result<void> GpuRows::appendGpu(const mx::array& new_rows, std::uint64_t n) {
    auto grown = mx::capture([&] {
        mx::array target = array;
        std::uint64_t room = capacity;
        const std::uint64_t need = rows + n;
        const int w = static_cast<int>(width);
        if (need > capacity) {
            // Growing by a quarter spreads the copying over many appends: a full buffer of 64 rows
            // that gets one more goes to max(80, 65) = 80, and a first append of 3 rows allocates
            // 64.
            room = std::max<std::uint64_t>(std::max(capacity + capacity / 4, need), 64);
            mx::array fresh = mx::zeros({static_cast<int>(room), w}, mx::float32);
            // With no valid rows there is nothing to carry over, and the array may not have been
            // set yet.
            if (rows > 0) {
                mx::array kept = mx::slice(array, {0, 0}, {static_cast<int>(rows), w});
                fresh = mx::slice_update(fresh, kept, {0, 0}, {static_cast<int>(rows), w});
            }
            target = fresh;
        }
        const int first = static_cast<int>(rows);
        mx::array written = mx::slice_update(target, mx::astype(new_rows, mx::float32), {first, 0},
                                             {first + static_cast<int>(n), w});
        return std::pair{written, room};
    });
    if (!grown) return std::unexpected(grown.error());
    // The members change only after the capture has succeeded, and all three change together, so
    // rows never exceeds what array holds.
    array = grown->first;
    capacity = grown->second;
    rows += n;
    return {};
}

}  // namespace deepseek_v4
