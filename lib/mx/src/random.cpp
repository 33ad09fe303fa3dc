// Counter-based random numbers: Threefry-2x32 (20 rounds) keyed by a uint32
// pair. Word pair j of a draw is threefry(key, j), so a draw depends only on
// its key and size, never on how the work is split between threads.
#include "mx/random.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "graph.h"
#include "mx/ops.h"
#include "random_transforms.h"
#include "thread_pool.h"

namespace mx::random {
namespace {

using detail::fail;

inline std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

void threefry2x32(std::uint32_t k0, std::uint32_t k1, std::uint32_t c0, std::uint32_t c1, std::uint32_t out[2]) {
    static constexpr int rotations[8] = {13, 15, 26, 6, 17, 29, 16, 24};
    std::uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
    std::uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
    for (int r = 0; r < 20; ++r) {
        x0 += x1;
        x1 = rotl(x1, rotations[r % 8]);
        x1 ^= x0;
        if (r % 4 == 3) {
            std::uint32_t i = static_cast<std::uint32_t>(r + 1) / 4;
            x0 += ks[i % 3];
            x1 += ks[(i + 1) % 3] + i;
        }
    }
    out[0] = x0;
    out[1] = x1;
}

void check_key(const array& key) {
    if (key.dtype() != uint32 || key.shape() != Shape{2}) fail("random: a key is a uint32 array of shape [2]");
}

std::mutex global_mutex;
array& global_key() {
    static array key = random::key(static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    return key;
}

// The given key, or a fresh one split off the process-wide key.
array key_or_next(const std::optional<array>& key) {
    if (key) {
        check_key(*key);
        return *key;
    }
    std::lock_guard lock(global_mutex);
    array keys = random::split(global_key(), 2);
    keys.eval();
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

}  // namespace

array key(std::uint64_t seed) {
    std::uint32_t words[2] = {static_cast<std::uint32_t>(seed >> 32), static_cast<std::uint32_t>(seed)};
    return array(words, Shape{2});
}

void seed(std::uint64_t s) {
    std::lock_guard lock(global_mutex);
    global_key() = key(s);
}

array bits(const Shape& shape, int width, const std::optional<array>& key_in) {
    if (width != 1 && width != 2 && width != 4) fail("random.bits: width must be 1, 2 or 4");
    array k = key_or_next(key_in);
    Dtype t = width == 4 ? uint32 : width == 2 ? uint16 : uint8;
    return detail::make_node(t, shape, "random_bits", [](const std::vector<array>& in, array& out) {
        detail::allocate(out);
        const array& key = in[0];
        std::uint32_t k[2];
        const std::uint32_t* kp = detail::ptr<std::uint32_t>(key);
        k[0] = kp[0];
        k[1] = kp[key.strides()[0]];
        std::size_t bytes = out.nbytes();
        std::int64_t pairs = static_cast<std::int64_t>((bytes + 7) / 8);
        unsigned char* o = reinterpret_cast<unsigned char*>(detail::base(out));
        // About 20 µs of the hash per chunk: a sampled token's 32,000 draws go
        // over every core.
        detail::parallel_for(pairs, 1 << 10, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t j = b; j < e; ++j) {
                std::uint32_t w[2];
                threefry2x32(k[0], k[1], static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(j >> 32), w);
                std::size_t at = static_cast<std::size_t>(j) * 8;
                std::memcpy(o + at, w, std::min<std::size_t>(8, bytes - at));
            }
        });
    }, {k});
}

array split(const array& key, int num_splits) {
    check_key(key);
    if (num_splits <= 0) fail("random.split: needs at least one key");
    return bits({num_splits, 2}, 4, key);
}

std::pair<array, array> split(const array& key) {
    array keys = random::split(key, 2);
    return {reshape(slice(keys, {0, 0}, {1, 2}), {2}), reshape(slice(keys, {1, 0}, {2, 2}), {2})};
}

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    if (!is_floating(dtype)) fail("random.uniform: needs a floating-point dtype");
    Shape out = broadcast_shapes(broadcast_shapes(low.shape(), high.shape()), shape);
    if (out != shape) fail("random.uniform: low and high must broadcast to the shape");
    array u = unit_uniform(shape, key);
    array lo = astype(low, float32), hi = astype(high, float32);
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
    if (scale != 1.0f) z = multiply(z, array(scale));
    if (loc != 0.0f) z = add(z, array(loc));
    return astype(z, dtype);
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    if (!is_integral(dtype) || dtype == bool_) fail("random.randint: needs an integer dtype");
    array lo = astype(low, float64), hi = astype(high, float64);
    array u = astype(unit_uniform(shape, key), float64);
    array v = floor(add(lo, multiply(subtract(hi, lo), u)));
    return astype(minimum(v, subtract(hi, array(1.0, float64))), dtype);
}

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key) {
    broadcast_shapes(p.shape(), shape);
    return less(uniform(shape, float32, key), p);
}

array bernoulli(const array& p, const std::optional<array>& key) { return bernoulli(p, p.shape(), key); }

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key) {
    return astype(detail::gumbel_from_unit(unit_uniform(shape, key)), dtype);
}

array categorical(const array& logits, int axis, const std::optional<array>& key) {
    int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "random.categorical");
    array g = gumbel(logits.shape(), float32, key);
    return argmax(add(astype(logits, float32), g), ax);
}

array categorical(const array& logits, int axis, int num_samples, const std::optional<array>& key) {
    int ax = detail::normalize_axis(axis, static_cast<int>(logits.ndim()), "random.categorical");
    if (num_samples <= 0) fail("random.categorical: num_samples must be positive");
    array moved = expand_dims(moveaxis(astype(logits, float32), ax, -1), -2);  // [..., 1, V]
    Shape shape = moved.shape();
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
    if (b == minus_inf || (b & ~sign) > (minus_inf & ~sign)) return b;
    if ((b & ~sign) == 0) return sign | 1;  // either zero: the smallest negative value
    return (b & sign) ? b + 1 : b - 1;
}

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
            for (std::int64_t i = b; i < e; ++i) o[i] = (static_cast<float>(w[i] >> 9) + 0.5f) * 0x1p-23f;
        });
    }, {contiguous(words)});
}

array gumbel_from_unit(const array& unit) { return negative(log(negative(log(unit)))); }

array normal_from_unit(const array& unit) {
    // 2u - 1 is exact for every unit value and stays inside (-1, 1).
    array v = subtract(multiply(unit, array(2.0f)), array(1.0f));
    return multiply(erfinv(v), array(static_cast<float>(std::sqrt(2.0))));
}

array next_below(const array& a) {
    if (!is_floating(a.dtype())) fail("random: next_below needs a floating-point array");
    return make_node(a.dtype(), a.shape(), "next_below", [](const std::vector<array>& in, array& out) {
        allocate(out);
        constexpr float inf = std::numeric_limits<float>::infinity();
        switch (out.dtype()) {
            case float32: map_elements<float>(in[0], out, [](float x) { return std::nextafter(x, -inf); }); break;
            case float64: map_elements<double>(in[0], out, [](double x) { return std::nextafter(x, -double(inf)); }); break;
            case bfloat16: map_elements<std::uint16_t>(in[0], out, [](std::uint16_t b) { return half_below(b, 0xFF80); }); break;
            default: map_elements<std::uint16_t>(in[0], out, [](std::uint16_t b) { return half_below(b, 0xFC00); }); break;
        }
    }, {contiguous(a)});
}

}  // namespace mx::detail
