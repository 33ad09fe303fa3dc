// Norms, rotary embedding and attention against float loops written here.
#include "mx/fast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "row_sweep.h"
#include "test_util.h"

namespace fast_test {

using mx_test::values;

std::vector<double> normal_values(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

std::size_t count(const mx::Shape& s) {
    std::size_t n = 1;
    for (int d : s) n *= static_cast<std::size_t>(d);
    return n;
}

// An array of dtype and the values it holds (rounded to that type).
struct Input {
    mx::array a;
    std::vector<double> v;
};
Input input(mx::Shape shape, unsigned seed, mx::Dtype dtype) {
    mx::array a = mx_test::make(normal_values(count(shape), seed), shape, dtype);
    return {a, values(a)};
}

const mx::Dtype float_types[] = {mx::float32, mx::float16, mx::bfloat16};

double tol(mx::Dtype t) { return t == mx::float32 ? 1e-5 : t == mx::float16 ? 2e-3 : 1.6e-2; }

TEST(Fast, RmsNormMatchesFloatLoop) {
    const int rows = 5, d = 67;
    for (mx::Dtype t : float_types) {
        for (bool with_weight : {true, false}) {
            SCOPED_TRACE(std::string(mx::dtype_name(t)) + (with_weight ? " weight" : ""));
            Input x = input({rows, d}, 1, t), w = input({d}, 2, t);
            mx::array y = mx::fast::rms_norm(x.a, with_weight ? std::optional(w.a) : std::nullopt, 1e-5f);
            EXPECT_EQ(y.dtype(), t);
            auto yv = values(y);
            for (int r = 0; r < rows; ++r) {
                double ss = 0;
                for (int i = 0; i < d; ++i) ss += x.v[r * d + i] * x.v[r * d + i];
                double inv = 1.0 / std::sqrt(ss / d + 1e-5);
                for (int i = 0; i < d; ++i) {
                    double ref = x.v[r * d + i] * inv * (with_weight ? w.v[i] : 1.0);
                    EXPECT_NEAR(yv[r * d + i], ref, tol(t) * (1 + std::fabs(ref)) * 2) << r << " " << i;
                }
            }
        }
    }
}

TEST(Fast, LayerNormMatchesFloatLoop) {
    const int rows = 4, d = 40;
    for (mx::Dtype t : float_types) {
        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(std::string(mx::dtype_name(t)) + " variant " + std::to_string(variant));
            Input x = input({2, rows / 2, d}, 3, t), w = input({d}, 4, t), b = input({d}, 5, t);
            std::optional<mx::array> wo, bo;
            if (variant >= 1) wo = w.a;
            if (variant >= 2) bo = b.a;
            auto yv = values(mx::fast::layer_norm(x.a, wo, bo, 1e-5f));
            for (int r = 0; r < rows; ++r) {
                double mean = 0, var = 0;
                for (int i = 0; i < d; ++i) mean += x.v[r * d + i] / d;
                for (int i = 0; i < d; ++i) var += (x.v[r * d + i] - mean) * (x.v[r * d + i] - mean) / d;
                for (int i = 0; i < d; ++i) {
                    double ref = (x.v[r * d + i] - mean) / std::sqrt(var + 1e-5);
                    if (wo) ref *= w.v[i];
                    if (bo) ref += b.v[i];
                    EXPECT_NEAR(yv[r * d + i], ref, tol(t) * (1 + std::fabs(ref)) * 2);
                }
            }
        }
    }
}

// Rotary embedding of x [B, H, L, D] in double.
std::vector<double> rope_reference(const std::vector<double>& x, int batch, int heads, int len, int d, int dims,
                                   bool traditional, double base, double scale, const std::vector<int>& offsets,
                                   const std::vector<double>& freqs) {
    std::vector<double> out = x;
    for (int b = 0; b < batch; ++b)
        for (int h = 0; h < heads; ++h)
            for (int l = 0; l < len; ++l) {
                double pos = offsets[offsets.size() == 1 ? 0 : b] + l;
                std::size_t row = ((static_cast<std::size_t>(b) * heads + h) * len + l) * d;
                for (int i = 0; i < dims / 2; ++i) {
                    double f = freqs.empty() ? std::pow(base, -2.0 * i / dims) : 1.0 / freqs[i];
                    double th = scale * pos * f;
                    int a = traditional ? 2 * i : i, z = traditional ? 2 * i + 1 : i + dims / 2;
                    out[row + a] = x[row + a] * std::cos(th) - x[row + z] * std::sin(th);
                    out[row + z] = x[row + a] * std::sin(th) + x[row + z] * std::cos(th);
                }
            }
    return out;
}

TEST(Fast, RopeVariantsMatchFloatLoop) {
    const int batch = 2, heads = 3, len = 5, d = 16;
    struct Case {
        int dims;
        bool traditional;
        float scale;
        int offset;
        bool freqs;
    };
    std::vector<Case> cases = {{16, false, 1.0f, 0, false}, {16, true, 1.0f, 7, false}, {8, false, 0.5f, 3, false},
                               {8, true, 1.0f, 100, true},  {12, false, 2.0f, 1, true}};
    for (mx::Dtype t : float_types) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mx::dtype_name(t)) + " dims " + std::to_string(c.dims) +
                         (c.traditional ? " traditional" : "") + (c.freqs ? " freqs" : ""));
            Input x = input({batch, heads, len, d}, 6, t);
            std::vector<double> fv;
            std::optional<mx::array> freqs;
            std::optional<float> base = 10000.0f;
            if (c.freqs) {
                for (int i = 0; i < c.dims / 2; ++i) fv.push_back(1.0 + 3.0 * i);
                freqs = mx::array(fv.data(), {c.dims / 2});
                base = std::nullopt;
            }
            auto yv = values(mx::fast::rope(x.a, c.dims, c.traditional, base, c.scale, c.offset, freqs));
            auto ref = rope_reference(x.v, batch, heads, len, d, c.dims, c.traditional, 10000.0, c.scale, {c.offset}, fv);
            for (std::size_t i = 0; i < ref.size(); ++i)
                EXPECT_NEAR(yv[i], ref[i], 4 * tol(t) * (1 + std::fabs(ref[i]))) << i;
        }
    }
}

TEST(Fast, RopeWithPerSequenceOffsets) {
    Input x = input({3, 2, 1, 8}, 8, mx::float32);
    std::vector<int> offsets = {0, 17, 4096};
    mx::array y = mx::fast::rope(x.a, 8, false, 10000.0f, 1.0f, mx::array(offsets.data(), {3}));
    auto ref = rope_reference(x.v, 3, 2, 1, 8, 8, false, 10000.0, 1.0, offsets, {});
    auto yv = values(y);
    for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(yv[i], ref[i], 1e-4) << i;
    EXPECT_THROW(mx::fast::rope(x.a, 8, false, 10000.0f, 1.0f, mx::array({1, 2})), std::invalid_argument);
    EXPECT_THROW(mx::fast::rope(x.a, 7, false, 10000.0f, 1.0f, 0), std::invalid_argument);
    EXPECT_THROW(mx::fast::rope(x.a, 8, false, std::nullopt, 1.0f, 0), std::invalid_argument);
}

// Consecutive rotations that share some of their positions, frequencies or
// scale (as the layers of a step do, and as the next step does not) each
// get their own angles.
TEST(Fast, RopeCallsInTurnEachUseTheirOwnAngles) {
    Input x = input({2, 2, 1, 8}, 10, mx::float32);
    struct Call {
        std::vector<int> offsets;
        double base;
        float scale;
    };
    const std::vector<Call> calls = {{{3, 9}, 10000.0, 1.0f}, {{3, 9}, 10000.0, 1.0f}, {{3, 10}, 10000.0, 1.0f},
                                     {{3, 10}, 500.0, 1.0f},  {{3, 10}, 500.0, 0.5f},  {{4, 11}, 500.0, 0.5f},
                                     {{3, 9}, 10000.0, 1.0f}};
    for (std::size_t n = 0; n < calls.size(); ++n) {
        SCOPED_TRACE(n);
        const Call& c = calls[n];
        auto y = values(mx::fast::rope(x.a, 8, false, static_cast<float>(c.base), c.scale, mx::array(c.offsets.data(), {2})));
        auto ref = rope_reference(x.v, 2, 2, 1, 8, 8, false, c.base, c.scale, c.offsets, {});
        for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(y[i], ref[i], 1e-4) << i;
    }
}

// Rows read at their own strides give the bits of the same rows copied
// into order first: heads sliced out of a stacked projection and moved
// ahead of the positions (as a batched step's queries and keys are), over
// more rows than stay on one thread, and a last axis that is itself strided.
TEST(Fast, RopeOfStridedRowsEqualsRopeOfTheirCopy) {
    const int batch = 16, len = 3, heads = 12, d = 64;
    std::vector<int> offsets;
    for (int b = 0; b < batch; ++b) offsets.push_back(5 + 97 * b);
    const mx::array off(offsets.data(), {batch});
    for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
        SCOPED_TRACE(mx::dtype_name(t));
        Input stacked = input({batch, len, 2 * heads + 4, d}, 12, t);
        for (int from : {0, heads + 4}) {
            SCOPED_TRACE(from);
            mx::array part =
                mx::transpose(mx::slice(stacked.a, {0, 0, from, 0}, {batch, len, from + heads, d}), {0, 2, 1, 3});
            for (bool traditional : {false, true})
                EXPECT_EQ(values(mx::fast::rope(part, d, traditional, 10000.0f, 1.0f, off)),
                          values(mx::fast::rope(mx::contiguous(part), d, traditional, 10000.0f, 1.0f, off)));
        }
        mx::array columns = mx::swapaxes(stacked.a, 2, 3);  // [batch, len, d, 2 * heads + 4]
        EXPECT_EQ(values(mx::fast::rope(columns, 16, false, 10000.0f, 1.0f, off)),
                  values(mx::fast::rope(mx::contiguous(columns), 16, false, 10000.0f, 1.0f, off)));
    }
}

// The query and key heads of a stacked projection rotated in one call give
// each part the bits of its own call: one sequence and a batched step's
// sixteen, a decode position and a few, below and above the rows that stay
// on the calling thread.
TEST(Fast, RopeOfHeadsTogetherEqualsRopeOfEachPart) {
    const int heads_q = 16, heads_k = 8, d = 128;
    for (int batch : {1, 16})
        for (int len : {1, 3}) {
            SCOPED_TRACE(std::to_string(batch) + " x " + std::to_string(len));
            std::vector<int> offsets;
            for (int b = 0; b < batch; ++b) offsets.push_back(7 + 131 * b);
            const mx::array off(offsets.data(), {batch});
            Input stacked = input({batch, len, heads_q + 2 * heads_k, d}, 14, mx::bfloat16);
            const auto heads = [&](int from, int count) {
                return mx::transpose(mx::slice(stacked.a, {0, 0, from, 0}, {batch, len, from + count, d}), {0, 2, 1, 3});
            };
            const mx::array together = mx::fast::rope(heads(0, heads_q + heads_k), d, false, 10000.0f, 1.0f, off);
            const mx::array q = mx::slice(together, {0, 0, 0, 0}, {batch, heads_q, len, d});
            const mx::array k = mx::slice(together, {0, heads_q, 0, 0}, {batch, heads_q + heads_k, len, d});
            EXPECT_EQ(values(q), values(mx::fast::rope(heads(0, heads_q), d, false, 10000.0f, 1.0f, off)));
            EXPECT_EQ(values(k), values(mx::fast::rope(heads(heads_q, heads_k), d, false, 10000.0f, 1.0f, off)));
        }
}

// Prefill rotates a whole sequence at once and decode one position at a
// time: both must give the same bits for every position, with one offset or
// one per sequence.
TEST(Fast, RopeOfASequenceEqualsRopeOfEachPosition) {
    const int batch = 3, heads = 2, len = 4, d = 8;
    Input x = input({batch, heads, len, d}, 9, mx::bfloat16);
    std::vector<int> offsets = {0, 17, 4096};
    struct Case {
        bool traditional;
        bool per_sequence;
    };
    for (Case c : {Case{false, true}, Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.traditional ? "traditional" : "split") + (c.per_sequence ? " per-sequence" : ""));
        mx::array off = c.per_sequence ? mx::array(offsets.data(), {batch}) : mx::array(offsets[1], mx::int32);
        mx::array whole = mx::fast::rope(x.a, 6, c.traditional, 10000.0f, 0.5f, off);
        for (int b = 0; b < batch; ++b)
            for (int l = 0; l < len; ++l) {
                mx::array row = mx::slice(x.a, {b, 0, l, 0}, {b + 1, heads, l + 1, d});
                int at = (c.per_sequence ? offsets[b] : offsets[1]) + l;
                mx::array step = mx::fast::rope(row, 6, c.traditional, 10000.0f, 0.5f, at);
                mx::array part = mx::slice(whole, {b, 0, l, 0}, {b + 1, heads, l + 1, d});
                EXPECT_TRUE(mx::array_equal(step, part).item<bool>()) << "batch " << b << " position " << l;
            }
    }
}

// Attention in double: mask(b, h, i, j) returns an additive value (−inf hides).
template <class Mask>
std::vector<double> attention_reference(const std::vector<double>& q, const std::vector<double>& k,
                                        const std::vector<double>& v, int batch, int hq, int hkv, int len, int keys,
                                        int d, double scale, Mask mask) {
    std::vector<double> out(static_cast<std::size_t>(batch) * hq * len * d, 0.0);
    int rep = hq / hkv;
    for (int b = 0; b < batch; ++b)
        for (int h = 0; h < hq; ++h)
            for (int i = 0; i < len; ++i) {
                std::vector<double> s(keys);
                double m = -INFINITY;
                for (int j = 0; j < keys; ++j) {
                    double dot = 0;
                    for (int c = 0; c < d; ++c)
                        dot += q[((b * hq + h) * len + i) * d + c] * k[((b * hkv + h / rep) * keys + j) * d + c];
                    s[j] = dot * scale + mask(b, h, i, j);
                    m = std::max(m, s[j]);
                }
                if (m == -INFINITY) continue;
                double sum = 0;
                for (int j = 0; j < keys; ++j) sum += (s[j] = std::exp(s[j] - m));
                for (int j = 0; j < keys; ++j)
                    for (int c = 0; c < d; ++c)
                        out[((b * hq + h) * len + i) * d + c] += s[j] / sum * v[((b * hkv + h / rep) * keys + j) * d + c];
            }
    return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << i;
}

TEST(Fast, AttentionMatchesFloatLoop) {
    struct Case {
        int len, keys;
        const char* mode;
        int d = 32;
    };
    // Decode (one row, several key ranges), short verify rows, prefill, and
    // prefill over several blocks of queries and keys (causal blocks skipped;
    // a chunk after earlier positions; fewer keys than rows, so that whole
    // blocks of rows see none); head sizes of whole and partial vectors of
    // pairs and an odd one.
    std::vector<Case> cases = {{1, 700, ""},          {3, 10, "causal"},        {20, 20, "causal"},
                               {20, 90, ""},          {2, 300, "causal"},       {300, 300, "causal"},
                               {70, 600, "causal"},   {90, 520, ""},            {150, 20, "causal"},
                               {130, 130, "causal", 64}, {130, 160, "causal", 128}, {70, 200, "causal", 72},
                               {40, 300, "", 80},     {33, 45, "causal", 96},   {20, 50, "causal", 33}};
    const int batch = 2, hq = 4, hkv = 2;
    for (mx::Dtype t : float_types) {
        for (const auto& c : cases) {
            const int d = c.d;
            SCOPED_TRACE(std::string(mx::dtype_name(t)) + " L " + std::to_string(c.len) + " S " + std::to_string(c.keys) +
                         " " + c.mode + " D " + std::to_string(d));
            Input q = input({batch, hq, c.len, d}, 10, t), k = input({batch, hkv, c.keys, d}, 11, t),
                  v = input({batch, hkv, c.keys, d}, 12, t);
            double scale = 1.0 / std::sqrt(d);
            bool causal = std::string(c.mode) == "causal";
            int shift = c.keys - c.len;
            auto ref = attention_reference(q.v, k.v, v.v, batch, hq, hkv, c.len, c.keys, d, scale,
                                           [&](int, int, int i, int j) { return causal && j > shift + i ? -INFINITY : 0.0; });
            mx::array y = mx::fast::scaled_dot_product_attention(q.a, k.a, v.a, static_cast<float>(scale), c.mode);
            EXPECT_EQ(y.dtype(), t);
            expect_close(values(y), ref, 3 * tol(t));
        }
    }
}

TEST(Fast, AttentionMasksFromArrays) {
    // Four query rows take the decode path, seven the blocked one.
    for (int len : {4, 7}) {
        SCOPED_TRACE(len);
        const int batch = 1, hq = 2, keys = 6, d = 8;
        Input q = input({batch, hq, len, d}, 20, mx::float32), k = input({batch, hq, keys, d}, 21, mx::float32),
              v = input({batch, hq, keys, d}, 22, mx::float32);
        // Additive mask [L, S] broadcast over batch and heads.
        std::vector<double> add = normal_values(len * keys, 23);
        mx::array additive = mx::array(add.data(), {len, keys});
        auto ref = attention_reference(q.v, k.v, v.v, batch, hq, hq, len, keys, d, 0.5,
                                       [&](int, int, int i, int j) { return add[i * keys + j]; });
        expect_close(values(mx::fast::scaled_dot_product_attention(q.a, k.a, v.a, 0.5f, "", additive)), ref, 1e-5);
        // Boolean mask per head; row 0 of head 1 sees nothing and gives zeros.
        std::vector<bool> keep(hq * len * keys);
        for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = (i * 7) % 3 != 0;
        for (int j = 0; j < keys; ++j) keep[(1 * len + 0) * keys + j] = false;
        std::vector<std::uint8_t> keep_bytes(keep.begin(), keep.end());
        mx::array boolean = mx::astype(mx::array(keep_bytes.data(), {1, hq, len, keys}), mx::bool_);
        ref = attention_reference(q.v, k.v, v.v, batch, hq, hq, len, keys, d, 0.5, [&](int, int h, int i, int j) {
            return keep[(h * len + i) * keys + j] ? 0.0 : -INFINITY;
        });
        auto got = values(mx::fast::scaled_dot_product_attention(q.a, k.a, v.a, 0.5f, "array", boolean));
        expect_close(got, ref, 1e-5);
        for (int c = 0; c < d; ++c) EXPECT_EQ(got[(1 * len + 0) * d + c], 0.0);
    }
}

TEST(Fast, GroupedHeadsEqualRepeatedKeysAndValues) {
    for (int len : {1, 9}) {
        SCOPED_TRACE(len);
        Input q = input({1, 32, len, 16}, 30, mx::bfloat16), k = input({1, 8, 40, 16}, 31, mx::bfloat16),
              v = input({1, 8, 40, 16}, 32, mx::bfloat16);
        mx::array grouped = mx::fast::scaled_dot_product_attention(q.a, k.a, v.a, 0.25f, "causal");
        mx::array repeated = mx::fast::scaled_dot_product_attention(q.a, mx::repeat(k.a, 4, 1), mx::repeat(v.a, 4, 1),
                                                                    0.25f, "causal");
        EXPECT_EQ(values(grouped), values(repeated));
    }
}

TEST(Fast, SharedKeysEqualTheirCopiesAfterEachRowsOwnAtAnyThreadCount) {
    // Own keys of 23 and 300 rows, 19 shared: no block size divides them; q
    // as a transposed view, as batches cut from a longer sequence are.
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        for (int len : {1, 5, 37}) {
            for (int own : {23, 300}) {
                SCOPED_TRACE(std::to_string(len) + " rows, " + std::to_string(own) + " own keys");
                Input q = input({4, 3, len, 24}, 80, dtype);
                const mx::array qv = mx::transpose(q.a, {1, 0, 2, 3});  // [3, 4, len, 24]
                Input k = input({3, 2, own, 24}, 81, dtype), v = input({3, 2, own, 24}, 82, dtype);
                Input k2 = input({1, 2, 19, 24}, 83, dtype), v2 = input({1, 2, 19, 24}, 84, dtype);
                const auto copied = [&](const mx::array& mine, const mx::array& shared) {
                    return mx::concatenate({mine, mx::broadcast_to(shared, {3, 2, 19, 24})}, 2);
                };
                const std::vector<double> ref = values(
                    mx::fast::scaled_dot_product_attention(qv, copied(k.a, k2.a), copied(v.a, v2.a), 0.3f));
                std::vector<double> first;
                for (int threads : {1, 3, 7, 16}) {
                    mx::cpu::set_thread_count(threads);
                    const std::vector<double> got =
                        values(mx::fast::scaled_dot_product_attention_shared(qv, k.a, v.a, k2.a, v2.a, 0.3f));
                    expect_close(got, ref, tol(dtype));
                    if (first.empty()) first = got;
                    EXPECT_EQ(got, first) << threads << " threads";
                }
                mx::cpu::set_thread_count(0);
            }
        }
    }
    Input q = input({2, 4, 3, 16}, 85, mx::float32), k = input({2, 2, 5, 16}, 86, mx::float32);
    Input wrong = input({2, 2, 5, 16}, 87, mx::float32);
    EXPECT_THROW(mx::fast::scaled_dot_product_attention_shared(q.a, k.a, k.a, wrong.a, wrong.a, 1.0f), std::exception);
}

TEST(Fast, AttentionOnCacheViewsAndAnyThreadCount) {
    // Keys and values as a slice of a larger cache buffer (not contiguous),
    // for a decode row and a prefill chunk.
    Input k = input({1, 2, 1000, 32}, 41, mx::bfloat16), v = input({1, 2, 1000, 32}, 42, mx::bfloat16);
    mx::array kv = mx::slice(k.a, {0, 0, 0, 0}, {1, 2, 900, 32}), vv = mx::slice(v.a, {0, 0, 0, 0}, {1, 2, 900, 32});
    for (int len : {1, 40}) {
        SCOPED_TRACE(len);
        Input q = input({1, 4, len, 32}, 40, mx::bfloat16);
        auto run = [&](int threads) {
            mx::cpu::set_thread_count(threads);
            auto r = values(mx::fast::scaled_dot_product_attention(q.a, kv, vv, 0.2f, len > 1 ? "causal" : ""));
            mx::cpu::set_thread_count(0);
            return r;
        };
        auto one = run(1);
        // Fewer threads than tasks too: each takes one, the rest go to whoever is free.
        EXPECT_EQ(one, run(3));
        EXPECT_EQ(one, run(16));
        auto ref = values(mx::fast::scaled_dot_product_attention(q.a, mx::contiguous(kv), mx::contiguous(vv), 0.2f,
                                                                 len > 1 ? "causal" : ""));
        EXPECT_EQ(one, ref);
    }
    // Rows that start at odd elements (a slice of the head dimension): no
    // pairs of a row are words of their own.
    Input q = input({1, 4, 40, 32}, 43, mx::bfloat16), wide = input({1, 2, 300, 33}, 44, mx::bfloat16);
    mx::array odd = mx::slice(wide.a, {0, 0, 0, 1}, {1, 2, 300, 33});
    expect_close(values(mx::fast::scaled_dot_product_attention(q.a, odd, odd, 0.2f, "causal")),
                 values(mx::fast::scaled_dot_product_attention(q.a, mx::contiguous(odd), mx::contiguous(odd), 0.2f,
                                                               "causal")),
                 2e-2);
    EXPECT_THROW(mx::fast::scaled_dot_product_attention(q.a, mx::slice(k.a, {0, 0, 0, 0}, {1, 1, 10, 32}),
                                                        mx::slice(v.a, {0, 0, 0, 0}, {1, 1, 9, 32}), 1.0f),
                 std::invalid_argument);
    EXPECT_THROW(mx::fast::scaled_dot_product_attention(q.a, kv, vv, 1.0f, "sliding"), std::invalid_argument);
}

// A decode step of several sequences with caches of their own: each row
// gets the bits of attending alone, over key counts that split into one,
// several and many key ranges, cache views narrower than their storage,
// 16-bit and float32 caches, on one thread and on every core.
TEST(Fast, AttentionOfRowsWithTheirOwnCachesIsEachRowAlone) {
    const int hq = 8, hkv = 2, d = 64, rows = 5;
    const int lengths[rows] = {1, 127, 700, 2500, 5000};
    for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
        SCOPED_TRACE(mx::dtype_name(t));
        Input q = input({rows, hq, 1, d}, 50, mx::bfloat16);
        std::vector<mx::array> keys, values_;
        for (int b = 0; b < rows; ++b) {
            Input k = input({1, hkv, lengths[b] + 3, d}, 51 + b, t), v = input({1, hkv, lengths[b] + 3, d}, 61 + b, t);
            keys.push_back(mx::slice(k.a, {0, 0, 0, 0}, {1, hkv, lengths[b], d}));
            values_.push_back(mx::slice(v.a, {0, 0, 0, 0}, {1, hkv, lengths[b], d}));
        }
        std::vector<double> alone;
        for (int b = 0; b < rows; ++b) {
            mx::array row = mx::slice(q.a, {b, 0, 0, 0}, {b + 1, hq, 1, d});
            const auto one = values(mx::fast::scaled_dot_product_attention(row, keys[b], values_[b], 0.125f));
            alone.insert(alone.end(), one.begin(), one.end());
        }
        for (int threads : {1, 0}) {
            mx::cpu::set_thread_count(threads);
            EXPECT_EQ(values(mx::fast::scaled_dot_product_attention_rows(q.a, keys, values_, 0.125f)), alone);
        }
        mx::cpu::set_thread_count(0);
    }
    Input q = input({2, 8, 1, 64}, 70, mx::bfloat16), k = input({1, 2, 10, 64}, 71, mx::bfloat16);
    Input wide = input({1, 2, 10, 32}, 72, mx::bfloat16), three = input({1, 3, 10, 64}, 73, mx::bfloat16);
    auto rows_of = [&](std::vector<mx::array> ks, std::vector<mx::array> vs) {
        return mx::fast::scaled_dot_product_attention_rows(q.a, ks, vs, 1.0f);
    };
    EXPECT_THROW(rows_of({k.a}, {k.a}), std::invalid_argument);                          // one row short
    EXPECT_THROW(rows_of({k.a, wide.a}, {k.a, wide.a}), std::invalid_argument);          // head size
    EXPECT_THROW(rows_of({k.a, three.a}, {k.a, three.a}), std::invalid_argument);        // 8 heads over 3
    EXPECT_THROW(rows_of({k.a, k.a}, {k.a, mx::slice(k.a, {0, 0, 0, 0}, {1, 2, 9, 64})}), std::invalid_argument);
    EXPECT_THROW(mx::fast::scaled_dot_product_attention_rows(mx::reshape(q.a, {1, 8, 2, 64}), {k.a}, {k.a}, 1.0f),
                 std::invalid_argument);                                                 // two positions
}

// Attention for every query length from 1 to 300 (decode up to four rows,
// blocks of query rows and keys beyond), on 1, 3, 7 and 16 threads, for each
// kind of mask, grouped heads and head sizes that are no multiple of 16 (or,
// on the bfloat16 dot products, of 32), and causal chunks after earlier
// positions that are no multiple of 16.
enum class MaskKind { none, causal, additive, boolean };

struct AttentionCase {
    mx::Dtype dtype;
    int batch, hq, hkv, d;
    MaskKind mask;
    int keys;  // causal: keys before the first query row; otherwise all keys
};

std::string attention_name(const testing::TestParamInfo<AttentionCase>& info) {
    const AttentionCase& c = info.param;
    const char* mask[] = {"nomask", "causal", "additive", "boolean"};
    return std::string(mx::dtype_name(c.dtype)) + "_b" + std::to_string(c.batch) + "_hq" + std::to_string(c.hq) +
           "_hkv" + std::to_string(c.hkv) + "_d" + std::to_string(c.d) + "_" + mask[static_cast<int>(c.mask)] +
           "_keys" + std::to_string(c.keys);
}

class FastAttentionRows : public testing::TestWithParam<AttentionCase> {};

TEST_P(FastAttentionRows, EveryQueryLengthMatchesPlainLoops) {
    const AttentionCase& c = GetParam();
    const int rows = 300, rep = c.hq / c.hkv;
    const bool causal = c.mask == MaskKind::causal;
    const int keys = causal ? c.keys + rows : c.keys;  // the most any length reads
    Input q = input({c.batch, c.hq, rows, c.d}, 50, c.dtype), k = input({c.batch, c.hkv, keys, c.d}, 51, c.dtype),
          v = input({c.batch, c.hkv, keys, c.d}, 52, c.dtype);
    // Masks for the longest query: additive [rows, keys] for every head,
    // boolean per head with every third row of head 0 seeing no key.
    std::vector<double> additive = normal_values(rows * keys, 53);
    for (double& a : additive) a = mx_test::stored(a, c.dtype);  // as the mask array holds it
    std::vector<std::uint8_t> keep(c.hq * rows * keys);
    for (std::size_t e = 0; e < keep.size(); ++e) {
        const std::size_t h = e / (rows * keys), i = e / keys % rows;
        keep[e] = !(h == 0 && i % 3 == 0) && (e * 7) % 5 != 0;
    }
    auto bias = [&](int h, int i, int j) {
        switch (c.mask) {
            case MaskKind::causal: return j > c.keys + i ? -INFINITY : 0.0;
            case MaskKind::additive: return additive[i * keys + j];
            case MaskKind::boolean: return keep[(h * rows + i) * keys + j] ? 0.0 : -INFINITY;
            default: return 0.0;
        }
    };
    const double scale = 1.0 / std::sqrt(c.d);
    // Row i of every head: softmax weights over the keys it sees, then the
    // weighted value rows (a row that sees no key stays zero).
    mx_test::RowReference ref(rows, c.d, c.batch * c.hq);
    for (int b = 0; b < c.batch; ++b)
        for (int h = 0; h < c.hq; ++h) {
            const double* kv = k.v.data() + static_cast<std::size_t>(b * c.hkv + h / rep) * keys * c.d;
            const double* vv = v.v.data() + static_cast<std::size_t>(b * c.hkv + h / rep) * keys * c.d;
            for (int i = 0; i < rows; ++i) {
                const double* qi = q.v.data() + (static_cast<std::size_t>(b * c.hq + h) * rows + i) * c.d;
                const int seen = causal ? c.keys + i + 1 : keys;
                std::vector<double> s(seen);
                double top = -INFINITY, sum = 0;
                for (int j = 0; j < seen; ++j) {
                    double dot = 0;
                    for (int t = 0; t < c.d; ++t) dot += qi[t] * kv[j * c.d + t];
                    s[j] = dot * scale + bias(h, i, j);
                    top = std::max(top, s[j]);
                }
                if (top == -INFINITY) continue;
                for (double& x : s) sum += (x = std::exp(x - top));
                for (int j = 0; j < seen; ++j)
                    for (int t = 0; t < c.d; ++t) ref.add(i, t, s[j] / sum * vv[j * c.d + t], b * c.hq + h);
            }
        }
    mx::array additive_mask = mx::astype(mx::array(additive.data(), {rows, keys}), c.dtype);
    mx::array boolean_mask = mx::astype(mx::array(keep.data(), {1, c.hq, rows, keys}), mx::bool_);
    mx_test::sweep_rows(ref, {mx_test::output_eps(c.dtype), 3e-5}, true, [&](int len) {
        const int seen = causal ? c.keys + len : keys;
        mx::array ql = mx::slice(q.a, {0, 0, 0, 0}, {c.batch, c.hq, len, c.d});
        mx::array kl = mx::slice(k.a, {0, 0, 0, 0}, {c.batch, c.hkv, seen, c.d});
        mx::array vl = mx::slice(v.a, {0, 0, 0, 0}, {c.batch, c.hkv, seen, c.d});
        const float s = static_cast<float>(scale);
        switch (c.mask) {
            case MaskKind::none: return values(mx::fast::scaled_dot_product_attention(ql, kl, vl, s));
            case MaskKind::causal: return values(mx::fast::scaled_dot_product_attention(ql, kl, vl, s, "causal"));
            case MaskKind::additive:
                return values(mx::fast::scaled_dot_product_attention(ql, kl, vl, s, "",
                                                                     mx::slice(additive_mask, {0, 0}, {len, keys})));
            default:
                return values(mx::fast::scaled_dot_product_attention(
                    ql, kl, vl, s, "array", mx::slice(boolean_mask, {0, 0, 0, 0}, {1, c.hq, len, keys})));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FastAttentionRows,
    testing::Values(AttentionCase{mx::float32, 2, 2, 1, 32, MaskKind::causal, 0},
                    AttentionCase{mx::bfloat16, 1, 3, 1, 32, MaskKind::causal, 300},
                    AttentionCase{mx::float16, 1, 2, 1, 24, MaskKind::additive, 77},
                    AttentionCase{mx::bfloat16, 1, 4, 4, 16, MaskKind::boolean, 40},
                    AttentionCase{mx::float32, 1, 8, 1, 16, MaskKind::none, 300},
                    AttentionCase{mx::bfloat16, 1, 2, 1, 80, MaskKind::additive, 40},
                    AttentionCase{mx::bfloat16, 1, 2, 2, 72, MaskKind::causal, 20}),
    attention_name);

}  // namespace fast_test
