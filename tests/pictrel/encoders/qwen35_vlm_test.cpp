/*
 * Writes a small Qwen3.5 VLM folder, loads it through Qwen35VLM::load and checks the stages of an
 * answer: loading, prompt ids, merged embeddings, sampling, generation and text clean-up.
 * WrittenVLM carries the shared state, namely the folder on disk, the text printed while loading
 * and the loaded model, and the tests that need a model assert it before use. Generation is mostly
 * run on a copy from withEnd(-1), so that the token limit or the callback decides where it stops.
 * The last test goes the whole way from PNG files to an answer and counts the prompt tokens.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "encoders/pixtral_image_processor.h"
#include "encoders/qwen35_vlm.h"
#include "fixtures/image_files.h"
#include "fixtures/output_capture.h"
#include "fixtures/qwen35_vlm_folder.h"
#include "fixtures/temp_dir.h"
#include "vision_test_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace qwen35_vlm_test {

using vision_test::values;
using qwen35_vlm::Qwen35VLM;

// The order of the members matters: dir is built first because the initializer of folder writes
// into it, and the files stay on disk as long as the object, which withEnd needs when it loads
// from them again.
struct WrittenVLM {
    fixtures::TempDir dir;
    fixtures::Qwen35VLMFolder folder;
    std::string printed;
    std::shared_ptr<Qwen35VLM> model;

    explicit WrittenVLM(bool withPosEmbed = true, bool extraKey = false)
        : folder(fixtures::writeQwen35VLM(dir.path(), withPosEmbed, extraKey)) {
        // Capturing has to begin before the load, whose messages the tests search, and to end
        // before the expectation, so that a failure report is not swallowed with them.
        fixtures::OutputCapture capture(1);
        auto loaded = Qwen35VLM::load(dir.path());
        printed = capture.finish();
        EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().detail);
        // After a failed load the pointer stays null, which is why the tests assert it before they
        // dereference it.
        if (loaded) model = *loaded;
    }

    // The same parts with another end id (-1: none ends the answer).
    std::shared_ptr<Qwen35VLM> withEnd(std::int64_t eos) const {
        // A copy is changed here, so the model in this object keeps its own end id and can be used
        // beside the new one.
        qwen35_config::Qwen35Config config = model->config();
        config.textConfig.eosTokenId = eos;
        auto language = qwen35_language_model::Qwen35ForConditionalGeneration::load(dir.path());
        auto encoder = std::make_shared<qwen35_vision_encoder::Qwen35VisionEncoder>(config.visionConfig);
        // The new encoder takes its weights from the loaded one. The position table is assigned in
        // a step of its own, so both encoders place patches by the same table.
        encoder->update(model->visionEncoder().parameters());
        encoder->posEmbedStorage = model->visionEncoder().posEmbedStorage;
        return std::make_shared<Qwen35VLM>(config, *language, encoder,
                                           qwen35_image_processor::Qwen35ImageProcessor(16, 2, 256, 1280, 1003520),
                                           *tokenizer_loader::loadTokenizer(dir.path()));
    }
};

raster_image::RasterImage picture(int width, int height, std::uint8_t shade) {
    raster_image::RasterImage image{width, height, {}};
    // Red is the given shade and green counts pixels modulo 251, so neighbouring rows differ: at
    // width 300 the second row starts with green 300 % 251 = 49.
    for (int i = 0; i < width * height; ++i)
        image.rgba.insert(image.rgba.end(), {shade, static_cast<std::uint8_t>(i % 251), 40, 255});
    return image;
}

TEST(Qwen35VLM, LoadingSetsThePositionTableAndReportsMissingOrUnknownKeys) {
    const WrittenVLM written;
    ASSERT_TRUE(written.model);
    EXPECT_NE(written.printed.find("[Qwen3.5-Vision] Set pos_embed: [16, 32]"), std::string::npos) << written.printed;
    EXPECT_NE(written.printed.find("[Qwen3.5-Vision] Weights applied successfully (strict)"), std::string::npos);
    EXPECT_NE(written.printed.find("[Qwen3.5-Vision] Remapped 32 weight keys, sample: [\"blocks.0.attn.proj.bias\""),
              std::string::npos)
        << written.printed;
    // A table that was never set reads as zeros, as the folder without the key shows below, so a
    // first value other than zero tells that the table arrived.
    EXPECT_GT(values(mx::abs(written.model->visionEncoder().posEmbedStorage))[0], 0.0f);

    // This folder lacks the position table and has one key too many, so both complaints come from
    // a single load, which still has to yield a model.
    const WrittenVLM missing(false, true);
    ASSERT_TRUE(missing.model);
    EXPECT_NE(missing.printed.find("[Qwen3.5-Vision] WARNING: pos_embed not found!"), std::string::npos);
    const auto warning = missing.printed.find("[Qwen3.5-Vision] Warning: ");
    const auto relaxed = missing.printed.find("[Qwen3.5-Vision] Weights applied (relaxed)");
    EXPECT_NE(warning, std::string::npos) << missing.printed;
    EXPECT_NE(relaxed, std::string::npos);
    // The warning has to be printed before the relaxed load is reported.
    EXPECT_LT(warning, relaxed);
    EXPECT_EQ(values(missing.model->visionEncoder().posEmbedStorage), std::vector<float>(16 * 32, 0.0f));
}

TEST(Qwen35VLM, ImagePadsTakeTheImageRowsInOrder) {
    const WrittenVLM written;
    ASSERT_TRUE(written.model);
    const Qwen35VLM& vlm = *written.model;
    const std::vector<std::int32_t> plain = vlm.buildTokenSequence("Hello", std::nullopt, {});
    EXPECT_EQ(std::count(plain.begin(), plain.end(), written.folder.imagePad), 0);
    // The numbers are pad counts per image, so 256 + 64 gives the 320 expected below.
    const std::vector<std::int32_t> ids = vlm.buildTokenSequence("Hello", "Be brief.", {256, 64});
    EXPECT_EQ(std::count(ids.begin(), ids.end(), written.folder.imagePad), 320);

    const int hidden = static_cast<int>(vlm.config().textConfig.hiddenSize);
    // Row i of such an image holds base + i in each channel, so a merged row names the image row
    // it came from: 1003 is row 3 of the first image, 5003 row 3 of the second.
    auto rows = [&](int n, float base) {
        return qwen35_vlm::EncodedImage{
            mx::add(mx::reshape(mx::arange(0.0, n, mx::float32), {1, n, 1}), mx::full({1, n, hidden}, base)), n};
    };
    const int L = static_cast<int>(ids.size());
    const mx::array idArray(ids, {1, L});
    const std::vector<float> merged = values(vlm.buildInputEmbeddings(idArray, {rows(256, 1000), rows(64, 5000)}));
    // With no images the pad positions are left alone, which gives the reference for the rows that
    // hold text.
    const std::vector<float> text = values(vlm.buildInputEmbeddings(idArray, {}));
    ASSERT_EQ(merged.size(), static_cast<std::size_t>(L) * hidden);
    int k = 0;
    for (int i = 0; i < L; ++i) {
        const float got = merged[static_cast<std::size_t>(i) * hidden];
        if (ids[i] == written.folder.imagePad) {
            // k runs on across both images. Pad 255 takes 1255, the last row of the first image,
            // and pad 256 takes 5000, the first row of the second.
            EXPECT_EQ(got, k < 256 ? 1000.0f + k : 5000.0f + (k - 256)) << i;
            ++k;
        } else {
            EXPECT_EQ(got, text[static_cast<std::size_t>(i) * hidden]) << i;
        }
    }
    EXPECT_EQ(k, 320);
}

TEST(Qwen35VLM, AnswersDropTheReasoningAndTheEndMarker) {
    EXPECT_EQ(qwen35_vlm::cleanAnswer("thinking hard</think>\n\nA red square.<|im_end|>"), "A red square.");
    EXPECT_EQ(qwen35_vlm::cleanAnswer("  plain answer<|im_end|>\n"), "plain answer");
    // Only the first closing tag cuts; a later one belongs to the answer.
    EXPECT_EQ(qwen35_vlm::cleanAnswer("a</think>b</think>c"), "b</think>c");
}

TEST(Qwen35VLM, SamplingPenalisesRepeatsAndKeepsToTheNucleus) {
    const WrittenVLM written;
    ASSERT_TRUE(written.model);
    const Qwen35VLM& vlm = *written.model;
    // 5.0 repeated becomes 4.545 (below 4.6); -2.0 repeated becomes -2.2 (below -2.1).
    const mx::array positive(std::vector<float>{5.0f, 4.6f, 1.0f, 0.0f}, {1, 1, 4});
    EXPECT_EQ(vlm.sampleToken(positive, 0.0f, 1.0f, {}), 0);
    EXPECT_EQ(vlm.sampleToken(positive, 0.0f, 1.0f, {0, 0}), 1);
    const mx::array negative(std::vector<float>{-2.0f, -2.1f, -9.0f, -9.0f}, {1, 1, 4});
    // Id 3 is in the history too, but at -9 it cannot win either way; the drop of id 0 decides.
    EXPECT_EQ(vlm.sampleToken(negative, 0.0f, 1.0f, {3, 0}), 1);

    // Probabilities 0.4, 0.3, 0.2, 0.1: the nucleus of 0.5 is ids 0 and 1.
    const mx::array logits(std::vector<float>{std::log(0.4f), std::log(0.3f), std::log(0.2f), std::log(0.1f)},
                           {1, 1, 4});
    // A fixed seed makes the 1000 draws repeatable.
    mx::random::seed(7);
    int seen[4] = {0, 0, 0, 0};
    for (int i = 0; i < 1000; ++i) ++seen[vlm.sampleToken(logits, 1.0f, 0.5f, {})];
    // Id 0 alone reaches 0.4, short of 0.5, so id 1 joins and brings the sum to 0.7. Ids 2 and 3
    // must then never be drawn.
    EXPECT_EQ(seen[2] + seen[3], 0);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

TEST(Qwen35VLM, GenerationDeliversPiecesOfTenAndStopsWhenAsked) {
    const WrittenVLM written;
    ASSERT_TRUE(written.model);
    const auto endless = written.withEnd(-1);
    std::vector<std::string> pieces;
    auto all = endless->generateMultiImage({}, "Hello", std::nullopt, 25, 0.0f, 1.0f, [&](const std::string& piece) {
        pieces.push_back(piece);
        return true;
    });
    ASSERT_TRUE(all.has_value()) << all.error().detail;
    EXPECT_EQ(all->generatedTokens, 25);
    // The 25 tokens arrive as 10, 10 and a last piece of 5.
    ASSERT_EQ(pieces.size(), 3u);
    int calls = 0;
    auto stopped = endless->generateMultiImage({}, "Hello", std::nullopt, 25, 0.0f, 1.0f, [&](const std::string&) {
        ++calls;
        return false;
    });
    ASSERT_TRUE(stopped.has_value());
    // The callback is asked after the first ten tokens, and its false ends the run there instead
    // of at 25.
    EXPECT_EQ(stopped->generatedTokens, 10);
    EXPECT_EQ(calls, 1);

    // The counter is cleared once for the next two runs and read after the second, so neither of
    // them may call back.
    calls = 0;
    auto none = endless->generateMultiImage({}, "Hello", std::nullopt, 0, 0.0f, 1.0f, [&](const std::string&) {
        return ++calls > 0;
    });
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->text, "");
    EXPECT_EQ(none->generatedTokens, 0);
    // At temperature 0 the same prompt gives the same first token. With that token as the end id
    // the run stops at once, and the end token is neither counted nor turned into text.
    const auto ending = written.withEnd(all->tokens.front());
    auto immediate = ending->generateMultiImage({}, "Hello", std::nullopt, 25, 0.0f, 1.0f, [&](const std::string&) {
        return ++calls > 0;
    });
    ASSERT_TRUE(immediate.has_value());
    EXPECT_EQ(immediate->text, "");
    EXPECT_EQ(immediate->generatedTokens, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(endless->generateMultiImage({}, "Hello", std::nullopt, -1, 0.0f, 1.0f).error().name, "invalidInput");
}

TEST(Qwen35VLM, AnswersAboutPngFilesOnDisk) {
    const WrittenVLM written;
    ASSERT_TRUE(written.model);
    const auto endless = written.withEnd(-1);
    std::vector<raster_image::RasterImage> images;
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{300, 260}, {64, 64}}) {
        const auto path = written.dir.path() / ("picture" + std::to_string(w) + ".png");
        fixtures::writeFile(path, fixtures::pngFile(w, h, 4, picture(w, h, 200).rgba));
        images.push_back(*pixtral_image_processor::ImageProcessor::loadImage(path));
    }
    // The capture only keeps what generation prints out of the test's output; its text is dropped.
    fixtures::OutputCapture capture(1);
    auto answer = endless->generateMultiImage(images, "What is shown?", std::nullopt, 3, 0.0f, 1.0f);
    capture.finish();
    ASSERT_TRUE(answer.has_value()) << answer.error().detail;
    EXPECT_EQ(answer->generatedTokens, 3);
    // 300 x 260 snaps to 288 x 256 (8 x 9 tokens), 64 x 64 rises to 256 x 256 (8 x 8).
    const int pads = 8 * 9 + 8 * 8;
    const auto plain = endless->buildTokenSequence("What is shown?", std::nullopt, {});
    EXPECT_EQ(answer->promptTokens, static_cast<std::int64_t>(plain.size()) + pads + 4);
}

}  // namespace qwen35_vlm_test
