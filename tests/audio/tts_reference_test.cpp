// The Qwen3-TTS networks against a float32 torch reference over the same
// (float32) pack: the talker prefill with its codec head, the predictor
// stack, the codec decoder and the ECAPA encoder, and the front end's mel
// bank and window against numpy from their formulas.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/tts_chain.h"
#include "audio/tts_codec.h"
#include "audio/tts_layers.h"
#include "audio/tts_model.h"
#include "audio/tts_speaker.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "fixtures/tts_pack.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace tts_reference_test {

// Float32 values in row order. The contiguous copy lets a slice or transpose be read straight
// through, and eval() must come before data().
std::vector<float> hostOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// max |a − b| / max |b|.
void expectClose(const mx::array& ours, const mx::SafetensorsFile& out, const std::string& name, double tolerance) {
    const mx::array theirs = fixtures::referenceOutput(out, name);
    // Element counts are compared, not shapes, so a reference without the batch axis still
    // matches. A failure here leaves this helper but not the calling test.
    ASSERT_EQ(ours.size(), theirs.size()) << name;
    const auto a = hostOf(ours), b = hostOf(theirs);
    // The scale starts just above 0 so that an all-zero reference does not divide by zero.
    double worst = 0.0, scale = 1e-12;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
        scale = std::max(scale, std::abs(double(b[i])));
    }
    // A worst difference of 0.002 against a largest value of 40 is 5e-5, which passes at 1e-4.
    // Small entries are thus judged by the largest one, not by their own size.
    EXPECT_LT(worst / scale, tolerance) << name << " (worst " << worst << ", scale " << scale << ")";
}

class TtsReference : public ::testing::Test {
protected:
    // Declared before the model and so destroyed after it: the folder outlasts whatever the model
    // holds open.
    fixtures::TempDir dir;
    std::unique_ptr<tts::TtsModel> model;

    // Runs before each test, so every test has its own pack and model. A fatal failure here keeps
    // the test body from running.
    void SetUp() override {
        fixtures::TtsPackSpec spec;
        // In float32 both sides compute from the same weights at the same precision, which the
        // tight bounds below depend on.
        spec.bf16 = false;
        fixtures::writeTtsPack(dir / "voice", spec);
        auto m = tts::loadModel((dir / "voice").string());
        ASSERT_TRUE(m) << m.error().text();
        model = std::move(*m);
    }
    // Runs one stage of the script over the folder the model was loaded from. The inputs are
    // passed by name, and the outputs are looked up by name in the file returned.
    mx::SafetensorsFile reference(const std::string& stage, const fixtures::ReferenceInputs& inputs) {
        return fixtures::runTorchReference("audio/tts_reference.py", stage, dir.path(), (dir / "voice").string(),
                                           inputs);
    }
};

TEST_F(TtsReference, TalkerPrefillAndCodecHead) {
    const std::vector<std::uint32_t> ids{250, 252, 198, 104, 105, 33, 251, 198};
    // The ids travel as float32, which is exact for whole numbers up to 2^24.
    const auto out = reference("talker", {{"ids", mx::array(std::vector<float>(ids.begin(), ids.end()), {8})}});
    tts::StackCache cache(model->talkerLayers.size());
    mx::array h = tts::qwenStackCached(tts::projectText(*model, ids), model->talkerLayers, model->talkerNorm,
                                       tts::talkerStack(*model), cache);
    // The hidden rows are checked before the logits, so a fault in the stack can be told from one
    // in the head.
    expectClose(h, out, "h", 1e-4);
    expectClose(tts::linearForward(model->codecHead, h), out, "logits", 1e-4);
}

TEST_F(TtsReference, PredictorStackWithItsProjection) {
    {
        const int t = 9;
        mx::array x = mx::random::normal({1, t, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(t));
        const auto out = reference("predictor", {{"x", x}});
        const tts::StackConfig config = tts::predictorStack(*model);
        // The stack works at the predictor's width, so the projection is applied by hand here.
        // predictorLogits below gets the unprojected rows of 64.
        mx::array h = tts::qwenStackForward(tts::linearForward(*model->widthProjection, x), model->predictorLayers,
                                            model->predictorNorm, config);
        expectClose(h, out, "h", 1e-4);
        std::vector<mx::array> inputs;
        // One [1, 1, 64] array per position, in order.
        for (int i = 0; i < t; ++i) inputs.push_back(mx::slice(x, {0, i, 0}, {1, i + 1, 64}));
        expectClose(tts::predictorLogits(*model, inputs, 0, config), out, "logits", 1e-4);
    }
}

TEST_F(TtsReference, CodecDecoder) {
    auto decoder = tts::loadCodecDecoder((dir / "voice").string());
    ASSERT_TRUE(decoder) << decoder.error().text();
    std::vector<std::int32_t> frames(3 * 16);
    // Runs 5, 42, 15 and so on. 37 is odd, so the 48 codes are all different, and the remainder
    // keeps them inside the 64 rows of a codebook.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::int32_t>((i * 37 + 5) % 64);
    const auto out =
        reference("codec", {{"codes", mx::array(std::vector<float>(frames.begin(), frames.end()), {3, 16})}});
    auto samples = tts::decode(**decoder, frames, 3);
    ASSERT_TRUE(samples) << samples.error().text();
    expectClose(mx::array(*samples, {static_cast<int>(samples->size())}), out, "samples", 1e-3);
}

TEST_F(TtsReference, SpeakerEncoderAndItsFrontEnd) {
    std::vector<float> samples(6000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * std::sin(0.031f * float(i)) + 0.1f * std::sin(0.27f * float(i) + 1.0f);
    const auto out = reference("ecapa", {{"samples", mx::array(samples, {6000})}});
    tts::SpeakerEncoder& e = *model->speaker;
    // The spectrogram is checked on its own first, since the embedding is computed from the same
    // samples and would carry any error on.
    expectClose(tts::logMelSpectrogram(e, samples), out, "mel", 1e-3);  // float32 logs near the floor
    auto embedding = tts::embedSpeaker(e, samples);
    ASSERT_TRUE(embedding) << embedding.error().text();
    expectClose(*embedding, out, "embedding", 1e-3);

    // The tables depend on no input, so the array passed is a placeholder.
    const auto tables = reference("tables", {{"unused", mx::zeros({1})}});
    expectClose(mx::array(tts::melFilterBank(), {128, 513}), tables, "bank", 1e-5);
    expectClose(mx::array(tts::hannWindow(), {1024}), tables, "window", 1e-6);
}

}  // namespace tts_reference_test
