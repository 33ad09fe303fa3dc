/*
 * Compares the BERT encoder's hidden states with a plain float implementation that reads the
 * weights of the same generated model. load writes a model folder, parses its config and reads its
 * weight map back; the encoder is built from the last two, while Reference works from the values
 * the writer returned. Reference handles one unpadded sequence at a time, so a padded batch is
 * checked row by row against separate runs. The two sides compute differently, hence a tolerance
 * instead of equality. One more test checks that a checkpoint without quantization tensors is
 * refused by name.
 */
#include "transformer/bert_encoder.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/bert_model.h"
#include "fixtures/temp_dir.h"
#include "mx/ops.h"

namespace bert_encoder_test {

using Matrix = std::vector<float>;

// Plain float reference of the encoder over one unpadded sequence.
class Reference {
public:
    Reference(const fixtures::BertFolder& folder, const fixtures::BertGeometry& g) : f_(folder), g_(g) {}

    // Matrices are flat and row-major: feature h of token t is at t * H + h. Each layer adds its
    // input back and normalises after the addition, once for attention and once for the
    // feed-forward part. With no layers the loop is skipped and the normalised embeddings are the
    // result.
    Matrix run(const std::vector<int>& tokens) const {
        const int T = static_cast<int>(tokens.size()), H = g_.hidden;
        Matrix x(static_cast<std::size_t>(T) * H);
        // Positions count from 0 and the token type is always row 0 of its table, which is why
        // that index is h alone.
        for (int t = 0; t < T; ++t)
            for (int h = 0; h < H; ++h)
                x[t * H + h] = at("embeddings.word_embeddings.weight", tokens[t] * H + h) +
                               at("embeddings.position_embeddings.weight", t * H + h) +
                               at("embeddings.token_type_embeddings.weight", h);
        x = layerNorm(x, T, "embeddings.LayerNorm");
        for (int i = 0; i < g_.layers; ++i) {
            const std::string p = "encoder.layer." + std::to_string(i) + ".";
            Matrix q = linear(x, T, H, p + "attention.self.query", H);
            Matrix k = linear(x, T, H, p + "attention.self.key", H);
            Matrix v = linear(x, T, H, p + "attention.self.value", H);
            Matrix a = attention(q, k, v, T);
            Matrix o = linear(a, T, H, p + "attention.output.dense", H);
            // The residual goes in before the normalisation; the other order would be a different
            // architecture.
            for (std::size_t j = 0; j < o.size(); ++j) o[j] += x[j];
            Matrix h1 = layerNorm(o, T, p + "attention.output.LayerNorm");
            Matrix u = linear(h1, T, H, p + "intermediate.dense", g_.intermediate);
            // The tanh approximation of GELU, where 0.7978846 is the square root of 2 / pi. An
            // input of 1 gives 0.5 x (1 + tanh(0.8336)), about 0.841, and 0 gives 0.
            for (float& e : u) e = 0.5f * e * (1.0f + std::tanh(0.7978846f * (e + 0.044715f * e * e * e)));
            Matrix m = linear(u, T, g_.intermediate, p + "output.dense", H);
            for (std::size_t j = 0; j < m.size(); ++j) m[j] += h1[j];
            x = layerNorm(m, T, p + "output.LayerNorm");
        }
        return x;
    }

private:
    // Held by reference, so the folder has to outlive the Reference; the geometry is a copy.
    const fixtures::BertFolder& f_;
    fixtures::BertGeometry g_;

    // Both lookups are range-checked and throw, so a wrong tensor name or a geometry that doesn't
    // fit the folder ends the test instead of comparing against stray values.
    float at(const std::string& name, int i) const { return f_.values.at(name).at(static_cast<std::size_t>(i)); }

    // The weight is stored with one row per output, so output o reads w[o * in] up to w[o * in +
    // in - 1]. With 3 inputs, output 2 uses w[6], w[7] and w[8].
    Matrix linear(const Matrix& x, int T, int in, const std::string& stem, int out) const {
        const Matrix& w = f_.values.at(stem + ".weight");
        const Matrix& b = f_.values.at(stem + ".bias");
        Matrix y(static_cast<std::size_t>(T) * out);
        for (int t = 0; t < T; ++t)
            for (int o = 0; o < out; ++o) {
                // Summing in double keeps the reference's own rounding small beside the difference
                // being measured.
                double acc = b[o];
                for (int i = 0; i < in; ++i) acc += static_cast<double>(x[t * in + i]) * w[o * in + i];
                y[t * out + o] = static_cast<float>(acc);
            }
        return y;
    }

    // Normalises each token over its H features. The variance is divided by H, not H - 1, and the
    // epsilon is added inside the square root, so a row of equal values gives zeros instead of a
    // division by zero, leaving just the bias.
    Matrix layerNorm(const Matrix& x, int T, const std::string& stem) const {
        const int H = g_.hidden;
        Matrix y(x.size());
        for (int t = 0; t < T; ++t) {
            double mean = 0, var = 0;
            for (int h = 0; h < H; ++h) mean += x[t * H + h];
            mean /= H;
            for (int h = 0; h < H; ++h) var += (x[t * H + h] - mean) * (x[t * H + h] - mean);
            var /= H;
            for (int h = 0; h < H; ++h)
                y[t * H + h] = static_cast<float>((x[t * H + h] - mean) / std::sqrt(var + g_.layerNormEps)) *
                                   at(stem + ".weight", h) + at(stem + ".bias", h);
        }
        return y;
    }

    // Head h owns the features h * D to h * D + D - 1 of each token. H has to be a multiple of the
    // head count, or the features left over would stay 0. There is no mask: each token attends to
    // all T tokens, in both directions.
    Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int T) const {
        const int H = g_.hidden, NH = g_.heads, D = H / NH;
        Matrix out(static_cast<std::size_t>(T) * H);
        for (int h = 0; h < NH; ++h)
            for (int i = 0; i < T; ++i) {
                std::vector<double> s(T);
                double mx = -1e30, sum = 0;
                for (int j = 0; j < T; ++j) {
                    double d = 0;
                    for (int e = 0; e < D; ++e) d += q[i * H + h * D + e] * k[j * H + h * D + e];
                    s[j] = d / std::sqrt(static_cast<double>(D));
                    mx = std::max(mx, s[j]);
                }
                // Subtracting the largest score first makes the largest exponential 1, so nothing
                // overflows and the sum is at least 1. Scores of 1000 and 999 become 1 and about
                // 0.368. The inner assignment also stores the exponential back in s for the
                // weighting below.
                for (double& e : s) sum += (e = std::exp(e - mx));
                for (int e = 0; e < D; ++e) {
                    double acc = 0;
                    for (int j = 0; j < T; ++j) acc += s[j] / sum * v[j * H + h * D + e];
                    out[i * H + h * D + e] = static_cast<float>(acc);
                }
            }
        return out;
    }
};

// Members are destroyed in reverse order, so the weights go before the temporary folder they were
// read from.
struct Loaded {
    fixtures::TempDir dir;
    fixtures::BertFolder folder;
    model::ModelConfig config;
    weight_map::WeightMap weights;
};

std::unique_ptr<Loaded> load(const fixtures::BertGeometry& g, bool quantized = true) {
    auto l = std::make_unique<Loaded>();
    l->folder = fixtures::writeBertModelFolder(l->dir.path() / "bert", g, "", 7, quantized);
    auto cfg = model::parseConfig((l->dir.path() / "bert").string());
    EXPECT_TRUE(cfg) << cfg.error().name;
    l->config = *cfg;
    auto w = model::loadWeightsOpt((l->dir.path() / "bert").string(), false);
    EXPECT_TRUE(w) << w.error().name;
    l->weights = std::move(*w);
    return l;
}

// Converts to float32 and makes the array contiguous so that the pointer walks it in row-major
// order. Arrays are lazy, so the buffer can be read only after eval.
std::vector<float> hostValues(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return {f.data<float>(), f.data<float>() + f.size()};
}

// The length of b decides how much is compared, so a may be longer. With an offset of 5 * hidden
// and a b of three tokens, only the first three positions of batch row 1 are looked at and its
// padding is left out.
float maxDiff(const std::vector<float>& a, const std::vector<float>& b, std::size_t offset = 0) {
    float worst = 0;
    for (std::size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::fabs(a[offset + i] - b[i]));
    return worst;
}

TEST(BertEncoder, MatchesFloatReferenceAndMasksPadding) {
    fixtures::BertGeometry g;
    auto l = load(g);
    auto enc = transformer::initBertEncoder(l->config, l->weights);
    ASSERT_TRUE(enc) << enc.error().name;
    ASSERT_EQ((*enc)->layers.size(), 2u);
    Reference ref(l->folder, g);

    const std::vector<int> a = {5, 77, 130, 2, 41}, b = {9, 200, 33};
    auto single = transformer::forwardBertWith(**enc, mx::array(), false, mx::array(a, {1, 5}));
    ASSERT_TRUE(single) << single.error().name;
    EXPECT_EQ(single->shape(), (mx::Shape{1, 5, g.hidden}));
    const auto expectA = ref.run(a);
    EXPECT_LT(maxDiff(hostValues(*single), expectA), 0.04f);

    // A padded batch: row 1 holds b and two padding ids, masked out.
    const float inf = std::numeric_limits<float>::infinity();
    // The mask is added to the attention scores: 0 leaves a score alone and minus infinity turns
    // its weight into 0 after the softmax. The shape {2, 1, 1, 5} gives each row one value per
    // attended position, broadcast over heads and querying positions.
    std::vector<float> mask = {0, 0, 0, 0, 0, 0, 0, 0, -inf, -inf};
    const std::vector<int> ids = {5, 77, 130, 2, 41, 9, 200, 33, 0, 0};
    auto batch = transformer::forwardBertWith(**enc, mx::astype(mx::array(mask, {2, 1, 1, 5}), mx::bfloat16), true,
                                              mx::array(ids, {2, 5}));
    ASSERT_TRUE(batch);
    const auto got = hostValues(*batch);
    EXPECT_LT(maxDiff(got, expectA), 0.04f);
    EXPECT_LT(maxDiff(got, ref.run(b), static_cast<std::size_t>(5 * g.hidden)), 0.04f);

    // Without the mask the padding leaks into row 1.
    auto unmasked = transformer::forwardBertWith(**enc, mx::array(), false, mx::array(ids, {2, 5}));
    ASSERT_TRUE(unmasked);
    // The lower bound shows that the mask matters: without this check, an encoder that ignored
    // padding on both calls could go unnoticed if the padding had little effect.
    EXPECT_GT(maxDiff(hostValues(*unmasked), ref.run(b), static_cast<std::size_t>(5 * g.hidden)), 0.1f);
}

TEST(BertEncoder, NoLayersGivesNormalisedEmbeddings) {
    fixtures::BertGeometry g;
    // Set before load, because the geometry decides which tensors are written as well as what the
    // config says.
    g.layers = 0;
    auto l = load(g);
    auto enc = transformer::initBertEncoder(l->config, l->weights);
    ASSERT_TRUE(enc);
    const std::vector<int> tokens = {3, 4, 5};
    auto out = transformer::forwardBertWith(**enc, mx::array(), false, mx::array(tokens, {1, 3}));
    ASSERT_TRUE(out);
    EXPECT_LT(maxDiff(hostValues(*out), Reference(l->folder, g).run(tokens)), 0.05f);
}

TEST(BertEncoder, UnquantizedCheckpointIsRefused) {
    auto l = load({}, false);
    testing::internal::CaptureStderr();
    auto enc = transformer::initBertEncoder(l->config, l->weights);
    // The capture is ended before the first assertion, since a fatal one would return with stderr
    // still redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().name, "MissingWeight");
    EXPECT_NE(err.find("MISSING WEIGHT: embeddings.word_embeddings.scales"), std::string::npos) << err;
}

}  // namespace bert_encoder_test
