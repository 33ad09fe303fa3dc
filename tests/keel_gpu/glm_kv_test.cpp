// GLM's latent KV, rotary and indexer kernels against the float64 torch
// reference on the blobs at the kernels' widths: the latent norm, k_b in
// each weight type, the compact and fused stores in F16 and F32, the
// indexer key store, the rotary spans and the indexer scores.
#include <cmath>
#include <limits>

#include "glm_support.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_indexer.h"
#include "keel/gpu/keel_gpu_glm_kv.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace glm_kv_test {

using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;

// Runs each kernel on seeded inputs held in device tensors, packs the same inputs into a
// safetensors writer and compares the result with what reference() returns for a named operation.
// The fixture maps one set of weight blobs, so offset() tells the kernel where a weight lies and
// values() hands the reference the same weight as floats. Cache tests run in F16 and F32, and
// as_cached rounds the reference the way the cache does before the two are compared. Refusal tests
// expect a return of 0, and some also compare the captured stderr text, which makes the order of
// their calls part of the check.
constexpr float kEps = 1e-5f;
using Rope = keel_gpu_test::GlmRope;

std::vector<float> seeded(std::size_t n, std::uint64_t seed) { return fixtures::seededFloats(seed, n, 1.0f); }

// Takes a count of elements, not bytes. F16 entries come back as raw 16-bit words and are widened,
// which loses nothing, so the caller sees exactly what the cache holds.
std::vector<float> read_cache(DeviceTensor& cache, std::size_t n, bool f16) {
    if (!f16) return cache.read(n);
    std::vector<std::uint16_t> bits(n);
    // The read is sized in bytes, so n halves need 2 * n.
    EXPECT_TRUE(keel_gpu_tensor_read(cache.t, 0, bits.data(), 2 * n));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = fixtures::f16ToFloat(bits[i]);
    return out;
}

// The reference's values as an F16 cache holds them, when f16.
std::vector<double> as_cached(std::vector<double> v, bool f16) {
    // When f16 is false the doubles pass through untouched, so an F32 comparison keeps the
    // reference's full precision.
    if (f16)
        for (double& x : v) x = fixtures::f16ToFloat(fixtures::floatToF16(static_cast<float>(x)));
    return v;
}
// F32 values as the cache holds them.
std::vector<float> cached_floats(const std::vector<float>& v, bool f16) {
    // A double holds every float exactly, so with f16 false the round trip returns v unchanged and
    // callers can compare with plain equality.
    const std::vector<double> c = as_cached({v.begin(), v.end()}, f16);
    return {c.begin(), c.end()};
}

// Both at and n count floats, and nothing checks them: at + n must not exceed v.size().
std::vector<float> slice(const std::vector<float>& v, std::size_t at, std::size_t n) { return {v.begin() + at, v.begin() + at + n}; }

class GlmKv : public keel_gpu_test::GlmBlobs {
protected:
    // The tests pass map_ and size_ straight to the kernels, so the mapping has to be in place
    // before a test body runs.
    void SetUp() override {
        GlmBlobs::SetUp();
        start();
        map_blobs();
    }
    // These are copied while the fixture object is being constructed, after the base class but
    // before SetUp. A geometry_ changed in SetUp would leave them stale.
    const std::uint32_t kLora = geometry_.kvLora, kRope = geometry_.rot, kRaw = geometry_.keyLength, kHeads = geometry_.heads;
    // The bound a half rounding of values up to `scale` adds, over F32 sums.
    static constexpr double kHalf = 1.0 / 1024;
};

TEST_F(GlmKv, LatentNormEqualsTheReferenceAtFullAndOddWidths) {
    // 512 is the model's latent; 400 leaves the group's upper threads idle,
    // and one token binds the weight through its exact view.
    for (auto [lora, tokens] : {std::pair{kLora, 3u}, {400u, 1u}}) {
        // The width goes into the seed, so the two cases run on different inputs.
        const std::vector<float> raw = seeded(std::size_t{tokens} * kRaw, 11 + lora);
        // The 4ull is the size of a float and also widens the product to 64 bits before the 32-bit
        // counts are multiplied.
        DeviceTensor in(4ull * tokens * kRaw), out(4ull * tokens * lora);
        in.write(raw);
        ASSERT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(out.t, in.t, map_, size_, offset("kv_norm"), tokens, kRaw, lora, kEps), 1);
        fixtures::SafetensorsWriter w;
        w.addF32("raw", {tokens, kRaw}, raw);
        // The kernel gets the offset of the whole kv_norm blob and reads from its start, so at
        // width 400 the reference must get the first 400 weights and no more.
        w.addF32("weight", {lora}, slice(values("kv_norm"), 0, lora));
        w.addF32("params", {2}, {static_cast<float>(lora), kEps});
        expect_near(out.read(std::size_t{tokens} * lora), reference("kv_lora_rms_norm", w, std::size_t{tokens} * lora), 1e-6, 0,
                    "latent " + std::to_string(lora));
    }
}

TEST_F(GlmKv, LatentNormRefusals) {
    DeviceTensor in(4ull * kRaw), out(4ull * kLora);
    // 402 is not a multiple of 4, while the 400 accepted in the test above is.
    EXPECT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(out.t, in.t, map_, size_, offset("kv_norm"), 1, kRaw, 402, kEps), 0);
    // A raw row of 508 values cannot supply a latent of 512.
    EXPECT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(out.t, in.t, map_, size_, offset("kv_norm"), 1, 508, 512, kEps), 0);
    EXPECT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(out.t, in.t, map_, size_, offset("kv_norm"), 1, kRaw, kLora, -1.0f), 0);
    ::testing::internal::CaptureStderr();
    // Both buffers were sized for one token, so asking for two makes them too small.
    EXPECT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(out.t, in.t, map_, size_, offset("kv_norm"), 2, kRaw, kLora, kEps), 0);
    // Only 1024 bytes are left after this offset, while 512 float weights take 2048.
    EXPECT_EQ(keel_gpu_glm_kv_lora_rms_norm_tensor(out.t, in.t, map_, size_, size_ - 1024, 1, kRaw, kLora, kEps), 0);
    // The text is compared whole, so the size message must come before the range message. The
    // three refusals above the capture are checked by return value alone. A new case inside the
    // capture needs its line added at the matching place.
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal GLM KV RMS norm received undersized buffers\n"
              "keel: Metal GLM KV RMS norm weight range is outside the mapped model\n");
}

TEST_F(GlmKv, KbProjectionEqualsTheReferenceInEachWeightType) {
    constexpr std::uint32_t tokens = 2;
    const std::vector<float> latent = seeded(std::size_t{tokens} * kLora, 21);
    DeviceTensor in(4ull * tokens * kLora);
    in.write(latent);
    // The key width without its rotary values: k_b produces only the part of the key that is not
    // rotated.
    const std::uint32_t nope = geometry_.keyMla - geometry_.rot;
    // q4_k gets a width of its own because its rows are packed in blocks of 256 values; the
    // refusal test below shows the same type turned down at width 192.
    for (auto [name, type, width] : {std::tuple{"k_b.q8_0", keel_gguf_q8_0, nope}, {"k_b.q4_0", keel_gguf_q4_0, nope}, {"k_b.q4_k", keel_gguf_q4_k, 256u}}) {
        DeviceTensor out(4ull * tokens * kHeads * width);
        ASSERT_EQ(keel_gpu_glm_k_b_project_typed_tensor(out.t, in.t, map_, size_, offset(name), type, tokens, kLora, width, kHeads), 1) << name;
        fixtures::SafetensorsWriter w;
        w.addF32("kv_norm", {tokens, kLora}, latent);
        // The reference multiplies by the weights as values() gives them in floats, so the loss
        // from quantizing them is on both sides and the 1e-5 bound covers only the kernel's
        // arithmetic.
        w.addF32("k_b", {kHeads, kLora, width}, values(name));
        const std::size_t n = std::size_t{tokens} * kHeads * width;
        expect_near(out.read(n), reference("k_b_project", w, n), 1e-5, 0, name);
    }
}

TEST_F(GlmKv, KbProjectionRefusals) {
    // The output has room for 320 values a head, more than the 257 tried below, so the width case
    // is not refused for lack of space.
    DeviceTensor in(4ull * kLora), out(4ull * 320 * kHeads);
    ::testing::internal::CaptureStderr();
    // 256 values is the widest a group of 8 simdgroups covers.
    EXPECT_EQ(keel_gpu_glm_k_b_project_typed_tensor(out.t, in.t, map_, size_, offset("k_b.q8_0"), keel_gguf_q8_0, 1, kLora, 257, 1), 0);
    // Type and width are judged together: q4_k is accepted at 256 in the test above, but 192 does
    // not fill one of its blocks.
    EXPECT_EQ(keel_gpu_glm_k_b_project_typed_tensor(out.t, in.t, map_, size_, offset("k_b.q4_k"), keel_gguf_q4_k, 1, kLora, 192, 1), 0);
    // The input holds one token's latent, so a second token would read past its end.
    EXPECT_EQ(keel_gpu_glm_k_b_project_typed_tensor(out.t, in.t, map_, size_, offset("k_b.q8_0"), keel_gguf_q8_0, 2, kLora, 192, 1), 0);
    // 1000 bytes remain after the offset, far fewer than the kLora x 192 weights need at over a
    // byte each in q8_0.
    EXPECT_EQ(keel_gpu_glm_k_b_project_typed_tensor(out.t, in.t, map_, size_, size_ - 1000, keel_gguf_q8_0, 1, kLora, 192, 1), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal GLM k_b projection q width is too large for the tiled kernel\n"
              "keel: Metal GLM k_b projection received unsupported weight type\n"
              "keel: Metal GLM k_b projection received undersized buffers\n"
              "keel: Metal GLM k_b projection range is outside the mapped model\n");
}

// The stores: the last rows of a cache (pos0 + n = cap) in F16 and F32,
// plain and fused with the norms.
TEST_F(GlmKv, CompactStoresFillTheLastRowsOfTheCaches) {
    // pos0 comes to 4, so rows 4 and 5 are written and the write ends exactly at the capacity, the
    // furthest end the kernels have to accept.
    constexpr std::uint32_t cap = 6, tokens = 2, pos0 = cap - tokens;
    const std::uint32_t q_n = geometry_.qLora;
    // The plain store copies latent as it is given. The fused one ignores it and norms the head of
    // each raw row instead, and it norms q in the same call. Both take the rotary values from raw.
    const std::vector<float> raw = seeded(std::size_t{tokens} * kRaw, 31), latent = seeded(std::size_t{tokens} * kLora, 32),
                             q = seeded(std::size_t{tokens} * q_n, 33);
    DeviceTensor raw_t(4ull * tokens * kRaw), latent_t(4ull * tokens * kLora), q_in(4ull * tokens * q_n), q_out(4ull * tokens * q_n);
    raw_t.write(raw), latent_t.write(latent), q_in.write(q);
    fixtures::SafetensorsWriter w;
    w.addF32("q", {tokens, q_n}, q);
    w.addF32("q_weight", {q_n}, values("q_norm"));
    w.addF32("raw", {tokens, kRaw}, raw);
    w.addF32("kv_weight", {kLora}, values("kv_norm"));
    w.addF32("params", {2}, {static_cast<float>(kLora), kEps});
    // One reference run returns both norms end to end: the q rows of all tokens first, then the
    // latent rows of all tokens. The split point is therefore tokens * q_n. The inputs are the
    // same for all four store variants, so it is computed once, ahead of the loops.
    const std::vector<double> normed = reference("q_kv_rms_norm", w, std::size_t{tokens} * (q_n + kLora));
    const std::vector<double> q_want(normed.begin(), normed.begin() + tokens * q_n), kv_want(normed.begin() + tokens * q_n, normed.end());
    for (const bool f16 : {true, false}) {
        for (const bool fused : {false, true}) {
            const std::string what = std::string(fused ? "fused" : "plain") + (f16 ? " F16" : " F32");
            // Bytes per cached element.
            const std::uint64_t e = f16 ? 2 : 4;
            DeviceTensor lat_cache(e * cap * kLora), rope_cache(e * cap * kRope);
            // 7 is exact in F16 as well as F32, so a row the kernel leaves alone reads back equal
            // in both types.
            fill_cache(lat_cache, std::vector<float>(std::size_t{cap} * kLora, 7.0f), f16);
            fill_cache(rope_cache, std::vector<float>(std::size_t{cap} * kRope, 7.0f), f16);
            const int done =
                fused ? keel_gpu_glm_qkv_norm_store_compact_kv_tensor(q_out.t, q_in.t, map_, size_, offset("q_norm"), q_n, lat_cache.t,
                                                                      rope_cache.t, kEps, raw_t.t, offset("kv_norm"), pos0, tokens, cap, kRaw,
                                                                      kLora, kRope, f16)
                      : keel_gpu_glm_store_compact_kv_tensor(lat_cache.t, rope_cache.t, latent_t.t, raw_t.t, pos0, tokens, cap, kRaw, kLora,
                                                             kRope, f16);
            ASSERT_EQ(done, 1) << what;
            const std::vector<float> lat = read_cache(lat_cache, std::size_t{cap} * kLora, f16),
                                     rot = read_cache(rope_cache, std::size_t{cap} * kRope, f16);
            // Rows before pos0 stay as they were.
            EXPECT_EQ(slice(lat, 0, std::size_t{pos0} * kLora), std::vector<float>(std::size_t{pos0} * kLora, 7.0f)) << what;
            EXPECT_EQ(slice(rot, 0, std::size_t{pos0} * kRope), std::vector<float>(std::size_t{pos0} * kRope, 7.0f)) << what;
            std::vector<float> rot_want;
            // In a raw row the rotary values follow the latent, so value i of token t sits at t *
            // kRaw + kLora + i. They are stored without any norm.
            for (std::uint32_t t = 0; t < tokens; ++t)
                for (std::uint32_t i = 0; i < kRope; ++i) rot_want.push_back(raw[t * kRaw + kLora + i]);
            // A plain copy has no arithmetic error, only the F16 rounding, so this is an equality
            // and not a bound.
            EXPECT_EQ(slice(rot, std::size_t{pos0} * kRope, std::size_t{tokens} * kRope), cached_floats(rot_want, f16)) << what;
            const std::vector<float> stored = slice(lat, std::size_t{pos0} * kLora, std::size_t{tokens} * kLora);
            // The fused latent has been through the kernel's F32 norm. A tiny difference there can
            // tip a value to the neighbouring half, and near 1 halves lie 1/1024 apart, hence
            // kHalf for F16. The plain latent is a copy and must match exactly.
            if (fused) {
                expect_near(stored, as_cached(kv_want, f16), f16 ? kHalf : 1e-6, 0, what + " latent");
                expect_near(q_out.read(std::size_t{tokens} * q_n), q_want, 1e-6, 0, what + " q");
            } else {
                EXPECT_EQ(stored, cached_floats(latent, f16)) << what;
            }
        }
    }
}

TEST_F(GlmKv, CompactStoreRefusesATokenPastTheCapacity) {
    constexpr std::uint32_t cap = 6;
    DeviceTensor lat(4ull * cap * kLora), rot(4ull * cap * kRope), latent(4ull * 2 * kLora), raw(4ull * 2 * kRaw), q(4ull * 2 * 128);
    // Starting at row 5 with two tokens would end at row 7 of a 6-row cache.
    EXPECT_EQ(keel_gpu_glm_store_compact_kv_tensor(lat.t, rot.t, latent.t, raw.t, cap - 1, 2, cap, kRaw, kLora, kRope, 0), 0);
    // This raw row is one value short of holding the latent and the rotary part together.
    EXPECT_EQ(keel_gpu_glm_store_compact_kv_tensor(lat.t, rot.t, latent.t, raw.t, 0, 1, cap, kLora + kRope - 1, kLora, kRope, 0), 0);
    EXPECT_EQ(keel_gpu_glm_qkv_norm_store_compact_kv_tensor(q.t, q.t, map_, size_, offset("q_norm"), 128, lat.t, rot.t, kEps, raw.t,
                                                            offset("kv_norm"), cap - 1, 2, cap, kRaw, kLora, kRope, 0),
              0);
    ::testing::internal::CaptureStderr();
    // An F32 cache where the call says F16 is fine; the other way round is not.
    DeviceTensor half_lat(2ull * cap * kLora);
    // half_lat has two bytes per element while the call asks for F32 rows, so it is half the size
    // needed.
    EXPECT_EQ(keel_gpu_glm_store_compact_kv_tensor(half_lat.t, rot.t, latent.t, raw.t, 0, 1, cap, kRaw, kLora, kRope, 0), 0);
    // 8 bytes remain after this q weight offset, where 128 floats need 512. The row range itself
    // is fine here, so the refusal is about the weight.
    EXPECT_EQ(keel_gpu_glm_qkv_norm_store_compact_kv_tensor(q.t, q.t, map_, size_, size_ - 8, 128, lat.t, rot.t, kEps, raw.t,
                                                            offset("kv_norm"), 0, 1, cap, kRaw, kLora, kRope, 0),
              0);
    // Only the two calls made since the capture began are matched; the capacity refusals above it
    // are checked by their return value.
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal GLM compact KV store received undersized buffers\n"
              "keel: Metal GLM fused q/kv norm compact store weight range is outside the mapped model\n");
}

TEST_F(GlmKv, IndexerKeyStoreEqualsTheReference) {
    // Rows 5, 6 and 7 of 9 are written, so this store begins and ends inside the cache.
    constexpr std::uint32_t cap = 9, tokens = 3, pos0 = 5, rot = 64;
    const std::uint32_t dim = geometry_.indexerDim;
    const Rope rope;
    const std::vector<float> raw = seeded(std::size_t{tokens} * dim, 41);
    DeviceTensor raw_t(4ull * tokens * dim);
    raw_t.write(raw);
    fixtures::SafetensorsWriter w;
    w.addF32("raw", {tokens, dim}, raw);
    w.addF32("weight", {dim}, values("indexer.k_norm"));
    w.addF32("bias", {dim}, values("indexer.k_norm.bias"));
    std::vector<float> params = rope.params(pos0);
    // The norm's epsilon and the rotary width go after the rotary settings. The reference reads
    // params by place, so this order must hold.
    params.insert(params.end(), {kEps, static_cast<float>(rot)});
    w.addF32("params", {static_cast<std::int64_t>(params.size())}, params);
    // Kept unrounded, because the loop rounds it separately for each cache type.
    const std::vector<double> want = reference("indexer_key", w, std::size_t{tokens} * dim);
    for (const bool f16 : {true, false}) {
        DeviceTensor cache((f16 ? 2ull : 4ull) * cap * dim);
        ASSERT_EQ(keel_gpu_glm_store_indexer_k_tensor(cache.t, raw_t.t, map_, size_, offset("indexer.k_norm"), offset("indexer.k_norm.bias"),
                                                      pos0, tokens, kEps, rope.freq_base, rope.freq_scale, rope.ext_factor, rope.attn_factor,
                                                      rope.beta_fast, rope.beta_slow, cap, dim, rot, rope.n_ctx_orig, f16),
                  1);
        // The cache is not filled beforehand, so only the written rows have an expected content.
        const std::vector<float> got = slice(read_cache(cache, std::size_t{cap} * dim, f16), std::size_t{pos0} * dim, std::size_t{tokens} * dim);
        expect_near(got, as_cached(want, f16), f16 ? kHalf : 1e-5, 0, f16 ? "F16" : "F32");
    }
    DeviceTensor cache(4ull * cap * dim);
    // Rotation works on pairs of values, so an odd rotary width of 63 is refused. The other sizes
    // are those of the accepted F32 call.
    EXPECT_EQ(keel_gpu_glm_store_indexer_k_tensor(cache.t, raw_t.t, map_, size_, offset("indexer.k_norm"), offset("indexer.k_norm.bias"), pos0,
                                                  tokens, kEps, rope.freq_base, rope.freq_scale, rope.ext_factor, rope.attn_factor, rope.beta_fast,
                                                  rope.beta_slow, cap, dim, 63, rope.n_ctx_orig, 0),
              0);
}

TEST_F(GlmKv, RotarySpansEqualTheReference) {
    const Rope rope;
    constexpr std::uint32_t tokens = 2, heads = 4, dim = 256, rot = 64, pos0 = 300;
    const std::vector<float> x = seeded(std::size_t{tokens} * heads * dim, 51);
    // The attention heads' tail, and the indexer heads' first values.
    for (const bool tail : {true, false}) {
        // The kernels rotate in place, so each pass needs a new tensor loaded with the unrotated
        // x.
        DeviceTensor t(4ull * x.size());
        t.write(x);
        const int done = tail ? keel_gpu_glm_rope_tail_tensor(t.t, tokens, heads, dim, rot, pos0, rope.n_ctx_orig, rope.freq_base,
                                                              rope.freq_scale, rope.ext_factor, rope.attn_factor, rope.beta_fast, rope.beta_slow)
                              : keel_gpu_glm_indexer_rope_tail_tensor(t.t, tokens, heads, dim, rot, pos0, rope.n_ctx_orig, rope.freq_base,
                                                                      rope.freq_scale, rope.ext_factor, rope.attn_factor, rope.beta_fast,
                                                                      rope.beta_slow);
        ASSERT_EQ(done, 1);
        fixtures::SafetensorsWriter w;
        w.addF32("x", {tokens, heads, dim}, x);
        std::vector<float> params = rope.params(pos0);
        // The span's start and width: the tail form begins at 256 - 64 = 192, the indexer form at
        // 0.
        params.insert(params.end(), {static_cast<float>(tail ? dim - rot : 0), static_cast<float>(rot)});
        // Ten values in all: eight from rope.params and the two just added.
        w.addF32("params", {10}, params);
        // The F32 angle at position 300 is good to about 300 x 2^-23 radians.
        expect_near(t.read(x.size()), reference("rope_span", w, x.size()), 1e-4, 0, tail ? "tail" : "indexer");
    }
    // A span as wide as the head turns all of it; a wider one is refused.
    DeviceTensor t(4ull * 64);
    t.write(seeded(64, 52));
    // The span begins at 64 - 64 = 0, the smallest start a tail can have.
    EXPECT_EQ(keel_gpu_glm_rope_tail_tensor(t.t, 1, 1, 64, 64, 3, rope.n_ctx_orig, rope.freq_base, rope.freq_scale, 0, 1, 32, 1), 1);
    // 66 is even, so this is refused for being wider than the 64-value head and not for its
    // parity.
    EXPECT_EQ(keel_gpu_glm_rope_tail_tensor(t.t, 1, 1, 64, 66, 3, rope.n_ctx_orig, rope.freq_base, rope.freq_scale, 0, 1, 32, 1), 0);
}

// Scores over a seeded key cache: q [tokens, heads, dim], weights [tokens, heads].
struct ScoreCase {
    // pos0 is the position of the first token. Token t sees rows 0 to pos0 + t, so the one-token
    // cases set pos0 to rows - 1 to have every row visible.
    std::uint32_t heads, dim, rows, tokens, pos0;
    bool f16;
};

class GlmScores : public GlmKv {
protected:
    struct Inputs {
        std::vector<float> q, weights, keys;
    };
    Inputs inputs(const ScoreCase& c) {
        return {seeded(std::size_t{c.tokens} * c.heads * c.dim, 61), seeded(std::size_t{c.tokens} * c.heads, 62),
                fixtures::keelGlmGpuCache(c.rows, c.dim, 63, c.f16)};
    }
    // Returns tokens x rows values, with -inf for each row that pos0 hides from a token.
    std::vector<double> want(const ScoreCase& c, const Inputs& in, float scale) {
        fixtures::SafetensorsWriter w;
        w.addF32("q", {c.tokens, c.heads, c.dim}, in.q);
        w.addF32("weights", {c.tokens, c.heads}, in.weights);
        w.addF32("keys", {c.rows, c.dim}, in.keys);
        w.addF32("params", {2}, {scale, static_cast<float>(c.pos0)});
        return reference("indexer_scores", w, std::size_t{c.tokens} * c.rows);
    }
    // Runs the batch scorer; returns the scores.
    std::vector<float> batch(const ScoreCase& c, const Inputs& in, float scale) {
        DeviceTensor q(4ull * in.q.size()), w(4ull * in.weights.size()), cache((c.f16 ? 2ull : 4ull) * in.keys.size()),
            out(4ull * c.tokens * c.rows);
        q.write(in.q), w.write(in.weights);
        fill_cache(cache, in.keys, c.f16);
        // This is an EXPECT because GoogleTest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. After a failure the caller still gets whatever
        // out holds.
        EXPECT_EQ(keel_gpu_glm_indexer_scores_batch_tensor(out.t, q.t, w.t, cache.t, c.rows, c.tokens, c.pos0, c.heads, scale, c.dim, c.f16), 1);
        return out.read(std::size_t{c.tokens} * c.rows);
    }
    // Finite scores within the bound; -inf exactly where the reference hides a row.
    static void expect_scores(const std::vector<float>& got, const std::vector<double>& want, double rel, const std::string& what) {
        // Infinities are taken out first, since inf - inf is NaN and no error bound can judge it.
        // A hidden row must match exactly, and the rest are gathered for the relative bound. The
        // reference needs at least as many values as got.
        std::vector<float> finite_got;
        std::vector<double> finite_want;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isinf(want[i])) {
                EXPECT_EQ(got[i], -std::numeric_limits<float>::infinity()) << what << " value " << i;
            } else {
                finite_got.push_back(got[i]), finite_want.push_back(want[i]);
            }
        }
        expect_near(finite_got, finite_want, rel, 0, what);
    }
    static constexpr float kScale = 0.088f;
};

TEST_F(GlmScores, OneTokenScoresEqualTheReference) {
    // 32 x 128 takes the direct kernel; other shapes the generic one.
    for (const ScoreCase c : {ScoreCase{32, 128, 300, 1, 299, true}, ScoreCase{32, 128, 70, 1, 69, false}, ScoreCase{4, 64, 400, 1, 399, true},
                              ScoreCase{3, 100, 50, 1, 49, false}}) {
        const Inputs in = inputs(c);
        DeviceTensor q(4ull * in.q.size()), w(4ull * in.weights.size()), cache((c.f16 ? 2ull : 4ull) * in.keys.size()), out(4ull * c.rows);
        q.write(in.q), w.write(in.weights);
        fill_cache(cache, in.keys, c.f16);
        // The trace has to exist before the call for the dispatch to be recorded.
        Trace trace;
        ASSERT_EQ(keel_gpu_glm_indexer_score_one_tensor(out.t, q.t, w.t, cache.t, c.rows, c.heads, c.dim, c.f16, kScale), 1);
        const std::string what = std::to_string(c.heads) + " x " + std::to_string(c.dim);
        ASSERT_EQ(trace.dispatches.size(), 1u);
        // Both kernels would give scores within the bound, so the values alone could not show that
        // the wrong one was picked.
        EXPECT_EQ(trace.dispatches[0].kernel, c.heads == 32 && c.dim == 128 ? "kernel_glm_indexer_score_one_direct" : "kernel_glm_indexer_score_one")
            << what;
        expect_near(out.read(c.rows), want(c, in, kScale), 1e-5, 0, what);
        // The arguments are those of the call that just succeeded, except for a scale of zero.
        EXPECT_EQ(keel_gpu_glm_indexer_score_one_tensor(out.t, q.t, w.t, cache.t, c.rows, c.heads, c.dim, c.f16, 0.0f), 0);
    }
}

TEST_F(GlmScores, BatchScoresHideTheRowsATokenCannotSeeYet) {
    // Token 0 at position 10 sees rows 0..10, token 1 rows 0..11.
    const ScoreCase c{4, 128, 12, 2, 10, true};
    const Inputs in = inputs(c);
    const std::vector<float> got = batch(c, in, kScale);
    const std::vector<double> ref = want(c, in, kScale);
    // Scores lie token by token, 12 rows each: index 11 is row 11 for token 0, still hidden, and
    // index 12 + 11 is the same row for token 1, now visible.
    EXPECT_EQ(got[11], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isfinite(got[12 + 11]));
    expect_scores(got, ref, 1e-5, "scalar");
    DeviceTensor small(4);
    EXPECT_EQ(keel_gpu_glm_indexer_scores_batch_tensor(small.t, small.t, small.t, small.t, 12, 3, 10, 4, kScale, 128, 1), 0);
    EXPECT_EQ(keel_gpu_glm_indexer_scores_batch_tensor(small.t, small.t, small.t, small.t, 12, 2, 10, 4, kScale, 64, 1), 0);
}

TEST_F(GlmScores, TiledBatchScoresStayWithinHalfStagingOfTheScalarOnes) {
    // Nine tokens at positions 60 to 68 over 100 rows: rows 0 to 60 are visible to all of them and
    // rows 69 to 99 to none.
    const ScoreCase c{32, 128, 100, 9, 60, false};
    const Inputs in = inputs(c);
    const std::vector<double> ref = want(c, in, kScale);
    std::vector<float> tiled, scalar;
    {
        Trace trace;
        tiled = batch(c, in, kScale);
        ASSERT_EQ(trace.dispatches.size(), 1u);
        EXPECT_EQ(trace.dispatches[0].kernel, "kernel_glm_indexer_scores_tiled");
    }
    // With quality on, the same shape goes to the scalar batch kernel. The setting is not tied to
    // this fixture, so it has to be put back before the test ends or later tests would run with
    // it.
    keel_gpu_set_quality(1);
    {
        Trace trace;
        scalar = batch(c, in, kScale);
        EXPECT_EQ(trace.dispatches.at(0).kernel, "kernel_glm_indexer_scores_batch");
    }
    keel_gpu_set_quality(0);
    expect_scores(scalar, ref, 1e-5, "scalar");
    // Q and K staged as half: two roundings a product.
    expect_scores(tiled, std::vector<double>(scalar.begin(), scalar.end()), 4 * kHalf, "tiled");
}

}  // namespace glm_kv_test
