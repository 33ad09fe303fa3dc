// GLM's indexed attention against the float64 torch reference at the
// kernels' widths (64 heads, latent 512, non-rotary 192, rotary 64, value
// 256): the low-rank query's forms, the batched value projection, the
// one-token, split and batch attention over selections with invalid ids,
// and the latent forms (indexed and causal) with the value projection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/switches.h"
#include "child_run.h"
#include "glm_support.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_glm_indexed_attention.h"
#include "keel/gpu/keel_gpu_kernels.h"

namespace glm_attention_test {

using keel_gpu_test::DeviceTensor;
using keel_gpu_test::Trace;

// Puts the count before the seed, where fixtures::seededFloats takes the seed first. Both are
// plain integers, so swapping them at a call would still compile.
std::vector<float> seeded(std::size_t n, std::uint64_t seed, float scale = 1.0f) { return fixtures::seededFloats(seed, n, scale); }

// Each test here builds host floats from a fixed seed, uploads them, calls one public tensor entry
// point and compares what it reads back with expected() or with another form's output. A call
// reports success as 1 and refusal as 0. The short helpers keep the long argument lists in one
// place, so that tests differ only in what they vary: weight type, cache width, token count or
// head count.
class GlmAttention : public keel_gpu_test::GlmBlobs {
protected:
    // The runtime is started before the blobs are mapped, the same order the child process in the
    // last test follows.
    void SetUp() override {
        GlmBlobs::SetUp();
        start();
        map_blobs();
    }
    // These are initialised when the fixture is constructed, before SetUp runs, so they rely on
    // the base class already holding its geometry_. The non-rotary part is what is left of a
    // head's key: 256 - 64 = 192.
    const std::uint32_t H = geometry_.heads, L = geometry_.kvLora, nope = geometry_.keyMla - geometry_.rot, rot = geometry_.rot,
                        qk = geometry_.keyMla, V = geometry_.valueMla;
    // One set of rotary parameters feeds both sides: the kernels take its fields one by one, the
    // reference takes params().
    const keel_gpu_test::GlmRope rope_;

    // Queries of `tokens` tokens (small, so the softmax is not one-hot).
    std::vector<float> queries(std::uint32_t tokens, std::uint64_t seed, std::uint32_t heads = 0) {
        // With heads left at 0 a token has 64 x 256 = 16,384 floats. A test that runs fewer heads
        // must pass the same count here, to lowrank() and to expected(), because the head count
        // sets the stride between tokens.
        return seeded(std::size_t{tokens} * (heads != 0 ? heads : H) * qk, seed, 0.1f);
    }
    // The batch low-rank query of `q` through the Q8_0 key up-projection, on the device.
    // The first `heads` heads (all when 0).
    void lowrank(DeviceTensor& out, const std::vector<float>& q, std::uint32_t tokens, std::uint32_t heads = 0) {
        // Tensor sizes are in bytes, so an F32 count is multiplied by 4; the ull suffix keeps the
        // product in 64 bits.
        DeviceTensor qt(4ull * q.size());
        qt.write(q);
        // ASSERT_EQ needs a void function, which is why the result comes back through `out`. A
        // failure here returns from this helper only, not from the test that called it.
        ASSERT_EQ(keel_gpu_glm_qk_lowrank_typed_batch_tensor(out.t, qt.t, map_, size_, offset("k_b.q8_0"), keel_gguf_q8_0, tokens,
                                                             heads != 0 ? heads : H, L, nope, qk),
                  1);
    }

    // One cache held twice: the float vectors are what the reference reads, the tensors are what
    // the kernels read. A test may overwrite the tensors alone to put the device in a state the
    // reference does not see.
    struct Caches {
        std::uint32_t rows;
        bool f16;
        std::vector<float> latent, rope;
        std::unique_ptr<DeviceTensor> latent_t, rope_t;
    };
    // Latent and rotary rows have their own fixed seeds, so two calls with the same arguments
    // start from the same contents. The tensors take 2 bytes a value for F16 and 4 for F32: 200
    // F16 latent rows are 2 x 200 x 512 = 204,800 bytes.
    Caches caches(std::uint32_t rows, bool f16) {
        Caches c{rows, f16, fixtures::keelGlmGpuCache(rows, L, 81, f16), fixtures::keelGlmGpuCache(rows, rot, 82, f16), nullptr, nullptr};
        c.latent_t = std::make_unique<DeviceTensor>((f16 ? 2ull : 4ull) * rows * L);
        c.rope_t = std::make_unique<DeviceTensor>((f16 ? 2ull : 4ull) * rows * rot);
        fill_cache(*c.latent_t, c.latent, f16);
        fill_cache(*c.rope_t, c.rope, f16);
        return c;
    }
    // The reference's latent result and, with a value weight, the heads.
    std::vector<double> expected(const std::vector<float>& q, std::uint32_t tokens, const Caches& c, const std::vector<std::int32_t>* selected,
                                 std::uint32_t n_selected, const char* value, std::uint32_t pos0 = 0, std::uint32_t n_keys = 0,
                                 std::uint32_t heads = 0) {
        const std::uint32_t h = heads != 0 ? heads : H;
        fixtures::SafetensorsWriter w;
        w.addF32("q", {tokens, h, qk}, q);
        // Heads are the outermost dimension of the weight, so the first h heads are simply a
        // prefix. For h = 8 that is 8 x 512 x 192 = 786,432 floats of the 6,291,456 for 64 heads.
        const std::vector<float> k_b = values("k_b.q8_0");
        w.addF32("k_b", {h, L, nope}, {k_b.begin(), k_b.begin() + std::size_t{h} * L * nope});
        w.addF32("latent", {c.rows, L}, c.latent);
        w.addF32("k_rope", {c.rows, rot}, c.rope);
        if (value != nullptr) {
            const std::vector<float> v_b = values(value);
            w.addF32("v_b", {h, V, L}, {v_b.begin(), v_b.begin() + std::size_t{h} * V * L});
        }
        // With a selection the reference attends to the listed rows. The causal tests leave it out
        // and describe the visible rows by pos0 and n_keys instead.
        if (selected != nullptr) w.addI32("selected", {tokens, n_selected}, *selected);
        std::vector<float> params = rope_.params(0);
        // The tensor is declared with 11 values, so rope_.params(0) has to supply 8 ahead of these
        // three.
        params.insert(params.end(), {static_cast<float>(c.rows), static_cast<float>(pos0), static_cast<float>(n_keys)});
        w.addF32("params", {11}, params);
        // The reference returns all latents first and then, if a value weight was given, all
        // heads. One token of 64 heads is 32,768 latent values followed by 16,384 head values.
        const std::size_t latent = std::size_t{tokens} * h * L, outputs = value != nullptr ? std::size_t{tokens} * h * V : 0;
        const std::vector<double> all = reference("indexed_attention", w, latent + outputs);
        // With a value weight only the heads are returned and the latents are dropped; without one
        // the latents are the whole result.
        return value != nullptr ? std::vector<double>(all.begin() + latent, all.end()) : all;
    }
    // `n` ids a token from rows 0 .. rows - 1, with `invalid` of them at or past rows.
    static std::vector<std::int32_t> selection(std::uint32_t tokens, std::uint32_t n, std::uint32_t rows, std::uint32_t invalid) {
        // The invalid ids come first in each token's list, then the valid ones step by 37. For
        // token 0 with 200 rows and 5 invalid: 200, 207, 214, 221, 228, then 5 x 37 = 185, then
        // 222 % 200 = 22. No row count used in these tests is a multiple of 37 and n never exceeds
        // rows, so a token's valid ids are distinct. Each further token shifts them by 11.
        std::vector<std::int32_t> ids;
        for (std::uint32_t t = 0; t < tokens; ++t)
            for (std::uint32_t i = 0; i < n; ++i)
                ids.push_back(static_cast<std::int32_t>(i < invalid ? rows + i * 7 : (i * 37 + t * 11) % rows));
        return ids;
    }
    // Writes from offset 0 and only as many ids as given. A tensor sized for a larger selection
    // keeps its old tail, so the n passed to the kernel must match the last list written.
    static void write_ids(DeviceTensor& t, const std::vector<std::int32_t>& ids) {
        EXPECT_TRUE(keel_gpu_tensor_write(t.t, 0, ids.data(), 4 * ids.size()));
    }
    // The weight's name and its type are separate arguments, so a test can pair a valid offset
    // with a type the call must refuse. Row count and cache width come from `c` and so cannot
    // disagree with the tensors.
    int decode(DeviceTensor& heads, DeviceTensor& q, DeviceTensor& low, Caches& c, DeviceTensor& ids, std::uint32_t n, const char* value,
               std::uint32_t type) {
        return keel_gpu_glm_attention_indexed_decode_typed_tensor(heads.t, q.t, low.t, c.latent_t->t, c.rope_t->t, map_, size_, offset(value),
                                                                  rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                  rope_.beta_fast, rope_.beta_slow, type, ids.t, n, c.rows, c.f16, H, L, nope,
                                                                  rot, V, rope_.n_ctx_orig);
    }
    // Runs the decode as a pass over blocks of rows and a reduce that joins them. The caller picks
    // the block layout, and rows_valid is 1 only where every selected id is below c.rows.
    int split(DeviceTensor& heads, DeviceTensor& q, DeviceTensor& low, Caches& c, DeviceTensor& ids, std::uint32_t n, std::uint32_t block_rows,
              std::uint32_t n_blocks, int rows_valid) {
        // The scratch has room for 64 blocks. 2,048 bytes is one F32 latent of 512 values, kept
        // for each head and block, so 2,048 x 64 x 64 = 8,388,608 bytes; the second tensor keeps 8
        // bytes for each head and block.
        DeviceTensor partial_lora(2048ull * H * 64), partial_ms(8ull * H * 64);
        return keel_gpu_glm_attention_indexed_decode_split_group8_typed_tensor(
            heads.t, partial_lora.t, partial_ms.t, q.t, low.t, c.latent_t->t, c.rope_t->t, map_, rope_.freq_base, rope_.freq_scale,
            rope_.ext_factor, rope_.attn_factor, rope_.beta_fast, rope_.beta_slow, size_, offset("v_b.q8_0"), keel_gguf_q8_0, ids.t, n, rows_valid,
            c.rows, c.f16, H, L, nope, rot, V, rope_.n_ctx_orig, block_rows, n_blocks);
    }
    // The head count is an argument here because the batch test runs 8 heads. The Q8_0 value
    // weight still starts at the same offset, as its first 8 heads are its beginning.
    int batch(DeviceTensor& heads, DeviceTensor& q, DeviceTensor& low, Caches& c, DeviceTensor& ids, std::uint32_t tokens, std::uint32_t n,
              std::uint32_t n_head) {
        return keel_gpu_glm_attention_indexed_batch_typed_tensor(heads.t, q.t, low.t, c.latent_t->t, c.rope_t->t, map_, size_, offset("v_b.q8_0"),
                                                                 rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                 rope_.beta_fast, rope_.beta_slow, keel_gguf_q8_0, ids.t, tokens, n, c.rows,
                                                                 c.f16, n_head, L, nope, rot, V, rope_.n_ctx_orig);
    }
    // Index 0 is the first dispatch recorded by this Trace. at() throws when there are fewer
    // dispatches than expected, so a dispatch that did not happen fails the test instead of
    // reading past the vector.
    static std::string kernel_of(const Trace& trace, std::size_t i = 0) { return trace.dispatches.at(i).kernel; }
};

// One five-token reference serves every form. Tokens are outermost in both input and output, so
// the one-token forms are held to its first 64 x 512 values and the three-token batch to its first
// three tokens.
TEST_F(GlmAttention, LowRankQueryFormsEqualTheReference) {
    const std::vector<float> q = queries(5, 91);
    DeviceTensor qt(4ull * q.size());
    qt.write(q);
    fixtures::SafetensorsWriter w;
    w.addF32("q", {5, H, qk}, q);
    w.addF32("k_b", {H, L, nope}, values("k_b.q8_0"));
    const std::vector<double> want = reference("qk_lowrank", w, 5ull * H * L);
    const std::vector<double> first(want.begin(), want.begin() + std::size_t{H} * L);
    // One token: the simdgroup kernel, the staged one (the simdgroup form
    // switched off) and the generic one all give the same bits.
    std::vector<float> bits;
    // The first pass fills `bits` and later forms are held to it exactly, on top of the looser
    // comparison with the reference.
    for (auto [name, disable_sg] : {std::pair{"kernel_glm_qk_lowrank_q8_0_glm52_sg", false}, {"kernel_glm_qk_lowrank_q8_0_glm52", true}}) {
        if (disable_sg) ::setenv("KEEL_METAL_DISABLE_GLM_QKLOW_SG", "1", 1);
        // Changing the environment does nothing by itself; the switches must be read again before
        // the call that is to see the change.
        reread_switches();
        DeviceTensor out(4ull * H * L);
        Trace trace;
        ASSERT_EQ(keel_gpu_glm_qk_lowrank_typed_tensor(out.t, qt.t, map_, size_, offset("k_b.q8_0"), keel_gguf_q8_0, H, L, nope, qk), 1);
        EXPECT_EQ(kernel_of(trace), name);
        const std::vector<float> got = out.read(std::size_t{H} * L);
        expect_near(got, first, 1e-5, 0, name);
        if (bits.empty()) bits = got;
        EXPECT_EQ(got, bits) << name;
        ::unsetenv("KEEL_METAL_DISABLE_GLM_QKLOW_SG");
        // Puts the switch back to unset for the second pass's successors: the generic kernel and
        // the batches below run without it.
        reread_switches();
    }
    {
        // Another head count takes the generic kernel over the same rows.
        DeviceTensor out(4ull * H * L);
        Trace trace;
        // The weight and query are the same as before and only the head count changes from 64 to
        // 8, which is enough to leave the specialised kernels.
        ASSERT_EQ(keel_gpu_glm_qk_lowrank_typed_tensor(out.t, qt.t, map_, size_, offset("k_b.q8_0"), keel_gguf_q8_0, 8, L, nope, qk), 1);
        EXPECT_EQ(kernel_of(trace), "kernel_glm_qk_lowrank_q8_0");
        // Eight heads give 8 x 512 = 4,096 floats. The rest of the tensor is read along with them
        // but not compared.
        const std::vector<float> got = out.read(std::size_t{H} * L);
        // Head h of 8 reads q at h x qk, as head h of 64 does.
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 8 * L), std::vector<float>(bits.begin(), bits.begin() + 8 * L));
    }
    // Batches: four tokens a group from 4 tokens, one a group below.
    for (auto [tokens, name] : {std::pair{5u, "kernel_glm_qk_lowrank_q8_0_batch_glm52_t4"}, {3u, "kernel_glm_qk_lowrank_q8_0_batch"}}) {
        DeviceTensor out(4ull * tokens * H * L);
        Trace trace;
        // Five tokens make one full group of four and a partial one of a single token, so the
        // grouped kernel's remainder is covered too.
        ASSERT_EQ(keel_gpu_glm_qk_lowrank_typed_batch_tensor(out.t, qt.t, map_, size_, offset("k_b.q8_0"), keel_gguf_q8_0, tokens, H, L, nope, qk), 1);
        EXPECT_EQ(kernel_of(trace), name);
        expect_near(out.read(std::size_t{tokens} * H * L), std::vector<double>(want.begin(), want.begin() + std::size_t{tokens} * H * L), 1e-5, 0,
                    name);
    }
    DeviceTensor out(4ull * H * L);
    ::testing::internal::CaptureStderr();
    // A weight type without a low-rank kernel gives 0 and one message. The whole captured text is
    // compared once validation lines are taken out, so an additional message would fail as well.
    EXPECT_EQ(keel_gpu_glm_qk_lowrank_typed_tensor(out.t, qt.t, map_, size_, offset("k_b.q4_k"), keel_gguf_q4_k, H, L, nope, qk), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal GLM qk lowrank received unsupported weight type\n");
}

// Latents go in directly from a seed, without running attention, so an error here belongs to the
// value projection alone.
TEST_F(GlmAttention, BatchValueProjectionEqualsTheReference) {
    constexpr std::uint32_t tokens = 32;
    const std::vector<float> lora = seeded(std::size_t{tokens} * H * L, 95);
    DeviceTensor in(4ull * lora.size()), tiles(4ull * tokens * H * V), rows(4ull * tokens * H * V);
    in.write(lora);
    for (const char* name : {"v_b.q8_0", "v_b.q4_k"}) {
        fixtures::SafetensorsWriter w;
        w.addF32("lora", {tokens, H, L}, lora);
        w.addF32("v_b", {H, V, L}, values(name));
        const std::vector<double> want = reference("value_project", w, std::size_t{tokens} * H * V);
        const std::uint32_t type = std::string(name) == "v_b.q8_0" ? keel_gguf_q8_0 : keel_gguf_q4_k;
        // Fewer than 32 tokens (or Q4_K) take the per-token kernel.
        constexpr std::uint32_t few = 3;
        // Declared once for both calls below: the three-token dispatch is entry 0 and the 32-token
        // one is entry 1.
        Trace trace;
        ASSERT_EQ(keel_gpu_glm_value_project_typed_batch_heads_tensor(rows.t, in.t, map_, size_, offset(name), type, few, H, L, V), 1);
        // Q4_K is expected under this name too, although the name says q8_0; the weight type
        // reaches the call as an argument.
        EXPECT_EQ(kernel_of(trace), "kernel_glm_value_project_q8_0_batch_heads");
        expect_near(rows.read(std::size_t{few} * H * V), std::vector<double>(want.begin(), want.begin() + std::size_t{few} * H * V), 1e-5, 0,
                    name);
        // Only Q8_0 has a 32-token form to check, so Q4_K ends here.
        if (type != keel_gguf_q8_0) continue;
        ASSERT_EQ(keel_gpu_glm_value_project_typed_batch_heads_tensor(tiles.t, in.t, map_, size_, offset(name), type, tokens, H, L, V), 1);
        EXPECT_EQ(kernel_of(trace, 1), "kernel_glm_value_project_q8_0_batch_heads_mma");
        // Weights and latent values staged as half: two roundings a product.
        expect_near(tiles.read(std::size_t{tokens} * H * V), want, 1.0 / 256, 0, "tiles");
    }
}

// Covers the attention and value projection in one call, with 5 of the 150 ids invalid. The
// reference gets the same list, invalid ids included, so both sides must skip them alike.
TEST_F(GlmAttention, OneTokenDecodeEqualsTheReference) {
    constexpr std::uint32_t rows = 200, n = 150;
    const std::vector<float> q = queries(1, 101);
    DeviceTensor qt(4ull * q.size()), low(4ull * H * L), heads(4ull * H * V), ids(4ull * n);
    qt.write(q);
    // The attention takes the query in two forms, the raw one and its low-rank projection. The
    // projection is made from the same `q` on the device, so it must run before decode().
    lowrank(low, q, 1);
    const std::vector<std::int32_t> sel = selection(1, n, rows, 5);
    write_ids(ids, sel);
    // Two runs cover both cache widths and both value types by pairing F16 with Q8_0 and F32 with
    // Q4_K.
    for (auto [f16, value, type] : {std::tuple{true, "v_b.q8_0", keel_gguf_q8_0}, {false, "v_b.q4_k", keel_gguf_q4_k}}) {
        Caches c = caches(rows, f16);
        ASSERT_EQ(decode(heads, qt, low, c, ids, n, value, type), 1);
        expect_near(heads.read(std::size_t{H} * V), expected(q, 1, c, &sel, n, value), 1e-4, 0, std::string(value) + (f16 ? " F16" : " F32"));
    }
    Caches c = caches(rows, true);
    // 201 ids are more than the 200 cache rows and more than the 150 the ids tensor holds, so the
    // call gives 0. It comes before the capture starts, which keeps anything it prints out of the
    // message compared below.
    EXPECT_EQ(decode(heads, qt, low, c, ids, rows + 1, "v_b.q8_0", keel_gguf_q8_0), 0);
    ::testing::internal::CaptureStderr();
    // The offset is that of a real weight and everything else is as in the passing run, so the
    // type alone causes the refusal.
    EXPECT_EQ(decode(heads, qt, low, c, ids, n, "v_b.q8_0", 14u), 0);
    EXPECT_EQ(keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr()),
              "keel: Metal GLM indexed attention received unsupported value type\n");
}

// The one-group decode, itself checked against the reference above, is the yardstick here, so the
// tolerance can be ten times tighter than in that comparison.
TEST_F(GlmAttention, SplitDecodeEqualsTheOneGroupDecode) {
    // 300 rows in blocks of 32 (10 used of 12: the surplus write S = 0), and
    // 2,048 in 16 blocks of 128 (the fixed-16 reduce).
    struct Case {
        std::uint32_t rows, n, block_rows, n_blocks, invalid;
        int rows_valid;
        const char* reduce;
    };
    // In the first case 300 rows fill nine blocks of 32 (288) and leave 12 for the tenth, so two
    // of the 12 blocks stay empty. In the second, 16 x 128 = 2,048 fits exactly. Only the first
    // has invalid ids, hence rows_valid 0 there and 1 in the second.
    for (const Case k : {Case{400, 300, 32, 12, 5, 0, "kernel_glm_attention_indexed_decode_split_group8_reduce"},
                         Case{2100, 2048, 128, 16, 0, 1, "kernel_glm_attention_indexed_decode_split_group8_reduce16"}}) {
        const std::vector<float> q = queries(1, 103);
        DeviceTensor qt(4ull * q.size()), low(4ull * H * L), whole(4ull * H * V), parts(4ull * H * V), ids(4ull * k.n);
        qt.write(q);
        lowrank(low, q, 1);
        write_ids(ids, selection(1, k.n, k.rows, k.invalid));
        Caches c = caches(k.rows, true);
        ASSERT_EQ(decode(whole, qt, low, c, ids, k.n, "v_b.q8_0", keel_gguf_q8_0), 1);
        Trace trace;
        ASSERT_EQ(split(parts, qt, low, c, ids, k.n, k.block_rows, k.n_blocks, k.rows_valid), 1);
        // One dispatch handles all the blocks and a second reduces them, so the reduce kernel is
        // entry 1.
        ASSERT_EQ(trace.dispatches.size(), 2u);
        EXPECT_EQ(kernel_of(trace, 1), k.reduce);
        const std::vector<float> w = whole.read(std::size_t{H} * V);
        expect_near(parts.read(std::size_t{H} * V), std::vector<double>(w.begin(), w.end()), 1e-5, 0, k.reduce);
    }
    Caches c = caches(400, true);
    // The tensors are sized correctly but q, low and ids are left unfilled, since both calls below
    // must be refused.
    DeviceTensor q(4ull * H * qk), low(4ull * H * L), heads(4ull * H * V), ids(4ull * 300);
    // 65 blocks of 32 would cover the 300 rows easily; it is the count, one above the 64 the
    // scratch holds, that is refused.
    EXPECT_EQ(split(heads, q, low, c, ids, 300, 32, 65, 0), 0);
    // Nine blocks of 32 reach only 288 of the 300 rows, so the last 12 would be left out of the
    // result.
    EXPECT_EQ(split(heads, q, low, c, ids, 300, 32, 9, 0), 0);
}

TEST_F(GlmAttention, BatchAttentionEqualsTheReferenceInBothGroupings) {
    // Group2 below 128 tokens, group8 from 128, over the first 8 heads; the
    // last token's ids are all invalid and give zeros.
    constexpr std::uint32_t rows = 96, n = 24, h = 8;
    // 3 and 128 tokens fall on either side of the switch in grouping, with 128 being the first
    // count that takes group8.
    for (auto [tokens, name] : {std::pair{3u, "kernel_glm_attention_indexed_batch_group2"}, {128u, "kernel_glm_attention_indexed_batch_group8"}}) {
        const std::vector<float> q = queries(tokens, 105, h);
        DeviceTensor qt(4ull * q.size()), low(4ull * tokens * h * L), heads(4ull * tokens * h * V), ids(4ull * tokens * n);
        qt.write(q);
        lowrank(low, q, tokens, h);
        std::vector<std::int32_t> sel = selection(tokens, n, rows, 3);
        // Replaces the last token's whole list with ids 96 to 119, all past the 96 cache rows. The
        // other tokens keep 3 invalid and 21 valid ids.
        for (std::uint32_t i = 0; i < n; ++i) sel[(tokens - 1) * n + i] = static_cast<std::int32_t>(rows + i);
        write_ids(ids, sel);
        Caches c = caches(rows, true);
        Trace trace;
        ASSERT_EQ(batch(heads, qt, low, c, ids, tokens, n, h), 1);
        EXPECT_EQ(kernel_of(trace), name);
        const std::vector<float> got = heads.read(std::size_t{tokens} * h * V);
        expect_near(got, expected(q, tokens, c, &sel, n, "v_b.q8_0", 0, 0, h), 1e-4, 0, name);
        // With no valid row there is nothing to normalise the softmax by. The output must then be
        // exactly zero, and a NaN would fail here since it equals nothing.
        EXPECT_EQ(std::vector<float>(got.end() - std::size_t{h} * V, got.end()), std::vector<float>(std::size_t{h} * V, 0.0f)) << name;
    }
}

// These forms stop at the latents. The selected one is checked after a separate value projection,
// the causal one directly on its latents.
TEST_F(GlmAttention, LatentFormsWithTheValueProjectionEqualTheReference) {
    constexpr std::uint32_t tokens = 4, rows = 80, n = 20, pos0 = 40;
    const std::vector<float> q = queries(tokens, 107);
    DeviceTensor qt(4ull * q.size()), low(4ull * tokens * H * L), lora(4ull * tokens * H * L), heads(4ull * tokens * H * V), ids(4ull * tokens * n);
    qt.write(q);
    lowrank(low, q, tokens);
    Caches c = caches(rows, true);
    const std::vector<std::int32_t> sel = selection(tokens, n, rows, 0);
    write_ids(ids, sel);
    {
        Trace trace;
        // The 1 after `rows` marks the caches as F16 and has to agree with caches(rows, true)
        // above.
        ASSERT_EQ(keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(lora.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, ids.t, tokens, n,
                                                                          rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                          rope_.beta_fast, rope_.beta_slow, rows, 1, H, L, nope, rot,
                                                                          rope_.n_ctx_orig),
                  1);
        // The fullheads kernel goes with all 64 heads; 12 heads take the name without that ending,
        // as the next test shows.
        EXPECT_EQ(kernel_of(trace), "kernel_glm_attention_indexed_batch_lora_group8_vec_valid_fullheads");
        ASSERT_EQ(keel_gpu_glm_value_project_typed_batch_heads_tensor(heads.t, lora.t, map_, size_, offset("v_b.q8_0"), keel_gguf_q8_0, tokens, H, L, V), 1);
        expect_near(heads.read(std::size_t{tokens} * H * V), expected(q, tokens, c, &sel, n, "v_b.q8_0"), 1e-4, 0, "valid");
    }
    // Causal: token t sees rows 0 .. pos0 + t. Rows past the last token's
    // position hold NaN, so a read past pos0 + t would show.
    std::vector<float> poisoned = c.latent;
    // With pos0 = 40 and 4 tokens the last one sees rows 0 to 43, so NaN starts at row 44 and runs
    // to row 79.
    for (std::size_t i = std::size_t{pos0 + tokens} * L; i < poisoned.size(); ++i) poisoned[i] = std::nanf("");
    // Only the device copy is poisoned. c.latent stays as it was, so expected() below still
    // computes from finite rows.
    fill_cache(*c.latent_t, poisoned, true);
    Trace trace;
    // All 80 rows are offered as keys though only 44 are visible, so the causal limit has to come
    // from pos0 and the token index rather than from the key count.
    ASSERT_EQ(keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(lora.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, tokens, pos0, rows,
                                                                      rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                      rope_.beta_fast, rope_.beta_slow, rows, 1, H, L, nope, rot, rope_.n_ctx_orig),
              1);
    EXPECT_EQ(kernel_of(trace), "kernel_glm_attention_indexed_batch_lora_group8_vec_causal_fullheads");
    expect_near(lora.read(std::size_t{tokens} * H * L), expected(q, tokens, c, nullptr, 0, nullptr, pos0, rows), 1e-4, 0, "causal");
    // Fewer keys past pos0 than tokens: refused.
    EXPECT_EQ(keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(lora.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, tokens, pos0, pos0 + 3,
                                                                      rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                      rope_.beta_fast, rope_.beta_slow, rows, 1, H, L, nope, rot, rope_.n_ctx_orig),
              0);
}

TEST_F(GlmAttention, TheLatentFormsTakeAPartialLastGroupOfHeads) {
    // 12 heads: the second group of eight holds 4, its surplus lanes must
    // neither write past the 12th head nor disturb the others.
    constexpr std::uint32_t tokens = 3, rows = 80, n = 20, pos0 = 50, h = 12;
    const std::vector<float> q = queries(tokens, 111, h);
    const std::size_t floats = std::size_t{tokens} * h * L;
    // `lora` has one more latent row than the result needs. 3 x 12 x 512 = 18,432 floats are
    // output, and the 512 after them hold the sentinel.
    DeviceTensor qt(4ull * q.size()), low(4ull * floats), lora(4ull * (floats + L)), ids(4ull * tokens * n);
    qt.write(q);
    lowrank(low, q, tokens, h);
    Caches c = caches(rows, true);
    const std::vector<std::int32_t> sel = selection(tokens, n, rows, 0);
    write_ids(ids, sel);
    const std::vector<float> sentinel(L, 7.0f);
    for (const bool causal : {false, true}) {
        // Written again for each form, so the second one does not depend on what the first left
        // there. A surplus head of the last token would land on it, while one of an earlier token
        // would land on the next token's heads and show in the comparison with the reference.
        EXPECT_TRUE(keel_gpu_tensor_write(lora.t, 4 * floats, sentinel.data(), 4 * sentinel.size()));
        Trace trace;
        if (causal) {
            ASSERT_EQ(keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(lora.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, tokens, pos0, rows,
                                                                              rope_.freq_base, rope_.freq_scale, rope_.ext_factor,
                                                                              rope_.attn_factor, rope_.beta_fast, rope_.beta_slow, rows, 1, h, L,
                                                                              nope, rot, rope_.n_ctx_orig),
                      1);
        } else {
            ASSERT_EQ(keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(lora.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, ids.t, tokens, n,
                                                                              rope_.freq_base, rope_.freq_scale, rope_.ext_factor,
                                                                              rope_.attn_factor, rope_.beta_fast, rope_.beta_slow, rows, 1, h, L,
                                                                              nope, rot, rope_.n_ctx_orig),
                      1);
        }
        const char* name = causal ? "kernel_glm_attention_indexed_batch_lora_group8_vec_causal" : "kernel_glm_attention_indexed_batch_lora_group8_vec_valid";
        EXPECT_EQ(kernel_of(trace), name);
        const std::vector<float> got = lora.read(floats + L);
        // The result is split at `floats`: the part before it is compared within a tolerance, the
        // sentinel after it exactly.
        expect_near(std::vector<float>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(floats)),
                    causal ? expected(q, tokens, c, nullptr, 0, nullptr, pos0, rows, h) : expected(q, tokens, c, &sel, n, nullptr, 0, 0, h), 1e-4,
                    0, name);
        EXPECT_EQ(std::vector<float>(got.begin() + static_cast<std::ptrdiff_t>(floats), got.end()), sentinel) << name;
    }
}

TEST_F(GlmAttention, TheStagedFormsGiveTheSameBitsAfterADispatchOverInfiniteRows) {
    // Each form runs over clean caches, then over caches of F16 infinities
    // (leaving non-finite scores and rotary values in whatever workgroup
    // memory the device reuses), then over the clean caches again: the
    // third run must give the first run's bits, all finite. 32 tokens of 16
    // rows (two staged chunks) or 13 (a partial chunk); the split decode over
    // 300 rows in blocks of 20 (a partial chunk a block).
    constexpr std::uint32_t tokens = 32, rows = 400;
    const std::vector<float> q = queries(tokens, 109);
    // `ids` is sized for the largest use, 300 ids for each of 32 tokens. The split decode handles
    // one token and reads the first of the 32 in qt and low.
    DeviceTensor qt(4ull * q.size()), low(4ull * tokens * H * L), out(4ull * tokens * H * L), heads(4ull * H * V), ids(4ull * tokens * 300);
    qt.write(q);
    lowrank(low, q, tokens);
    Caches clean = caches(rows, true), infinite = caches(rows, true);
    // Only the tensors change. The host vectors keep their finite values, which does no harm as
    // this test never asks for the reference.
    fill_cache(*infinite.latent_t, std::vector<float>(infinite.latent.size(), INFINITY), true);
    fill_cache(*infinite.rope_t, std::vector<float>(infinite.rope.size(), -INFINITY), true);
    const auto valid_form = [&](std::uint32_t n) {
        // `n` is captured by value because it is a parameter of the outer lambda and is gone when
        // the inner one runs. The tensors belong to the test and outlive both.
        return [&, n](Caches& c) {
            return keel_gpu_glm_attention_indexed_batch_lora_valid_tensor(out.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, ids.t, tokens, n,
                                                                          rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                          rope_.beta_fast, rope_.beta_slow, rows, 1, H, L, nope, rot,
                                                                          rope_.n_ctx_orig);
        };
    };
    const auto causal_form = [&](Caches& c) {
        // Position 5 and 32 tokens need exactly 5 + 32 = 37 keys, the fewest the call accepts.
        return keel_gpu_glm_attention_indexed_batch_lora_causal_tensor(out.t, qt.t, low.t, c.latent_t->t, c.rope_t->t, tokens, 5, 37,
                                                                      rope_.freq_base, rope_.freq_scale, rope_.ext_factor, rope_.attn_factor,
                                                                      rope_.beta_fast, rope_.beta_slow, rows, 1, H, L, nope, rot, rope_.n_ctx_orig);
    };
    // 15 blocks of 20 cover the 300 rows exactly. If 16 rows are two staged chunks, each block is
    // two chunks of 8 and a partial one of 4.
    const auto split_form = [&](Caches& c) { return split(heads, qt, low, c, ids, 300, 20, 15, 1); };
    struct Case {
        const char* name;
        std::uint32_t n;
        std::function<int(Caches&)> run;
        DeviceTensor* result;
        std::size_t floats;
    };
    for (const Case& k : {Case{"valid 16", 16, valid_form(16), &out, std::size_t{tokens} * H * L},
                          Case{"valid 13", 13, valid_form(13), &out, std::size_t{tokens} * H * L},
                          Case{"causal", 0, causal_form, &out, std::size_t{tokens} * H * L},
                          Case{"split", 300, split_form, &heads, std::size_t{H} * V}}) {
        // The causal form has n = 0 and reads no ids. Only the split case has 300, and it needs a
        // list for a single token.
        if (k.n != 0) write_ids(ids, selection(k.n == 300 ? 1 : tokens, k.n, rows, 0));
        ASSERT_EQ(k.run(clean), 1) << k.name;
        // Copied out before the next run, which writes to the same tensor.
        const std::vector<float> first = k.result->read(k.floats);
        ASSERT_EQ(k.run(infinite), 1) << k.name;
        ASSERT_EQ(k.run(clean), 1) << k.name;
        const std::vector<float> again = k.result->read(k.floats);
        // Needed besides the comparison below: if the first and third runs produced the same NaN
        // bits, memcmp alone would accept them.
        EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](float v) { return std::isfinite(v); })) << k.name;
        // Compares bytes rather than floats, so even a zero that changed its sign counts as a
        // difference.
        EXPECT_EQ(std::memcmp(again.data(), first.data(), 4 * first.size()), 0) << k.name;
    }
}

}  // namespace glm_attention_test

namespace glm_attention_test {

// Every kernel of GLM's KV, indexer and indexed-attention steps on the
// product's hot list builds from the carried sources.
TEST_F(GlmAttention, TheHotListsKernelsOfTheseStepsBuild) {
    // Building a pipeline is the whole check; nothing is dispatched. The prefixes also take in the
    // batch, staged and simdgroup variants of a step.
    int found = 0;
    for (const keel_gpu_hot_kernel& k : keel_gpu_hot_kernels) {
        const std::string name = k.name;
        const bool ours = name.starts_with("kernel_glm_kv_") || name.starts_with("kernel_glm_k_b_") || name.starts_with("kernel_glm_store_") ||
                          name.starts_with("kernel_glm_qkv_") || name.starts_with("kernel_glm_indexer_") ||
                          name.starts_with("kernel_glm_qk_lowrank") || name.starts_with("kernel_glm_value_project") ||
                          name.starts_with("kernel_glm_attention_indexed");
        if (!ours) continue;
        ++found;
        EXPECT_NE(keel_gpu_get_pipeline(k.name), nullptr) << name;
    }
    // The exact count keeps the filter honest: if a kernel were renamed or dropped from the list,
    // the loop would pass over it silently. Adding one under these prefixes means raising this
    // number.
    EXPECT_EQ(found, 33);
}

// The runtime starts in a child process, whose one-shot debug line is still
// unprinted.
using GlmQkLowDebug = keel_gpu_test::GlmBlobs;

// Uses the base fixture directly because GlmAttention::SetUp would start the runtime in the
// parent. The child runs three queries: one without the switch, then two with it, of which only
// the first may print.
TEST_F(GlmQkLowDebug, TheFirstLowRankQueryUnderTheSwitchPrintsItsPathOnce) {
    const keel_gpu_test::Child child = keel_gpu_test::run_child(root_, [&] {
        start();
        map_blobs();
        const std::uint32_t H = geometry_.heads, L = geometry_.kvLora, qk = geometry_.keyMla, nope = qk - geometry_.rot;
        DeviceTensor q(4ull * H * qk), out(4ull * H * L);
        q.write(fixtures::seededFloats(5, std::size_t{H} * qk, 0.1f));
        // Turns the call's 1 or 0 into a bool, so each failing step can return its own exit status
        // and child.status tells which one it was.
        const auto lowrank = [&](const char* weight, std::uint32_t type, std::uint32_t heads) {
            return keel_gpu_glm_qk_lowrank_typed_tensor(out.t, q.t, map_, size_, offset(weight), type, heads, L, nope, qk) == 1;
        };
        // The markers go to the same stream as the debug line, so their order shows whether it was
        // printed before or after the switch was set.
        std::fprintf(stderr, "-- unset\n");
        if (!lowrank("k_b.q8_0", keel_gguf_q8_0, H)) return 1;
        ::setenv("KEEL_METAL_GLM_QKLOW_DEBUG", "0", 1);  // presence is enough
        // Puts the newly read switches in force until the end of the block, so it has to stay in
        // scope for both calls below.
        const base::ScopedSwitches on(base::readSwitches(std::getenv));
        std::fprintf(stderr, "-- set\n");
        if (!lowrank("k_b.q4_0", keel_gguf_q4_0, H)) return 2;
        // A different weight and head count, so a second debug line would differ from the first
        // and could not be mistaken for it.
        if (!lowrank("k_b.q8_0", keel_gguf_q8_0, 8)) return 3;
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    std::istringstream lines(child.err);
    std::string said;
    // Keeps the markers and the debug line in their order and drops everything else on the child's
    // standard error, such as validation output.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("-- ") || line.starts_with("keel: qk_lowrank")) said += line + "\n";
    // The line describes the Q4_0 query of 64 heads, so the earlier call without the switch did
    // not use up the single print. rb is the size of one weight row: Q4_0 packs 32 values into 18
    // bytes, so 192 values take 6 x 18 = 108.
    EXPECT_EQ(said,
              "-- unset\n"
              "-- set\n"
              "keel: qk_lowrank decode path: use_glm52=1 sg=1 n_head=64 kv=512 nope=192 dim=256 rb=108 type=2\n");
}

}  // namespace glm_attention_test
