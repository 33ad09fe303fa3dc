// Counter-based random numbers: Threefry-2x32 (20 rounds) keyed by a uint32
// pair. Word pair j of a draw is threefry(key, j), so a draw depends only on
// its key and size, never on how the work is split between threads.
#include "mx/random.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "graph.h"
#include "mx/ops.h"
#include "random_transforms.h"
#include "simd/simd.h"
#include "thread_pool.h"

namespace mx::random {
namespace {

using detail::fail;

// The shift r must lie in 1 to 31: at 0 or 32 one of the two shifts would move by the full width,
// which C++ leaves undefined.
inline std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Threefry-2x32 of 16 counters at once (pairs first .. first + 15, the
// counter pair of j being its low and high words): lane l's words go to
// out[2 l] and out[2 l + 1]. The lanes are independent, so the compiler
// keeps them in one vector register each where the CPU has AVX-512.
[[gnu::target_clones("avx512f", "default")]]
void threefry_block(std::uint32_t k0, std::uint32_t k1, std::uint64_t first, std::uint32_t out[32]) {
    static constexpr int rotations[8] = {13, 15, 26, 6, 17, 29, 16, 24};
    // The third key word is the xor of a fixed constant with both key words, so it has to be
    // formed again for each key.
    const std::uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
    std::uint32_t x0[16], x1[16];
    for (int l = 0; l < 16; ++l) {
        // Adding in 64 bits carries across lanes: with first = 0xFFFFFFFF, lane 1 gets low word 0
        // and high word 1.
        const std::uint64_t j = first + static_cast<std::uint64_t>(l);
        x0[l] = static_cast<std::uint32_t>(j) + ks[0];
        x1[l] = static_cast<std::uint32_t>(j >> 32) + ks[1];
    }
    // Five groups of four rounds make the 20. After each group the key words are added in rotation
    // along with the group number: i = 1 adds ks[1] and ks[2] + 1, i = 3 adds ks[0] and ks[1] + 3.
    for (int i = 1; i <= 5; ++i) {
        for (int r = 0; r < 4; ++r) {
            // Odd groups take the first four rotations and even groups the last four: i = 2, r = 1
            // reads entry 5.
            const int rot = rotations[(i - 1) % 2 * 4 + r];
            for (int l = 0; l < 16; ++l) {
                // The sum must come first, as the next line mixes the new x0 into x1. Swapping the
                // two changes every number drawn.
                x0[l] += x1[l];
                x1[l] = rotl(x1[l], rot) ^ x0[l];
            }
        }
        for (int l = 0; l < 16; ++l) {
            x0[l] += ks[i % 3];
            x1[l] += ks[(i + 1) % 3] + static_cast<std::uint32_t>(i);
        }
    }
    for (int l = 0; l < 16; ++l) {
        out[2 * l] = x0[l];
        out[2 * l + 1] = x1[l];
    }
}

// The words of pairs [first, first + pairs) in order from `out`.
void threefry_words(std::uint32_t k0, std::uint32_t k1, std::uint64_t first, std::int64_t pairs, std::uint32_t* out) {
    std::uint32_t block[32];
    // Each block computes 16 pairs, but the last is copied only as far as asked, so `out` needs
    // room for just 2 * pairs words. For 20 pairs the second copy takes 4 pairs, 32 bytes.
    for (std::int64_t p = 0; p < pairs; p += 16) {
        threefry_block(k0, k1, first + static_cast<std::uint64_t>(p), block);
        std::memcpy(out + 2 * p, block, static_cast<std::size_t>(std::min<std::int64_t>(16, pairs - p)) * 8);
    }
}

// Run before a caller's key enters a graph: key_words later reads two uint32 words through a raw
// pointer and tests nothing itself.
void check_key(const array& key) {
    if (key.dtype() != uint32 || key.shape() != Shape{2}) fail("random: a key is a uint32 array of shape [2]");
}

// Guards the process-wide key. global_key() takes no lock itself, so its callers hold this one for
// as long as they use the reference.
std::mutex global_mutex;
array& global_key() {
    // Built on first use from the clock, so draws without a key differ between runs unless seed()
    // replaces this value.
    static array key = random::key(static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    return key;
}

// The two words of an evaluated key.
std::array<std::uint32_t, 2> key_words(const array& key) {
    // The second word is found through the stride, because a key may be a view whose elements are
    // not adjacent.
    const std::uint32_t* p = detail::ptr<std::uint32_t>(key);
    return {p[0], p[key.strides()[0]]};
}

// The given key, or a fresh one split off the process-wide key.
array key_or_next(const std::optional<array>& key) {
    // A given key is used as it stands and leaves the process-wide key alone, so passing it again
    // repeats the draw.
    if (key) {
        check_key(*key);
        return *key;
    }
    // Held until the new key is stored, or two threads could split the same key and draw the same
    // numbers. The split below passes a key, so its own way through this function returns above
    // and does not lock the mutex twice.
    std::lock_guard lock(global_mutex);
    array keys = random::split(global_key(), 2);
    keys.eval();
    // Row 0 becomes the next process-wide key and row 1 is handed out. Evaluating at once keeps
    // pending splits from piling up from one draw to the next.
    global_key() = reshape(slice(keys, {0, 0}, {1, 2}), {2});
    global_key().eval();
    array sub = reshape(slice(keys, {1, 0}, {2, 2}), {2});
    sub.eval();
    return sub;
}

// Floats strictly inside (0, 1), one per element of the shape.
array unit_uniform(const Shape& shape, const std::optional<array>& key) {
    return detail::unit_uniform_from_bits(bits(shape, 4, key));
}

// Where a piece of a row peaks: its first NaN, else its first largest value.
struct Peak {
    // An index into the flattened array, not into the row; -1 while nothing has been looked at.
    std::int64_t at = -1;
    float value = 0;
    bool nan = false;
};

// The peak of logits x[i] + g(word i) over elements [from, to) of the
// flattened draw, with g the Gumbel noise of the unit uniform of word i.
Peak gumbel_peak(const float* x, std::int64_t from, std::int64_t to, std::array<std::uint32_t, 2> key) {
    constexpr std::int64_t kWords = 2048;
    // Room beyond kWords is needed when b is odd, as whole pairs are generated: elements 1 to 2048
    // touch pairs 0 to 1024, which is 2,050 words.
    std::uint32_t words[kWords + 32];
    float g[kWords];
    Peak peak;
    for (std::int64_t b = from; b < to; b += kWords) {
        const std::int64_t e = std::min(b + kWords, to), n = e - b;
        // Element i takes word i of the draw, found in pair i / 2. A piece starting at b = 5
        // begins with pair 2 and reads its first word from words[1]. The noise therefore equals
        // that of gumbel() with the same key and shape, wherever the pieces are cut.
        const std::int64_t first = b / 2;
        threefry_words(key[0], key[1], static_cast<std::uint64_t>(first), (e + 1) / 2 - first, words);
        for (std::int64_t i = 0; i < n; ++i) g[i] = detail::unit_of_word(words[b + i - 2 * first]);
        detail::gumbel_of_units(g, g, n);
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = x[b + i] + g[i];
            // Nothing later in the piece can outrank its first NaN, so the search ends here.
            if (std::isnan(v)) return {b + i, v, true};
            // The test on `at` accepts the first element whatever its value; without it a piece of
            // logits at minus infinity would never beat the initial 0. The strict comparison keeps
            // the earliest of equal values.
            if (peak.at < 0 || v > peak.value) peak = {b + i, v, false};
        }
    }
    return peak;
}

// Draws of `categorical` along the last axis, one node for many arrays of
// logits (float32, row-contiguous) with their own keys: the rows of every
// array cut into pieces searched in parallel, each row's pieces' peaks
// taken in order; the row indices in order of the arrays.
void gumbel_argmax(const std::vector<array>& logits, const std::vector<array>& keys, std::uint32_t* out) {
    // Elements of a row searched as one task. A row of 5,000 logits makes three pieces, the last
    // holding 904.
    constexpr std::int64_t kPiece = 2048;
    struct Rows {
        const float* x;
        std::int64_t rows, n, pieces;
        std::array<std::uint32_t, 2> key;
    };
    std::vector<Rows> all;
    // Running totals of tasks, one entry more than there are arrays: an array of 2 rows with 3
    // pieces each, then one of a single piece, give 0, 6, 7.
    std::vector<std::int64_t> first_task{0};
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // Must not be 0, as it divides the size on the next line; categorical refuses such logits
        // before making the node.
        const std::int64_t n = logits[i].shape(-1);
        all.push_back({detail::ptr<float>(logits[i]), static_cast<std::int64_t>(logits[i].size()) / n, n,
                       (n + kPiece - 1) / kPiece, key_words(keys[i])});
        first_task.push_back(first_task.back() + all.back().rows * all.back().pieces);
    }
    std::vector<Peak> peaks(static_cast<std::size_t>(first_task.back()));
    // Each task writes only its own slot of `peaks`, so the workers need no lock.
    detail::parallel_for(first_task.back(), 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t t = b; t < e; ++t) {
            // Finds the last array whose first task is not after t: with starts 0, 6, 7, task 6
            // belongs to array 1. Arrays without rows share their start with the next one and are
            // passed over.
            const std::size_t i = static_cast<std::size_t>(
                std::upper_bound(first_task.begin(), first_task.end(), t) - first_task.begin() - 1);
            const Rows& r = all[i];
            // With 3 pieces to a row, local task 4 is row 1 from element 2048.
            const std::int64_t local = t - first_task[i], row = local / r.pieces, from = (local % r.pieces) * kPiece;
            // Bounds are given in the flattened array, since the noise is numbered across all its
            // rows. The minimum stops the last piece at the end of its row.
            peaks[static_cast<std::size_t>(t)] =
                gumbel_peak(r.x, row * r.n + from, row * r.n + std::min(from + kPiece, r.n), r.key);
        }
    });
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Rows& r = all[i];
        for (std::int64_t row = 0; row < r.rows; ++row) {
            const Peak* piece = peaks.data() + first_task[i] + row * r.pieces;
            Peak best = piece[0];
            // Going through the pieces in order with a strict comparison, and stopping at a NaN,
            // gives the index one scan of the whole row would give: the first NaN, else the first
            // of equal maxima.
            for (std::int64_t p = 1; p < r.pieces && !best.nan; ++p)
                if (piece[p].nan || piece[p].value > best.value) best = piece[p];
            *out++ = static_cast<std::uint32_t>(best.at - row * r.n);
        }
    }
}

}  // namespace

array key(std::uint64_t seed) {
    // The high half goes first, so seed 1 gives the key {0, 1}.
    std::uint32_t words[2] = {static_cast<std::uint32_t>(seed >> 32), static_cast<std::uint32_t>(seed)};
    return array(words, Shape{2});
}

// Restarts the sequence of keys handed to draws that bring none of their own; draws with an
// explicit key are unaffected.
void seed(std::uint64_t s) {
    std::lock_guard lock(global_mutex);
    global_key() = key(s);
}

array bits(const Shape& shape, int width, const std::optional<array>& key_in) {
    if (width != 1 && width != 2 && width != 4) fail("random.bits: width must be 1, 2 or 4");
    // The key is settled when the node is made, not when it runs, so draws without a key depend on
    // the order of the calls and not on the order of evaluation.
    array k = key_or_next(key_in);
    Dtype t = width == 4 ? uint32 : width == 2 ? uint16 : uint8;
    return detail::make_node(t, shape, "random_bits", [](const std::vector<array>& in, array& out) {
        detail::allocate(out);
        const std::array<std::uint32_t, 2> k = key_words(in[0]);
        std::size_t bytes = out.nbytes();
        // Rounded up to whole pairs of 8 bytes: three uint16 elements are 6 bytes and still take
        // one pair.
        std::int64_t pairs = static_cast<std::int64_t>((bytes + 7) / 8);
        unsigned char* o = reinterpret_cast<unsigned char*>(detail::base(out));
        // Chunks of 1,024 pairs: a sampled token's 32,000 draws go over
        // many cores.
        detail::parallel_for(pairs, 1 << 10, [&](std::int64_t b, std::int64_t e) {
            std::uint32_t words[2 * (1 << 10)];
            // The range handed to a worker may be longer than the stack buffer, so it is worked
            // off in steps of 1,024 pairs.
            for (std::int64_t j = b; j < e; j += 1 << 10) {
                const std::int64_t n = std::min<std::int64_t>(1 << 10, e - j);
                // The counter is the pair's position in the whole draw, which is what makes the
                // result independent of the split into ranges.
                threefry_words(k[0], k[1], static_cast<std::uint64_t>(j), n, words);
                const std::size_t at = static_cast<std::size_t>(j) * 8;
                // The last pair may reach past the output: for 12 bytes two pairs yield 16, and
                // only 12 are copied.
                std::memcpy(o + at, words, std::min<std::size_t>(static_cast<std::size_t>(n) * 8, bytes - at));
            }
        });
    }, {k});
}

array split(const array& key, int num_splits) {
    check_key(key);
    if (num_splits <= 0) fail("random.split: needs at least one key");
    // Row i holds the words of counter i, so a larger split begins with the same keys as a smaller
    // one. These are also the words a plain draw from `key` would give, so a key that was split
    // should not be drawn from as well.
    return bits({num_splits, 2}, 4, key);
}

std::pair<array, array> split(const array& key) {
    array keys = random::split(key, 2);
    return {reshape(slice(keys, {0, 0}, {1, 2}), {2}), reshape(slice(keys, {1, 0}, {2, 2}), {2})};
}

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    if (!is_floating(dtype)) fail("random.uniform: needs a floating-point dtype");
    Shape out = broadcast_shapes(broadcast_shapes(low.shape(), high.shape()), shape);
    // The requested shape has to be the full result: bounds of shape [3] fit a shape of [2, 3] but
    // not one of [1].
    if (out != shape) fail("random.uniform: low and high must broadcast to the shape");
    array u = unit_uniform(shape, key);
    array lo = astype(low, float32), hi = astype(high, float32);
    // The arithmetic is float32 whatever the dtype, and only the result is cast. With bounds 0 and
    // 1 the largest u, 1 - 2^-24, becomes 1.0 in float16, and the cap below brings it back to 1 -
    // 2^-11.
    array r = astype(add(lo, multiply(subtract(hi, lo), u)), dtype);
    // Rounding, of the sum or to a narrower dtype, may land on high itself.
    return minimum(r, detail::next_below(astype(high, dtype)));
}

array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    return uniform(array(0.0f), array(1.0f), shape, dtype, key);
}

array normal(const Shape& shape, Dtype dtype, float loc, float scale, const std::optional<array>& key) {
    if (!is_floating(dtype)) fail("random.normal: needs a floating-point dtype");
    array z = detail::normal_from_unit(unit_uniform(shape, key));
    // A scale of 1 or a shift of 0 would change nothing, so no node is made for it.
    if (scale != 1.0f) z = multiply(z, array(scale));
    if (loc != 0.0f) z = add(z, array(loc));
    return astype(z, dtype);
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    if (!is_integral(dtype) || dtype == bool_) fail("random.randint: needs an integer dtype");
    // float64 holds integer bounds exactly up to 2^53, where float32 stops at 2^24.
    array lo = astype(low, float64), hi = astype(high, float64);
    array u = astype(unit_uniform(shape, key), float64);
    // Floor, unlike a cast, rounds negative values down too: with bounds -3 and 0, u = 0.1 gives
    // -2.7 and so -3, where truncation would give -2.
    array v = floor(add(lo, multiply(subtract(hi, lo), u)));
    // Keeps `high` excluded should the sum round up to it.
    return astype(minimum(v, subtract(hi, array(1.0, float64))), dtype);
}

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key) {
    // Called for its check alone; the resulting shape is not used.
    broadcast_shapes(p.shape(), shape);
    // The uniform values lie strictly between 0 and 1, so p = 0 gives false and p = 1 gives true
    // without exception.
    return less(uniform(shape, float32, key), p);
}

array bernoulli(const array& p, const std::optional<array>& key) { return bernoulli(p, p.shape(), key); }

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    return astype(detail::gumbel_from_unit(unit_uniform(shape, key)), dtype);
}

array categorical(const array& logits, int axis, const std::optional<array>& key) {
    int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "random.categorical");
    // The piecewise search handles only a last axis that is not empty. Other cases add noise to
    // the whole array and take the argmax over the axis.
    if (ax + 1 != static_cast<int>(logits.ndim()) || logits.shape(ax) == 0)
        return argmax(add(astype(logits, float32), gumbel(logits.shape(), float32, key)), ax);
    Shape rows = logits.shape();
    rows.pop_back();
    // The list overload returns one flat index per row; logits of [2, 3, V] give 6 of them, shaped
    // back to [2, 3].
    return reshape(categorical(std::vector<array>{logits}, {key}), rows);
}

array categorical(const std::vector<array>& logits, const std::vector<std::optional<array>>& keys) {
    if (keys.size() != logits.size()) fail("random.categorical: one key for each array of logits");
    std::vector<array> inputs;
    int draws = 0;
    for (const array& x : logits) {
        if (x.ndim() == 0 || x.shape(-1) == 0) fail("random.categorical: logits need a last axis of some length");
        // The kernel walks each row through a raw float pointer, so views and other dtypes are
        // turned into contiguous float32 first.
        inputs.push_back(contiguous(astype(x, float32)));
        draws += static_cast<int>(x.size()) / x.shape(-1);
    }
    // The keys follow all the logits in the input list, and the kernel parts the two at the
    // middle. Missing keys are taken from the process-wide key in list order.
    for (const auto& key : keys) inputs.push_back(key_or_next(key));
    return detail::make_node(uint32, {draws}, "categorical", [](const std::vector<array>& in, array& out) {
        detail::allocate(out);
        const std::size_t half = in.size() / 2;
        gumbel_argmax({in.begin(), in.begin() + static_cast<std::ptrdiff_t>(half)},
                      {in.begin() + static_cast<std::ptrdiff_t>(half), in.end()}, detail::ptr<std::uint32_t>(out));
    }, std::move(inputs));
}

array categorical(const array& logits, int axis, int num_samples, const std::optional<array>& key) {
    int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "random.categorical");
    if (num_samples <= 0) fail("random.categorical: num_samples must be positive");
    array moved = expand_dims(moveaxis(astype(logits, float32), ax, -1), -2);  // [..., 1, V]
    Shape shape = moved.shape();
    // Noise is drawn for each sample separately while the logits broadcast along this axis: [B, V]
    // becomes [B, 1, V], the noise is [B, num_samples, V], and the argmax leaves [B, num_samples].
    shape[shape.size() - 2] = num_samples;
    array g = gumbel(shape, float32, key);
    return argmax(add(moved, g), -1);
}

}  // namespace mx::random

namespace mx::detail {
namespace {

// The 16-bit float one step towards minus infinity, by its bits; minus
// infinity and NaN stay as they are.
std::uint16_t half_below(std::uint16_t b, std::uint16_t minus_inf) {
    constexpr std::uint16_t sign = 0x8000;
    // With the sign removed, a bit pattern above that of infinity is a NaN.
    if (b == minus_inf || (b & ~sign) > (minus_inf & ~sign)) return b;
    if ((b & ~sign) == 0) return sign | 1;  // either zero: the smallest negative value
    // Without the sign the bits order values by magnitude, so downwards means larger for negatives
    // and smaller for positives: in float16, 1.0 goes from 0x3C00 to 0x3BFF and -1.0 from 0xBC00
    // to 0xBC01.
    return (b & sign) ? b + 1 : b - 1;
}

// Reads the input in flat order and ignores strides, so the input has to be contiguous.
template <class T, class F>
void map_elements(const array& in, array& out, F f) {
    const T* src = ptr<T>(in);
    T* dst = ptr<T>(out);
    for (std::size_t i = 0; i < out.size(); ++i) dst[i] = f(src[i]);
}

}  // namespace

array unit_uniform_from_bits(const array& words) {
    if (words.dtype() != uint32) fail("random: unit uniforms come from uint32 words");
    return make_node(float32, words.shape(), "uniform", [](const std::vector<array>& in, array& out) {
        allocate(out);
        const std::uint32_t* w = ptr<std::uint32_t>(in[0]);
        float* o = ptr<float>(out);
        parallel_for(static_cast<std::int64_t>(out.size()), 1 << 15, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) o[i] = unit_of_word(w[i]);
        });
    }, {contiguous(words)});
}

// Units strictly inside (0, 1) make the first log negative and its negation positive, so the
// second log is finite. For the units used here the noise runs from about -2.81 to 16.64. The
// second log works in place on g.
void gumbel_of_units(const float* u, float* g, std::int64_t n) {
    const simd::Kernels& k = simd::kernels();
    k.log(u, g, n);
    for (std::int64_t i = 0; i < n; ++i) g[i] = -g[i];
    k.log(g, g, n);
    for (std::int64_t i = 0; i < n; ++i) g[i] = -g[i];
}

array gumbel_from_unit(const array& unit) {
    if (unit.dtype() != float32) fail("random: Gumbel noise comes from float32 units");
    return make_node(float32, unit.shape(), "gumbel", [](const std::vector<array>& in, array& out) {
        allocate(out);
        const float* u = ptr<float>(in[0]);
        float* o = ptr<float>(out);
        parallel_for(static_cast<std::int64_t>(out.size()), 1 << 11,
                     [&](std::int64_t b, std::int64_t e) { gumbel_of_units(u + b, o + b, e - b); });
    }, {contiguous(unit)});
}

array normal_from_unit(const array& unit) {
    // 2u - 1 is exact for every unit value and stays inside (-1, 1).
    array v = subtract(multiply(unit, array(2.0f)), array(1.0f));
    // erfinv is finite here because v does not reach -1 or 1. Its results have variance 1/2, which
    // the factor sqrt(2) brings to 1.
    return multiply(erfinv(v), array(static_cast<float>(std::sqrt(2.0))));
}

array next_below(const array& a) {
    if (!is_floating(a.dtype())) fail("random: next_below needs a floating-point array");
    return make_node(a.dtype(), a.shape(), "next_below", [](const std::vector<array>& in, array& out) {
        allocate(out);
        constexpr float inf = std::numeric_limits<float>::infinity();
        // The two 16-bit formats share one bit-stepping routine and differ only in the pattern of
        // minus infinity passed to it.
        switch (out.dtype()) {
            case float32: map_elements<float>(in[0], out, [](float x) { return std::nextafter(x, -inf); }); break;
            case float64: map_elements<double>(in[0], out, [](double x) { return std::nextafter(x, -double(inf)); }); break;
            case bfloat16: map_elements<std::uint16_t>(in[0], out, [](std::uint16_t b) { return half_below(b, 0xFF80); }); break;
            default: map_elements<std::uint16_t>(in[0], out, [](std::uint16_t b) { return half_below(b, 0xFC00); }); break;
        }
    }, {contiguous(a)});
}

}  // namespace mx::detail
