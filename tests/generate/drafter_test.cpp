// The assistant drafter: configuration, weights (dequantized at load), the
// centroid head's geometry, binding to a target's layers and one drafter
// layer over the target's cache against a float reference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "../transformer/dense_reference.h"
#include "fixtures/drafter_models.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/drafter.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace drafter_test {

using Json = nlohmann::json;
using dense_test::Vec;

// Pairs a load result with the text written to stderr while it ran, so a test can check both the
// error name and the log wording. The model is owned here, so references such as d in the tests
// hold only while their Loaded lives.
struct Loaded {
    base::Result<std::unique_ptr<drafter::DrafterModel>> model;
    std::string log;
};

Loaded loadFolder(const std::filesystem::path& folder) {
    // Descriptor 2 has to be captured before the load starts, because the messages under test are
    // printed during it.
    fixtures::OutputCapture err(2);
    auto model = drafter::loadDrafter(folder.string());
    return {std::move(model), err.finish()};
}

// A drafter folder whose config.json was changed after writing.
Loaded loadChanged(const fixtures::AssistantDrafterSpec& spec, const std::function<void(Json&)>& change) {
    fixtures::TempDir dir;
    fixtures::writeAssistantDrafter(dir / "d", spec);
    // The configuration is rebuilt from the spec, not read back from disk, and replaces
    // config.json alone. The weights still follow the spec, so a change can make the two disagree.
    Json c = Json::parse(fixtures::assistantConfigJson(spec).dump());
    change(c);
    // The temporary stream closes at the end of the statement, which flushes the file before it is
    // loaded.
    std::ofstream(dir / "d" / "config.json") << c.dump();
    return loadFolder(dir / "d");
}

// Each case makes one change to a default configuration that otherwise loads, so the error name
// can be traced to that change.
TEST(AssistantDrafterConfig, RefusesWhatIsNoDrafter) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* error;
    };
    // The default spec has two layers. The cases with a bad entry therefore keep two entries,
    // otherwise the length mismatch could be reported in place of the entry error.
    const std::vector<Case> cases = {
        {"a target's model_type", [](Json& c) { c["model_type"] = "gemma4"; }, "UnsupportedDrafterArch"},
        {"no model_type", [](Json& c) { c.erase("model_type"); }, "UnsupportedDrafterArch"},
        {"no backbone_hidden_size", [](Json& c) { c.erase("backbone_hidden_size"); }, "MissingBackboneHiddenSize"},
        {"no text_config", [](Json& c) { c.erase("text_config"); }, "MissingTextConfig"},
        {"no rms_norm_eps", [](Json& c) { c["text_config"].erase("rms_norm_eps"); }, "MissingRmsNormEps"},
        {"vocab_size 0", [](Json& c) { c["text_config"]["vocab_size"] = 0; }, "IncompleteTextConfig"},
        {"no layer_types", [](Json& c) { c["text_config"].erase("layer_types"); }, "MissingLayerTypes"},
        {"layer_types a string", [](Json& c) { c["text_config"]["layer_types"] = "full"; }, "InvalidLayerTypes"},
        {"layer_types one short", [](Json& c) { c["text_config"]["layer_types"] = {"full_attention"}; },
         "LayerTypesLengthMismatch"},
        {"a number among the types", [](Json& c) { c["text_config"]["layer_types"] = {"full_attention", 3}; },
         "InvalidLayerTypeEntry"},
        {"linear_attention", [](Json& c) { c["text_config"]["layer_types"] = {"full_attention", "linear_attention"}; },
         "UnknownLayerType"},
    };
    // The assertion ends the test before error() is read from a load that unexpectedly succeeded.
    for (const Case& c : cases) {
        Loaded loaded = loadChanged({}, c.change);
        ASSERT_FALSE(loaded.model) << c.what;
        EXPECT_EQ(loaded.model.error().name, c.error) << c.what;
    }
    Loaded target = loadChanged({}, [](Json& c) { c["model_type"] = "gemma4"; });
    EXPECT_NE(target.log.find("[drafter] unsupported drafter model_type='gemma4' (expected one of: gemma4_assistant, "
                              "gemma4_unified_assistant)\n"),
              std::string::npos) << target.log;
    Loaded shortList = loadChanged({}, [](Json& c) { c["text_config"]["layer_types"] = {"full_attention"}; });
    EXPECT_NE(shortList.log.find("[drafter] layer_types length 1 != num_hidden_layers 2\n"), std::string::npos);
}

TEST(AssistantDrafterConfig, RotaryDefaultsAndProportionalFrequencies) {
    // With rope_parameters gone both thetas fall back to 10000 and no frequency table is built.
    Loaded plain = loadChanged({}, [](Json& c) { c["text_config"].erase("rope_parameters"); });
    ASSERT_TRUE(plain.model) << plain.model.error().name;
    const drafter::DrafterModel& d = **plain.model;
    EXPECT_EQ(d.slidingRopeTheta, 10000.0f);
    EXPECT_EQ(d.fullRopeTheta, 10000.0f);
    EXPECT_EQ(d.partialRotaryFactor, 0.25f);
    EXPECT_FALSE(d.hasRopeFreqs);

    // Head 512, factor 0.25: 128 rotating dimensions, 64 finite periods, 192 infinite.
    auto freqs = drafter::proportionalRopeFreqs(512, 0.25f, 1e6f);
    ASSERT_TRUE(freqs);
    mx::array f = *freqs;
    // Arrays are lazy, so the values must be computed before the raw pointer is read.
    f.eval();
    ASSERT_EQ(f.size(), 256u);
    const float* v = f.data<float>();
    // The exponent divides by the whole head size of 512, not by the 128 rotating dimensions: the
    // last finite period, i = 63, is 1e6^(126/512), about 30. The tolerance is relative because
    // the periods grow with i.
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(v[i], std::pow(1e6f, 2.0f * i / 512.0f), 1e-3 * v[i]) << i;
    // An infinite period gives an angle of zero at each position, so these dimensions pass through
    // unrotated. The sign is checked because minus infinity would also satisfy isinf.
    for (int i = 64; i < 256; ++i) EXPECT_TRUE(std::isinf(v[i]) && v[i] > 0) << i;

    fixtures::AssistantDrafterSpec spec;
    spec.proportional_rope = true;
    spec.partial_rotary_factor = 0.5f;
    Loaded proportional = loadChanged(spec, [](Json&) {});
    ASSERT_TRUE(proportional.model);
    EXPECT_TRUE((*proportional.model)->proportionalRope);
    // The table has one period per pair of dimensions, 16 / 2 = 8, and the size counts the
    // infinite ones too.
    EXPECT_EQ((*proportional.model)->ropeFreqs.size(), 8u);  // head 16
}

TEST(AssistantDrafterConfig, CentroidHeadGeometry) {
    // The vocabulary of the real checkpoints on the narrowest drafter.
    fixtures::AssistantDrafterSpec spec;
    spec.vocab = 262144;
    // A width of 8 keeps the embedding at 262144 x 8 values despite the full vocabulary, and one
    // head of 8 fills the hidden size exactly.
    spec.hidden = spec.backbone_hidden = spec.head_dim = 8;
    spec.heads = 1;
    spec.intermediate = 32;
    spec.layer_types = {"full_attention"};
    spec.num_centroids = 2048;
    spec.centroid_top_k = 32;
    fixtures::TempDir dir;
    fixtures::writeAssistantDrafter(dir / "d", spec);
    Loaded loaded = loadFolder(dir / "d");
    ASSERT_TRUE(loaded.model) << loaded.model.error().name;
    const drafter::DrafterModel& d = **loaded.model;
    EXPECT_TRUE(d.hasCentroidHead);
    // 262144 tokens over 2048 centroids gives 128 each with no remainder, so the 2048 x 128
    // ordering has exactly one slot per token.
    EXPECT_EQ(d.tokensPerCentroid, 128u);
    EXPECT_EQ(d.tokenOrdering.shape(), (mx::Shape{2048, 128}));
    EXPECT_EQ(d.centroids.shape(), (mx::Shape{2048, 8}));

    // Writes only config.json into the existing folder, so the large weight file is created once.
    // Each call starts again from the spec, so changes from earlier calls do not add up.
    auto rewrite = [&](const std::function<void(Json&)>& change) {
        Json c = Json::parse(fixtures::assistantConfigJson(spec).dump());
        change(c);
        std::ofstream(dir / "d" / "config.json") << c.dump();
        return loadFolder(dir / "d");
    };
    // 3000 does not divide 262144 (87 each leaves 1144 over), 0 centroids leaves nothing to divide
    // by, a top k of 0 would select no centroid, and 2049 is one more than the 2048 there are.
    for (auto [centroids, topK] : {std::pair{3000, 32}, std::pair{0, 32}, std::pair{2048, 0}, std::pair{2048, 2049}}) {
        Loaded bad = rewrite([&](Json& c) {
            c["num_centroids"] = centroids;
            c["centroid_intermediate_top_k"] = topK;
        });
        ASSERT_FALSE(bad.model) << centroids << " " << topK;
        EXPECT_EQ(bad.model.error().name, "InvalidCentroidConfig");
        EXPECT_NE(bad.log.find("[drafter] invalid centroid config: "), std::string::npos);
    }
    EXPECT_NE(rewrite([](Json& c) { c["num_centroids"] = 3000; }).log.find("num_centroids=3000, vocab_size=262144"),
              std::string::npos);
    // Without ordered embeddings the centroid count is never looked at.
    Loaded unordered = rewrite([](Json& c) {
        c["num_centroids"] = 3000;
        c["use_ordered_embeddings"] = false;
    });
    ASSERT_TRUE(unordered.model) << unordered.model.error().name;
    EXPECT_FALSE((*unordered.model)->hasCentroidHead);
}

TEST(AssistantDrafterWeights, QuantizedCheckpointsAreDequantized) {
    fixtures::AssistantDrafterSpec spec;
    spec.quant_bits = 4;
    // Quantization groups run along the last dimension, which must be a multiple of 64. The
    // intermediate size of 128 gives downProj two groups per row.
    spec.group_size = 64;
    spec.intermediate = 128;
    Loaded q4 = loadChanged(spec, [](Json&) {});
    ASSERT_TRUE(q4.model) << q4.model.error().name;
    EXPECT_NE(q4.log.find("[drafter] quantized checkpoint \u2014 dequantizing to bf16\n"), std::string::npos);
    EXPECT_NE(q4.log.find("[drafter] loaded 2 layers, vocab="), std::string::npos);
    const drafter::DrafterModel& d = **q4.model;
    EXPECT_EQ(d.embedTokens.dtype(), mx::bfloat16);
    // Proves the weight is dense: packed at 4 bits, a row of 128 values would be 128 * 4 / 32 = 16
    // words wide. The input width is twice the backbone's 64.
    EXPECT_EQ(d.preProjection.shape(), (mx::Shape{64, 128}));
    EXPECT_EQ(d.layers[1].downProj.shape(), (mx::Shape{64, 128}));

    // The scales are stored as uint8 here, which the loader refuses as non-affine instead of
    // dequantizing. The log names the tensor at fault.
    fixtures::AssistantDrafterSpec u8;
    u8.uint8_scales = true;
    Loaded refused = loadChanged(u8, [](Json&) {});
    ASSERT_FALSE(refused.model);
    EXPECT_EQ(refused.model.error().name, "UnsupportedDrafterQuant");
    EXPECT_NE(refused.log.find("[drafter] non-affine quantized drafter checkpoint not supported (model.embed_tokens.weight)"),
              std::string::npos) << refused.log;
}

TEST(AssistantDrafterWeights, DequantizedValuesAreTheCheckpointsOwn) {
    weight_map::WeightMap map;
    std::vector<float> w(64 * 128);
    // Varying values give the groups different scales and biases, so a mix-up between groups would
    // show.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.1f * static_cast<float>(i));
    // The result holds the packed words, scales and biases in that order. For 64 x 128 at 4 bits
    // they have 16, 2 and 2 columns.
    std::vector<mx::array> packed = mx::quantize(mx::array(w, {64, 128}), 64, 4, "affine");
    map.map.emplace("p.weight", packed[0]);
    map.map.emplace("p.scales", packed[1]);
    map.map.emplace("p.biases", packed[2]);
    // No bit count or group size is passed, but the shapes and the width of 128 determine both: 16
    // * 32 / 128 = 4 bits and 128 / 2 = 64 values per group.
    auto dense = drafter::ownWeightDense(map, "p.weight", 128);
    ASSERT_TRUE(dense) << dense.error().name;
    mx::array want = mx::dequantize(packed[0], packed[1], packed[2], 64, 4, "affine", mx::bfloat16);
    // Exact equality is fair because the expected array comes from the same packed data, converted
    // to the same type.
    EXPECT_TRUE(mx::array_equal(*dense, want).item<bool>());
    // With a width of 96 the 512 bits of a row would be 5.33 bits per value, which is no valid
    // packing.
    EXPECT_EQ(drafter::ownWeightDense(map, "p.weight", 96).error().name, "UnsupportedDrafterQuant");
    EXPECT_EQ(drafter::ownWeightDense(map, "q.weight", 128).error().name, "MissingDrafterWeight");
}

TEST(AssistantDrafterBlockSize, FollowsTheTargetDepth) {
    struct Case {
        const char* type;
        std::uint32_t layers, experts, block;
    };
    // The pairs 56/55 and 36/35 pin both depth edges from each side. A gemma4 with experts gets 4
    // even at 60 layers, and so does another model type.
    for (const Case& c : {Case{"gemma4", 60, 0, 8}, Case{"gemma4", 56, 0, 8}, Case{"gemma4", 55, 0, 4},
                          Case{"gemma4", 36, 0, 4}, Case{"gemma4", 35, 0, 2}, Case{"gemma4", 60, 8, 4},
                          Case{"llama", 60, 0, 4}}) {
        model::ModelConfig config;
        config.model_type = c.type;
        config.num_hidden_layers = c.layers;
        config.num_experts = c.experts;
        EXPECT_EQ(drafter::recommendedBlockSize(config), c.block) << c.type << " " << c.layers << " " << c.experts;
    }
}

struct Bound {
    base::Result<void> result;
    std::string log;
};

// Binding changes d in place, so a test that binds the same drafter again works on whatever state
// the earlier calls left.
Bound bindTo(drafter::DrafterModel& d, transformer::Transformer& target) {
    fixtures::OutputCapture err(2);
    auto result = d.bind(target);
    return {result, err.finish()};
}

TEST(AssistantDrafterBind, MapsTheLastOwnLayerOfEachKind) {
    auto gemma = dense_test::loadDense(fixtures::tinyAssistantTargetSpec());
    auto llama = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(gemma && llama);
    Loaded mixed = loadChanged({}, [](Json&) {});
    ASSERT_TRUE(mixed.model);
    drafter::DrafterModel& d = **mixed.model;
    Bound bound = bindTo(d, gemma->model);
    ASSERT_TRUE(bound.result) << bound.result.error().name << bound.log;
    // Owning layers 0 1 3 slide, 2 is full; 4 and 5 read earlier caches.
    EXPECT_TRUE(d.hasFullTarget && d.hasSlidingTarget);
    // The drafter reads the target's cache, so a layer without a cache of its own must not be
    // chosen. That rules out 4 and 5 and leaves 2 as the last full layer and 3 as the last sliding
    // one.
    EXPECT_EQ(d.fullTargetLayer, 2u);
    EXPECT_EQ(d.slidingTargetLayer, 3u);
    // The square root of the target's hidden size, 64.
    EXPECT_EQ(d.embedScale, 8.0f);

    // The drafter has a layer of each kind, so a target with only full attention cannot serve it.
    Bound noSliding = bindTo(d, llama->model);
    ASSERT_FALSE(noSliding.result);
    EXPECT_EQ(noSliding.result.error().name, "DrafterTargetMismatch");
    EXPECT_NE(noSliding.log.find("[drafter] no target layer of type sliding_attention found (target has 2 hidden layers, "
                                 "0 kv-shared)\n"),
              std::string::npos) << noSliding.log;

    fixtures::AssistantDrafterSpec allFull;
    // With no sliding layer in the drafter the missing kind no longer matters, and the same target
    // binds. Its last layer, 1, is taken and its embeddings stay unscaled.
    allFull.layer_types = {"full_attention", "full_attention"};
    Loaded full = loadChanged(allFull, [](Json&) {});
    ASSERT_TRUE(full.model);
    ASSERT_TRUE(bindTo(**full.model, llama->model).result);
    EXPECT_EQ((*full.model)->fullTargetLayer, 1u);
    EXPECT_EQ((*full.model)->embedScale, 1.0f);

    // Set on the loaded model directly, so the loader's checks play no part and only bind can
    // notice the difference from the target's 64.
    d.backboneHiddenSize = 32;
    Bound narrow = bindTo(d, gemma->model);
    ASSERT_FALSE(narrow.result);
    EXPECT_NE(narrow.log.find("[drafter] config mismatch: backbone_hidden_size=32, target.hidden_size=64\n"),
              std::string::npos);
    // The width is restored so that the vocabulary is the only mismatch left.
    d.backboneHiddenSize = 64;
    d.vocabSize += 1;
    Bound vocab = bindTo(d, gemma->model);
    ASSERT_FALSE(vocab.result);
    EXPECT_NE(vocab.log.find("[drafter] vocab_size mismatch: drafter="), std::string::npos);
}

// ---- one layer against a float reference ------------------------------------------

Vec floats(const mx::array& a) {
    // Widening bfloat16 to float32 is exact, so the comparison adds no rounding here.
    mx::array f = mx::astype(a, mx::float32);
    f.eval();
    return Vec(f.data<float>(), f.data<float>() + f.size());
}

Vec rmsNorm(const Vec& x, const Vec& w, std::size_t start, std::size_t n, double eps) {
    double ss = 0;
    for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(x[start + i]) * x[start + i];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    Vec y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(x[start + i] * inv * w[i]);
    return y;
}

// x [in] times a weight held [out, in].
Vec times(const Vec& x, const mx::array& w) { return dense_test::linear(floats(w), x); }

// The drafter layer from its definition: queries only, attending to the
// target's cached keys of positions that the query at `pos` sees.
Vec referenceLayer(const drafter::DrafterModel& d, const drafter::DrafterLayer& l, const Vec& x,
                   const kv::KVEntry& entry, std::uint32_t pos) {
    const double eps = d.rmsNormEps;
    const int heads = l.numHeads, D = static_cast<int>(l.headDim), half = D / 2;
    const int kvHeads = entry.k.shape(1), len = static_cast<int>(entry.len);
    // Only the first len positions are cut out, so the flat index (kh * len + k) * D + j below has
    // len, not the cache's allocated length, as its stride.
    const Vec keys = floats(mx::slice(entry.k, {0, 0, 0, 0}, {1, kvHeads, len, D}));
    const Vec values = floats(mx::slice(entry.v, {0, 0, 0, 0}, {1, kvHeads, len, D}));
    // Only the query is projected. Keys and values come from the cache as they are, and since the
    // loop below rotates only the query, the keys are taken as already rotated.
    Vec q = times(rmsNorm(x, floats(l.inputLayernorm), 0, x.size(), eps), l.qProj);
    // The reference rotates all dimensions with one base per layer kind. It does not read
    // ropeFreqs, so it fits only drafters without proportional rotation.
    const double base = l.isFull ? d.fullRopeTheta : d.slidingRopeTheta;
    Vec attn(static_cast<std::size_t>(heads * D), 0.0f);
    for (int h = 0; h < heads; ++h) {
        // The norm runs over each head separately, with the same D weights for each.
        Vec qh = rmsNorm(q, floats(l.qNorm), static_cast<std::size_t>(h * D), static_cast<std::size_t>(D), eps);
        for (int j = 0; j < half; ++j) {
            // Dimension j is paired with j + half, not with its neighbour. With D = 16, base 10000
            // and pos 13, j = 4 turns by 13 * 0.01 = 0.13. Both inputs are copied first because
            // the next line overwrites qh[j], which the second formula still needs.
            const double angle = pos * std::pow(base, -2.0 * j / D), a = qh[j], b = qh[j + half];
            qh[j] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
            qh[j + half] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
        }
        // Query heads share key heads in equal groups: with 4 and 2, heads 0 and 1 read key head
        // 0, and 2 and 3 read key head 1.
        const int kh = h / (heads / kvHeads);
        std::vector<double> scores;
        std::vector<int> seen;
        for (int k = 0; k < len; ++k) {
            // A position is seen when its distance is below the window. With pos 13 and a window
            // of 8, k = 5 is at distance 8 and drops out, leaving 6 to 12. The unsigned difference
            // cannot wrap as long as pos is at least len.
            if (!l.isFull && pos - static_cast<std::uint32_t>(k) >= d.slidingWindow) continue;
            double dot = 0;
            // The plain dot product is the score, with no division by the root of D.
            for (int j = 0; j < D; ++j) dot += qh[j] * keys[static_cast<std::size_t>((kh * len + k) * D + j)];
            scores.push_back(dot);
            seen.push_back(k);
        }
        double top = -1e300, sum = 0;
        for (double s : scores) top = std::max(top, s);
        // Subtracting the top score makes the largest exponential 1, which prevents overflow and
        // leaves the softmax unchanged. The inner assignment replaces each score by its
        // exponential while the sum is built.
        for (double& s : scores) sum += (s = std::exp(s - top));
        // Skipped positions leave no score, so seen[i] is needed to get from the compact index
        // back to the cache position.
        for (std::size_t i = 0; i < seen.size(); ++i)
            for (int j = 0; j < D; ++j)
                attn[static_cast<std::size_t>(h * D + j)] +=
                    static_cast<float>(scores[i] / sum * values[static_cast<std::size_t>((kh * len + seen[i]) * D + j)]);
    }
    // The attention output is normalized before it joins the residual, in addition to the norm on
    // the input.
    const Vec o = rmsNorm(times(attn, l.oProj), floats(l.postAttentionLayernorm), 0, x.size(), eps);
    Vec x1(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) x1[i] = x[i] + o[i];
    const Vec h2 = rmsNorm(x1, floats(l.preFeedforwardLayernorm), 0, x.size(), eps);
    Vec g = times(h2, l.gateProj);
    const Vec u = times(h2, l.upProj);
    // The gate passes through gelu and scales the up projection element by element.
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = dense_test::Reference::gelu(g[i]) * u[i];
    const Vec f = rmsNorm(times(g, l.downProj), floats(l.postFeedforwardLayernorm), 0, x.size(), eps);
    const float scalar = floats(l.layerScalar)[0];
    Vec out(x.size());
    // The layer scalar multiplies the whole sum, residual included, not just the feed-forward
    // part.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = (x1[i] + f[i]) * scalar;
    return out;
}

TEST(AssistantDrafterLayer, MatchesTheReferenceOnBothKindsAndWindows) {
    auto target = dense_test::loadDense(fixtures::tinyAssistantTargetSpec());
    ASSERT_TRUE(target);
    Loaded loaded = loadChanged({}, [](Json&) {});
    ASSERT_TRUE(loaded.model);
    drafter::DrafterModel& d = **loaded.model;
    // Binding must come first, since it sets the target layer indexes read below.
    ASSERT_TRUE(d.bind(target->model));
    const int vocab = static_cast<int>(target->config.vocab_size);
    // 5 tokens stay inside the window of 8; 13 reach past it.
    for (int n : {5, 13}) {
        // A fresh cache for each length, so the prompt starts at position 0 both times.
        auto cache = kv::KVCache::initWithConfigAndHeadDim(target->config.num_hidden_layers, {});
        ASSERT_TRUE(cache);
        transformer::ForwardCtx ctx;
        ctx.cache = &*cache;
        // Running the target fills the cache with the keys and values that the drafter layers then
        // attend to.
        ASSERT_TRUE(target->model.forwardWith(ctx, dense_test::tokenArray(dense_test::promptTokens(n, vocab), 0, n)));
        Vec x(64);
        for (int i = 0; i < 64; ++i) x[i] = std::sin(0.3f * static_cast<float>(i) + static_cast<float>(n));
        const mx::array xa = mx::astype(mx::array(x, {1, 1, 64}), mx::bfloat16);
        for (std::uint32_t li = 0; li < d.layers.size(); ++li) {
            const drafter::DrafterLayer& layer = d.layers[li];
            // The cached tokens hold positions 0 to n - 1, so the query sits at n, the next one.
            auto got = drafter::layerForward(d, layer, xa, *cache, static_cast<std::uint32_t>(n));
            ASSERT_TRUE(got) << got.error().name;
            const std::uint32_t source = layer.isFull ? d.fullTargetLayer : d.slidingTargetLayer;
            // The reference gets the input after its rounding to bfloat16, so that rounding does
            // not count as an error of the layer.
            const Vec want = referenceLayer(d, layer, floats(xa), cache->layers[source], static_cast<std::uint32_t>(n));
            const Vec g = floats(*got);
            double worst = 0, scale = 0;
            for (std::size_t i = 0; i < want.size(); ++i) {
                worst = std::max(worst, std::abs(static_cast<double>(g[i]) - want[i]));
                scale = std::max(scale, std::abs(static_cast<double>(want[i])));
            }
            // The worst error is measured against the largest expected value, since a ratio per
            // element would blow up near zero. The 3 percent leaves room for bfloat16, which keeps
            // only 8 significant bits at each step.
            EXPECT_LT(worst / scale, 0.03) << "layer " << li << " after " << n << " tokens";
        }
    }
    // A target layer with nothing cached yet.
    auto empty = kv::KVCache::initWithConfigAndHeadDim(target->config.num_hidden_layers, {});
    // The cache has its layers but no forward pass has filled them, so the call must return an
    // error instead of attending to nothing.
    auto refused = drafter::layerForward(d, d.layers[0], mx::zeros({1, 1, 64}, mx::bfloat16), *empty, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "TargetCacheUninitialized");
}

}  // namespace drafter_test
