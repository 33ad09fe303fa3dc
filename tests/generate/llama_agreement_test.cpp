// One set of random weights run by two engines: the model folder on the array
// runtime (as the server loads and decodes it) and the same weights as an F32
// GGUF on llama.cpp. Their next-token logits agree at positions up to 1,000
// and their greedy continuations of 64 tokens are the same: a check against
// an engine written by others, not only against a reference beside our code.
// Two families: a dense llama and the hybrid nemotron_h (Mamba-2, attention
// without rotary embedding and squared-ReLU MLP layers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures/dense_model.h"
#include "fixtures/dense_model_gguf.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/nemotron_h_gguf.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_vocab.h"
#include "generate/generator.h"
#include "generate/transformer_forward.h"
#include "llama_shim/llama_shim.h"
#include "models/model.h"
#include "mx/ops.h"
#include "tokenizer/tokenizer.h"

namespace llama_agreement_test {

using Row = std::vector<float>;

struct Case {
    const char* name;
    bool nemotron_h;
    int bits;  // 0: bf16 checkpoint, else affine bits
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The folder and the GGUF of one model, loaded by both engines.
struct Twins {
    fixtures::TempDir dir;
    weight_map::WeightMap weightMap;  // the model borrows from it
    transformer::Transformer model;
    tokenizer::Tokenizer tok;
    vantor_llama_engine* llama = nullptr;
    int vocab = 0;

    explicit Twins(const Case& c) {
        const std::string folder = (dir.path() / "folder").string();
        const std::filesystem::path gguf = dir.path() / "model.gguf";
        fixtures::DenseWeights weights;
        if (c.nemotron_h) {
            fixtures::HybridModelSpec spec = fixtures::tinyNemotronHSpec();
            spec.quant_bits = c.bits;
            weights = fixtures::writeHybridModel(folder, spec);
            fixtures::writeNemotronHGguf(gguf, spec, weights);
        } else {
            fixtures::DenseModelSpec spec = fixtures::tinyLlamaSpec();
            spec.quant_bits = c.bits;
            weights = fixtures::writeDenseModel(folder, spec);
            fixtures::writeDenseModelGguf(gguf, spec, weights);
        }
        vocab = static_cast<int>(weights.shapes.at("lm_head.weight")[0]);

        auto cfg = model::parseConfig(folder);
        auto map = model::loadWeightsOpt(folder, false);
        EXPECT_TRUE(cfg && map);
        if (!cfg || !map) return;
        model::resolveWeightPrefix(*cfg, *map);
        weightMap = std::move(*map);
        auto built = transformer::Transformer::init(*cfg, weightMap);
        EXPECT_TRUE(built);
        if (built) model = std::move(*built);
        auto loaded = tokenizer::loadTokenizer(folder);
        EXPECT_TRUE(loaded);
        if (loaded) tok = std::move(*loaded);

        vantor_llama_set_threads(1);  // a tiny model runs fastest on one thread
        char err[256] = {};
        llama = vantor_llama_open(gguf.c_str(), 0, err, sizeof err);
        EXPECT_NE(llama, nullptr) << err;
    }
    ~Twins() { vantor_llama_close(llama); }

    vantor_llama_session* session() {
        char err[256] = {};
        vantor_llama_session* s = vantor_llama_session_create_kv_quant(llama, 2048, 0, 0, err, sizeof err);
        EXPECT_NE(s, nullptr) << err;
        return s;
    }

    kv::KVCache cache() {
        return *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    }
};

// Ordinary tokens only (bytes and merges), in a seeded order.
std::vector<std::int32_t> sequence(int n) {
    const fixtures::TinyVocab vocab = fixtures::tinyByteLevelVocab();
    std::vector<std::int32_t> ordinary;
    for (std::size_t id = 0; id < vocab.tokens.size(); ++id)
        if (vocab.types[id] == 1) ordinary.push_back(static_cast<std::int32_t>(id));
    const std::vector<float> draws = fixtures::seededFloats(99, static_cast<std::size_t>(n), 1.0f);
    std::vector<std::int32_t> out;
    for (float u : draws) {
        const auto at = static_cast<std::size_t>((u + 1.0f) / 2.0f * static_cast<float>(ordinary.size()));
        out.push_back(ordinary[std::min(at, ordinary.size() - 1)]);
    }
    return out;
}

Row lastRow(const mx::array& logits) {
    const int L = logits.shape(1), V = logits.shape(2);
    mx::array row = mx::astype(mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, V}), {V}), mx::float32);
    row.eval();
    return Row(row.data<float>(), row.data<float>() + V);
}

// Largest difference relative to the largest magnitude of `want`.
double relativeError(const Row& got, const Row& want) {
    double worst = 0, scale = 1e-6;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::abs(static_cast<double>(want[i])));
    }
    return worst / scale;
}

class LlamaAgreement : public testing::TestWithParam<Case> {};

// The array runtime keeps activations in bf16 where llama.cpp computes in
// f32, so the logits differ by about one percent of their range; a wrong
// rotary pairing is off by 16 to 60 percent, and a rotary embedding where
// the model has none by 5 to 16 percent.
constexpr double kAgreement = 0.03;

TEST_P(LlamaAgreement, NextTokenLogitsAtPositionsUpToOneThousand) {
    Twins twins(GetParam());
    ASSERT_NE(twins.llama, nullptr);
    ASSERT_EQ(vantor_llama_n_vocab(twins.llama), twins.vocab);
    const std::vector<std::int32_t> tokens = sequence(1000);
    vantor_llama_session* session = twins.session();
    ASSERT_NE(session, nullptr);
    auto cache = twins.cache();
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;

    int done = 0;
    for (int position : {1, 2, 17, 65, 96, 200, 513, 1000}) {
        SCOPED_TRACE("after " + std::to_string(position) + " tokens");
        const std::vector<std::int32_t> chunk(tokens.begin() + done, tokens.begin() + position);
        char err[256] = {};
        ASSERT_EQ(vantor_llama_session_sync(session, chunk.data(), static_cast<int32_t>(chunk.size()), err, sizeof err), 0)
            << err;
        const float* theirs = vantor_llama_session_logits(session);
        ASSERT_NE(theirs, nullptr);
        const Row want(theirs, theirs + twins.vocab);

        auto logits = twins.model.forwardWith(ctx, mx::array(chunk, {1, static_cast<int>(chunk.size())}));
        ASSERT_TRUE(logits) << logits.error().name;
        const Row got = lastRow(*logits);
        EXPECT_LT(relativeError(got, want), kAgreement);
        EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(),
                  std::max_element(want.begin(), want.end()) - want.begin());
        done = position;
    }
    vantor_llama_session_free(session);
}

// The generator the server runs, greedy, against llama.cpp fed the same
// tokens: at each of the 64 steps our token is llama.cpp's own choice, or a
// float tie there (its logit within the engines' agreement bound of the best),
// where the two engines may rightly part. Ties are rare, so most steps match
// exactly.
TEST_P(LlamaAgreement, GreedyContinuationOfSixtyFourTokens) {
    Twins twins(GetParam());
    ASSERT_NE(twins.llama, nullptr);
    const std::vector<std::int32_t> prompt = sequence(40);

    auto cache = twins.cache();
    generate::TransformerForward forward(twins.model, cache);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    const std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
    auto gen = generate::Generator::initWithOptions(forward, &twins.tok, ids, 64, greedy, {}, {});
    ASSERT_TRUE(gen) << gen.error().name;
    std::vector<std::int32_t> ours;
    while (true) {
        auto token = gen->next();
        ASSERT_TRUE(token) << token.error().name;
        if (!*token) break;
        ours.push_back(static_cast<std::int32_t>(**token));
    }
    ASSERT_EQ(ours.size(), 64u);

    vantor_llama_session* session = twins.session();
    ASSERT_NE(session, nullptr);
    char err[256] = {};
    ASSERT_EQ(vantor_llama_session_sync(session, prompt.data(), static_cast<int32_t>(prompt.size()), err, sizeof err), 0)
        << err;
    int exact = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const float* logits = vantor_llama_session_logits(session);
        ASSERT_NE(logits, nullptr);
        const Row theirs(logits, logits + twins.vocab);
        const auto best = std::max_element(theirs.begin(), theirs.end());
        float scale = 0;
        for (float v : theirs) scale = std::max(scale, std::abs(v));
        EXPECT_LT(*best - theirs[ours[i]], kAgreement * scale)
            << "step " << i << ": ours " << ours[i] << ", llama.cpp " << (best - theirs.begin());
        exact += best - theirs.begin() == ours[i];
        ASSERT_EQ(vantor_llama_session_eval(session, ours[i], err, sizeof err), 0) << err;
    }
    EXPECT_GE(exact, 60);
    vantor_llama_session_free(session);
}

INSTANTIATE_TEST_SUITE_P(Weights, LlamaAgreement,
                         testing::Values(Case{"Bf16", false, 0}, Case{"Q4", false, 4}, Case{"NemotronHBf16", true, 0},
                                         Case{"NemotronHQ4", true, 4}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace llama_agreement_test
