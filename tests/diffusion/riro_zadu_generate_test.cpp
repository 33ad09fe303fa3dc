// Riro-Zadu generation and editing on the tiny pack: the shifted schedule,
// the output and vision sizes, the prompt layouts and their token limits,
// text-to-image with its progress, seeds and cancellation, and the edit
// path: its checks, the vision tokens that must match the prompt's
// image-pad tokens, references that reach the transformer, and edit images
// whose headers are refused before they are decoded.
#include <gtest/gtest.h>

#include <string>

#include "base/logger.h"
#include "diffusion/riro_zadu_generate.h"
#include "fixtures/image_bombs.h"
#include "riro_zadu_support.h"
#include "support.h"
#include "vision/png_encoder.h"

namespace riro_zadu_generate_test {

using diffusion_test::LogCapture;
using diffusion_test::Recorder;
using diffusion_test::relativeError;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;
using riro_zadu::Sampling;
using riro_zadu_test::RiroPack;
using Event = Recorder::Event;

// Gives the caller ownership of the backend, or null after recording the error.
std::unique_ptr<riro_zadu::RiroZaduBackend> load(const RiroPack& pack) {
    auto backend = riro_zadu::RiroZaduBackend::load(pack.path());
    EXPECT_TRUE(backend) << backend.error().name << " " << backend.error().detail;
    return backend ? std::move(*backend) : nullptr;
}

// The packs every test here reads, loaded once.
class RiroZaduGenerate : public testing::Test {
protected:
    // Runs once for the suite, so the tests share both backends and each must leave them as it
    // found them.
    static void SetUpTestSuite() {
        textPack = new RiroPack();
        editPack = new RiroPack(fixtures::RiroZaduPackSpec{}, true);
        // release hands ownership to the raw static pointers; TearDownTestSuite deletes them.
        text = load(*textPack).release();
        edit = load(*editPack).release();
    }
    static void TearDownTestSuite() {
        // The backends go before the packs they were loaded from.
        delete text;
        delete edit;
        delete textPack;
        delete editPack;
    }
    static const riro_zadu::Engine& textEngine() { return text->engine(); }
    static const riro_zadu::Engine& editEngine() { return edit->engine(); }

    static inline RiroPack *textPack = nullptr, *editPack = nullptr;
    static inline riro_zadu::RiroZaduBackend *text = nullptr, *edit = nullptr;
};

// Makes a PNG with a repeatable pattern: byte i is shade + (i · 7 mod 97), so byte 14 is shade +
// 1. The pattern adds at most 96, so a shade up to 159 stays within a byte. The size_t widens the
// product of the sides before it is multiplied out.
std::string picture(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(shade + i * 7 % 97);
    return *png::encodeRgb(rgb, width, height);
}

// Unwraps a result for the shape and bit checks; an error is recorded and becomes an empty array.
mx::array image(base::Result<mx::array> generated) {
    EXPECT_TRUE(generated) << generated.error().name << " " << generated.error().detail;
    return generated ? *generated : mx::zeros({0});
}

// A success turns into the text "an image", so a test that expected an error name fails with a
// readable difference.
std::string errorOf(const base::Result<mx::array>& generated) {
    return generated ? std::string("an image") : generated.error().name;
}

TEST(RiroZaduSchedule, FourShiftedStepsAndASingleStepOfMinusOne) {
    const std::vector<float> four = riro_zadu::sigmaSchedule(4, 6.0f);
    // Each value is 6t / (1 + 5t) for t = 1, 0.75, 0.5, 0.25 and 0. At t = 0.75 that is 4.5 / 4.75
    // = 0.947368.
    const std::vector<float> expected = {1.0f, 0.947368f, 0.857143f, 0.666667f, 0.0f};
    ASSERT_EQ(four.size(), expected.size());
    for (std::size_t i = 0; i < four.size(); ++i) EXPECT_NEAR(four[i], expected[i], 1e-6) << i;
    EXPECT_EQ(riro_zadu::sigmaSchedule(1, 6.0f), (std::vector<float>{1.0f, 0.0f}));
}

TEST(RiroZaduSizes, OutputSidesRoundDownAndVisionSizesFollowTheQwenRule) {
    // Sides go down to a multiple of 16, here 62 · 16 = 992. A side that would reach 0 is held at
    // 16, as with 8 in the next line.
    EXPECT_EQ(riro_zadu::outputSide(1000), 992u);
    EXPECT_EQ(riro_zadu::outputSide(8), 16u);
    EXPECT_EQ(riro_zadu::outputSide(31), 16u);
    // 100 × 100 is below the minimum area of 65536, so it grows to 256 × 256. One token covers 32
    // × 32 pixels, which makes 8 · 8 of them.
    EXPECT_EQ(riro_zadu::visionSize(100, 100, 65536, 16777216), std::pair(256u, 256u));  // 64 tokens
    // The longer side is first brought down to 384, and 3000 · 384 / 4000 = 288. Both are already
    // multiples of 32 and the area is within the limits, so nothing more changes.
    EXPECT_EQ(riro_zadu::visionSize(4000, 3000, 65536, 16777216), std::pair(384u, 288u));  // 12 × 9
    EXPECT_EQ(riro_zadu::visionSize(3000, 4000, 65536, 16777216), std::pair(288u, 384u));
    // The size rule starts from the scaled 384 × 4 (3.84 rounded), which it grows to the minimum area.
    EXPECT_EQ(riro_zadu::visionSize(1000, 10, 65536, 16777216), std::pair(2528u, 32u));
}

TEST(RiroZaduPrompt, TemplatesFrameThePromptAndTheImageBlocksComeFirst) {
    const std::string text = riro_zadu::textToImagePrompt("a cat");
    // The template puts 180 bytes before the prompt and 33 after it. The offsets are pinned
    // because a changed template would no longer fit the fixed number of leading states that are
    // dropped.
    ASSERT_EQ(text.size(), 180u + 5u + 33u);
    EXPECT_TRUE(text.starts_with("<|im_start|>system\nDescribe the image by detailing"));
    EXPECT_TRUE(text.ends_with("background:<|im_end|>\n<|im_start|>user\na cat<|im_end|>\n<|im_start|>assistant\n"));

    // One count per image: the first block gets two pad tokens and the second one. Blocks are
    // numbered from 1 and follow each other with no separator.
    const std::uint64_t tokens[] = {2, 1};
    const std::string edit = riro_zadu::editPrompt("make it red", tokens);
    const std::string blocks = "Image 1: <|vision_start|><|image_pad|><|image_pad|><|vision_end|>"
                               "Image 2: <|vision_start|><|image_pad|><|vision_end|>";
    ASSERT_EQ(edit.size(), 351u + blocks.size() + 11u + 33u);
    EXPECT_TRUE(edit.starts_with("<|im_start|>system\nDescribe the key features of the input image"));
    // The blocks start right after the 351 bytes of the template, ahead of the instruction.
    EXPECT_EQ(edit.substr(351), blocks + "make it red<|im_end|>\n<|im_start|>assistant\n");
}

TEST_F(RiroZaduGenerate, TextStatesDropTheTemplateAndStopAfter2048) {
    const riro_zadu::TextEncoder& encoder = textEngine().textEncoder;
    std::vector<std::uint32_t> ids;
    // 37 shares no factor with 280, so the ids pass through all 280 values before repeating.
    for (std::uint32_t i = 0; i < 2100; ++i) ids.push_back((i * 37 + 11) % 280);
    auto all = riro_zadu::encodeIds(encoder, ids, riro_zadu::kTextToImageDrop);
    ASSERT_TRUE(all) << all.error().detail;
    // Dropping 34 states from 2100 leaves 2066, and the limit of 2048 cuts the last 18.
    EXPECT_EQ(all->shape(), (mx::Shape{1, 2048, textPack->spec.textHidden}));
    EXPECT_EQ(all->dtype(), mx::float32);
    // States 34 to 49 of a 50-token prompt are the first 16 of the long one's.
    auto head = riro_zadu::encodeIds(encoder, std::span(ids).first(50), riro_zadu::kTextToImageDrop);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->shape(), (mx::Shape{1, 16, textPack->spec.textHidden}));
    const mx::array first = mx::slice(*all, {0, 0, 0}, {1, 16, textPack->spec.textHidden});
    // The later tokens of the long prompt must not influence these states. The tolerance allows
    // for rounding that differs with the sequence length.
    EXPECT_LT(relativeError(valuesOf(first), valuesOf(*head)), 1e-2);
    // A prompt shorter than the drop gives no states.
    auto none = riro_zadu::encodeIds(encoder, std::span(ids).first(20), riro_zadu::kTextToImageDrop);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->shape(1), 0);
}

TEST_F(RiroZaduGenerate, TextToImageAtTheRoundedSizeWithFourStepsByDefault) {
    Recorder hooks;
    // The fields are width, height, seed and steps. A step count of 0 selects the default of four,
    // as the events below show.
    const mx::array wide = image(riro_zadu::textToImage(textEngine(), "a lighthouse", {1000, 8, 5, 0}, &hooks));
    EXPECT_EQ(wide.shape(), (mx::Shape{1, 3, 16, 992})) << "a 1 × 62 latent grid";
    const std::vector<float> values = valuesOf(wide);
    // The finished pixels must lie within 0 to 1, both ends included.
    EXPECT_TRUE(std::ranges::all_of(values, [](float v) { return v >= 0.0f && v <= 1.0f; }));
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Generating", 1, 4}, {"Generating", 2, 4}, {"Generating", 3, 4},
                                                {"Generating", 4, 4}, {"Decoding image", 4, 4}}));

    const Sampling small{64, 48, 5, 2};
    const mx::array once = image(riro_zadu::textToImage(textEngine(), "a lighthouse", small, nullptr));
    EXPECT_EQ(once.shape(), (mx::Shape{1, 3, 48, 64}));
    EXPECT_TRUE(sameBits(once, image(riro_zadu::textToImage(textEngine(), "a lighthouse", small, nullptr))))
        << "the same seed gives the same image";
    // Changing the seed alone, and then the prompt alone, must each change the image.
    EXPECT_FALSE(sameBits(once, image(riro_zadu::textToImage(textEngine(), "a lighthouse", {64, 48, 6, 2}, nullptr))));
    EXPECT_FALSE(sameBits(once, image(riro_zadu::textToImage(textEngine(), "a harbour", small, nullptr))));
}

TEST_F(RiroZaduGenerate, ALongPromptIsCutAfter2082Tokens) {
    // One token per letter of the tiny vocabulary: the template and 2,000
    // letters are past 2,082 tokens, so what follows them is cut.
    const std::string letters(2000, 'x');
    const Sampling small{32, 32, 5, 1};
    const mx::array a = image(riro_zadu::textToImage(textEngine(), letters + "a cat", small, nullptr));
    EXPECT_TRUE(sameBits(a, image(riro_zadu::textToImage(textEngine(), letters + "a dog", small, nullptr))));
    // A change at the front survives the cut. This shows that the equality above comes from the
    // cut tail and not from a prompt that is ignored.
    EXPECT_FALSE(sameBits(a, image(riro_zadu::textToImage(textEngine(), "y" + letters, small, nullptr))));
}

TEST_F(RiroZaduGenerate, ACancelledRequestStopsBeforeTheNextStep) {
    // The run stops after one reported step of three.
    Recorder hooks(2);
    auto cancelled = riro_zadu::textToImage(textEngine(), "a lighthouse", {32, 32, 5, 3}, &hooks);
    EXPECT_EQ(errorOf(cancelled), "Cancelled");
    EXPECT_EQ(hooks.events, (std::vector<Event>{{"Generating", 1, 3}}));
}

TEST_F(RiroZaduGenerate, EditChecksComeBeforeAnyImageIsDecoded) {
    // None of the five can be decoded, so getting the error about their number proves that the
    // count is checked first.
    const std::vector<std::string_view> five(5, "not a picture");
    EXPECT_EQ(errorOf(riro_zadu::editImage(editEngine(), "p", five, {64, 64, 1, 1}, nullptr)),
              "TooManyReferenceImages");
    const std::string one = picture(64, 64, 10);
    const std::vector<std::string_view> single = {one};
    // The picture is valid and the count is allowed, which leaves the engine without an encoder as
    // the one thing to refuse.
    EXPECT_EQ(errorOf(riro_zadu::editImage(textEngine(), "p", single, {64, 64, 1, 1}, nullptr)), "NoVaeEncoder");
    // With an acceptable count and an edit engine, the bytes are finally looked at and the
    // decoding error appears.
    EXPECT_EQ(errorOf(riro_zadu::editImage(editEngine(), "p", std::vector<std::string_view>{"not a picture"},
                                           {64, 64, 1, 1}, nullptr)),
              "ImageDecodeFailed");
}

TEST_F(RiroZaduGenerate, EditImagesDeclaringTooLargeASideAreRefusedUndecoded) {
    // One row of 16385 pixels is only 49155 bytes of RGB, so the side is what gets refused, not
    // the amount of data.
    const std::string wide = picture(gen::kMaxImageSide + 1, 1, 3);  // decodes, but one pixel too wide
    const std::string headers[] = {fixtures::headerOnlyPng(100000, 100000), fixtures::headerOnlyPng(16385, 16385)};
    for (const std::string& bytes : {headers[0], headers[1], wide}) {
        const std::vector<std::string_view> images = {bytes};
        auto refused = riro_zadu::editImage(editEngine(), "p", images, {64, 64, 1, 1}, nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().name, "ImageDecodeFailed");
    }
    // Undecodable bytes give the same error name, so the detail is what shows that the size limit
    // caused the refusal.
    auto named = riro_zadu::editImage(editEngine(), "p", std::vector<std::string_view>{wide}, {64, 64, 1, 1}, nullptr);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().detail, "an edit image is 16385x1 pixels, more than the 16384 on a side an image may have");
}

TEST_F(RiroZaduGenerate, APromptImagePadMustMatchTheVisionFeatures) {
    const std::string one = picture(100, 100, 20);  // 256 × 256 for the tower: 64 tokens
    const std::vector<std::string_view> images = {one};
    const base::logging::Level level = base::logging::level();
    // Only errors are let through, so the captured text can be compared whole. The previous level
    // is restored before the expectations run, which keeps the change out of other tests.
    base::logging::setLevel(base::logging::Level::error);
    LogCapture log;
    // The instruction carries a pad token of its own, so the tokenized prompt has 64 + 1 = 65 for
    // 64 features.
    auto mismatch = riro_zadu::editImage(editEngine(), "add <|image_pad|> here", images, {64, 64, 1, 1}, nullptr);
    const std::string lines = log.standardError();
    base::logging::setLevel(level);
    EXPECT_EQ(errorOf(mismatch), "RiroZaduVisionTokenMismatch");
    EXPECT_EQ(lines, "[rirozadu] edit: 65 <|image_pad|> tokens but 64 vision features\n");
}

TEST_F(RiroZaduGenerate, EveryReferenceReachesTheTransformer) {
    // The two pictures differ in size as well as shade, so references need not share one shape.
    const std::string first = picture(100, 80, 30), second = picture(60, 90, 140);
    const Sampling s{64, 48, 9, 2};
    Recorder hooks;
    const mx::array one = image(riro_zadu::editImage(editEngine(), "make it red", std::vector<std::string_view>{first},
                                                     s, &hooks));
    EXPECT_EQ(one.shape(), (mx::Shape{1, 3, 48, 64}));
    EXPECT_EQ(hooks.events.back(), (Event{"Decoding image", 2, 2}));
    // Prompt, seed and size are unchanged; the added reference is the only difference from the
    // first run.
    const mx::array two = image(
        riro_zadu::editImage(editEngine(), "make it red", std::vector<std::string_view>{first, second}, s, nullptr));
    EXPECT_EQ(two.shape(), one.shape());
    EXPECT_FALSE(sameBits(one, two)) << "the second image conditions the edit";
    // This repeat passes no hooks, so it also shows that reporting progress does not alter the
    // image.
    EXPECT_TRUE(sameBits(one, image(riro_zadu::editImage(editEngine(), "make it red",
                                                         std::vector<std::string_view>{first}, s, nullptr))));
    EXPECT_FALSE(sameBits(one, image(riro_zadu::textToImage(editEngine(), "make it red", s, nullptr))))
        << "an edit is not the text-to-image of its prompt";
    // The instruction cut at 2,112 tokens still follows the image blocks.
    const mx::array cut = image(riro_zadu::editImage(editEngine(), std::string(2200, 'x'),
                                                     std::vector<std::string_view>{first}, s, nullptr));
    EXPECT_EQ(cut.shape(), one.shape());
}

}  // namespace riro_zadu_generate_test
