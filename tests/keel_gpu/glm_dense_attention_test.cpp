// GLM's dense attention on the GPU against the float64 reference: the KV
// cache builders (plain, group of 4, staged), exact attention and the
// selection-range fills.
#include <cstdlib>
#include <cstring>
#include <random>

#include "glm_support.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_dense_attention.h"

namespace keel_gpu_test {
namespace glm_dense_attention_test {

// Feeds small seeded inputs to the GLM dense attention entry points and judges what the GPU leaves
// in its tensors. Most tests write seeded floats into device tensors, run the kernel, read the
// result back and compare it with the doubles that reference() computes from the same inputs in a
// safetensors file. Where two GPU paths must agree, the outputs are compared bit for bit instead.
// Outputs are poisoned before a run so that rows a kernel skips do not pass by chance. The staged
// attention reads what the staged builder left in a shared scratch buffer, so the builder has to
// run first.
std::vector<float> seeded(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Takes a count of elements, not bytes. An F16 cache is read as raw 16-bit words and widened,
// which is exact, so any error seen later comes from the kernel's own arithmetic or its rounding
// to F16.
std::vector<float> read_cache(DeviceTensor& cache, std::size_t n, bool f16) {
    if (!f16) return cache.read(n);
    std::vector<std::uint16_t> bits(n);
    EXPECT_TRUE(keel_gpu_tensor_read(cache.t, 0, bits.data(), 2 * n));
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = ggml_fp16_to_fp32(bits[i]);
    return v;
}

// A small build geometry: 6 heads, latent 8, nope 12, rope 8, value 16.
struct Build {
    std::uint32_t n_head = 6, lora = 8, nope = 12, rope = 8, value_dim = 16, cap = 10;
    // With the defaults a raw row is 8 + 8 + 3 = 19 floats wide. The three extra columns make the
    // row stride differ from lora + rope, so a kernel that stepped by 16 would read the second
    // token's row from the wrong place.
    std::uint32_t raw() const { return lora + rope + 3; }
    // A key is the unrotated part followed by the rotary part, 12 + 8 = 20 floats by default;
    // tests that look at the rotary part alone start at offset nope.
    std::uint32_t qk() const { return nope + rope; }
};

class GlmDenseAttention : public GlmBlobs {
protected:
    void SetUp() override {
        GlmBlobs::SetUp();
        start();
    }
    // Builds `n_tokens` at pos0 into fresh caches (poisoned first) and
    // returns the caches' rows of those positions (keys then values).
    std::vector<float> build(const Build& b, std::uint32_t pos0, std::uint32_t n_tokens, bool f16, bool flash, const std::vector<float>& raw,
                             const std::vector<float>& nope, const std::vector<float>& value, int* result = nullptr) {
        // The element size applies to the two caches alone; the three inputs are F32 whatever the
        // cache type.
        const std::uint64_t el = f16 ? 2 : 4;
        // The caches have room for all cap positions rather than just the tokens built, so a write
        // at pos0 lands at its true offset.
        DeviceTensor key(el * b.cap * b.n_head * b.qk()), val(el * b.cap * b.n_head * b.value_dim);
        DeviceTensor draw(4 * raw.size()), dnope(4 * nope.size()), dvalue(4 * value.size());
        key.poison();
        val.poison();
        draw.write(raw);
        dnope.write(nope);
        dvalue.write(value);
        auto fn = flash ? keel_gpu_glm_build_kv_cache_flash_tensor : keel_gpu_glm_build_kv_cache_tensor;
        // These constants have to match the params tensor that the reference test writes; changing
        // one here without the other makes the two sides compute different rotations.
        const int ok = fn(key.t, val.t, draw.t, dnope.t, dvalue.t, pos0, n_tokens, b.cap, 10000.0f, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f, b.n_head,
                          b.raw(), b.lora, b.nope, b.rope, b.value_dim, 64, f16);
        if (result != nullptr) *result = ok;
        // A refused build returns an empty vector and leaves the caches unread, so callers that
        // index the rows check for emptiness or pass result.
        if (ok != 1) return {};
        const std::vector<float> k = read_cache(key, std::size_t{b.cap} * b.n_head * b.qk(), f16);
        const std::vector<float> v = read_cache(val, std::size_t{b.cap} * b.n_head * b.value_dim, f16);
        // The caches are ordered by position, then head. Building 4 tokens at pos0 3 returns key
        // floats 3 * 120 = 360 up to 7 * 120 = 840, since one position holds 6 heads of 20 floats.
        std::vector<float> rows(k.begin() + std::size_t{pos0} * b.n_head * b.qk(), k.begin() + std::size_t{pos0 + n_tokens} * b.n_head * b.qk());
        // Values follow the keys at offset n_tokens * n_head * qk, which is also the order of the
        // reference's output.
        rows.insert(rows.end(), v.begin() + std::size_t{pos0} * b.n_head * b.value_dim,
                    v.begin() + std::size_t{pos0 + n_tokens} * b.n_head * b.value_dim);
        return rows;
    }
};

TEST_F(GlmDenseAttention, TheBuildersWriteRotatedKeysAndValuesAsTheReference) {
    const Build b;
    struct Case {
        std::uint32_t pos0, n_tokens;
        bool f16, flash;
    };
    // The cases cover a run in the middle of the cache, a single token, and both cache types. The
    // two staged cases start at 0 because that builder refuses any other start.
    for (const Case c : {Case{3, 4, false, false}, Case{7, 1, true, false}, Case{0, 5, true, true}, Case{0, 2, false, true}}) {
        // The three inputs take neighbouring seeds so that no two hold the same number sequence
        // within a case.
        const std::vector<float> raw = seeded(std::size_t{c.n_tokens} * b.raw(), 1 + c.pos0);
        const std::vector<float> nope = seeded(std::size_t{c.n_tokens} * b.n_head * b.nope, 2 + c.pos0);
        const std::vector<float> value = seeded(std::size_t{c.n_tokens} * b.n_head * b.value_dim, 3 + c.pos0);
        const std::vector<float> got = build(b, c.pos0, c.n_tokens, c.f16, c.flash, raw, nope, value);
        fixtures::SafetensorsWriter in;
        in.addF32("kv_raw", {c.n_tokens, b.raw()}, raw);
        in.addF32("k_nope", {c.n_tokens, b.n_head, b.nope}, nope);
        in.addF32("value", {c.n_tokens, b.n_head, b.value_dim}, value);
        // The reference takes its scalars by place in this list, so the order is part of the
        // contract with it. pos0 is included because the rotation depends on the absolute
        // position.
        in.addF32("params", {10}, {float(c.pos0), float(b.lora), float(b.rope), 10000.0f, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f, 64.0f});
        const std::vector<double> want = reference("glm_build_kv_cache", in, std::size_t{c.n_tokens} * b.n_head * (b.qk() + b.value_dim));
        // Rounding to F16 alone can cost about 4.9e-4 of a value, so the bound widens from 2e-6 to
        // 1e-3 for those caches.
        expect_near(got, want, c.f16 ? 1e-3 : 2e-6, 1e-6, "build at pos0 " + std::to_string(c.pos0));
    }
}

TEST_F(GlmDenseAttention, TheStagedBuilderWritesHeadMajorHalfRowsOfTheCache) {
    const Build b;
    const std::uint32_t tokens = 3;
    const std::vector<float> raw = seeded(tokens * b.raw(), 12), nope = seeded(tokens * b.n_head * b.nope, 13);
    const std::vector<float> value = seeded(tokens * b.n_head * b.value_dim, 14);
    // The cache is built as F32 so that the rounding to F16 can be repeated here on the CPU and
    // compared exactly. The tensors inside build() are gone once it returns, but the named scratch
    // is still held.
    const std::vector<float> rows = build(b, 0, tokens, false, true, raw, nope, value);
    ASSERT_FALSE(rows.empty());
    // For 3 tokens this gives 3 * 6 * 20 = 360 key elements and 3 * 6 * 16 = 288 value elements,
    // so the staging takes 2 * 648 = 1296 bytes.
    const std::uint64_t keys = std::uint64_t{tokens} * b.n_head * b.qk(), values = std::uint64_t{tokens} * b.n_head * b.value_dim;
    const std::shared_ptr<gpu::Buffer> staged = keel_gpu_named_scratch_held(keel_glm_flash_kv_scratch, 2 * (keys + values));
    ASSERT_NE(staged, nullptr);
    DeviceTensor copy(2 * (keys + values));
    // The scratch is a bare buffer while the read call takes a tensor, so its bytes are first
    // copied into one on the GPU.
    ASSERT_EQ(keel_gpu_encode_on_current("copy staged", [&](gpu::CommandBuffer& cb) {
                  cb.copy(staged, 0, copy.t->buffer, copy.t->offset, copy.t->bytes);
                  return true;
              }),
              1);
    std::vector<std::uint16_t> half(keys + values);
    ASSERT_TRUE(keel_gpu_tensor_read(copy.t, 0, half.data(), 2 * half.size()));
    for (std::uint32_t h = 0; h < b.n_head; ++h) {
        for (std::uint32_t t = 0; t < tokens; ++t) {
            for (std::uint32_t i = 0; i < b.qk(); ++i) {
                // The cache puts the token outermost and the staging puts the head outermost. For
                // head 2 of token 1 the staged row is 2 * 3 + 1 = 7 and the cache row is 1 * 6 + 2
                // = 8.
                ASSERT_EQ(half[(h * tokens + t) * b.qk() + i], ggml_fp32_to_fp16(rows[(t * b.n_head + h) * b.qk() + i])) << h << " " << t << " " << i;
            }
            for (std::uint32_t i = 0; i < b.value_dim; ++i) {
                // Both layouts hold the same number of keys, so the values begin at the same
                // element offset in each even though the row order differs.
                ASSERT_EQ(half[keys + (h * tokens + t) * b.value_dim + i], ggml_fp32_to_fp16(rows[keys + (t * b.n_head + h) * b.value_dim + i]));
            }
        }
    }
}

TEST_F(GlmDenseAttention, TheGroupOfFourDecodeBuilderGivesThePerHeadBits) {
    const Build b;
    const std::vector<float> raw = seeded(b.raw(), 5), nope = seeded(std::size_t{b.n_head} * b.nope, 6);
    const std::vector<float> value = seeded(std::size_t{b.n_head} * b.value_dim, 7);
    // One token with six heads, a count that is not a multiple of four, so the heads left over
    // after a full group are compared as well.
    const std::vector<float> group4 = build(b, 4, 1, false, false, raw, nope, value);
    ::setenv("KEEL_METAL_DISABLE_GLM_DECODE_KV_GROUP4", "true", 1);
    // The reread has to sit between setting the variable and the second build, so that this build
    // sees the switch.
    reread_switches();
    const std::vector<float> per_head = build(b, 4, 1, false, false, raw, nope, value);
    ::unsetenv("KEEL_METAL_DISABLE_GLM_DECODE_KV_GROUP4");
    // The sizes are compared first because memcmp takes its length from one of the two vectors.
    ASSERT_EQ(group4.size(), per_head.size());
    EXPECT_EQ(std::memcmp(group4.data(), per_head.data(), 4 * group4.size()), 0);
    // Over 2 heads the per-head builder runs (the same result as over 6).
    Build two = b;
    two.n_head = 2;
    // The raw row is shared by the heads and stays whole, while the per-head inputs are cut to
    // their first two heads, 24 and 32 floats.
    const std::vector<float> small = build(two, 4, 1, false, false, raw, std::vector<float>(nope.begin(), nope.begin() + 2 * b.nope),
                                           std::vector<float>(value.begin(), value.begin() + 2 * b.value_dim));
    // Compares the rotary part of head 0, 8 floats starting at float 12. Head 0 comes first in a
    // position's row whatever the head count, so the offsets agree.
    EXPECT_EQ(std::memcmp(small.data() + b.nope, group4.data() + b.nope, 4 * b.rope), 0);
}

TEST_F(GlmDenseAttention, BuilderArgumentsAndSizesAreChecked) {
    const Build b;
    const std::vector<float> raw = seeded(2 * b.raw(), 8), nope = seeded(2 * b.n_head * b.nope, 9), value = seeded(2 * b.n_head * b.value_dim, 10);
    // Starts at a value that is neither success nor refusal, so a result that was never stored
    // cannot pass.
    int ok = -1;
    build(b, b.cap - 2, 2, false, false, raw, nope, value, &ok);
    EXPECT_EQ(ok, 1) << "pos0 + n = cap";
    build(b, b.cap - 1, 2, false, false, raw, nope, value, &ok);
    EXPECT_EQ(ok, 0) << "one past the cap";
    // Positions 1 and 2 fit easily under the cap of 10, so the refusal can only be about the
    // start.
    build(b, 1, 2, false, true, raw, nope, value, &ok);
    EXPECT_EQ(ok, 0) << "the staged builder starts at 0";
    DeviceTensor small(16), draw(4 * raw.size()), dnope(4 * nope.size()), dvalue(4 * value.size());
    ::testing::internal::CaptureStderr();
    // Two tokens' keys alone take 2 * 6 * 20 * 4 = 960 bytes, far above the 16 offered, while the
    // inputs have their full size, so the message is about the caches.
    EXPECT_EQ(keel_gpu_glm_build_kv_cache_tensor(small.t, small.t, draw.t, dnope.t, dvalue.t, 0, 2, b.cap, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f,
                                                 b.n_head, b.raw(), b.lora, b.nope, b.rope, b.value_dim, 64, false),
              0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal GLM KV cache builder received undersized buffers\n");
}

TEST_F(GlmDenseAttention, FullAttentionIsCausalSoftmaxOverTheCache) {
    const std::uint32_t n_head = 3, qk = 24, vd = 20, cap = 12;
    struct Case {
        std::uint32_t pos0, n_tokens, len;
        bool f16;
    };
    // The second case holds 9 positions but its last query is at position 7, so position 8 is in
    // the cache and must stay masked for all three queries. In the other two the last query sees
    // the whole length.
    for (const Case c : {Case{0, 4, 4, false}, Case{5, 3, 9, true}, Case{8, 1, 9, false}}) {
        // Data is generated for the full cap of 12, beyond the length in use. A kernel that
        // attended past len would mix in real numbers the reference never gets.
        const std::vector<float> key = fixtures::keelGlmGpuCache(std::size_t{cap} * n_head, qk, 20 + c.pos0, c.f16);
        const std::vector<float> value = fixtures::keelGlmGpuCache(std::size_t{cap} * n_head, vd, 30 + c.pos0, c.f16);
        const std::vector<float> q = seeded(std::size_t{c.n_tokens} * n_head * qk, 40 + c.pos0);
        const std::uint64_t el = c.f16 ? 2 : 4;
        DeviceTensor dk(el * key.size()), dv(el * value.size()), dq(4 * q.size()), heads(4ull * c.n_tokens * n_head * vd);
        fill_cache(dk, key, c.f16);
        fill_cache(dv, value, c.f16);
        dq.write(q);
        heads.poison();
        ASSERT_EQ(keel_gpu_glm_attention_full_tensor(heads.t, dq.t, dk.t, dv.t, c.pos0, c.n_tokens, c.len, cap, n_head, qk, vd, c.f16), 1);
        fixtures::SafetensorsWriter in;
        in.addF32("q", {c.n_tokens, n_head, qk}, q);
        // The reference is handed the first len positions, which works as a plain prefix because
        // the position is the outermost dimension.
        in.addF32("key", {c.len, n_head, qk}, std::vector<float>(key.begin(), key.begin() + std::size_t{c.len} * n_head * qk));
        in.addF32("value", {c.len, n_head, vd}, std::vector<float>(value.begin(), value.begin() + std::size_t{c.len} * n_head * vd));
        in.addF32("params", {1}, {float(c.pos0)});
        const std::vector<double> want = reference("glm_attention_full", in, std::size_t{c.n_tokens} * n_head * vd);
        // The bound does not depend on the cache type, since the kernel only reads the cache and
        // writes its heads as F32.
        expect_near(heads.read(want.size()), want, 2e-6, 1e-6, "full attention at pos0 " + std::to_string(c.pos0));
    }
}

TEST_F(GlmDenseAttention, FullAttentionTakesAtMost7680Positions) {
    const std::uint32_t n_head = 1, qk = 4, vd = 4;
    for (const std::uint32_t len : {7680u, 7681u}) {
        DeviceTensor dk(4ull * len * qk), dv(4ull * len * vd), dq(4 * qk), heads(4 * vd);
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dk.t, std::uint64_t{len} * qk, 0.5f));
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dv.t, std::uint64_t{len} * vd, 0.25f));
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dq.t, qk, 1.0f));
        // The query stands at the last position and sees every key. Equal keys give equal scores
        // and so uniform weights, and the average of values that are all 0.25 is 0.25 whatever the
        // length, which needs no reference run.
        const int ok = keel_gpu_glm_attention_full_tensor(heads.t, dq.t, dk.t, dv.t, len - 1, 1, len, len, n_head, qk, vd, false);
        EXPECT_EQ(ok, len == 7680u ? 1 : 0) << len;
        if (ok == 1) {
            for (float h : heads.read(vd)) EXPECT_FLOAT_EQ(h, 0.25f);
        }
    }
    DeviceTensor tiny(16);
    ::testing::internal::CaptureStderr();
    // Two heads of width 8 need 64 bytes for the query alone, so a 16-byte tensor is too small in
    // every role.
    EXPECT_EQ(keel_gpu_glm_attention_full_tensor(tiny.t, tiny.t, tiny.t, tiny.t, 0, 1, 4, 4, 2, 8, 8, false), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal GLM attention received undersized buffers\n");
}

TEST_F(GlmDenseAttention, FlashAttentionIsCausalSoftmaxWithinF16AndPadsAPartialChunk) {
    const std::uint32_t n_head = 2, d = 256;
    struct Case {
        std::uint32_t pos0, n_tokens, len;
        bool f16;
    };
    // 64 keys fill whole chunks; 65 leave one key for the pad; 9 tokens leave a partial tile.
    for (const Case c : {Case{56, 8, 64, false}, Case{0, 9, 9, true}, Case{60, 5, 65, true}, Case{0, 9, 65, false}}) {
        // Three more positions than the length in use hold generated data that must not reach the
        // result.
        const std::uint32_t cap = c.len + 3;
        const std::string what = "flash at pos0 " + std::to_string(c.pos0) + ", " + std::to_string(c.len) + " positions";
        const std::vector<float> key = fixtures::keelGlmGpuCache(std::size_t{cap} * n_head, d, 50 + c.len, c.f16);
        const std::vector<float> value = fixtures::keelGlmGpuCache(std::size_t{cap} * n_head, d, 60 + c.len, c.f16);
        const std::vector<float> q = seeded(std::size_t{c.n_tokens} * n_head * d, 70 + c.pos0);
        const std::uint64_t el = c.f16 ? 2 : 4;
        DeviceTensor dk(el * key.size()), dv(el * value.size()), dq(4 * q.size()), heads(4ull * c.n_tokens * n_head * d);
        fill_cache(dk, key, c.f16);
        fill_cache(dv, value, c.f16);
        dq.write(q);
        heads.poison();
        ASSERT_EQ(keel_gpu_glm_attention_flash_tensor(heads.t, dq.t, dk.t, dv.t, c.pos0, c.n_tokens, c.len, cap, n_head, d, d, c.f16), 1) << what;
        // The pad is recognised by the scratch the call leaves behind, asked for at the size it
        // needs, 2 * 65536 + 128 * 8 = 132096 bytes for 8 tokens. The unpadded case comes first in
        // the list, because a pad held from an earlier case could otherwise answer for it.
        const bool padded = keel_gpu_named_scratch_held("keel_glm_flash_attn_pad", n_head * 65536ull + 128ull * c.n_tokens) != nullptr;
        EXPECT_EQ(padded, c.len % 64 != 0) << what;
        fixtures::SafetensorsWriter in;
        in.addF32("q", {c.n_tokens, n_head, d}, q);
        in.addF32("key", {c.len, n_head, d}, std::vector<float>(key.begin(), key.begin() + std::size_t{c.len} * n_head * d));
        in.addF32("value", {c.len, n_head, d}, std::vector<float>(value.begin(), value.begin() + std::size_t{c.len} * n_head * d));
        in.addF32("params", {1}, {float(c.pos0)});
        // The same reference function serves the exact and the flash kernels, as both compute the
        // same softmax and differ in precision.
        const std::vector<double> want = reference("glm_attention_full", in, std::size_t{c.n_tokens} * n_head * d);
        // Queries, keys and values are rounded to F16 (relative 2^-11 each).
        expect_near(heads.read(want.size()), want, 4e-3, 2e-3, what);
    }
}

TEST_F(GlmDenseAttention, FlashAttentionTakesAtMost8192PositionsOfWidth256) {
    const std::uint32_t d = 256;
    for (const std::uint32_t len : {8192u, 8193u}) {
        DeviceTensor dk(4ull * len * d), dv(4ull * len * d), dq(4 * d), heads(4 * d);
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dk.t, std::uint64_t{len} * d, 0.5f));
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dv.t, std::uint64_t{len} * d, 0.25f));
        ASSERT_TRUE(keel_gpu_tensor_fill_f32(dq.t, d, 1.0f));
        const int ok = keel_gpu_glm_attention_flash_tensor(heads.t, dq.t, dk.t, dv.t, len - 1, 1, len, len, 1, d, d, false);
        EXPECT_EQ(ok, len == 8192u ? 1 : 0) << len;
        if (ok == 1) {
            for (float h : heads.read(d)) ASSERT_FLOAT_EQ(h, 0.25f);
        }
    }
    DeviceTensor tiny(16), cache(4ull * 4 * 2 * d);
    // The cache tensor has 8192 bytes and 4 positions of 2 heads at width 192 need 6144, so size
    // cannot be the cause of this refusal.
    EXPECT_EQ(keel_gpu_glm_attention_flash_tensor(cache.t, cache.t, cache.t, cache.t, 0, 1, 4, 4, 2, 192, 192, false), 0);  // width 192
    ::testing::internal::CaptureStderr();
    // Uses the accepted width 256, so the call gets as far as the size check and prints its line.
    EXPECT_EQ(keel_gpu_glm_attention_flash_tensor(tiny.t, tiny.t, tiny.t, tiny.t, 0, 1, 4, 4, 2, d, d, false), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal GLM FlashAttention received undersized buffers\n");
}

TEST_F(GlmDenseAttention, TheStagedFlashAttentionGivesTheCopiedStagingsBits) {
    Build b;
    b.n_head = 2;
    // 192 + 64 gives keys of width 256, equal to the values, which is the width the flash
    // attention accepts.
    b.nope = 192;
    b.rope = 64;
    b.value_dim = 256;
    // 70 positions are one whole chunk of 64 and 6 more, so the comparison also covers a partly
    // filled chunk.
    const std::uint32_t tokens = 70;
    b.cap = tokens;
    for (const bool f16 : {false, true}) {
        const std::uint64_t el = f16 ? 2 : 4;
        DeviceTensor key(el * b.cap * b.n_head * b.qk()), val(el * b.cap * b.n_head * b.value_dim);
        DeviceTensor draw(4ull * tokens * b.raw()), dnope(4ull * tokens * b.n_head * b.nope), dvalue(4ull * tokens * b.n_head * b.value_dim);
        draw.write(seeded(std::size_t{tokens} * b.raw(), 80));
        dnope.write(seeded(std::size_t{tokens} * b.n_head * b.nope, 81));
        dvalue.write(seeded(std::size_t{tokens} * b.n_head * b.value_dim, 82));
        // Has to run before the staged attention in each pass, since it leaves the staging that
        // call reads; the caches it fills feed the copying attention.
        ASSERT_EQ(keel_gpu_glm_build_kv_cache_flash_tensor(key.t, val.t, draw.t, dnope.t, dvalue.t, 0, tokens, b.cap, 10000.0f, 0.25f, 1.0f, 1.0f,
                                                           32.0f, 1.0f, b.n_head, b.raw(), b.lora, b.nope, b.rope, b.value_dim, 64, f16),
                  1);
        DeviceTensor dq(4ull * tokens * b.n_head * 256), staged(4ull * tokens * b.n_head * 256), copied(4ull * tokens * b.n_head * 256);
        dq.write(seeded(std::size_t{tokens} * b.n_head * 256, 83));
        // Both entry points share one argument list, so the lambda takes either. It poisons the
        // output on each call, and the length stays at 70 whatever range of queries is asked for.
        const auto run = [&](auto fn, DeviceTensor& heads, std::uint32_t pos0, std::uint32_t n_tokens) {
            heads.poison();
            return fn(heads.t, dq.t, key.t, val.t, pos0, n_tokens, tokens, b.cap, b.n_head, 256, 256, f16);
        };
        ASSERT_EQ(run(keel_gpu_glm_attention_flash_staged_tensor, staged, 0, tokens), 1);
        // Positions 4 to 69 still end at the full length, and the next call starts at 0 but stops
        // one token short. Both are refused, so the staged form serves a batch that covers the
        // whole length.
        EXPECT_EQ(run(keel_gpu_glm_attention_flash_staged_tensor, copied, 4, tokens - 4), 0);
        EXPECT_EQ(run(keel_gpu_glm_attention_flash_staged_tensor, copied, 0, tokens - 1), 0);
        ASSERT_EQ(run(keel_gpu_glm_attention_flash_tensor, copied, 0, tokens), 1);
        const std::vector<float> a = staged.read(std::size_t{tokens} * b.n_head * 256), c = copied.read(a.size());
        // Exact equality is required for both cache types, so the staging made while building must
        // round just as the one copied out of the cache does.
        EXPECT_EQ(std::memcmp(a.data(), c.data(), 4 * a.size()), 0) << (f16 ? "F16" : "F32") << " cache";
    }
}

TEST_F(GlmDenseAttention, TheRangeFillsNameEveryVisiblePosition) {
    DeviceTensor one(4 * 300);
    ASSERT_EQ(keel_gpu_glm_fill_selected_range_tensor(one.t, 300), 1);
    std::vector<std::uint32_t> got(300);
    ASSERT_TRUE(keel_gpu_tensor_read(one.t, 0, got.data(), 4 * got.size()));
    for (std::uint32_t i = 0; i < 300; ++i) EXPECT_EQ(got[i], i);
    // The pad value lies outside the slot numbers 0 to 4, so a padded slot cannot be mistaken for
    // a position.
    const std::uint32_t tokens = 3, slots = 5, pad = 99;
    for (const std::uint32_t pos0 : {0u, 2u}) {
        DeviceTensor batch(4 * tokens * slots);
        ASSERT_EQ(keel_gpu_glm_fill_selected_range_batch_tensor(batch.t, tokens, pos0, slots, pad), 1);
        std::vector<std::uint32_t> rows(tokens * slots);
        ASSERT_TRUE(keel_gpu_tensor_read(batch.t, 0, rows.data(), 4 * rows.size()));
        for (std::uint32_t t = 0; t < tokens; ++t) {
            // With pos0 0 the first row is 0 99 99 99 99; with pos0 2 the third token sees
            // positions 0 to 4 and its row has no pad at all.
            for (std::uint32_t s = 0; s < slots; ++s) EXPECT_EQ(rows[t * slots + s], s <= pos0 + t ? s : pad) << pos0 << " " << t << " " << s;
        }
    }
    ::testing::internal::CaptureStderr();
    // 61 rows of 5 slots need 305 entries, five more than the tensor holds.
    EXPECT_EQ(keel_gpu_glm_fill_selected_range_batch_tensor(one.t, 61, 0, 5, pad), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal GLM selected range batch received undersized buffer\n");
}

}  // namespace glm_dense_attention_test
}  // namespace keel_gpu_test
