// The gated full-attention layer against a float reference: output gate,
// partial rotary embedding, the fused decode norm-rope path and its angle
// row, and batched decode.
#include <gtest/gtest.h>

#include "base/switches.h"
#include "fixtures/output_capture.h"
#include "gated_attention_reference.h"
#include "transformer/attention_blocks.h"

namespace gated_full_attention_test {

using namespace gated_attention_test;

struct Sequence {
    kv::KVCache cache;
    transformer::ForwardCtx ctx;
    explicit Sequence(int layers, kv_quant::Options kv = {})
        : cache(*kv::KVCache::initWithConfigAndHeadDim(layers, kv)) {
        ctx.cache = &cache;
    }
};

mx::array run(transformer::Transformer& model, Sequence& seq, const mx::array& h, const transformer::MoeFullAttn& w,
              std::uint32_t layer, std::uint64_t pos) {
    auto out = transformer::gatedFullAttnWith(model, seq.ctx, h, w, layer, pos);
    EXPECT_TRUE(out) << out.error().name << " " << out.error().detail;
    return out ? *out : mx::array();
}

mx::array tokens(const mx::array& h, int from, int to) {
    return mx::slice(h, {0, from, 0}, {h.shape(0), to, h.shape(2)});
}

// Layer outputs are bf16: a few bf16 steps of the largest output.
constexpr double kTolerance = 0.03;

TEST(GatedFullAttention, PrefillMatchesReference) {
    struct Case {
        const char* name;
        AttnSpec spec;
    };
    AttnSpec partial;
    partial.D = 256;
    partial.partial = 0.25f;
    AttnSpec ungated;
    ungated.gate = false;
    AttnSpec grouped;
    grouped.Hq = 4;
    grouped.Hkv = 2;
    grouped.D = 64;
    const Case cases[] = {{"gate, full rotation", AttnSpec{}}, {"no gate", ungated},
                          {"D 256 rotating 64", partial}, {"four heads on two", grouped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AttnWeights w = makeWeights(c.spec, 3);
        transformer::Transformer model = modelOf(c.spec);
        const Inputs in = inputsOf(c.spec, 6, 1, 17);
        Sequence seq(1);
        const auto got = rowsOf(run(model, seq, in.batch, layerOf(c.spec, w), 0, 0));
        EXPECT_LT(relativeError(got, reference(c.spec, w, in.rows)), kTolerance);
        EXPECT_EQ(seq.cache.layers[0].len, 6u);
        // Reading the wrong half of each head as the gate, or rotating every
        // feature, would be caught.
        if (c.spec.gate) {
            AttnWeights swapped = w;
            const std::size_t block = static_cast<std::size_t>(c.spec.D * c.spec.hidden);
            for (int h = 0; h < c.spec.Hq; ++h)
                std::swap_ranges(swapped.q.begin() + 2 * h * block, swapped.q.begin() + (2 * h + 1) * block,
                                 swapped.q.begin() + (2 * h + 1) * block);
            EXPECT_GT(relativeError(got, reference(c.spec, swapped, in.rows)), 0.1);
        }
        if (c.spec.partial < 1.0f) {
            AttnSpec full = c.spec;
            full.partial = 1.0f;
            EXPECT_GT(relativeError(got, reference(full, w, in.rows)), 0.1);
        }
    }
}

// A decode step of one sequence takes the fused norm-rope kernel (when the
// switch allows it) and the decode copies; every layer of the step shares one
// angle row, made again at the next position. Batched decode takes neither.
void checkDecodePaths() {
    const AttnSpec spec;
    const AttnWeights w0 = makeWeights(spec, 5), w1 = makeWeights(spec, 50);
    const transformer::MoeFullAttn l0 = layerOf(spec, w0), l1 = layerOf(spec, w1);
    const Inputs in = inputsOf(spec, 8, 1, 23);
    const auto want0 = reference(spec, w0, in.rows), want1 = reference(spec, w1, in.rows);
    const bool fused = transformer::qkNormRopeFusedEnabled();

    transformer::Transformer model = modelOf(spec);
    Sequence seq(2);
    run(model, seq, tokens(in.batch, 0, 6), l0, 0, 0);
    run(model, seq, tokens(in.batch, 0, 6), l1, 1, 0);
    for (int pos = 6; pos < 8; ++pos) {
        SCOPED_TRACE(pos);
        const auto got0 = rowsOf(run(model, seq, tokens(in.batch, pos, pos + 1), l0, 0, pos));
        const std::uintptr_t row = model.rope_row_cache.row.valid() ? model.rope_row_cache.row.id() : 0;
        const auto got1 = rowsOf(run(model, seq, tokens(in.batch, pos, pos + 1), l1, 1, pos));
        EXPECT_LT(relativeError(got0, {want0[pos]}), kTolerance);
        EXPECT_LT(relativeError(got1, {want1[pos]}), kTolerance);
        EXPECT_EQ(model.rope_row_cache.row.valid(), fused);
        if (fused) {
            EXPECT_EQ(model.rope_row_cache.position, pos);
            EXPECT_EQ(model.rope_row_cache.width, spec.rotary());
            EXPECT_EQ(model.rope_row_cache.row.id(), row);
        }
    }
    EXPECT_FALSE(model.attn_dq_copies.entries.empty());

    transformer::Transformer batched = modelOf(spec);
    const Inputs two = inputsOf(spec, 8, 2, 23);
    Sequence pair(1);
    run(batched, pair, tokens(two.batch, 0, 7), l0, 0, 0);
    const mx::array out = run(batched, pair, tokens(two.batch, 7, 8), l0, 0, 7);
    for (int b = 0; b < 2; ++b) EXPECT_LT(relativeError(rowsOf(out, b), {want0[7]}), kTolerance) << b;
    EXPECT_FALSE(batched.rope_row_cache.row.valid());
    EXPECT_TRUE(batched.attn_dq_copies.entries.empty());
}

TEST(GatedFullAttention, DecodePathsMatchReference) { checkDecodePaths(); }

TEST(GatedFullAttention, DecodePathsWithFusedNormRopeOff) {
    base::Switches off = base::switches();
    off.qk_norm_rope_fused = false;
    const base::ScopedSwitches scoped(off);
    checkDecodePaths();
}

// With an 8-bit cache of 1,030 keys (past the default minimum of 1,024) a
// decode step reads the packed rows in place when the context allows it, and
// agrees with the step that reads the dequantized cache.
TEST(GatedFullAttention, QuantizedCacheReadInPlace) {
    AttnSpec spec;
    spec.Hq = 4;
    const AttnWeights w = makeWeights(spec, 7);
    const transformer::MoeFullAttn layer = layerOf(spec, w);
    const Inputs in = inputsOf(spec, 1031, 1, 29);
    const kv_quant::Options eight{64, kv_quant::Scheme::affine, 8};
    std::vector<std::vector<Vec>> steps;
    std::string log;
    for (bool in_place : {false, true}) {
        transformer::Transformer model = modelOf(spec);
        Sequence seq(1, eight);
        seq.ctx.allow_fused_kv_attn = in_place;
        run(model, seq, tokens(in.batch, 0, 1030), layer, 0, 0);
        fixtures::OutputCapture capture(2);
        steps.push_back(rowsOf(run(model, seq, tokens(in.batch, 1030, 1031), layer, 0, 1030)));
        log += capture.finish();
    }
    EXPECT_LT(relativeError(steps[1], steps[0]), kTolerance);
    EXPECT_NE(log.find("[kv-attn] decode kernel engaged: bits=8 gs=64 DK=128 DV=128 Hq=4 Hkv=1"), std::string::npos)
        << log;
}

// Multimodal rotary tables of plain text positions rotate as the plain path;
// the fused decode kernel is not used with them.
TEST(GatedFullAttention, MultimodalTablesRotateLikePositions) {
    const AttnSpec spec;
    const AttnWeights w = makeWeights(spec, 9);
    const transformer::MoeFullAttn layer = layerOf(spec, w);
    const Inputs in = inputsOf(spec, 5, 1, 31);
    const auto want = reference(spec, w, in.rows);
    transformer::Transformer model = modelOf(spec);
    Sequence seq(1);
    transformer::MropeParams params;
    params.rope_theta = spec.theta;
    params.head_dim = static_cast<std::uint32_t>(spec.D);
    const transformer::MropePositions text;
    std::vector<std::vector<float>> got;
    for (auto [from, to] : {std::pair{0, 4}, {4, 5}}) {
        auto tables = transformer::buildMropeCosSin(params, text, from, to - from);
        ASSERT_TRUE(tables);
        seq.ctx.mrope = transformer::ForwardCtx::Mrope{tables->cos, tables->sin};
        for (auto& r : rowsOf(run(model, seq, tokens(in.batch, from, to), layer, 0, from))) got.push_back(r);
    }
    EXPECT_LT(relativeError(got, want), kTolerance);
    EXPECT_FALSE(model.rope_row_cache.row.valid());
}

}  // namespace gated_full_attention_test
