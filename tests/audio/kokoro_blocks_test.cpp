// The Kokoro blocks' own rules on the tiny pack: ALBERT's shared layer and
// its lookups, the LSTM's failures and name buffers, the style blocks, the
// harmonic source and the generator's lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/kokoro_encoder.h"
#include "audio/kokoro_generator.h"
#include "audio/kokoro_prosody.h"
#include "fixtures/output_capture.h"
#include "kokoro_support.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace kokoro_blocks_test {

using kokoro_test::Pack;
using kokoro_test::valuesOf;
using kokoro_test::normal;

// Runs the Kokoro blocks one by one on a tiny pack and compares them with values worked out here:
// ALBERT with the same embedding steps written in mx operations, adaIn with the beta of its style,
// the harmonic source with noise drawn again from the same seed. Sequences are laid out batch,
// time, channels, and valuesOf flattens them in that order, which the index arithmetic relies on.
// Blocks hand back a result that holds a value or a named error, so a test asks which it is before
// it reads the value.
mx::array ids(std::vector<std::int32_t> tokens) { return mx::array(tokens.data(), {1, int(tokens.size())}); }

// Population deviation in two passes, the mean first and then the squares, divided by the count
// and not by the count less one. The input must not be empty, as both passes divide by its size.
double deviation(const std::vector<float>& v) {
    double mean = 0, sq = 0;
    for (float x : v) mean += x;
    mean /= double(v.size());
    for (float x : v) sq += (x - mean) * (x - mean);
    return std::sqrt(sq / double(v.size()));
}

TEST(KokoroEncoder, WithoutLayersAlbertIsTheProjectedEmbeddingAndEveryLayerSharesOneSet) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& w = engine->model.weights;
    // The pack holds tensors for layer 0 of group 0 only, so the deeper run below can succeed only
    // by applying that one layer again.
    for (const auto& [name, array] : w.map) {
        EXPECT_EQ(name.find("albert_layers.1"), std::string::npos);
        EXPECT_EQ(name.find("albert_layer_groups.1"), std::string::npos);
    }
    // A copy, so the layer counts set below do not reach the engine's own configuration.
    kokoro::Config config = engine->model.config;
    const mx::array tokens = ids({0, 5, 9, 0});
    config.plbert_num_hidden_layers = 0;
    auto projected = kokoro::albertForward(w, config, tokens);
    ASSERT_TRUE(projected);
    // Picks one row of the table for each id: ids of {1, 4} give {1, 4, 16}.
    mx::array x = mx::take(*w.find("bert.embeddings.word_embeddings.weight"), tokens, 0);
    // The position table gives its first four rows, one for each token, and the token type table
    // its row 0 for all of them. Both broadcast over the batch.
    x = mx::add(mx::add(x, mx::slice(*w.find("bert.embeddings.position_embeddings.weight"), {0, 0}, {4, 16})),
                mx::slice(*w.find("bert.embeddings.token_type_embeddings.weight"), {0, 0}, {1, 16}));
    x = mx::fast::layer_norm(x, *w.find("bert.embeddings.LayerNorm.weight"), *w.find("bert.embeddings.LayerNorm.bias"),
                             1e-12f);
    // The weight is stored {outputs, inputs}, {32, 16}, and must be transposed to multiply from
    // the right: {1, 4, 16} becomes {1, 4, 32}.
    x = mx::add(mx::matmul(x, mx::transpose(*w.find("bert.encoder.embedding_hidden_mapping_in.weight"))),
                *w.find("bert.encoder.embedding_hidden_mapping_in.bias"));
    // Exact equality, with no tolerance: both sides have to run the same operations with the same
    // epsilon.
    EXPECT_EQ(valuesOf(*projected), valuesOf(x));
    config.plbert_num_hidden_layers = 5;  // five applications of the one layer
    auto deep = kokoro::albertForward(w, config, tokens);
    ASSERT_TRUE(deep) << deep.error().name;
    EXPECT_NE(valuesOf(*deep), valuesOf(*projected));
}

TEST(KokoroEncoder, AMissingTableIsLoggedByNameAfterTheOnesBeforeIt) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    engine->model.weights.map.erase("bert.embeddings.token_type_embeddings.weight");
    // Captures stderr from here on, after the pack has loaded, so the lines of the load itself
    // stay out of the log.
    fixtures::OutputCapture err(2);
    auto h = kokoro::albertForward(engine->model.weights, engine->model.config, ids({0, 1, 0}));
    const std::string log = err.finish();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().name, "MissingKokoroWeight");
    // The log is compared whole: one line for the absent table and none for the tables that were
    // found.
    EXPECT_EQ(log, "[kokoro] missing weight: bert.embeddings.token_type_embeddings.weight\n");
}

TEST(KokoroEncoder, LstmFailuresAndNameBuffers) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& w = engine->model.weights;
    auto lstm = kokoro::BiLstm::load(w, kokoro::kNameBuffer, "text_encoder.lstm");
    ASSERT_TRUE(lstm);
    // The width of one direction. Forward and reverse outputs together make the 32 features that
    // the next layer reads.
    EXPECT_EQ(lstm->hidden, 16);
    // A sequence of no time steps has to come back as an error and not as an empty output.
    auto empty = lstm->forward(mx::zeros({1, 0, 32}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().name, "MlxError");

    // "text_encoder.lstm.weight_ih_l0_reverse" is 38 bytes, ".bias_ih_l0" 28.
    fixtures::OutputCapture err(2);
    // One byte less than the 28 of the shortest name.
    auto tooShort = kokoro::loadLstmDir(w, 27, "text_encoder.lstm", "");
    ASSERT_FALSE(tooShort);
    EXPECT_EQ(tooShort.error().name, "NoSpaceLeft");
    // 30 bytes are just enough for the longest forward name, "text_encoder.lstm.weight_ih_l0".
    EXPECT_TRUE(kokoro::loadLstmDir(w, 30, "text_encoder.lstm", ""));
    // The same 30 bytes serve the forward direction, but "_reverse" adds 8 to each name, so the
    // load fails at the second direction.
    auto reverse = kokoro::BiLstm::load(w, 30, "text_encoder.lstm");
    ASSERT_FALSE(reverse);
    EXPECT_EQ(reverse.error().name, "NoSpaceLeft");
    // A name may fill the buffer to its last byte; no room is kept for a terminator.
    EXPECT_TRUE(kokoro::BiLstm::load(w, 38, "text_encoder.lstm"));
    auto absent = kokoro::loadLstmDir(w, kokoro::kNameBuffer, "nowhere", "");
    EXPECT_EQ(absent.error().name, "MissingKokoroWeight");
    // The capture has been open since before the short buffers, so this single line also shows
    // that NoSpaceLeft logs nothing. It names the bias because that is the first tensor looked up.
    EXPECT_EQ(err.finish(), "[kokoro] missing weight: nowhere.bias_ih_l0\n");
}

TEST(KokoroProsody, AConstantChannelNormalisesToBeta) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& w = engine->model.weights;
    const mx::array s = normal({1, 128}, 1, 0.3f);
    // Channel 0 constant, the others random.
    const mx::array x = mx::concatenate({mx::full({1, 6, 1}, mx::array(2.5f)), normal({1, 6, 31}, 2)}, 2);
    // Each channel is normalised over time. A constant one less its mean is 0 in each frame, so
    // whatever gamma scales it by, only beta is left.
    auto y = kokoro::adaIn(w, "predictor.F0.0.norm1", x, s);
    ASSERT_TRUE(y);
    auto style = kokoro::styleGammaBeta(s, *w.find("predictor.F0.0.norm1.fc.weight"),
                                        *w.find("predictor.F0.0.norm1.fc.bias"));
    ASSERT_TRUE(style);
    const float beta = valuesOf(style->beta)[0];
    const std::vector<float> out = valuesOf(*y);
    // The values are flat with 32 channels a frame, so channel 0 of frame t is at t * 32.
    for (int t = 0; t < 6; ++t) EXPECT_FLOAT_EQ(out[t * 32], beta) << t;
}

TEST(KokoroProsody, APoolWithoutItsBiasIsMissingAndTheCurvesHaveTwoValuesAFrame) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    // The 160 features are 32 of the text and 128 of the style. Five frames come out as ten
    // values, since a block on the way doubles the time axis.
    auto curves = kokoro::prosodyCurves(engine->model.weights, normal({1, 5, 160}, 3), normal({1, 128}, 4, 0.3f));
    ASSERT_TRUE(curves) << curves.error().detail;
    EXPECT_EQ(curves->f0.shape(), (mx::Shape{1, 10}));
    EXPECT_EQ(curves->energy.shape(), (mx::Shape{1, 10}));

    // Erasing from a copy leaves the engine's weights whole.
    weight_map::WeightMap without = engine->model.weights;
    without.map.erase("predictor.F0.1.pool.bias");
    // The pool's weight is still there. A pool with half its tensors must fail and not run without
    // the bias.
    auto y = kokoro::adainResBlk1d(without, "predictor.F0.1", normal({1, 5, 32}, 5), normal({1, 128}, 6));
    ASSERT_FALSE(y);
    EXPECT_EQ(y.error().name, "MissingKokoroWeight");
}

TEST(KokoroGenerator, TheExcitationIsNoiseBelowTenHertzAndSinesAbove) {
    const int factor = 300;
    // The limit itself counts as unvoiced: 10.0 gives noise and 10.001 gives sines. Each value
    // covers 300 samples, so the first 600 of the 1200 are noise alone.
    const std::vector<float> f0 = {0.0f, 10.0f, 10.001f, 220.0f};
    auto excitation = kokoro::sourceExcitation(24000.0f, mx::array(f0.data(), {1, 4}), factor, 9);
    ASSERT_TRUE(excitation);
    ASSERT_EQ(excitation->shape(), (mx::Shape{1, 1200, 9}));
    // The draw the source makes with the seed's key.
    const std::vector<float> noise =
        valuesOf(mx::random::normal({1, 1200, 9}, mx::float32, 0.0f, 1.0f, mx::random::key(9)));
    const std::vector<float> e = valuesOf(*excitation);
    // Equality is exact, so the noise must be drawn with the same shape and key, and scaled by the
    // same float, as in the source.
    for (std::size_t i = 0; i < 600 * 9; ++i) ASSERT_EQ(e[i], 0.033333335f * noise[i]) << i;  // F0 0 and 10
    double sines = 0;
    for (std::size_t i = 600 * 9; i < e.size(); ++i) {
        // Voiced samples carry weaker noise, 0.003 of the same draw. With that taken off, a sine
        // of amplitude 0.1 at most remains; the 1e-6 allows for rounding in the subtraction.
        const float harmonic = e[i] - 0.003f * noise[i];
        ASSERT_LE(std::fabs(harmonic), 0.1f + 1e-6f) << i;
        sines += std::fabs(harmonic);
    }
    // A sine of amplitude 0.1 has a mean magnitude of about 0.064 over full cycles. The lower
    // bound leaves room for partial ones: at 10 Hz a cycle takes 2400 samples, and only 600 are
    // voiced here.
    EXPECT_GT(sines / (600 * 9), 0.02);

    // All unvoiced: noise of deviation 1/30 before the merge.
    auto silent = kokoro::sourceExcitation(24000.0f, mx::zeros({1, 40}), factor, 3);
    ASSERT_TRUE(silent);
    // 40 values * 300 samples * 9 harmonics give 108000 draws, enough for the measured deviation
    // to stay well within the tolerance.
    EXPECT_NEAR(deviation(valuesOf(*silent)), 0.033333335, 0.0005);
}

TEST(KokoroGenerator, OneF0ValueHoldsItsPhaseOverEveryOutputSample) {
    const std::vector<float> f0 = {150.0f};
    auto e = kokoro::sourceExcitation(24000.0f, mx::array(f0.data(), {1, 1}), 300, 4);
    ASSERT_TRUE(e);
    const std::vector<float> noise =
        valuesOf(mx::random::normal({1, 300, 9}, mx::float32, 0.0f, 1.0f, mx::random::key(4)));
    const std::vector<float> v = valuesOf(*e);
    // Compares each sample with sample 0 of the same harmonic, both without their noise. A running
    // 150 Hz sine would pass through 1.875 cycles in these 300 samples; with a single F0 value the
    // phase has no second point to move towards.
    for (std::size_t n = 1; n < 300; ++n)
        for (std::size_t h = 0; h < 9; ++h)
            ASSERT_NEAR(v[n * 9 + h] - 0.003f * noise[n * 9 + h], v[h] - 0.003f * noise[h], 1e-6f) << n;
}

TEST(KokoroGenerator, TwoDecoderFramesGiveSixHundredSamples) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& model = engine->model;
    const std::vector<float> f0 = {0.0f, 130.0f};
    auto source = kokoro::harmonicSource(24000.0f, model.weights, mx::array(f0.data(), {1, 2}), 300, 1);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->shape(), (mx::Shape{1, 600}));
    // A transform of 20 with a hop of 5 over 600 samples gives 600 / 5 + 1 = 121 frames of 20 / 2
    // + 1 = 11 bins, with two values for each bin.
    auto har = kokoro::sourceSpectrum(valuesOf(*source), 20, 5);
    ASSERT_TRUE(har);
    EXPECT_EQ(har->shape(), (mx::Shape{1, 121, 22}));
    const mx::array x = normal({1, 2, 32}, 2, 0.5f), s = normal({1, 128}, 3, 0.3f);
    auto samples = kokoro::generatorForward(model.weights, model.config, x, s, mx::array(f0.data(), {1, 2}), 1);
    ASSERT_TRUE(samples) << samples.error().detail;
    EXPECT_EQ(samples->size(), 600u);
    for (float v : *samples) ASSERT_TRUE(std::isfinite(v));
}

TEST(KokoroGenerator, OverlapAddRestoresEverySampleInsideTheTrimmedEdges) {
    const std::vector<float> window = kokoro::hannWindow(20);
    EXPECT_FLOAT_EQ(window[0], 0.0f);
    // The peak falls exactly on sample 10, which makes this the periodic window. A symmetric one
    // of 20 points would have its peak between two samples.
    EXPECT_FLOAT_EQ(window[10], 1.0f);
    // Nine frames of a windowed constant 1.
    std::vector<float> frames;
    for (int m = 0; m < 9; ++m) frames.insert(frames.end(), window.begin(), window.end());
    const std::vector<float> out = kokoro::overlapAdd(frames, 20, 5, window);
    // Nine frames span 8 * 5 + 20 = 60 samples, and half a window, 10, is cut from each end.
    ASSERT_EQ(out.size(), 40u);
    // Away from the ends four windows overlap, and they add up to 2, or their squares to 1.5. A
    // result of 1 therefore means that the overlap has been divided out, also near the edges,
    // where fewer windows meet.
    for (float v : out) EXPECT_NEAR(v, 1.0f, 1e-6f);
}

TEST(KokoroGenerator, CurveConvolutionHalvesTheCurve) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    // An odd length rounds up, 5 to 3, and a single value stays a single value and does not
    // vanish.
    for (const auto& [length, half] : std::vector<std::pair<int, int>>{{6, 3}, {5, 3}, {1, 1}}) {
        auto y = kokoro::curveConv(engine->model.weights, "decoder.F0_conv", mx::ones({1, length}));
        ASSERT_TRUE(y);
        EXPECT_EQ(y->shape(), (mx::Shape{1, half, 1})) << length;
    }
}

}  // namespace kokoro_blocks_test
