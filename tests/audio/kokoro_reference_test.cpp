// The Kokoro blocks on the tiny pack against tests/audio/kokoro_reference.py:
// torch.nn.LSTM with the same weights, the ALBERT layer, the residual blocks
// and the generator written from the model description, and torch.stft /
// torch.istft for the host framing and overlap-add. Both sides compute in
// float32, so each comparison allows a relative error ‖ours − torch‖ /
// ‖torch‖ far below what a wrong operation gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/kokoro_encoder.h"
#include "audio/kokoro_generator.h"
#include "audio/kokoro_prosody.h"
#include "fixtures/torch_reference.h"
#include "kokoro_support.h"
#include "mx/fft.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace kokoro_reference_test {

using kokoro_test::Pack;
using fixtures::relativeError;
using kokoro_test::valuesOf;
using kokoro_test::normal;
using Tensors = fixtures::ReferenceInputs;

// The outputs of one reference stage on the pack.
mx::SafetensorsFile reference(const Pack& pack, const std::string& stage, const Tensors& inputs,
                              const std::string& prefix = "") {
    return fixtures::runTorchReference("audio/kokoro_reference.py", stage, pack.dir.path(), pack.path(), inputs, prefix);
}

// ours against the named output, same shape.
void expectClose(const mx::array& ours, const mx::SafetensorsFile& out, const std::string& name, double tolerance) {
    const mx::array* theirs = out.find(name);
    ASSERT_NE(theirs, nullptr) << name;
    ASSERT_EQ(ours.shape(), theirs->shape()) << name;
    const double error = relativeError(valuesOf(ours), valuesOf(*theirs));
    EXPECT_LT(error, tolerance) << name;
}

TEST(KokoroReference, BidirectionalLstmEqualsTorchLstm) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const mx::array x = normal({1, 9, 160}, 1);
    auto lstm = kokoro::BiLstm::load(engine->model.weights, kokoro::kNameBuffer, "predictor.lstm");
    ASSERT_TRUE(lstm) << lstm.error().name;
    EXPECT_EQ(lstm->hidden, 16);
    auto ours = lstm->forward(x);
    ASSERT_TRUE(ours) << ours.error().detail;
    expectClose(*ours, reference(pack, "lstm", {{"x", x}}, "predictor.lstm"), "y", 1e-5);
}

TEST(KokoroReference, AlbertEqualsTheReferenceLayer) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const std::vector<std::int32_t> tokens = {0, 17, 52, 3, 88, 101, 44, 0};
    const mx::array ids(tokens.data(), {1, static_cast<int>(tokens.size())});
    auto ours = kokoro::albertForward(engine->model.weights, engine->model.config, ids);
    ASSERT_TRUE(ours) << ours.error().detail;
    EXPECT_EQ(ours->shape(), (mx::Shape{1, 8, 32}));
    expectClose(*ours, reference(pack, "albert", {{"ids", ids}}), "h", 1e-5);
}

TEST(KokoroReference, ResidualBlocksEqualTheReferenceBlocks) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& w = engine->model.weights;
    const mx::array s = normal({1, 128}, 2, 0.3f);
    // A plain block, one that upsamples and projects, one that only projects,
    // and a generator block.
    struct Block {
        std::string prefix;
        int channels;
        mx::Shape out;
    };
    const std::vector<Block> blocks = {{"predictor.F0.0", 32, {1, 7, 32}},
                                       {"decoder.decode.3", 82, {1, 14, 32}},
                                       {"decoder.encode", 34, {1, 7, 64}},
                                       {"decoder.generator.resblocks.5", 8, {1, 7, 8}}};
    Tensors in = {{"s", s}};
    std::string prefixes;
    std::vector<mx::array> ours;
    for (const Block& b : blocks) {
        const mx::array x = normal({1, 7, b.channels}, static_cast<std::uint64_t>(b.channels));
        in.emplace_back("x:" + b.prefix, x);
        prefixes += (prefixes.empty() ? "" : ",") + b.prefix;
        auto y = b.prefix.starts_with("decoder.generator") ? kokoro::adainResBlock1(w, b.prefix, x, s)
                                                            : kokoro::adainResBlk1d(w, b.prefix, x, s);
        ASSERT_TRUE(y) << b.prefix << ": " << y.error().detail;
        EXPECT_EQ(y->shape(), b.out) << b.prefix;
        ours.push_back(*y);
    }
    const mx::SafetensorsFile out = reference(pack, "blocks", in, prefixes);
    for (std::size_t i = 0; i < blocks.size(); ++i) expectClose(ours[i], out, "y:" + blocks[i].prefix, 1e-5);
}

TEST(KokoroReference, GeneratorEqualsTheReferenceGenerator) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& model = engine->model;
    const mx::array x = normal({1, 4, 32}, 4, 0.5f);
    const mx::array s = normal({1, 128}, 5, 0.3f);
    const std::vector<float> pitch = {0.0f, 120.0f, 180.0f, 150.0f};
    auto source = kokoro::harmonicSource(24000.0f, model.weights, mx::array(pitch.data(), {1, 4}), 300, 7);
    ASSERT_TRUE(source);
    const mx::array sourceRow = mx::reshape(*source, {-1});
    auto har = kokoro::sourceSpectrum(valuesOf(sourceRow), 20, 5);
    ASSERT_TRUE(har);
    ASSERT_EQ(har->shape(), (mx::Shape{1, 241, 22}));
    auto samples = kokoro::generatorFromSpectrum(model.weights, model.config, x, s, *har);
    ASSERT_TRUE(samples) << samples.error().detail;
    ASSERT_EQ(samples->size(), 1200u);
    const mx::SafetensorsFile out =
        reference(pack, "generator", {{"x", x}, {"s", s}, {"source", sourceRow}, {"har", *har}});
    expectClose(mx::array(samples->data(), {1200}), out, "samples", 1e-4);

    // The source's view equals torch's, phases taken modulo 2π: the first and
    // last frames are symmetric, so their spectra are real and their phases
    // 0 or ±π as rounding falls.
    const mx::array* theirs = out.find("har.torch");
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(theirs->shape(), har->shape());
    const std::vector<float> a = valuesOf(*har), b = valuesOf(*theirs);
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = a[i] - b[i];
        if (i % 22 >= 11) d -= 2 * M_PI * std::round(d / (2 * M_PI));
        diff += d * d;
        norm += double(b[i]) * b[i];
    }
    EXPECT_LT(std::sqrt(diff / norm), 1e-5);
}

TEST(KokoroReference, HostFramingAndOverlapAddEqualTorchStftAndIstft) {
    Pack pack;
    const int n = 20, hop = 5, bins = 11, frames = 37;
    const mx::array signal = normal({1000}, 6);
    const mx::array re = normal({bins, frames}, 7), im = normal({bins, frames}, 8);
    const mx::SafetensorsFile out = reference(pack, "transforms", {{"signal", signal}, {"re", re}, {"im", im}});

    const std::vector<float> window = kokoro::hannWindow(n);
    const std::vector<float> framed = kokoro::stftFrames(valuesOf(signal), n, hop, window);
    ASSERT_EQ(framed.size(), 201u * n);  // (1000 + 20 − 20) / 5 + 1 frames
    const mx::array spectrum = mx::transpose(mx::fft::rfft(mx::array(framed.data(), {201, n}), n, 1), {1, 0});
    expectClose(mx::real(spectrum), out, "stft.re", 1e-5);
    expectClose(mx::imag(spectrum), out, "stft.im", 1e-5);

    const mx::complex64_t i(0.0f, 1.0f);
    const mx::array half = mx::transpose(mx::add(re, mx::multiply(im, mx::array(&i, {}))), {1, 0});
    const std::vector<float> inverse = kokoro::overlapAdd(valuesOf(mx::fft::irfft(half, n, 1)), n, hop, window);
    ASSERT_EQ(inverse.size(), std::size_t((frames - 1) * hop));
    expectClose(mx::array(inverse.data(), {static_cast<int>(inverse.size())}), out, "istft", 1e-5);
}

}  // namespace kokoro_reference_test
