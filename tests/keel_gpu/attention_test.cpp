/*
 * Checks the attention masks on the host and the attention entries on the device. The device tests
 * feed seeded activations through a decode, prefill or indexed entry, then compare each value with
 * a float64 reference over half-rounded rows and, for most shapes, with the CPU's attention too.
 * Where one result can be reached by several paths, a dispatch trace shows which was taken and the
 * output bits are compared. Environment switches, quality mode and the mask cache outlive a single
 * call, so tests reread switches after changing them and restore what they set.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "dense_support.h"
#include "keel/cpu/keel_attention.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_decode_attention.h"
#include "keel/gpu/keel_gpu_flash_attn.h"
#include "keel/gpu/keel_gpu_indexed_attention.h"
#include "keel/gpu/keel_gpu_mask_cache.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_prefill_attention.h"
#include "keel/gpu/keel_gpu_testing.h"

namespace attention_test {

using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;
using keel_gpu_test::Weight;

// Width of one head's query and of one key row. The tiled kernel checked below carries 512 in its
// name, so another width would need other expected names.
constexpr std::uint32_t dim = 512;

// ---- Masks (host) ----

struct MaskCase {
    const char* what;
    // Columns are the n_raw raw keys followed by the n_comp compressed rows; row i is the token at
    // position q_start + i.
    std::uint32_t q_start, rows, n_raw, n_comp, window, ratio;
    std::vector<std::vector<int>> visible;  // 1 visible, 0 hidden, per row
};

TEST(AttentionMasks, PrefillRulesTable) {
    const std::vector<MaskCase> cases = {
        {"window 0 is causal", 0, 3, 3, 0, 0, 0, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}}},
        {"window 1 is the diagonal", 0, 3, 3, 0, 1, 0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"window 2 from q_start 1", 1, 2, 3, 0, 2, 0, {{1, 1, 0}, {0, 1, 1}}},
        {"ratio 0 hides every compressed row", 0, 2, 2, 2, 0, 0, {{1, 0, 0, 0}, {1, 1, 0, 0}}},
        // Row c appears at position (c + 1)·ratio − 1: rows at 2, 3, 4 of ratio 2.
        {"ratio 2 rows appear at 1, 3", 2, 3, 0, 2, 0, 2, {{1, 0}, {1, 1}, {1, 1}}},
        {"ratio 4 before its first window", 0, 4, 0, 1, 0, 4, {{0}, {0}, {0}, {1}}},
    };
    for (const MaskCase& c : cases) {
        const std::uint32_t cols = c.n_raw + c.n_comp;
        // An entry that the fill skips keeps 0x1234 and shows up in the comparison.
        std::vector<std::uint16_t> mask(c.rows * cols, 0x1234);
        // Worked rows: with q_start 1 and window 2, row 1 is position 2 and sees keys 1 and 2.
        // With q_start 2 and ratio 2, row 0 is position 2 and sees compressed row 0, which appears
        // at 1, but not row 1, which appears at 3.
        keel_gpu_fill_static_mixed_prefill_mask(mask.data(), c.q_start, c.rows, c.n_raw, c.n_comp, c.window, c.ratio);
        for (std::uint32_t i = 0; i < c.rows; ++i) {
            for (std::uint32_t j = 0; j < cols; ++j) {
                EXPECT_EQ(mask[i * cols + j], c.visible[i][j] ? keel_mask_visible : keel_mask_hidden) << c.what << " row " << i << " col " << j;
            }
        }
    }
}

TEST(AttentionMasks, DecodeBatchNewestKeyIsTheLastQuery) {
    // 2 tokens at 10, 11 over 4 raw keys at positions 8..11, window 3; one ratio-4 row.
    std::vector<std::uint16_t> mask(2 * 5);
    // The newest of the 4 raw keys sits at the last token, 10 + 2 - 1 = 11, so the oldest is at 8.
    // Token 10 sees 8 to 10 and not the later 11; token 11 has lost 8 to the window. The ratio-4
    // row appears at 3, before both.
    keel_gpu_fill_mixed_decode_batch_mask(mask.data(), 2, 4, 1, 10, 3, 4);
    const std::vector<int> want = {1, 1, 1, 0, 1, /**/ 0, 1, 1, 1, 1};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(mask[i], want[i] ? keel_mask_visible : keel_mask_hidden) << i;
    std::vector<std::uint16_t> raw(2 * 4);
    keel_gpu_fill_raw_decode_batch_mask(raw.data(), 2, 4, 10, 3);
    // The raw-only mask has to agree with the raw columns of the mixed one; the row strides
    // differ, 4 against 5, because of the compressed column.
    for (std::uint32_t i = 0; i < 2; ++i) {
        for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(raw[i * 4 + j], mask[i * 5 + j]) << i << "," << j;
    }
}

// ---- Device ----

float half_round(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

// Float64 sink attention of one head over F16-rounded query and key rows.
std::vector<double> reference_head(const float* q, const std::vector<const float*>& keys, const std::vector<bool>& visible, float sink) {
    // Scores of hidden keys stay 0 here, which is harmless because both loops skip those keys.
    std::vector<double> s(keys.size());
    // The maximum starts at the sink, which takes part in the softmax like a key. With all keys
    // hidden it stays the maximum, the sum below is 1 and the output is zero.
    double m = sink;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!visible[k]) continue;
        double dot = 0;
        for (std::uint32_t i = 0; i < dim; ++i) dot += double(half_round(q[i])) * double(half_round(keys[k][i]));
        s[k] = dot / std::sqrt(double(dim));
        m = std::max(m, s[k]);
    }
    // The sink adds to the denominator but brings no value row. With sink 0 and a single key of
    // score 0 the sum is 2, so the output is half the key row. Subtracting the maximum keeps the
    // exponents at or below 0, so exp cannot overflow.
    double sum = std::exp(double(sink) - m);
    std::vector<double> o(dim, 0.0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!visible[k]) continue;
        const double p = std::exp(s[k] - m);
        sum += p;
        // The same row serves as key and as value.
        for (std::uint32_t i = 0; i < dim; ++i) o[i] += p * double(half_round(keys[k][i]));
    }
    for (double& v : o) v /= sum;
    return o;
}

class DecodeAttention : public keel_gpu_test::DenseFile {
protected:
    static constexpr std::uint32_t n_head = 8;
    void SetUp() override {
        DenseFile::SetUp();
        start();
        // The mapped file has one F32 row of 32 values, the sinks. The entries get its offset, and
        // the checks use the first n_head of its values.
        weights_ = {{fixtures::GgmlType::F32, 32, 1}};
        map_weights(weights_);
        sinks_ = row_values(weights_[0], 0);
    }
    std::vector<Weight> weights_;
    std::vector<float> sinks_;
};

struct DecodeCase {
    const char* what;
    // The raw keys are a ring of raw_cap rows, of which n_raw are used, the oldest in slot
    // raw_start. pos0 is the position of the first token.
    std::uint32_t n_tokens, pos0, n_raw, raw_cap, raw_start, n_comp, window, ratio;
    // comp_f16 says that the compressed rows are stored as half floats; comp_mask says that the
    // compressed-row mask counts.
    bool comp_f16, comp_mask;
    // Last and with a default, so the causal cases can leave it out.
    bool noncausal = false;
};

TEST_F(DecodeAttention, EqualsFloat64AndCpuAttention) {
    const std::vector<DecodeCase> cases = {
        {"single raw, ring wraps past raw_cap", 1, 0, 40, 64, 50, 0, 0, 0, false, false},
        {"single raw + F16 compressed", 1, 0, 20, 32, 5, 37, 0, 0, true, false},
        {"single gathered, compressed-row mask", 1, 0, 8, 8, 0, 70, 0, 0, false, true},
        {"raw batch, window 16", 5, 100, 20, 24, 22, 0, 16, 0, false, false},
        {"mixed batch, ratio 4", 4, 41, 12, 16, 3, 11, 8, 4, true, false},
        {"mixed batch, comp mask", 3, 30, 6, 8, 7, 8, 0, 4, false, true},
        {"non-causal raw batch, ring wraps", 9, 0, 70, 72, 60, 0, 0, 0, false, false, true},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> q = activations(std::uint64_t(c.n_tokens) * n_head * dim, 11);
        const std::vector<float> ring = activations(std::uint64_t(c.raw_cap) * dim, 12);
        // At least one row is allocated, so that cases without compressed rows still have a tensor
        // to pass.
        const std::vector<float> comp = activations(std::uint64_t(std::max(c.n_comp, 1u)) * dim, 13);
        std::vector<float> cmask(std::max(c.n_tokens * c.n_comp, 1u), 0.0f);
        // Every third entry hides its compressed row. The mask is passed in all cases, and only
        // the comp_mask flag makes it count.
        for (std::size_t i = 0; i < cmask.size(); i += 3) cmask[i] = -std::numeric_limits<float>::infinity();
        DeviceTensor tq(4 * q.size()), tring(4 * ring.size()), tout(4 * q.size()), tmask(4 * cmask.size());
        DeviceTensor tcomp(4 * comp.size());
        tq.write(q), tring.write(ring), tmask.write(cmask), tout.poison();
        if (c.comp_f16) {
            std::vector<std::uint16_t> h(comp.size());
            // The host copy stays unrounded here; the rounded version for the comparison is made
            // after the call.
            for (std::size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(comp[i]);
            ASSERT_TRUE(keel_gpu_tensor_write(tcomp.t, 0, h.data(), 2 * h.size()));
        } else {
            tcomp.write(comp);
        }
        // The first letter of the label picks the entry: labels starting with s go to the
        // single-token call. Renaming a case can therefore change what it tests. The causal raw
        // batch goes through the mixed entry with no compressed rows.
        const bool single = c.what[0] == 's';
        const int ok = single ? keel_gpu_attention_decode_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, c.n_raw,
                                                                       c.raw_cap, c.raw_start, tcomp.t, c.comp_f16, c.n_comp, tmask.t,
                                                                       c.comp_mask, n_head, dim)
                       : c.noncausal ? keel_gpu_attention_noncausal_raw_batch_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t,
                                                                                           tring.t, c.n_tokens, c.n_raw, c.raw_cap,
                                                                                           c.raw_start, n_head, dim)
                              : keel_gpu_attention_decode_mixed_batch_heads_tensor(
                                    tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, tcomp.t, c.comp_f16, tmask.t, c.comp_mask,
                                    c.n_tokens, c.pos0, c.n_raw, c.raw_cap, c.raw_start, c.n_comp, c.window, c.ratio, n_head, dim);
        ASSERT_EQ(ok, 1);
        const std::vector<float> got = tout.read(q.size());
        std::vector<float> comp_rows(comp);
        // Both references have to see the values the device read, so F16 rows are rounded the same
        // way. F32 rows stay as they are.
        if (c.comp_f16) for (float& v : comp_rows) v = half_round(v);
        for (std::uint32_t t = 0; t < c.n_tokens; ++t) {
            const std::uint32_t p = c.pos0 + t;
            std::vector<const float*> keys;
            std::vector<bool> visible;
            std::vector<float> raw_rows;
            std::vector<std::uint8_t> allowed(std::max(c.n_comp, 1u), 1);
            for (std::uint32_t j = 0; j < c.n_raw; ++j) {
                // Slots wrap at raw_cap: with start 50 and capacity 64, key 13 is in slot 63, key
                // 14 in slot 0 and key 39 in slot 25.
                const float* row = ring.data() + std::uint64_t((c.raw_start + j) % c.raw_cap) * dim;
                // The newest raw key sits at the last token: 41 + 4 - 12 = 33 is the oldest
                // position in the ratio-4 batch. In cases with more keys than positions the
                // unsigned result wraps, but those are single or non-causal, and the visibility
                // test below does not look at it.
                const std::uint32_t kpos = c.pos0 + c.n_tokens - c.n_raw + j;
                keys.push_back(row);
                visible.push_back(single || c.noncausal || keel_gpu_raw_key_visible(p, kpos, c.window));
                // The CPU function gets no mask for raw rows, so hidden ones are left out of its
                // list instead.
                if (visible.back()) raw_rows.insert(raw_rows.end(), row, row + dim);
            }
            for (std::uint32_t r = 0; r < c.n_comp; ++r) {
                keys.push_back(comp_rows.data() + std::uint64_t(r) * dim);
                // A compressed-row mask replaces the ratio rule's columns.
                const bool by_rule = single || keel_gpu_comp_row_visible(p, r, c.ratio);
                // Finite means visible, minus infinity hidden; the mask has one row of n_comp
                // entries per token.
                visible.push_back(c.comp_mask ? std::isfinite(cmask[t * c.n_comp + r]) : by_rule);
                allowed[r] = visible.back();
            }
            const std::uint32_t cpu_raw = static_cast<std::uint32_t>(raw_rows.size() / dim);
            std::vector<float> cpu(dim), scores(c.n_raw + c.n_comp + 1);
            for (std::uint32_t h = 0; h < n_head; ++h) {
                // Queries and outputs lie as [token][head][value].
                const float* qh = q.data() + (std::uint64_t(t) * n_head + h) * dim;
                const std::vector<double> want = reference_head(qh, keys, visible, sinks_[h]);
                layer_attention_head_one(cpu.data(), qh, sinks_[h], raw_rows.data(), cpu_raw, comp_rows.data(), c.n_comp, allowed.data(),
                                         scores.data());
                for (std::uint32_t i = 0; i < dim; ++i) {
                    const float g = got[(std::uint64_t(t) * n_head + h) * dim + i];
                    // The absolute part covers values near zero, where a relative bound alone
                    // would be too tight.
                    ASSERT_NEAR(g, want[i], 2e-5 + 1e-4 * std::fabs(want[i])) << "token " << t << " head " << h << " value " << i;
                    // The CPU attends to unrounded rows: F16 staging costs ~2^-11 relative per term.
                    ASSERT_NEAR(g, cpu[i], 3e-3) << "cpu, token " << t << " head " << h << " value " << i;
                }
            }
        }
    }
}

TEST_F(DecodeAttention, KeyLimitIs8192) {
    const std::uint32_t n_raw = 64;
    DeviceTensor tq(4ull * n_head * dim), tring(4ull * n_raw * dim), tout(4ull * n_head * dim);
    DeviceTensor tcomp(2ull * 8128 * dim);
    tq.write(activations(n_head * dim, 1)), tring.write(activations(n_raw * dim, 2));
    // 0x3c00 is 1.0 as a half float, so all compressed rows are equal and finite.
    ASSERT_TRUE(keel_gpu_tensor_write(tcomp.t, 0, std::vector<std::uint16_t>(8128ull * dim, 0x3c00).data(), 2ull * 8128 * dim));
    EXPECT_EQ(keel_gpu_attention_decode_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, n_raw, n_raw, 0, tcomp.t,
                                                     true, 8129, nullptr, false, n_head, dim),
              0);
    // 64 raw and 8128 compressed rows make exactly 8192 keys, which is accepted. No compressed-row
    // mask is needed, as its flag is false.
    EXPECT_EQ(keel_gpu_attention_decode_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, n_raw, n_raw, 0, tcomp.t,
                                                     true, 8128, nullptr, false, n_head, dim),
              1);
    const std::vector<float> zeroed = tout.read(n_head * dim);
    for (float v : zeroed) ASSERT_TRUE(std::isfinite(v));
    // 8,192 keys still fit the persistent zero mask, which gives the zeroed row's bits.
    ::setenv("KEEL_METAL_ENABLE_PERSISTENT_ZERO_ATTN_MASK", "", 1);
    reread_switches();
    DeviceTensor again(4ull * n_head * dim);
    EXPECT_EQ(keel_gpu_attention_decode_heads_tensor(again.t, map_, size_, weights_[0].offset, tq.t, tring.t, n_raw, n_raw, 0, tcomp.t,
                                                     true, 8128, nullptr, false, n_head, dim),
              1);
    ::unsetenv("KEEL_METAL_ENABLE_PERSISTENT_ZERO_ATTN_MASK");
    reread_switches();
    EXPECT_NE(keel_gpu_zero_attention_mask(), nullptr);
    // The first output came from the default mask path and is the yardstick: the persistent mask
    // has to give identical bits, not just close values.
    EXPECT_EQ(std::memcmp(again.read(n_head * dim).data(), zeroed.data(), 4 * zeroed.size()), 0);
}

TEST_F(DecodeAttention, EveryKeyHiddenGivesZeros) {
    // Tokens at 8 and 9 over the one raw key, at position 9, with window 1:
    // the token at 8 sees no key, so only its sink remains and its output is 0.
    const std::uint32_t n_tokens = 2, n_raw = 1;
    DeviceTensor tq(4ull * n_tokens * n_head * dim), tring(4ull * dim), tout(4ull * n_tokens * n_head * dim);
    tq.write(activations(n_tokens * n_head * dim, 3)), tring.write(activations(dim, 4)), tout.poison();
    ASSERT_EQ(keel_gpu_attention_decode_raw_batch_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, n_tokens, 8, n_raw,
                                                               1, 0, 1, n_head, dim),
              1);
    const std::vector<float> got = tout.read(n_tokens * n_head * dim);
    // Exact zeros are expected, since no key row is added up, and the earlier poison proves that
    // they were written. The second token sees its key, so for it only finiteness is asked.
    for (std::uint32_t i = 0; i < n_head * dim; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    for (float v : got) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(DecodeAttention, ZeroMaskAndPrefillCache) {
    // The largest zero mask takes 16384; one more is refused.
    EXPECT_EQ(keel_gpu_ensure_zero_attention_mask(16385), 0);
    EXPECT_EQ(keel_gpu_ensure_zero_attention_mask(16384), 1);
    bool created = false;
    EXPECT_EQ(keel_gpu_get_zero_prefix_prefill_mask_cache(1, 16, 0, 64, 8, 0, false, false, 2048, 32, &created), nullptr)
        << "off on a device without M3 and without the switch";
    ::setenv("KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE", "", 1);
    reread_switches();
    keel_prefill_mask_cache_entry* e = keel_gpu_get_zero_prefix_prefill_mask_cache(1, 16, 0, 64, 8, 0, false, false, 2048, 32, &created);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(e->mask->label, "keel_prefill_mask_cache_1");
    // No prefill runs in this test, so the flag is set by hand to look like a filled mask. The
    // window change below has to clear it.
    keel_prefill_mask_cache_ready[0].mask_filled = 1;
    EXPECT_EQ(keel_gpu_get_zero_prefix_prefill_mask_cache(1, 16, 0, 64, 8, 0, false, false, 2048, 32, &created), e);
    EXPECT_FALSE(created) << "same shape hits";
    // Only the window differs from the hit before it. Were it not part of the comparison, a mask
    // filled for window 8 would be used for window 4.
    e = keel_gpu_get_zero_prefix_prefill_mask_cache(1, 16, 0, 64, 4, 0, false, false, 2048, 32, &created);
    EXPECT_TRUE(created) << "a window change misses";
    EXPECT_EQ(keel_prefill_mask_cache_ready[0].mask_filled, 0);
    // Both flags are set as if the mask and block map were ready, then a wait is made to fail:
    // work that should have filled them may not have run, so they must not be trusted afterwards.
    keel_prefill_mask_cache_ready[0] = {1, 1};
    keel_gpu_fail_next_wait_for_testing();
    EXPECT_EQ(keel_gpu_synchronize(), 0);
    EXPECT_EQ(keel_prefill_mask_cache_ready[0].blk_built, 0);
    // The shape is that of the last successful lookup, so without the failed wait this would be a
    // hit.
    keel_gpu_get_zero_prefix_prefill_mask_cache(1, 16, 0, 64, 4, 0, false, false, 2048, 32, &created);
    EXPECT_TRUE(created) << "a failed wait makes the next prefill rebuild";
    ::unsetenv("KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE");
    reread_switches();
}

struct PrefillCase {
    const char* what;
    // In each case n_raw equals q_start + n_tokens: the raw keys begin at position 0 and end at
    // the last token, so a key's index is its position.
    std::uint32_t q_start, n_tokens, n_raw, n_comp, window, ratio;
    // split is the expected path: true for the vector kernel with its reduce step, false for the
    // tiled one.
    bool comp_f16, split;
};

TEST_F(DecodeAttention, PrefillEqualsFloat64AndTakesItsPath) {
    // 19 and 20 tokens stand on either side of the change of path. In the case with q_start 300
    // and window 16 the oldest visible key is 285, so the first four chunks of 64 keys, 0 to 255,
    // are wholly hidden.
    const std::vector<PrefillCase> cases = {
        {"19 square tokens split", 0, 19, 19, 0, 0, 0, false, true},
        {"20 square tokens tiled", 0, 20, 20, 0, 8, 0, false, false},
        {"chunk at q_start 100 within window 64", 100, 6, 106, 0, 64, 0, false, false},
        {"a round of four wholly hidden chunks", 300, 4, 304, 0, 16, 0, false, false},
        {"static mixed ratio 4", 0, 24, 24, 6, 16, 4, true, false},
        {"128 keys need no pad", 64, 64, 128, 0, 0, 0, false, false},
        {"ratio 128: row 0 from position 127", 120, 9, 129, 1, 0, 128, false, false},
    };
    for (const PrefillCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> q = activations(std::uint64_t(c.n_tokens) * n_head * dim, 21);
        const std::vector<float> raw = activations(std::uint64_t(c.n_raw) * dim, 22);
        std::vector<float> comp = activations(std::uint64_t(std::max(c.n_comp, 1u)) * dim, 23);
        DeviceTensor tq(4 * q.size()), traw(4 * raw.size()), tcomp(4 * comp.size()), tout(4 * q.size());
        tq.write(q), traw.write(raw), tout.poison();
        if (c.comp_f16) {
            std::vector<std::uint16_t> h(comp.size());
            // The host rows are rounded in place as they are converted, so the reference and the
            // CPU both see what the device reads.
            for (std::size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(comp[i]), comp[i] = half_round(comp[i]);
            ASSERT_TRUE(keel_gpu_tensor_write(tcomp.t, 0, h.data(), 2 * h.size()));
        } else {
            tcomp.write(comp);
        }
        Trace trace;
        const int ok = c.n_comp == 0 ? keel_gpu_attention_prefill_raw_heads_range_tensor(tout.t, map_, size_, weights_[0].offset, tq.t,
                                                                                          traw.t, c.q_start, c.n_tokens, c.n_raw, c.window,
                                                                                          n_head, dim)
                                     : keel_gpu_attention_prefill_static_mixed_heads_range_tensor(
                                           tout.t, map_, size_, weights_[0].offset, tq.t, traw.t, tcomp.t, c.comp_f16, c.q_start,
                                           c.n_tokens, c.n_raw, c.n_comp, c.window, c.ratio, n_head, dim);
        ASSERT_EQ(ok, 1);
        auto used = [&](const char* kernel) {
            return std::any_of(trace.dispatches.begin(), trace.dispatches.end(), [&](const gpu::TracedDispatch& d) { return d.kernel == kernel; });
        };
        EXPECT_EQ(used("kernel_flash_attn_ext_vec_reduce"), c.split);
        EXPECT_EQ(used("kernel_flash_attn_ext_f16_dk512_dv512"), !c.split);
        // Padding fills up the last chunk of keys, 32 wide on the split path and 64 on the tiled
        // one. So 19 split keys or 30 tiled ones need it, and 128 tiled keys do not.
        EXPECT_EQ(used("kernel_flash_attn_ext_pad"), (c.n_raw + c.n_comp) % (c.split ? 32 : 64) != 0);
        const std::vector<float> got = tout.read(q.size());
        for (std::uint32_t t = 0; t < c.n_tokens; ++t) {
            const std::uint32_t p = c.q_start + t;
            std::vector<const float*> keys;
            std::vector<bool> visible;
            for (std::uint32_t j = 0; j < c.n_raw; ++j) {
                keys.push_back(raw.data() + std::uint64_t(j) * dim);
                // The test j <= p comes first, because p - j is unsigned and would wrap for later
                // keys.
                visible.push_back(j <= p && (c.window == 0 || p - j < c.window));
            }
            for (std::uint32_t r = 0; r < c.n_comp; ++r) {
                keys.push_back(comp.data() + std::uint64_t(r) * dim);
                visible.push_back((r + 1) * c.ratio - 1 <= p);
            }
            // Pins the table's own arithmetic: tokens 120 to 128 straddle position 127, where row
            // 0 of ratio 128 appears, so the case covers it both hidden and visible.
            if (c.ratio == 128) EXPECT_EQ(visible.back(), p >= 127) << "position " << p;
            // The CPU's attention of the token: its window's raw rows and the compressed rows it sees.
            const std::uint32_t first = c.window != 0 && p + 1 > c.window ? p + 1 - c.window : 0;
            std::vector<std::uint8_t> allowed(std::max(c.n_comp, 1u));
            for (std::uint32_t r = 0; r < c.n_comp; ++r) allowed[r] = visible[c.n_raw + r];
            std::vector<float> cpu(dim), scores(c.n_raw + c.n_comp + 1);
            for (std::uint32_t h = 0; h < n_head; ++h) {
                const float* qh = q.data() + (std::uint64_t(t) * n_head + h) * dim;
                const std::vector<double> want = reference_head(qh, keys, visible, sinks_[h]);
                layer_attention_head_one(cpu.data(), qh, sinks_[h], raw.data() + std::uint64_t(first) * dim, p + 1 - first, comp.data(), c.n_comp,
                                         allowed.data(), scores.data());
                for (std::uint32_t i = 0; i < dim; ++i) {
                    const float g = got[(std::uint64_t(t) * n_head + h) * dim + i];
                    ASSERT_NEAR(g, want[i], 2e-5 + 1e-4 * std::fabs(want[i])) << "token " << t << " head " << h << " value " << i;
                    ASSERT_NEAR(g, cpu[i], 3e-3) << "cpu, token " << t << " head " << h << " value " << i;
                }
            }
        }
    }
}

TEST_F(DecodeAttention, PrefillMaskCacheRefillsOnAWindowChange) {
    ::setenv("KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE", "", 1);
    reread_switches();
    const std::uint32_t n = 24;
    const std::vector<float> q = activations(std::uint64_t(n) * n_head * dim, 31), raw = activations(std::uint64_t(n) * dim, 32);
    // a is filled with window 4 and b with window 8 while the cache is on; fresh repeats window 8
    // with the cache off and is what b must equal.
    DeviceTensor tq(4 * q.size()), traw(4 * raw.size()), a(4 * q.size()), b(4 * q.size()), fresh(4 * q.size());
    tq.write(q), traw.write(raw);
    ASSERT_EQ(keel_gpu_attention_prefill_raw_heads_tensor(a.t, map_, size_, weights_[0].offset, tq.t, traw.t, n, 4, n_head, dim), 1);
    // Makes sure that the first prefill really filled the cached mask; otherwise the second call
    // would have nothing stale to reuse.
    EXPECT_EQ(keel_prefill_mask_cache_ready[0].mask_filled, 1);
    ASSERT_EQ(keel_gpu_attention_prefill_raw_heads_tensor(b.t, map_, size_, weights_[0].offset, tq.t, traw.t, n, 8, n_head, dim), 1);
    ::unsetenv("KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE");
    reread_switches();
    ASSERT_EQ(keel_gpu_attention_prefill_raw_heads_tensor(fresh.t, map_, size_, weights_[0].offset, tq.t, traw.t, n, 8, n_head, dim), 1);
    const std::vector<float> got = b.read(q.size()), want = fresh.read(q.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * got.size()), 0) << "window 8 after window 4 uses its own mask";
    // The two windows have to give different outputs, or the equality above would prove nothing
    // about the refill.
    EXPECT_NE(std::memcmp(got.data(), a.read(q.size()).data(), 4 * got.size()), 0);
}

}  // namespace attention_test

namespace attention_test {

TEST_F(DecodeAttention, BlockMapClassifiesTiles) {
    // 12 rows × 160 keys: chunk 0 all zero, chunk 1 hidden but one entry of
    // row 9 (a second tile of 4 rows), chunk 2 partial and all zero.
    const std::uint32_t rows = 12, keys = 160;
    std::vector<std::uint16_t> host(rows * keys, keel_mask_visible);
    for (std::uint32_t i = 0; i < rows; ++i) {
        // Hides keys 64 to 127, the whole second chunk, in all 12 rows.
        for (std::uint32_t j = 64; j < 128; ++j) host[i * keys + j] = keel_mask_hidden;
    }
    host[9 * keys + 100] = keel_mask_visible;
    // The map has one byte per tile of 8 rows by 64 keys, so 12 rows and 160 keys give 2 by 3
    // tiles, the last ones partial in both directions.
    DeviceTensor mask(2 * host.size()), blk(keel_flash_attn_blk_bytes(rows, keys));
    ASSERT_TRUE(keel_gpu_tensor_write(mask.t, 0, host.data(), 2 * host.size()));
    // must_commit links the two calls: it is set when the command buffer is obtained and has to be
    // handed to the finishing call unchanged.
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    ASSERT_NE(cb, nullptr);
    ASSERT_TRUE(keel_gpu_encode_flash_attn_blk(*cb, {mask.t->buffer, mask.t->offset}, {blk.t->buffer, blk.t->offset}, rows, keys));
    ASSERT_EQ(keel_gpu_finish_command_buffer(cb, must_commit, "block map"), 1);
    std::vector<std::uint8_t> got(6);
    ASSERT_TRUE(keel_gpu_tensor_read(blk.t, 0, got.data(), got.size()));
    // Row tile first, then chunk: 0 is wholly hidden, 1 mixed, 2 wholly visible. Key 100 of row 9
    // turns the second tile of chunk 1 from 0 to 1. Chunk 2 has just 32 keys and counts as mixed
    // although they are all visible.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 0, 1, 2, 1, 1}));
}

}  // namespace attention_test

namespace attention_test {

struct IndexedCase {
    const char* what;
    std::uint32_t n_tokens, pos0, n_raw, raw_cap, raw_start, n_comp, top_k, window, ratio;
    bool comp_f16, quality;
    // One list of top_k compressed-row ids per token; a negative id is an empty slot. Ids must not
    // repeat within a token, because the reference would add such a row twice and the CPU once.
    std::vector<int> ids;  // [n_tokens][top_k]
};

TEST_F(DecodeAttention, IndexedEqualsFloat64AndCpuAttention) {
    // One token at 200 sees rows 0..49 of ratio 4; 20 ids (past one staging
    // of 16) in no order, with empty slots.
    std::vector<int> one = {7, -1, 49, 3, 0, 22, -1, 31, 12, 48, 5, 40, 18, -1, 44, 2, 9, 27, 35, 1, 46, 14, 30, -1, 11, 8, 26, 33, 39, 41, 16, 20};
    // Tokens at 60..62 (visible 15, 15, 15): ids 15 and above must be skipped.
    std::vector<int> batch = {15, 3, -1, 0, 9, 17, 14, 6, /**/ -1, -1, 2, 15, 1, 13, 16, 8, /**/ 5, 4, 3, 2, 1, 0, -1, 14};
    // At position 200 with ratio 4, row 49 appears at 199 and is the last one visible. At
    // positions 60 to 62, row 14 appears at 59 and row 15 only at 63, so ids 15, 16 and 17 select
    // nothing.
    const std::vector<IndexedCase> cases = {
        {"one token, unsorted ids, ring wraps", 1, 200, 40, 48, 30, 60, 32, 32, 4, true, false, one},
        {"one token in quality mode sorts", 1, 200, 40, 48, 30, 60, 32, 32, 4, true, true, one},
        {"batch sorts, F32 rows, unseen ids skipped", 3, 60, 20, 24, 10, 18, 8, 16, 4, false, false, batch},
    };
    for (const IndexedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> q = activations(std::uint64_t(c.n_tokens) * n_head * dim, 41);
        const std::vector<float> ring = activations(std::uint64_t(c.raw_cap) * dim, 42);
        std::vector<float> comp = activations(std::uint64_t(c.n_comp) * dim, 43);
        DeviceTensor tq(4 * q.size()), tring(4 * ring.size()), tcomp(4 * comp.size()), tids(4 * c.ids.size()), tout(4 * q.size());
        tq.write(q), tring.write(ring), tout.poison();
        ASSERT_TRUE(keel_gpu_tensor_write(tids.t, 0, c.ids.data(), 4 * c.ids.size()));
        if (c.comp_f16) {
            std::vector<std::uint16_t> h(comp.size());
            for (std::size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(comp[i]), comp[i] = half_round(comp[i]);
            ASSERT_TRUE(keel_gpu_tensor_write(tcomp.t, 0, h.data(), 2 * h.size()));
        } else {
            tcomp.write(comp);
        }
        keel_gpu_set_quality(c.quality ? 1 : 0);
        Trace trace;
        const int ok = keel_gpu_attention_indexed_mixed_batch_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, tcomp.t,
                                                                           c.comp_f16, tids.t, c.n_tokens, c.pos0, c.n_raw, c.raw_cap,
                                                                           c.raw_start, c.n_comp, c.top_k, c.window, c.ratio, n_head, dim);
        // Quality mode is global, so it is switched off before the assertion: a failing case would
        // otherwise leave it on for later ones.
        keel_gpu_set_quality(0);
        ASSERT_EQ(ok, 1);
        const bool sorted = std::any_of(trace.dispatches.begin(), trace.dispatches.end(),
                                        [](const gpu::TracedDispatch& d) { return d.kernel == "kernel_dsv4_sort_i32_rows_asc"; });
        // A single token keeps its ids in the order given unless quality mode asks for sorting;
        // batches are sorted either way.
        EXPECT_EQ(sorted, c.n_tokens > 1 || c.quality);
        const std::vector<float> got = tout.read(q.size());
        for (std::uint32_t t = 0; t < c.n_tokens; ++t) {
            const std::uint32_t p = c.pos0 + t;
            std::vector<const float*> keys;
            std::vector<bool> visible;
            for (std::uint32_t j = 0; j < c.n_raw; ++j) {
                keys.push_back(ring.data() + std::uint64_t((c.raw_start + j) % c.raw_cap) * dim);
                // As in the decode test, the newest raw key sits at the last token; at 200 with 40
                // keys they run from 161 to 200, and window 32 hides those before 169.
                visible.push_back(keel_gpu_raw_key_visible(p, c.pos0 + c.n_tokens - c.n_raw + j, c.window));
            }
            // The CPU attends the visible raw rows and the selected visible compressed rows.
            std::vector<float> raw_rows;
            for (std::uint32_t j = 0; j < c.n_raw; ++j) {
                if (visible[j]) raw_rows.insert(raw_rows.end(), keys[j], keys[j] + dim);
            }
            // All rows start out closed and only selected ids are opened, so the CPU ignores a row
            // that would be visible but was not picked.
            std::vector<std::uint8_t> allowed(c.n_comp, 0);
            for (std::uint32_t k = 0; k < c.top_k; ++k) {
                const int id = c.ids[t * c.top_k + k];
                if (id < 0) continue;
                keys.push_back(comp.data() + std::uint64_t(id) * dim);
                // Being selected is not enough: an id whose row has not appeared yet stays hidden.
                // The keys follow slot order here, which changes the sum by rounding at most.
                visible.push_back(keel_gpu_comp_row_visible(p, id, c.ratio));
                allowed[id] = visible.back();
            }
            std::vector<float> cpu(dim), scores(c.n_raw + c.n_comp + 1);
            for (std::uint32_t h = 0; h < n_head; ++h) {
                const float* qh = q.data() + (std::uint64_t(t) * n_head + h) * dim;
                const std::vector<double> want = reference_head(qh, keys, visible, sinks_[h]);
                layer_attention_head_one(cpu.data(), qh, sinks_[h], raw_rows.data(), static_cast<std::uint32_t>(raw_rows.size() / dim),
                                         comp.data(), c.n_comp, allowed.data(), scores.data());
                for (std::uint32_t i = 0; i < dim; ++i) {
                    const float g = got[(std::uint64_t(t) * n_head + h) * dim + i];
                    ASSERT_NEAR(g, want[i], 2e-5 + 1e-4 * std::fabs(want[i])) << "token " << t << " head " << h << " value " << i;
                    ASSERT_NEAR(g, cpu[i], 3e-3) << "cpu, token " << t << " head " << h << " value " << i;
                }
            }
        }
    }
}

TEST_F(DecodeAttention, IndexedRejectsItsShapes) {
    // Sized for one token, 8 raw rows, 8 compressed rows and 8 ids, so that the calls below break
    // one rule at a time.
    DeviceTensor tq(4ull * n_head * dim), tring(4ull * 8 * dim), tcomp(4ull * 8 * dim), tids(4 * 8), tout(4ull * n_head * dim);
    auto call = [&](std::uint32_t n_comp, std::uint32_t top_k, std::uint32_t ratio) {
        return keel_gpu_attention_indexed_mixed_batch_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, tcomp.t, false,
                                                                   tids.t, 1, 10, 8, 8, 0, n_comp, top_k, 0, ratio, n_head, dim);
    };
    EXPECT_EQ(call(8, 6, 4), 0) << "top-k not a power of two";
    EXPECT_EQ(call(4, 8, 4), 0) << "top-k past n_comp";
    EXPECT_EQ(call(8, 8, 0), 0) << "ratio 0";
    // The compressed tensor holds 8 rows while 16 are claimed, though top-k and ratio are fine.
    EXPECT_EQ(call(16, 8, 4), 0) << "compressed rows undersized";
}

}  // namespace attention_test

namespace attention_test {

// One token over a wrapping ring and F16 compressed rows, staged by
// separate copies or in one dispatch: the output bits are the same.
TEST_F(DecodeAttention, OneDispatchStagingGivesTheCopiesBits) {
    const std::uint32_t n_raw = 40, raw_cap = 48, raw_start = 30, n_comp = 27;  // 67 keys: a partial chunk of 3
    const std::vector<float> q = activations(n_head * dim, 51), ring = activations(std::uint64_t(raw_cap) * dim, 52);
    const std::vector<float> comp = activations(std::uint64_t(n_comp) * dim, 53);
    std::vector<float> cmask(n_comp, 0.0f);
    // This is compressed row 25, so key 40 + 25 = 65. The last partial chunk covers keys 64 to 66,
    // which puts the hidden key in its middle, where a pad that dropped the mask would show.
    cmask[n_comp - 2] = -std::numeric_limits<float>::infinity();  // a hidden key inside the pad
    std::vector<std::uint16_t> h(comp.size());
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(comp[i]);
    DeviceTensor tq(4 * q.size()), tring(4 * ring.size()), tcomp(2 * h.size()), tmask(4 * cmask.size());
    tq.write(q), tring.write(ring), tmask.write(cmask);
    ASSERT_TRUE(keel_gpu_tensor_write(tcomp.t, 0, h.data(), 2 * h.size()));
    // Runs the call with the given switches set, reports through the two flags whether the single
    // staging dispatch and the separate pad dispatch were used, and returns the output. The
    // switches are cleared and reread again before it returns, so runs do not affect each other.
    auto run = [&](std::vector<const char*> set, bool* fused, bool* padded) {
        for (const char* name : set) ::setenv(name, "", 1);
        reread_switches();
        DeviceTensor tout(4 * q.size());
        tout.poison();
        Trace trace;
        // EXPECT and not ASSERT: a googletest ASSERT returns without a value, which does not
        // compile in a lambda that returns a vector.
        EXPECT_EQ(keel_gpu_attention_decode_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, n_raw, raw_cap, raw_start,
                                                         tcomp.t, true, n_comp, tmask.t, true, n_head, dim),
                  1);
        for (const char* name : set) ::unsetenv(name);
        reread_switches();
        auto used = [&](const char* kernel) {
            return std::any_of(trace.dispatches.begin(), trace.dispatches.end(), [&](const gpu::TracedDispatch& d) { return d.kernel == kernel; });
        };
        *fused = used("kernel_dsv4_flash_kv_stage_f16");
        *padded = used("kernel_flash_attn_ext_pad");
        return tout.read(q.size());
    };
    bool fused = false, padded = false;
    // With no switch set this is the path of separate copies, and its bits are the yardstick for
    // the variants.
    const std::vector<float> generic = run({}, &fused, &padded);
    EXPECT_FALSE(fused) << "lavapipe stages by copies";
    EXPECT_TRUE(padded);
    struct Variant {
        const char* what;
        std::vector<const char*> set;
        // Whether the pad kernel should still run on its own; when false, the staging dispatch has
        // to write the pad too.
        bool pad_dispatch;
    };
    const std::vector<Variant> variants = {
        {"one dispatch with the pad", {"KEEL_METAL_ENABLE_GATHERED_KV_STAGE"}, false},
        {"one dispatch, shared pad", {"KEEL_METAL_ENABLE_GATHERED_KV_STAGE", "KEEL_METAL_ENABLE_SHARED_KV_PAD"}, false},
        {"one dispatch, pad apart", {"KEEL_METAL_ENABLE_GATHERED_KV_STAGE", "KEEL_METAL_DISABLE_M3_GATHERED_KV_PAD_FUSION"}, true},
    };
    for (const Variant& v : variants) {
        const std::vector<float> got = run(v.set, &fused, &padded);
        EXPECT_TRUE(fused) << v.what;
        EXPECT_EQ(padded, v.pad_dispatch) << v.what;
        EXPECT_EQ(std::memcmp(got.data(), generic.data(), 4 * got.size()), 0) << v.what;
    }
    keel_gpu_set_quality(1);
    // Only the flags matter here, so the output is dropped. Quality mode wins over the enabling
    // switch.
    run({"KEEL_METAL_ENABLE_GATHERED_KV_STAGE"}, &fused, &padded);
    keel_gpu_set_quality(0);
    EXPECT_FALSE(fused) << "quality mode stages by copies";
    // Required while the rows could take it, but not selected on this device.
    ::setenv("KEEL_METAL_REQUIRE_GATHERED_KV_STAGE", "", 1);
    reread_switches();
    DeviceTensor tout(4 * q.size());
    ::testing::internal::CaptureStderr();
    // The switch demands the single dispatch without enabling it, so the call must fail rather
    // than quietly fall back to copies.
    EXPECT_EQ(keel_gpu_attention_decode_heads_tensor(tout.t, map_, size_, weights_[0].offset, tq.t, tring.t, n_raw, raw_cap, raw_start,
                                                     tcomp.t, true, n_comp, tmask.t, true, n_head, dim),
              0);
    // A search and not an equality, so other text on stderr does not break the test.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("keel: required Metal gathered KV staging kernel was not selected\n"),
              std::string::npos);
    ::unsetenv("KEEL_METAL_REQUIRE_GATHERED_KV_STAGE");
    reread_switches();
}

}  // namespace attention_test

namespace attention_test {

// Inside a batch the profiler commits after each step and prints its line;
// the result keeps its bits.
TEST_F(DecodeAttention, StageProfilerPrintsALinePerStep) {
    struct ProfileCase {
        const char* what;
        std::uint32_t n_tokens, n_comp;
        const char* filter;
        // The first entry is matched against the tail of the first printed step, shape included;
        // later entries are matched against the step name alone.
        std::vector<std::string> lines;
    };
    // keys is the raw and compressed rows together, 6 + 3 = 9 in the mixed case. Few tokens take
    // the split path with its reduce step and no block map; 20 take the tiled one.
    const std::vector<ProfileCase> cases = {
        {"raw, tiled", 20, 0, nullptr,
         {"mode=raw_nonvec tokens=20 comp=0 keys=20 heads=8 dim=512 window=8 ratio=0 copy_raw=", "mask_fill=", "pad=", "block_map=",
          "attention="}},
        {"mixed, split", 6, 3, nullptr,
         {"mode=static_mixed_vec tokens=6 comp=3 keys=9 heads=8 dim=512 window=8 ratio=4 copy_raw=", "copy_comp=", "mask_fill=", "pad=",
          "attention_vec=", "attention_reduce="}},
        {"filtered to one step", 20, 0, "block", {"block_map="}},
    };
    for (const ProfileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> q = activations(std::uint64_t(c.n_tokens) * n_head * dim, 61);
        const std::vector<float> raw = activations(std::uint64_t(c.n_tokens) * dim, 62);
        const std::vector<float> comp = activations(std::uint64_t(std::max(c.n_comp, 1u)) * dim, 63);
        DeviceTensor tq(4 * q.size()), traw(4 * raw.size()), tcomp(4 * comp.size()), plain(4 * q.size()), profiled(4 * q.size());
        tq.write(q), traw.write(raw), tcomp.write(comp);
        auto call = [&](DeviceTensor& out) {
            return c.n_comp == 0 ? keel_gpu_attention_prefill_raw_heads_tensor(out.t, map_, size_, weights_[0].offset, tq.t, traw.t,
                                                                                c.n_tokens, 8, n_head, dim)
                                 : keel_gpu_attention_prefill_static_mixed_heads_tensor(out.t, map_, size_, weights_[0].offset, tq.t,
                                                                                        traw.t, tcomp.t, false, c.n_tokens, c.n_comp, 8, 4,
                                                                                        n_head, dim);
        };
        // The unprofiled run comes before the switch is set and gives the bits that the profiled
        // run must keep.
        ASSERT_EQ(call(plain), 1);
        ::setenv("KEEL_METAL_FLASH_ATTN_STAGE_PROFILE", "", 1);
        if (c.filter != nullptr) ::setenv("KEEL_METAL_FLASH_ATTN_STAGE_PROFILE_FILTER", c.filter, 1);
        reread_switches();
        // The batch is opened by the test, because the lines are expected from steps that are
        // committed while a caller's batch is open.
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        ::testing::internal::CaptureStderr();
        // The result is kept and asserted only after the batch is closed and the switches are
        // cleared; an assertion here would leave both behind for the next test.
        const int ok = call(profiled);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(keel_gpu_end_commands(), 1);
        ::unsetenv("KEEL_METAL_FLASH_ATTN_STAGE_PROFILE");
        ::unsetenv("KEEL_METAL_FLASH_ATTN_STAGE_PROFILE_FILTER");
        reread_switches();
        ASSERT_EQ(ok, 1);
        std::vector<std::string> steps;
        std::istringstream in(keel_gpu_test::withoutValidationLines(log));
        for (std::string line; std::getline(in, line);) {
            const std::string head = "keel: Metal FlashAttention prefill stage ";
            ASSERT_EQ(line.rfind(head, 0), 0u) << line;
            ASSERT_EQ(line.substr(line.size() - 3), " ms") << line;
            // Cuts off the fixed head and everything after the last equals sign, since times vary:
            // a line ending in "pad=0.120 ms" leaves "pad=" as its last word.
            steps.push_back(line.substr(head.size(), line.rfind('=') + 1 - head.size()));
        }
        ASSERT_EQ(steps.size(), c.lines.size()) << log;
        // Only the tail is compared, as long as the expected text, so whatever the line prints
        // before it is left open. The count was asserted first, which makes index 0 valid.
        EXPECT_EQ(steps[0].substr(steps[0].size() - c.lines[0].size()), c.lines[0]);
        for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].substr(steps[i].rfind(' ') + 1), c.lines[i]) << i;
        const std::vector<float> a = plain.read(q.size()), b = profiled.read(q.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), 4 * a.size()), 0);
    }
}

}  // namespace attention_test
