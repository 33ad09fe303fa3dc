// Laguna attention's choices and fast paths: the mask of each call, the
// per-layer head count, and the fused q|k|v projection, output gate and
// decode norm plus rotary against the composed paths. (The layers against
// the float reference are in moe_forward_test.)
#include <gtest/gtest.h>

#include "base/switches.h"
#include "fixtures/switches.h"
#include "moe_sequence.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/family_layers.h"
#include "transformer/moe_layers.h"

namespace laguna_attention_test {

using transformer::LagunaMask;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(LagunaAttention, MaskOfEachCall) {
    const std::uint32_t W = 4;
    struct Row {
        bool global;
        int T;
        std::uint64_t end, stored;
        LagunaMask want;
    };
    const Row table[] = {
        {false, 4, 4, 4, LagunaMask::causal},          // a first prompt within the window
        {false, 5, 5, 5, LagunaMask::prefill_window},  // past it
        {false, 2, 9, 9, LagunaMask::prefill_window},  // a later chunk
        {false, 1, 4, 4, LagunaMask::none},            // decode with W stored
        {false, 1, 5, 5, LagunaMask::decode_window},   // and with W + 1
        {true, 6, 6, 6, LagunaMask::causal},
        {true, 1, 9, 9, LagunaMask::none},
    };
    for (const Row& r : table)
        EXPECT_EQ(transformer::lagunaMaskFor(r.global, r.T, r.end, r.stored, W), r.want)
            << r.global << " T=" << r.T << " end=" << r.end;

    model::ModelConfig c;
    c.num_attention_heads = 6;
    c.has_heads_per_layer = true;
    c.heads_per_layer[0] = 0;
    c.heads_per_layer[1] = 2;
    EXPECT_EQ(transformer::lagunaHeads(c, 0), 6);
    EXPECT_EQ(transformer::lagunaHeads(c, 1), 2);
    EXPECT_EQ(transformer::lagunaHeads(c, 2), 6);
}

// Logits of a prompt of 10 (past the window of 4) run as a prefill of 6
// and four decode steps, under the given switch.
moe_test::Seq runWith(transformer::Transformer& model, const char* name, const char* value, std::string& log) {
    base::Switches s = fixtures::switchesWith(name ? name : "VANTOR_FUSED_QKV", value);
    s.decode_attn_quant = "0";  // the models' own weights, not their lossy decode copies
    s.traced_decode = false;     // plain steps (traced_decode_test covers the recorded ones)
    const base::ScopedSwitches scoped(s);
    moe_test::Sequence seq(model);
    testing::internal::CaptureStderr();
    moe_test::Seq out = seq.run(model, dense_test::promptTokens(10, static_cast<int>(model.config.vocab_size)),
                                {6, 1, 1, 1, 1});
    log = testing::internal::GetCapturedStderr();
    return out;
}

std::vector<float> flat(const moe_test::Seq& s) {
    std::vector<float> out;
    for (const auto& row : s) out.insert(out.end(), row.begin(), row.end());
    return out;
}

// The same run with the switches as they are and with one switch set.
struct Pair {
    moe_test::Seq plain, switched;
    std::string plain_log, switched_log;
};
Pair runPair(transformer::Transformer& model, const char* name, const char* value) {
    Pair p;
    p.plain = runWith(model, nullptr, nullptr, p.plain_log);
    p.switched = runWith(model, name, value, p.switched_log);
    return p;
}

TEST(LagunaAttention, FusedQkvGivesTheSameLogits) {
    for (int bits : {0, 4}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        auto d = fixtures::tinyLagunaSpec();
        d.quant_bits = bits;
        auto loaded = moe_test::loadMoe(d);
        ASSERT_TRUE(loaded);
        const Pair p = runPair(loaded->model, "VANTOR_FUSED_QKV", "1");
        EXPECT_EQ(flat(p.switched), flat(p.plain));
        EXPECT_EQ(count(p.plain_log, "[attn] fused QKV projection engaged"), 0u);
        if (bits == 0)  // the line is logged once per process: by the first run
            EXPECT_EQ(count(p.switched_log, "[attn] fused QKV projection engaged: q=512 k=256 v=256\n"), 1u)
                << p.switched_log;
        ASSERT_EQ(loaded->model.fused_qkv.size(), 2u);
        EXPECT_TRUE(loaded->model.fused_qkv[0].built && loaded->model.fused_qkv[1].built);
        // Only "1" turns it on.
        EXPECT_FALSE(fixtures::switchesWith("VANTOR_FUSED_QKV", "true").fused_qkv);
    }
}

// Keys quantized at other bits than queries and values: the layer runs its
// three projections apart, silently.
TEST(LagunaAttention, MismatchedProjectionsRunUnfused) {
    auto d = fixtures::tinyLagunaSpec();
    d.quant_bits = 4;
    auto loaded = moe_test::loadMoe(d);
    ASSERT_TRUE(loaded);
    for (transformer::MoeLayer& layer : loaded->model.moe->layers) {
        transformer::Projection& k = layer.attn.k_proj;
        const mx::array dense = mx::dequantize(k.weight, k.scales, k.biases, 32, 4);
        const std::vector<mx::array> q8 = mx::quantize(dense, 32, 8);
        k = transformer::Projection{q8[0], q8[1], q8[2], {}};
    }
    const Pair p = runPair(loaded->model, "VANTOR_FUSED_QKV", "1");
    EXPECT_EQ(flat(p.switched), flat(p.plain));
    EXPECT_EQ(count(p.switched_log, "fused QKV"), 0u) << p.switched_log;
    for (const transformer::FusedQkv& e : loaded->model.fused_qkv) EXPECT_FALSE(e.built);
}

TEST(LagunaAttention, FusedGateEqualsTheComposedGate) {
    auto loaded = moe_test::loadMoe(fixtures::tinyLagunaSpec());
    ASSERT_TRUE(loaded);
    const Pair p = runPair(loaded->model, "VANTOR_ATTN_GATE_FUSED", "1");
    EXPECT_EQ(flat(p.switched), flat(p.plain));
    EXPECT_EQ(count(p.plain_log, "fused output-gate"), 0u);
    EXPECT_EQ(count(p.switched_log, "[attn] fused output-gate kernel engaged: heads=4 head_dim=128 tg=256\n"), 1u)
        << p.switched_log;
}

// Decode steps at head dimension 128 normalise and rotate q and k in one
// kernel, with the YaRN scale on the global layer; the composed path
// agrees to the rounding of the kernel's steps.
TEST(LagunaAttention, FusedDecodeNormAndRotary) {
    auto loaded = moe_test::loadMoe(fixtures::tinyLagunaSpec());
    ASSERT_TRUE(loaded);
    // Here the switch turns the kernel off.
    const Pair p = runPair(loaded->model, "VANTOR_QK_NORM_ROPE_FUSED", "0");
    EXPECT_NE(p.plain_log.find("[attn] fused QK-norm+RoPE engaged: hq=4 hk=2 rd=64 scaled=false"), std::string::npos)
        << p.plain_log;
    EXPECT_EQ(count(p.switched_log, "fused QK-norm+RoPE"), 0u);
    EXPECT_LT(dense_test::relativeError(p.plain, p.switched), 0.01);
    EXPECT_TRUE(loaded->model.yarn_rope_row_cache.row.valid());  // the global layer's row
    EXPECT_TRUE(loaded->model.rope_row_cache.row.valid());       // the local layer's
}

}  // namespace laguna_attention_test
