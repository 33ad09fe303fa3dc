// The Krea backend on the tiny pack: its load lines and the packs it serves
// partly or refuses, the request rules, the two-text prompt layout, the
// variation start step and the rebalance weights.
#include <gtest/gtest.h>

#include "krea_support.h"
#include "models/model.h"
#include "mx/memory.h"
#include "mx/random.h"
#include "support.h"

namespace krea_backend_test {

using diffusion_test::LogCapture;
using diffusion_test::Recorder;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;
using krea_test::Pack;
using Event = Recorder::Event;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The size is a multiple of 16 but lies under the minSide of 256 that rules() reports. The tests
// expect generate() to run it all the same, so they do not hold that limit.
gen::ImageRequest request(std::uint32_t steps = 2, std::uint64_t seed = 7) {
    gen::ImageRequest r;
    r.prompt = "a lighthouse at dusk";
    r.width = 48;
    r.height = 32;
    r.steps = steps;
    r.seed = seed;
    return r;
}

// EXPECT rather than ASSERT, because an ASSERT needs a function that returns void. On failure the
// caller goes on with an empty array of shape {0}, so a check of its shape fails as well.
mx::array generated(krea::KreaBackend& backend, const gen::ImageRequest& r, gen::ProgressHooks* hooks = nullptr) {
    auto image = backend.generate(r, hooks);
    EXPECT_TRUE(image) << image.error().name << " " << image.error().detail;
    return image ? *image : mx::zeros({0});
}

TEST(KreaBackend, LoadsThePackServesItsRulesAndGeneratesAnImageInRange) {
    Pack pack;
    // Must exist before the load, since the lines it checks are written during it. The same line
    // has to reach both standard error and the log file.
    LogCapture log;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    EXPECT_TRUE(contains(log.standardError(), "[image] Krea-2 models + tokenizer ready\n"));
    EXPECT_TRUE(contains(log.logFile(), "[image] Krea-2 models + tokenizer ready"));
    const gen::BackendRules& rules = backend->rules();
    EXPECT_EQ(rules.kind, gen::ImageBackendKind::krea);
    EXPECT_EQ(rules.sizeMultiple, 16u);
    EXPECT_EQ(rules.minSide, 256u);
    EXPECT_EQ(rules.maxSide, 2048u);
    EXPECT_EQ(rules.editMaxSide, 2048u);
    EXPECT_EQ(rules.condWeights, 12u);
    EXPECT_EQ(rules.loraKeys, lora::KeyFamily::krea2);
    EXPECT_TRUE(backend->variationReady());
    // Variations and edits are separate abilities: this backend takes a start image but no
    // reference images, and the edit request below is refused for that.
    EXPECT_FALSE(backend->editReady());

    const mx::array image = generated(*backend, request());
    // The shape is batch, channels, height, width, so the request's 48 × 32 comes back as 32, 48.
    EXPECT_EQ(image.shape(), (mx::Shape{1, 3, 32, 48}));
    EXPECT_EQ(image.dtype(), mx::float32);
    const std::vector<float> v = valuesOf(image);
    EXPECT_GE(*std::min_element(v.begin(), v.end()), 0.0f);
    EXPECT_LE(*std::max_element(v.begin(), v.end()), 1.0f);

    gen::ImageRequest edit = request();
    // The reference has the size of the output, so its mere presence is what gets the request
    // refused.
    edit.references.push_back(mx::zeros({1, 3, 32, 48}));
    auto refused = backend->generate(edit, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "EditUnsupported");
}

TEST(KreaBackend, ADecoderOnlyVaeServesTextToImageButRefusesStartImages) {
    Pack pack({.vaeEncoder = false});
    LogCapture log;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    // The encoder is optional: its failure is logged with the error's name, and the load goes on
    // to the ready line.
    EXPECT_TRUE(contains(log.standardError(),
                         "[image] krea VAE encoder load failed (MissingKreaWeight) — image-to-image disabled\n"));
    EXPECT_TRUE(contains(log.standardError(), "[image] Krea-2 models + tokenizer ready"));
    EXPECT_FALSE(backend->variationReady());
    // The image is dropped because generated() itself expects success.
    generated(*backend, request(1));
    gen::ImageRequest variation = request(1);
    // The missing encoder becomes an error only when a request brings a start image, and then
    // under its own name, not that of the load failure.
    variation.initImage = mx::zeros({1, 3, 32, 48});
    auto refused = backend->generate(variation, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "NoVaeEncoder");
}

TEST(KreaBackend, APackWithoutTopLevelWeightsFailsLeavingNothingAllocated) {
    Pack pack({.topLevelWeights = false});
    // Read once the pack exists and just before the load, so the comparison counts only what the
    // failed load leaves allocated.
    const std::size_t before = mx::get_active_memory();
    auto backend = krea::KreaBackend::load(pack.path());
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().name, "NoWeightFiles");
    EXPECT_EQ(mx::get_active_memory(), before);
}

// The names cover the text encoder, the transformer's text fusion and blocks, and the decoder.
// Unlike the VAE encoder, none of these can be done without, so the load fails and names the
// tensor.
TEST(KreaBackend, AMissingTensorAnywhereButTheEncoderFailsTheLoad) {
    // blocks.1.mod.lin: the last block's first tensor, which counts the blocks no less.
    for (const char* missing : {"layers.7.self_attn.k_norm.weight", "txtfusion.refiner_blocks.1.mlp.down.weight",
                                "blocks.1.mod.lin", "decoder.up_blocks.2.upsamplers.0.resample.1.bias"}) {
        Pack pack({.omitted = {missing}});
        // A new capture for each pass, so a line logged for an earlier name cannot satisfy the
        // check.
        LogCapture log;
        auto backend = krea::KreaBackend::load(pack.path());
        ASSERT_FALSE(backend) << missing;
        EXPECT_EQ(backend.error().name, "MissingKreaWeight");
        EXPECT_TRUE(contains(log.standardError(), std::string("[krea] MISSING WEIGHT: ") + missing + "\n")) << missing;
        EXPECT_FALSE(contains(log.standardError(), "tokenizer ready"));
    }
}

TEST(KreaBackend, ATokenizerOfVocabAndMergesAloneLoads) {
    Pack pack({.tokenizerJson = false});
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    // Generating as well as loading shows that the tokenizer built from the two files can encode a
    // prompt.
    EXPECT_EQ(generated(*backend, request(1)).shape(), (mx::Shape{1, 3, 32, 48}));
}

TEST(KreaPrompt, TwoTextsFillTheFirst541AndTheLastFivePositions) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    const tokenizer::Tokenizer& tok = backend->tokenizer();
    // The user's text is encoded in one string with the system text, not joined as ids afterwards,
    // because merges may cross the place where they meet.
    const std::vector<std::uint32_t> head = tok.encode(
        "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
        "relationships of the objects and background:<|im_end|>\n<|im_start|>user\nhi");
    const std::vector<std::uint32_t> tail = tok.encode("<|im_end|>\n<|im_start|>assistant\n");
    ASSERT_GE(tail.size(), 5u);  // the tiny vocabulary spells "assistant" in several tokens: the first 5 fit
    const krea::PromptTokens t = krea::promptTokens(tok, "hi");
    ASSERT_EQ(t.ids.size(), 546u);
    ASSERT_EQ(t.mask.size(), 546u);
    // The first text is padded up to position 541 and the second always follows it. A head of 200
    // tokens would give mask 1 at 0 to 199, 0 at 200 to 540 and 1 at 541 to 545.
    for (std::size_t i = 0; i < 541; ++i) {
        EXPECT_EQ(t.ids[i], i < head.size() ? static_cast<std::int32_t>(head[i]) : krea::kPadToken) << i;
        EXPECT_EQ(t.mask[i], i < head.size() ? 1 : 0) << i;
    }
    for (std::size_t i = 541; i < 546; ++i) {
        EXPECT_EQ(t.ids[i], static_cast<std::int32_t>(tail[i - 541]));
        EXPECT_EQ(t.mask[i], 1);
    }

    // A prompt that is too long loses its end: the head is cut at 541 tokens, no padding remains,
    // and the closing five tokens keep their places.
    const krea::PromptTokens cut = krea::promptTokens(tok, std::string(700, 'q'));
    EXPECT_EQ(std::count(cut.mask.begin(), cut.mask.end(), 1), 546);
    EXPECT_EQ(std::count(cut.ids.begin(), cut.ids.end(), krea::kPadToken), 0);
    EXPECT_EQ(cut.ids[0], t.ids[0]);
    for (std::size_t i = 541; i < 546; ++i) EXPECT_EQ(cut.ids[i], static_cast<std::int32_t>(tail[i - 541]));
}

TEST(KreaBackend, AVariationStartsAtTheStrengthsStepAndTheSameSeedGivesTheSameImage) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    gen::ImageRequest r = request(4);
    r.initImage = mx::random::uniform({1, 3, 32, 48}, mx::float32, mx::random::key(3));
    r.strength = 0.6f;  // 2.4 of 4 steps round to 2: start at step 2
    Recorder hooks;
    const mx::array a = generated(*backend, r, &hooks);
    // The generating steps are counted over the 2 that run, while the decoding event carries the 4
    // steps of the request.
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Generating", 1, 2}, {"Generating", 2, 2}, {"Decoding image", 4, 4}}));
    // The second run has no hooks, so this also holds that reporting progress does not alter the
    // image.
    EXPECT_TRUE(sameBits(a, generated(*backend, r)));
    // The start image stays the same, but it is mixed with noise drawn from the seed, so the
    // result must still differ.
    r.seed = 8;
    EXPECT_FALSE(sameBits(a, generated(*backend, r)));
}

TEST(KreaBackend, TwelveRebalanceWeightsApplyAndOtherCountsAreRefused) {
    Pack pack;
    auto backend = krea_test::load(pack);
    ASSERT_TRUE(backend);
    const mx::array plain = generated(*backend, request(1));
    gen::ImageRequest r = request(1);
    r.condWeights.assign(12, 1.0f);
    EXPECT_TRUE(sameBits(generated(*backend, r), plain)) << "unit weights leave the condition's values";
    r.condWeights[0] = 0.0f;
    r.condWeights[11] = 3.0f;
    EXPECT_FALSE(sameBits(generated(*backend, r), plain));
    // Thirteen unit weights would change nothing if the extra one were ignored, so the refusal
    // rests on the count and not on the values.
    r.condWeights.assign(13, 1.0f);
    auto refused = backend->generate(r, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "InvalidCondWeights");
    // A new request without weights, so the gain has to act by itself.
    gen::ImageRequest gained = request(1);
    gained.condGain = 0.0f;
    EXPECT_FALSE(sameBits(generated(*backend, gained), plain));
}

}  // namespace krea_backend_test

namespace krea_backend_test {

TEST(KreaBackend, TheNetworksTakeTheSizesThePacksTensorsDeclare) {
    // The text width of 256 is not a multiple of its 3 heads, so a head's width cannot be taken as
    // width / heads. The prefix also makes the sizes be found under the longer tensor names.
    const fixtures::KreaPackSpec spec{.textHidden = 256, .textHeads = 3, .textKvHeads = 3, .textMlp = 192,
                                      .ditWidth = 384, .ditHeads = 3, .ditKvHeads = 2, .depth = 3, .ditMlp = 320,
                                      .fusionHeads = 2, .mlpRatio = 3, .languageModelPrefix = true};
    Pack pack(spec);
    auto textEncoder = model::loadWeightsOpt(pack.path() + "/text_encoder", false);
    auto transformer = model::loadWeightsOpt(pack.path(), false);
    ASSERT_TRUE(textEncoder && transformer);
    // The two maps stay apart: the text encoder's has its own folder, the transformer's lies at
    // the top level of the pack.
    const krea::Geometry g = krea::packGeometry(*textEncoder, *transformer);
    const krea::Geometry want = pack.geometry();
    // Compared field by field so that a failure names the size that was misread.
    EXPECT_EQ(g.conditioner.hidden, want.conditioner.hidden);
    EXPECT_EQ(g.conditioner.heads, want.conditioner.heads);
    EXPECT_EQ(g.conditioner.kvHeads, want.conditioner.kvHeads);
    EXPECT_EQ(g.conditioner.mlpHidden, want.conditioner.mlpHidden);
    EXPECT_EQ(g.dit.dim, want.dit.dim);
    EXPECT_EQ(g.dit.textDim, want.dit.textDim);
    EXPECT_EQ(g.dit.heads, want.dit.heads);
    EXPECT_EQ(g.dit.kvHeads, want.dit.kvHeads);
    EXPECT_EQ(g.dit.depth, want.dit.depth);
    EXPECT_EQ(g.dit.mlpHidden, want.dit.mlpHidden);
    EXPECT_EQ(g.dit.textHeads, want.dit.textHeads);
    EXPECT_EQ(g.dit.textMlpHidden(), want.dit.textMlpHidden());

    // What a map does not hold keeps the model's own size.
    const krea::Geometry empty = krea::packGeometry({}, {});
    EXPECT_EQ(empty.dit.depth, krea::DitConfig{}.depth);
    EXPECT_EQ(empty.conditioner.hidden, krea::ConditionerConfig{}.hidden);

    // The load gets only the path, so it has to work out the sizes from the tensors itself. Three
    // blocks are the depth set in the spec.
    auto backend = krea::KreaBackend::load(pack.path());
    ASSERT_TRUE(backend) << backend.error().name << " " << backend.error().detail;
    EXPECT_EQ((*backend)->dit().blocks.size(), 3u);
}

}  // namespace krea_backend_test
