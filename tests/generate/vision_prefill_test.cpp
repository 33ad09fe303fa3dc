// The prefill carries image features across chunk boundaries: a block of
// placeholders split over several chunks gives the logits of one chunk.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "fixtures/vision_models.h"
#include "generate/generator.h"
#include "generate/transformer_forward.h"
#include "folder_model.h"
#include "max_difference.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace vision_prefill_test {

// Member order counts: `dir` is declared first and so destroyed last, after the model loaded from
// it. The model starts empty and is assigned in the constructor, because the folder has to be
// written before it can be loaded.
struct VisionTextModel {
    fixtures::TempDir dir;
    fixtures::MultimodalModel written;
    transformer::Transformer model;

    VisionTextModel() {
        written = fixtures::writeGemma3VisionModel(dir.path(), {});
        model = generate_test::loadFolderModel(dir.path().string());
    }

    // Each run needs its own cache: forward passes advance the state held in it, so a second
    // prompt over a used cache would continue the first.
    kv::KVCache freshCache() {
        return *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    }
};

// Every multimodal fixture folder also builds as a text model.
TEST(VisionPrefill, FixtureFoldersBuildTheirTextModels) {
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // closures would have different types and the braced list could not be deduced.
    for (auto write : {+[](const std::filesystem::path& p) { fixtures::writeGemma3VisionModel(p, {}); },
                       +[](const std::filesystem::path& p) { fixtures::writeUnifiedVisionModel(p, {}); },
                       +[](const std::filesystem::path& p) { fixtures::writeVediVisionModel(p, {}); }}) {
        fixtures::TempDir dir;
        write(dir.path());
        auto cfg = model::parseConfig(dir.path().string());
        auto weights = model::loadWeightsOpt(dir.path().string(), false);
        ASSERT_TRUE(cfg && weights);
        model::resolveWeightPrefix(*cfg, *weights);
        auto built = transformer::Transformer::init(*cfg, *weights);
        EXPECT_TRUE(built) << cfg->model_type << ": " << built.error().name << " " << built.error().detail;
    }
}

// 700 tokens with 256 image placeholders at positions 40 to 295.
std::vector<std::uint32_t> promptWithImage(std::uint32_t image_id) {
    std::vector<std::uint32_t> prompt;
    for (int i = 0; i < 700; ++i) prompt.push_back(i >= 40 && i < 296 ? image_id : 40 + i % 50);
    return prompt;
}

// `next()` is not called here: the entries are read straight after `initWithOptions`, which has by
// then run the prefill and left the first token's candidates pending.
std::vector<float> firstTokenLogprobs(VisionTextModel& m, const std::vector<std::uint32_t>& prompt,
                                      const mx::array& features) {
    auto cache = m.freshCache();
    generate::TransformerForward forward(m.model, cache);
    generate::SamplingParams sampling;
    sampling.temperature = 0.0f;
    generate::GenerateOptions options;
    options.visionFeatures = features;
    options.logprobCount = 8;
    auto gen = generate::Generator::initWithOptions(forward, nullptr, prompt, 4, sampling, {}, options);
    EXPECT_TRUE(gen) << gen.error().name;
    std::vector<float> out;
    // Ids and log probabilities alternate in one list, so two candidates that trade ranks change
    // an id entry by at least 1, far above the tests' limit of 0.05.
    for (const auto& e : gen->pendingLogprobs.entries) out.insert(out.end(), {static_cast<float>(e.token), e.logprob});
    return out;
}

using generate_test::maxDifference;

TEST(VisionPrefill, ChunksSplittingAnImageContinueWithTheNextFeatureRows) {
    VisionTextModel m;
    const auto prompt = promptWithImage(m.written.image_token_id);
    const mx::array features = mx::random::normal({1, 256, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3));

    std::vector<float> whole, chunked;
    {
        const base::ScopedSwitches unset(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", nullptr));
        whole = firstTokenLogprobs(m, prompt, features);
    }
    {
        // chunks [0, 64), [64, 128), [128, 699)
        const base::ScopedSwitches chunk(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", "64"));
        // The placeholders at 40 to 295 fall in all three chunks: 24, then 64, then 168. They have
        // to take feature rows 0 to 23, 24 to 87 and 88 to 255.
        chunked = firstTokenLogprobs(m, prompt, features);
    }
    // Eight candidates of two floats each. An empty result from both runs would otherwise compare
    // as equal.
    ASSERT_EQ(whole.size(), 16u);
    EXPECT_LT(maxDifference(whole, chunked), 0.05);

    // The features matter: other features change the answer.
    const mx::array other = mx::random::normal({1, 256, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
    EXPECT_GT(maxDifference(whole, firstTokenLogprobs(m, prompt, other)), 0.05);
}

// What a chunk restarting at row 0 would compute: not what one chunk computes.
TEST(VisionPrefill, RestartingEachChunkAtRowZeroWouldDiffer) {
    VisionTextModel m;
    const auto prompt = promptWithImage(m.written.image_token_id);
    const mx::array features = mx::random::normal({1, 256, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    // Drives the forward view without the generator. The features are set once, before the loop,
    // and nothing moves the row on between calls, so the chunk [64, 128) takes rows 0 to 63 where
    // 24 to 87 belong. The cache still carries the tokens across, which leaves the feature rows as
    // the difference.
    auto lastLogits = [&](const std::vector<std::pair<int, int>>& chunks) {
        auto cache = m.freshCache();
        generate::TransformerForward forward(m.model, cache);
        forward.setVisionEmbeds(features);
        mx::array logits;
        for (auto [start, stop] : chunks) {
            std::vector<std::int32_t> ids(prompt.begin() + start, prompt.begin() + stop);
            logits = *forward.forward(mx::array(ids, {1, stop - start}));
        }
        const int L = logits.shape(1);
        // The last row belongs to prompt token 699 however the prompt was split, so the results
        // can be compared.
        mx::array last = mx::slice(logits, {0, L - 1, 0}, {1, L, logits.shape(2)});
        last.eval();
        return last;
    };
    const mx::array whole = lastLogits({{0, 700}});
    const mx::array restarted = lastLogits({{0, 64}, {64, 128}, {128, 700}});
    EXPECT_GT(mx::max(mx::abs(mx::subtract(whole, restarted))).item<float>(), 0.05f);
}

}  // namespace vision_prefill_test
