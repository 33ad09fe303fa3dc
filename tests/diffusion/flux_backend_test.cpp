// The FLUX.2-klein backend on the tiny pack: its load and the packs it
// serves partly or refuses, generation with its progress, cancellation,
// variation strengths and edit references, the conditioning rebalance, LoRA
// attachment, and the low-memory mode that loads the text encoder per request.
#include <gtest/gtest.h>

#include <array>

#include "base/switches.h"
#include "diffusion/flux_backend.h"
#include "diffusion/variation.h"
#include "fixtures/safetensors_writer.h"
#include "models/lora.h"
#include "mx/memory.h"
#include "mx/random.h"
#include "support.h"
#include "tokenizer/tokenizer.h"

namespace flux_backend_test {

using diffusion_test::LogCapture;
using diffusion_test::Pack;
using diffusion_test::Recorder;
using diffusion_test::sameBits;
using Event = Recorder::Event;

constexpr std::uint64_t kGiB = 1ull << 30;

// The find result has to be compared with npos, since a match at the very start of the text
// returns 0 and would read as false.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Loads with the low-memory switch overridden for the length of this call. The default "0" keeps
// the text encoder resident whatever memory the machine has, so tests that don't name a mode
// behave alike everywhere. A failed load is recorded as a non-fatal failure and gives nullptr, so
// each caller must assert the pointer before using it.
std::unique_ptr<flux::FluxBackend> load(const Pack& pack, std::optional<std::string> lowmem = "0") {
    base::Switches s = base::switches();
    s.lowmem = std::move(lowmem);
    base::ScopedSwitches scoped(s);
    auto backend = flux::FluxBackend::load(pack.path());
    // The streamed operands are evaluated on failure alone, which is why error() may be called
    // here on a result that normally holds a value.
    EXPECT_TRUE(backend) << backend.error().name << " " << backend.error().detail;
    return backend ? std::move(*backend) : nullptr;
}

// The 64-pixel sides keep a run small. They lie below the minimum side of 256 that rules()
// reports, yet generate accepts them, so that limit is not applied inside generate.
gen::ImageRequest request(std::uint32_t steps = 2, std::uint64_t seed = 7) {
    gen::ImageRequest r;
    r.prompt = "a lighthouse at dusk";
    r.width = 64;
    r.height = 64;
    r.steps = steps;
    r.seed = seed;
    return r;
}

// Gives a batch of one picture, channels before height and width, with values in [0, 1). The key
// depends on the seed alone, so equal arguments give equal pictures.
mx::array picture(int h, int w, std::uint64_t seed) {
    return mx::random::uniform({1, 3, h, w}, mx::float32, mx::random::key(seed));
}

// On failure the test is marked failed but goes on with an empty array of shape {0}, which cannot
// pass a later check for a 1 × 3 × 64 × 64 image.
mx::array generated(flux::FluxBackend& backend, const gen::ImageRequest& r, gen::ProgressHooks* hooks = nullptr) {
    auto image = backend.generate(r, hooks);
    EXPECT_TRUE(image) << image.error().name << " " << image.error().detail;
    return image ? *image : mx::zeros({0});
}

TEST(FluxPrompt, LaysThePromptOutInTheChatFormAndPadsOrCutsItTo512) {
    Pack pack;
    auto tokenizer = tokenizer::loadTokenizerAny(pack.path() + "/tokenizer");
    ASSERT_TRUE(tokenizer);
    // The lookup is dereferenced unchecked, so a token passed here must exist in the pack's
    // vocabulary.
    auto id = [&](const char* token) { return static_cast<std::int32_t>(*tokenizer->tokenId(token)); };
    const flux::PromptTokens t = flux::promptTokens(*tokenizer, "hi", 512);
    ASSERT_EQ(t.ids.size(), 512u);
    ASSERT_EQ(t.mask.size(), 512u);
    // The expected layout is spelled out in full: the user turn, the opened assistant turn, then
    // an empty think block that is already closed. A changed newline alters the ids and fails the
    // comparison below.
    const std::vector<std::uint32_t> whole =
        tokenizer->encode("<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    const std::size_t n = whole.size();
    EXPECT_EQ(t.ids[0], id("<|im_start|>"));
    // A count of one shows that the marker was encoded as its single special token and not split
    // into ordinary text pieces.
    EXPECT_EQ(std::count(t.ids.begin(), t.ids.begin() + n, id("<think>")), 1);
    EXPECT_EQ(std::count(t.ids.begin(), t.ids.begin() + n, id("</think>")), 1);
    // The first n positions carry the prompt with mask 1, the rest carry the pad token with mask
    // 0. Both must switch at the same index, otherwise padding would count as prompt or prompt as
    // padding.
    for (std::size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(t.mask[i], i < n ? 1 : 0) << i;
        EXPECT_EQ(t.ids[i], i < n ? static_cast<std::int32_t>(whole[i]) : flux::kPadToken) << i;
    }
    // A prompt too long for 512 tokens is cut without an error. The mask is then 1 throughout, and
    // the opening token is still in place, so the cut does not take the front.
    const flux::PromptTokens cut = flux::promptTokens(*tokenizer, std::string(600, 'q'), 512);
    EXPECT_EQ(std::count(cut.mask.begin(), cut.mask.end(), 1), 512);
    EXPECT_EQ(cut.ids[0], id("<|im_start|>"));
}

TEST(FluxBackend, LoadsThePackInOrderWithItsLines) {
    Pack pack;
    LogCapture log;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    const std::string& out = log.standardError();
    const auto te = out.find("[flux] text encoder: hidden=64 layers=27 heads=2/1 inter=128\n");
    // The joint width of 192 is three times the encoder's hidden size of 64: the conditioning
    // joins the states of three encoder layers, which is also why the rules below ask for three
    // conditioning weights.
    const auto dit = out.find("[flux] dit: inner=128 heads=1x128 double=1 single=1 joint=192\n");
    const auto ready = out.find("[image] FLUX models + tokenizer ready\n");
    // These must be fatal and come before the order checks. npos is the largest value of its type,
    // so a missing last line would otherwise pass as coming after the others.
    ASSERT_NE(te, std::string::npos);
    ASSERT_NE(dit, std::string::npos);
    ASSERT_NE(ready, std::string::npos);
    EXPECT_LT(te, dit);
    EXPECT_LT(dit, ready);
    EXPECT_FALSE(contains(out, "low-mem"));
    EXPECT_TRUE(backend->variationReady());
    EXPECT_TRUE(backend->editReady());
    EXPECT_TRUE(backend->textEncoderResident());
    const gen::BackendRules& rules = backend->rules();
    EXPECT_EQ(rules.kind, gen::ImageBackendKind::flux);
    EXPECT_EQ((std::array{rules.sizeMultiple, rules.minSide, rules.maxSide, rules.editMaxSide}),
              (std::array{32u, 256u, 1536u, 1536u}));
    EXPECT_EQ(rules.condWeights, 3u);
    EXPECT_FALSE(rules.editImagesAsBytes);
    EXPECT_EQ(rules.loraKeys, lora::KeyFamily::zedu2);
}

// A missing VAE encoder does not fail the load. It turns off the two features that must encode a
// picture, while plain text-to-image still gives a full image.
TEST(FluxBackend, APackWithoutTheEncoderServesTextToImageOnly) {
    Pack pack({.vaeEncoder = false});
    LogCapture log;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    // Both lines are searched for as one string, so they must appear directly after each other:
    // first the tensor that was missing, then what its absence disables.
    EXPECT_TRUE(contains(log.standardError(), "[flux] MISSING WEIGHT: encoder.conv_in.weight\n"
                                              "[image] FLUX VAE encoder load failed (error.MissingFluxWeight) — "
                                              "image-to-image disabled\n"));
    EXPECT_FALSE(backend->variationReady());
    EXPECT_FALSE(backend->editReady());
    EXPECT_EQ(generated(*backend, request()).shape(), (mx::Shape{1, 3, 64, 64}));

    gen::ImageRequest vary = request();
    vary.initImage = picture(64, 64, 1);
    gen::ImageRequest edit = request();
    edit.references = {picture(64, 64, 1)};
    // A start image and an edit reference reach the encoder by different request fields, and both
    // must be refused with the same error.
    for (const auto& r : {vary, edit}) {
        auto image = backend->generate(r, nullptr);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().name, "NoVaeEncoder");
    }
}

TEST(FluxBackend, AMissingDecoderTensorFailsTheLoadAndReleasesEverything) {
    Pack pack({.omitted = {"decoder.up_blocks.1.resnets.2.conv1.weight"}});
    // The baseline is taken once the pack exists and before the load starts, so the difference at
    // the end is what the load itself left behind.
    const std::size_t before = mx::get_active_memory();
    LogCapture log;
    // The switch is set by hand because the load helper above reports a failed load as a test
    // failure, and here the failure is what is expected.
    base::Switches s = base::switches();
    s.lowmem = "0";
    base::ScopedSwitches scoped(s);
    auto backend = flux::FluxBackend::load(pack.path());
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().name, "MissingFluxWeight");
    EXPECT_TRUE(contains(log.standardError(), "[flux] MISSING WEIGHT: decoder.up_blocks.1.resnets.2.conv1.weight\n"));
    EXPECT_FALSE(contains(log.standardError(), "tokenizer ready"));
    // Equality is exact: tensors read before the missing one was noticed must be gone, even though
    // the failed result is still in scope.
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(FluxBackend, VariationStrengthSetsTheStepsThatRun) {
    Pack pack;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    for (auto [strength, total] : {std::pair{1.0f, 4u}, {0.7f, 3u}, {0.6f, 2u}, {0.625f, 3u}, {0.1f, 1u}}) {
        SCOPED_TRACE(strength);
        gen::ImageRequest r = request(4);
        r.initImage = picture(64, 64, 2);
        r.strength = strength;
        Recorder hooks;
        generated(*backend, r, &hooks);
        std::vector<Event> expected;
        // Progress counts the steps that really run, from 1 up to the shortened total, so a bar
        // fed by it still reaches its end.
        for (std::uint32_t step = 1; step <= total; ++step) expected.emplace_back("Generating", step, total);
        // The decode event reports the requested 4 steps and not the shortened total, so the two
        // kinds of event may disagree on the count.
        expected.emplace_back("Decoding image", 4, 4);
        EXPECT_EQ(hooks.events, expected);
        EXPECT_EQ(hooks.previews, 0);
    }
}

// The start is the step count less the steps kept. 0.25 of 10 is 2.5, kept as 3, so the run starts
// at 7; rounding halves to even would give 8. Strengths outside 0 to 1 act like the nearest end.
// Zero steps must give 0, because keeping one step there would take an unsigned count below zero.
TEST(VariationStart, RoundsStrengthTimesStepsHalvesAwayAndKeepsOneStep) {
    struct Case {
        float strength;
        std::uint32_t steps, start;
    };
    for (const Case& c : {Case{1.0f, 4, 0}, {0.7f, 4, 1}, {0.625f, 4, 1}, {0.6f, 4, 2}, {0.1f, 4, 3}, {0.0f, 4, 3},
                          {1.5f, 4, 0}, {-1.0f, 4, 3}, {0.5f, 0, 0}, {0.5f, 1, 0}, {0.25f, 10, 7}}) {
        SCOPED_TRACE(std::to_string(c.strength) + " of " + std::to_string(c.steps));
        EXPECT_EQ(diffusion::variationStartStep(c.strength, c.steps), c.start);
    }
}

// With no steps the sampling loop reports nothing, but the starting latent is still decoded, so
// the caller gets an image of the requested size and one event with 0 of 0.
TEST(FluxBackend, ZeroStepsOnlyDecode) {
    Pack pack;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    Recorder hooks;
    EXPECT_EQ(generated(*backend, request(0), &hooks).shape(), (mx::Shape{1, 3, 64, 64}));
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Decoding image", 0, 0}}));
}

TEST(FluxBackend, TheSameSeedGivesTheSameImage) {
    Pack pack;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    // Both runs use one backend, so bit equality also shows that the first request leaves no state
    // behind that changes the second.
    const mx::array a = generated(*backend, request(2, 7)), b = generated(*backend, request(2, 7));
    EXPECT_EQ(a.dtype(), mx::float32);
    EXPECT_TRUE(sameBits(a, b));
    EXPECT_FALSE(sameBits(a, generated(*backend, request(2, 8))));
    gen::ImageRequest other = request(2, 7);
    other.prompt = "a lighthouse at dawn";
    EXPECT_FALSE(sameBits(a, generated(*backend, other)));
}

// The run ends after one of its four steps. The caller gets an error instead of a half-finished
// picture, and no decode event follows the single progress event.
TEST(FluxBackend, ACancelBeforeTheSecondStepDecodesNothing) {
    Pack pack;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    Recorder hooks(2);
    auto image = backend->generate(request(4), &hooks);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().name, "Cancelled");
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Generating", 1, 4}}));
}

TEST(FluxBackend, EditsWithUpToFourReferences) {
    Pack pack;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    gen::ImageRequest r = request();
    // The references differ in size from each other, and the second also from the output. The
    // result keeps the size given in the request.
    r.references = {picture(64, 64, 3), picture(32, 48, 4)};
    const mx::array edited = generated(*backend, r);
    EXPECT_EQ(edited.shape(), (mx::Shape{1, 3, 64, 64}));
    // Prompt, seed and steps are the same in both runs, so a difference can come from the
    // references alone.
    EXPECT_FALSE(sameBits(edited, generated(*backend, request())));
    // Five is one more than the limit. The request is refused as a whole; the surplus reference is
    // not silently dropped.
    r.references.assign(5, picture(32, 32, 5));
    auto refused = backend->generate(r, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "TooManyEditImages");
}

TEST(FluxBackend, RebalanceWeighsTheThreeLayerStatesAndScalesByTheGain) {
    // Two tokens of six features, read as three layer states of two features each.
    const mx::array cond = mx::astype(mx::random::normal({1, 2, 6}, mx::float32, 0, 1, mx::random::key(1)), mx::bfloat16);
    // Powers of two scale a bfloat16 value without rounding, which is what allows the exact
    // comparison below.
    const std::vector<float> weights = {1.0f, 0.5f, 2.0f};
    auto weighed = flux::rebalance(cond, weights, 1.0f);
    ASSERT_TRUE(weighed);
    EXPECT_EQ(weighed->dtype(), mx::bfloat16);
    const std::vector<float> c = diffusion_test::valuesOf(cond), w = diffusion_test::valuesOf(*weighed);
    // The feature index within a token picks the weight. For i = 9 it is 9 % 6 = 3, and 3 / 2 = 1,
    // so that value is multiplied by 0.5.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(w[i], c[i] * weights[(i % 6) / 2]);
    // Empty weights mean no weighing, not an error, and leave the gain as the one factor. With a
    // gain of 1 as well, the input comes back bit for bit.
    auto gained = flux::rebalance(cond, {}, 2.0f);
    ASSERT_TRUE(gained);
    EXPECT_TRUE(sameBits(*gained, mx::multiply(cond, 2.0f)));
    EXPECT_TRUE(sameBits(*flux::rebalance(cond, {}, 1.0f), cond));
    auto wrong = flux::rebalance(cond, std::vector<float>{1.0f, 1.0f}, 1.0f);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().name, "InvalidCondWeights");

    Pack pack;
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    gen::ImageRequest r = request();
    r.condWeights = {1.0f, 1.0f, 1.0f};
    // Weights of 1 must equal sending none, so a client may pass its neutral defaults without
    // changing the picture.
    EXPECT_TRUE(sameBits(generated(*backend, r), generated(*backend, request())));
    r.condWeights = {1.0f, 1.0f};
    auto refused = backend->generate(r, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "InvalidCondWeights");
}

// Builds a stack with one adapter in slot 0. Paths, scales and adapters are parallel arrays, and
// count says how many slots are in use, so the four must be set together. If the file fails to
// load, the test is marked failed and an empty adapter takes the slot.
lora::Stack stackOf(const std::string& path, float scale) {
    auto adapter = lora::loadFile(path, lora::KeyFamily::zedu2);
    EXPECT_TRUE(adapter) << adapter.error().name;
    lora::Stack stack;
    stack.adapters[0] = adapter.value_or(lora::Adapter{});
    stack.paths[0] = path;
    stack.scales[0] = scale;
    stack.count = 1;
    return stack;
}

// The pack has one double block with 12 modules and one single block with 2, which makes 14.
TEST(FluxBackend, LoraAttachesToTheFourteenBlockModules) {
    Pack pack;
    const std::string file = (pack.dir / "adapter.safetensors").string();
    fixtures::writeFlux2KleinLora(file);
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    const mx::array plain = generated(*backend, request());

    lora::Stack full = stackOf(file, 1.0f), off = stackOf(file, 0.0f);
    EXPECT_EQ(backend->attachLoras(full), 14u);
    const mx::array adapted = generated(*backend, request());
    EXPECT_FALSE(sameBits(adapted, plain));

    // The zero-scale stack is attached over the full one without a detach between them. A plain
    // image therefore shows that the earlier deltas were replaced and that a scale of 0 adds
    // nothing, though 14 modules still count as matched.
    EXPECT_EQ(backend->attachLoras(off), 14u);
    EXPECT_TRUE(sameBits(generated(*backend, request()), plain));

    backend->detachLoras();
    EXPECT_TRUE(sameBits(generated(*backend, request()), plain));
}

TEST(FluxBackend, ALoraForAnotherModelMatchesNothing) {
    Pack pack;
    fixtures::SafetensorsWriter w;
    // The width of 128 equals the transformer's inner size, so it is the key names, not the sizes,
    // that keep this adapter from matching.
    w.addBF16("transformer.blocks.0.attn.wq.lora_A.weight", {4, 128}, fixtures::seededFloats(1, 4 * 128));
    w.addBF16("transformer.blocks.0.attn.wq.lora_B.weight", {128, 4}, fixtures::seededFloats(2, 128 * 4));
    const std::string file = (pack.dir / "other.safetensors").string();
    w.write(file);
    auto backend = load(pack);
    ASSERT_TRUE(backend);
    const std::string good = (pack.dir / "adapter.safetensors").string();
    fixtures::writeFlux2KleinLora(good);
    lora::Stack matching = stackOf(good, 1.0f), other = stackOf(file, 1.0f);
    // A matching adapter goes on first, so that the zero counts at the end have something to
    // clear.
    ASSERT_EQ(backend->attachLoras(matching), 14u);

    EXPECT_EQ(backend->attachLoras(other), 0u) << "an attach replaces what was attached";
    for (const auto& [name, layer] : backend->dit().loraModules) EXPECT_EQ(layer->loraCount(), 0u) << name;
}

// "1" and "0" decide regardless of memory. Another value, an empty one or none at all leaves it to
// the size: 17 GiB exactly still counts as low, one byte more does not. A size of 0 does not count
// as low, although it is below the limit.
TEST(FluxLowMemory, TheSwitchDecidesAndOtherwiseTheMachineOf17GiB) {
    struct Case {
        std::optional<std::string> setting;
        std::uint64_t memory;
        bool low;
    };
    const Case cases[] = {
        {"1", 64 * kGiB, true},          {"0", 16 * kGiB, false},      {"yes", 17 * kGiB, true},
        {"yes", 17 * kGiB + 1, false},   {"", 16 * kGiB, true},        {"", 64 * kGiB, false},
        {std::nullopt, 17 * kGiB, true}, {std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)") + " " + std::to_string(c.memory));
        EXPECT_EQ(flux::lowMemDecision(c.setting, c.memory), c.low);
    }
}

TEST(FluxLowMemory, LoadsTheEncoderPerRequestFreesItBeforeSamplingAndMakesTheSameImage) {
    Pack pack;
    auto normal = load(pack, "0");
    ASSERT_TRUE(normal);
    std::size_t normalActive = 0;
    Recorder normalHooks;
    // Keeps the highest active memory seen at the progress events, which are the moments compared
    // between the two modes.
    normalHooks.onProgress = [&] { normalActive = std::max(normalActive, mx::get_active_memory()); };
    const mx::array expected = generated(*normal, request(), &normalHooks);
    // The normal backend must be gone before the next readings, or its weights would be counted in
    // the low-memory figures too.
    normal.reset();
    const std::size_t before = mx::get_active_memory();
    std::size_t encoderBytes = 0;
    {
        // The encoder is loaded alone to measure its size. The enclosing block frees it again
        // before the low-memory backend is loaded.
        auto encoder = flux::loadTextEncoder(pack.path());
        ASSERT_TRUE(encoder);
        encoderBytes = mx::get_active_memory() - before;
    }

    LogCapture log;
    auto low = load(pack, "1");
    ASSERT_TRUE(low);
    EXPECT_TRUE(low->lowMemory());
    EXPECT_FALSE(low->textEncoderResident());
    std::size_t lowActive = 0;
    bool residentWhileSampling = false;
    Recorder hooks;
    hooks.onProgress = [&] {
        lowActive = std::max(lowActive, mx::get_active_memory());
        residentWhileSampling = residentWhileSampling || low->textEncoderResident();
    };
    EXPECT_TRUE(sameBits(generated(*low, request(), &hooks), expected));
    // A second request shows that the freed encoder is loaded again on demand; the two "freed"
    // lines counted below belong to these two runs.
    EXPECT_TRUE(sameBits(generated(*low, request()), expected));
    log.finish();
    EXPECT_FALSE(residentWhileSampling);
    EXPECT_FALSE(low->textEncoderResident());

    const std::string& out = log.standardError();
    EXPECT_TRUE(contains(out, "[image] FLUX low-mem mode: text encoder loads per request\n"));
    std::size_t freed = 0;
    for (auto at = out.find("[image] low-mem: text encoder freed after encode\n"); at != std::string::npos;
         at = out.find("[image] low-mem: text encoder freed after encode\n", at + 1))
        ++freed;
    EXPECT_EQ(freed, 2u);
    // While sampling, a low-memory backend holds most of the encoder's bytes
    // (its token table and mapped file) less than a normal one.
    EXPECT_GT(encoderBytes, 16u << 20);
    EXPECT_LE(lowActive + encoderBytes * 3 / 4, normalActive);
}

}  // namespace flux_backend_test
