// The Qwen3.5 full-attention layer and its multimodal rotary embedding: the
// text positions, which frequency slots each position axis drives, the part
// of a head the rotation leaves alone, the per-head output gate and the
// grouping of query heads over key/value heads.
#include <gtest/gtest.h>

#include "encoder_models.h"
#include "encoders/qwen35_attention.h"
#include "mx/random.h"

namespace qwen35_attention_test {

using encoder_test::floats;
using encoder_test::ints;
using qwen35_attention::Qwen35Attention;
using qwen35_attention::Qwen35MRoPE;

TEST(Qwen35MRoPE, TextPositionsTurnOnlyTheTemporalAxis) {
    const mx::array ids = Qwen35MRoPE::textOnlyPositionIds(3, 5);
    EXPECT_EQ(ids.shape(), (mx::Shape{3, 1, 3}));
    EXPECT_EQ(ids.dtype(), mx::int32);
    EXPECT_EQ(ints(ids), (std::vector<int>{5, 6, 7, 0, 0, 0, 0, 0, 0}));
}

// The angle slots (of R / 2) whose cos changes when only row `axis` of the
// position ids changes.
std::vector<int> slotsOf(const std::vector<std::int64_t>& sections, int axis, int rotary = 64) {
    const Qwen35MRoPE rope(rotary, 10000.0f, sections);
    std::vector<int> base = {3, 1, 4, 1, 5, 9}, moved = base;
    moved[static_cast<std::size_t>(axis * 2)] += 7;
    moved[static_cast<std::size_t>(axis * 2 + 1)] += 11;
    const std::vector<float> a = floats(rope.computeCosSin(mx::array(base, {3, 1, 2})).first);
    const std::vector<float> b = floats(rope.computeCosSin(mx::array(moved, {3, 1, 2})).first);
    std::vector<int> changed;
    for (int c = 0; c < rotary; ++c)
        if (a[static_cast<std::size_t>(c)] != b[static_cast<std::size_t>(c)]) changed.push_back(c);
    return changed;
}

std::vector<int> every3(int from, int to, int shift = 0) {
    std::vector<int> slots;
    for (int c = from; c <= to; c += 3) slots.push_back(c + shift);
    return slots;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Qwen35MRoPE, EachAxisDrivesItsInterleavedSlots) {
    // [11, 11, 10]: height 1, 4, …, 31 and width 2, 5, …, 29, in both halves.
    EXPECT_EQ(slotsOf({11, 11, 10}, 1), joined(every3(1, 31), every3(1, 31, 32)));
    EXPECT_EQ(slotsOf({11, 11, 10}, 2), joined(every3(2, 29), every3(2, 29, 32)));
    EXPECT_EQ(slotsOf({11, 11, 10}, 0), joined(every3(0, 30), every3(0, 30, 32)));
    // [20, 20, 20]: the slots past 31 are skipped; the first entry is never read.
    EXPECT_EQ(slotsOf({20, 20, 20}, 1), joined(every3(1, 31), every3(1, 31, 32)));
    EXPECT_EQ(slotsOf({20, 20, 20}, 2), joined(every3(2, 29), every3(2, 29, 32)));
    EXPECT_EQ(slotsOf({20, 20, 20}, 0), joined(every3(0, 30), every3(0, 30, 32)));
    EXPECT_EQ(slotsOf({0, 11, 10}, 0), slotsOf({11, 11, 10}, 0));
    // [3, 3, 2] over 16 channels (the fixture's): height 1, 4, 7; width 2, 5.
    EXPECT_EQ(slotsOf({3, 3, 2}, 1, 16), (std::vector<int>{1, 4, 7, 9, 12, 15}));
    EXPECT_EQ(slotsOf({3, 3, 2}, 2, 16), (std::vector<int>{2, 5, 10, 13}));
    // invFreq[i] = 1 / base^(2i / R).
    const std::vector<float> inv = floats(Qwen35MRoPE(64, 10000.0f, {11, 11, 10}).invFreq());
    ASSERT_EQ(inv.size(), 32u);
    EXPECT_FLOAT_EQ(inv[0], 1.0f);
    EXPECT_NEAR(inv[16], 0.01f, 1e-7f);
}

TEST(Qwen35MRoPE, ChannelsPastTheRotaryPartPassUnchanged) {
    const Qwen35MRoPE rope(64, 100.0f, {11, 11, 10});
    const auto [cos, sin] = rope.computeCosSin(mx::array({4, 5, 6, 1, 2, 3, 7, 8, 9}, {3, 1, 3}));
    EXPECT_EQ(cos.shape(), (mx::Shape{1, 3, 64}));
    const mx::array x = mx::random::normal({1, 2, 3, 256}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const std::vector<float> in = floats(x), out = floats(Qwen35MRoPE::applyPartialRotary(x, cos, sin, 64));
    int rotated = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i % 256 >= 64)
            ASSERT_EQ(out[i], in[i]) << i;
        else
            rotated += out[i] != in[i];
    }
    EXPECT_GT(rotated, 380);  // of 384: no position is 0 on any axis, so every rotated channel moves
    // The rotate-half pairing: channel c with channel c + R / 2.
    EXPECT_EQ(floats(Qwen35MRoPE::rotateHalf(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4}))),
              (std::vector<float>{-3.0f, -4.0f, 1.0f, 2.0f}));
}

qwen35_config::Qwen35TextConfig attentionConfig(int hidden, int heads, int kvHeads, int headDim) {
    qwen35_config::Qwen35TextConfig c;
    c.hiddenSize = hidden;
    c.numAttentionHeads = heads;
    c.numKeyValueHeads = kvHeads;
    c.headDim = headDim;
    c.partialRotaryFactor = 1.0f;
    return c;
}

mx::array filled(int rows, int cols, const std::function<float(int, int)>& value) {
    std::vector<float> v(static_cast<std::size_t>(rows * cols));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) v[static_cast<std::size_t>(r * cols + c)] = value(r, c);
    return mx::array(v, {rows, cols});
}

mx::array identity(int n) {
    return filled(n, n, [](int r, int c) { return r == c ? 1.0f : 0.0f; });
}

// H 2, D 2: projection rows 2-3 are head 0's gate, closed here, rows 6-7 head
// 1's, half open. One token attends to itself, so each head gives its values.
TEST(Qwen35Attention, TheGateIsTheSecondHalfOfEachHead) {
    Qwen35Attention attention(attentionConfig(4, 2, 2, 2));
    attention.update(mx::nn::unflatten(
        {{"q_proj.weight", filled(8, 4, [](int r, int) { return r == 2 || r == 3 ? -100.0f : 0.0f; })},
         {"k_proj.weight", identity(4)},
         {"v_proj.weight", identity(4)},
         {"o_proj.weight", identity(4)}}));
    const mx::array x({1.0f, 2.0f, 3.0f, 4.0f}, {1, 1, 4});
    const std::vector<float> out = floats(attention(x, std::nullopt, Qwen35MRoPE::textOnlyPositionIds(1, 0), nullptr));
    const std::vector<float> want = {0.0f, 0.0f, 1.5f, 2.0f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[static_cast<std::size_t>(i)], want[static_cast<std::size_t>(i)], 1e-6f) << i;
}

// H 16 over Hkv 4: value head j holds j + 1 everywhere, so query head h gives
// (h / 4 + 1) through the half-open gate, over a cached position and a new one.
TEST(Qwen35Attention, FourQueryHeadsShareEachKeyValueHead) {
    const int heads = 16, kvHeads = 4, d = 2, hidden = heads * d;
    Qwen35Attention attention(attentionConfig(hidden, heads, kvHeads, d));
    attention.update(mx::nn::unflatten(
        {{"q_proj.weight", filled(2 * hidden, hidden, [](int, int) { return 0.0f; })},
         {"k_proj.weight", filled(kvHeads * d, hidden, [](int, int) { return 0.0f; })},
         {"v_proj.weight", filled(kvHeads * d, hidden, [&](int r, int) { return (r / d + 1.0f) / hidden; })},
         {"o_proj.weight", identity(hidden)}}));
    kv_cache::KVCache cache;
    const mx::array x = mx::ones({1, 1, hidden});
    (void)floats(attention(x, std::nullopt, Qwen35MRoPE::textOnlyPositionIds(1, 0), &cache));
    const std::vector<float> out = floats(attention(x, std::nullopt, Qwen35MRoPE::textOnlyPositionIds(1, 1), &cache));
    EXPECT_EQ(cache.length(), 2);
    for (int h = 0; h < heads; ++h)
        EXPECT_NEAR(out[static_cast<std::size_t>(h * d)], 0.5f * (h / 4 + 1), 1e-5f) << "query head " << h;
}

}  // namespace qwen35_attention_test
