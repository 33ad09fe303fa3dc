// The content classifier against a plain float ViT written here.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fixtures/nsfw_checkpoint.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "models/weight_map.h"
#include "vision/nsfw_classifier.h"

namespace nsfw_classifier_test {

using Weights = std::map<std::string, fixtures::NsfwTensor>;
using Vec = std::vector<double>;

// Recomputes a vision transformer's answer in plain double loops and holds the classifier to it.
// Random images go through resize, then patch embedding, encoder layers and a two-way head in
// unsafeProbability, while the same fixture weights are written to disk, loaded and run by
// nsfw::Classifier. Both sides get the same weights, geometry and pixels, so a difference beyond
// the tolerance lies in the computation. Reference keeps references to its weights and geometry,
// which must outlive it. A second test covers a checkpoint lacking one tensor and images of the
// wrong type or channel count.
struct Reference {
    const Weights& w;
    const fixtures::NsfwGeometry& g;
    // Must divide the hidden width evenly, since the head width is an integer division: 8 / 2 and
    // 12 / 3 both give 4.
    int heads;

    // A misspelt tensor name throws from at() instead of reading as zeros.
    const std::vector<float>& t(const std::string& name) const { return w.at(name).values; }

    // Weights are flat and row-major, one row per output. The sizes come from the bias and from x,
    // not from a stored shape, so x must have the width the weight was made for.
    Vec linear(const std::string& p, const Vec& x) const {
        const auto& W = t(p + ".weight");
        const auto& b = t(p + ".bias");
        const std::size_t out = b.size(), in = x.size();
        Vec y(out);
        for (std::size_t o = 0; o < out; ++o) {
            double s = b[o];
            for (std::size_t i = 0; i < in; ++i) s += W[o * in + i] * x[i];
            y[o] = s;
        }
        return y;
    }
    // Uses the population variance (divided by n, not n - 1). The small term inside the root keeps
    // a constant vector from dividing by zero.
    Vec norm(const std::string& p, const Vec& x) const {
        double mean = 0, var = 0;
        for (double v : x) mean += v;
        mean /= x.size();
        for (double v : x) var += (v - mean) * (v - mean);
        var /= x.size();
        const auto& wt = t(p + ".weight");
        const auto& b = t(p + ".bias");
        Vec y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-12) * wt[i] + b[i];
        return y;
    }

    // Bilinear resize of planar [3, h, w] to the input size (clamped, no antialiasing), then 2v − 1.
    std::vector<Vec> resize(const std::vector<float>& px, int h, int w) const {
        const int S = g.imageSize;
        std::vector<Vec> planes(3, Vec(static_cast<std::size_t>(S) * S));
        // Maps the centre of an output pixel back to the source and returns two neighbours and the
        // weight of the second. With S = 8 and src = 13, output 0 gives 1.625 * 0.5 - 0.5 =
        // 0.3125: pixels 0 and 1, weight 0.3125. With src = 5, output 7 gives 4.1875, and both
        // neighbours clamp to pixel 4, so the weight no longer matters. A source of one pixel
        // likewise always reads pixel 0.
        auto coord = [S](int o, int src) {
            double s = std::max(double(src) / S * (o + 0.5) - 0.5, 0.0);
            int i0 = std::min(int(std::floor(s)), src - 1);
            return std::tuple{i0, std::min(i0 + 1, src - 1), s - std::floor(s)};
        };
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < S; ++y)
                for (int x = 0; x < S; ++x) {
                    auto [y0, y1, fy] = coord(y, h);
                    auto [x0, x1, fx] = coord(x, w);
                    // Reads planar data from the start of px, so in a batch only the first 3 * h *
                    // w values are used.
                    auto p = [&](int yy, int xx) { return double(px[(c * h + yy) * w + xx]); };
                    double top = p(y0, x0) * (1 - fx) + p(y0, x1) * fx;
                    double bottom = p(y1, x0) * (1 - fx) + p(y1, x1) * fx;
                    planes[c][y * S + x] = 2 * (top * (1 - fy) + bottom * fy) - 1;
                }
        return planes;
    }

    // Patch size must divide the image size. An 8-pixel image with patches of 4 gives side 2, so 4
    // patches and the class token make T = 5.
    double unsafeProbability(const std::vector<float>& px, int h, int w) const {
        const int S = g.imageSize, P = g.patchSize, side = S / P, D = g.hidden, dh = D / heads;
        auto planes = resize(px, h, w);
        const auto& pw = t("vit.embeddings.patch_embeddings.projection.weight");
        const auto& pb = t("vit.embeddings.patch_embeddings.projection.bias");
        std::vector<Vec> x;
        // The class token goes in first. The position rows are added by index and the head reads
        // x[0], so both depend on this order.
        x.emplace_back(t("vit.embeddings.cls_token").begin(), t("vit.embeddings.cls_token").end());
        for (int py = 0; py < side; ++py)
            for (int pxi = 0; pxi < side; ++pxi) {
                Vec e(D);
                for (int d = 0; d < D; ++d) {
                    double s = pb[d];
                    for (int c = 0; c < 3; ++c)
                        for (int ky = 0; ky < P; ++ky)
                            for (int kx = 0; kx < P; ++kx)
                                s += pw[((d * 3 + c) * P + ky) * P + kx] * planes[c][(py * P + ky) * S + pxi * P + kx];
                    e[d] = s;
                }
                x.push_back(e);
            }
        const auto& pos = t("vit.embeddings.position_embeddings");
        const std::size_t T = x.size();
        for (std::size_t i = 0; i < T; ++i)
            for (int d = 0; d < D; ++d) x[i][d] += pos[i * D + d];
        for (int l = 0; l < g.layers; ++l) {
            const std::string p = "vit.encoder.layer." + std::to_string(l);
            // Queries, keys and values are taken from x for the whole sequence before any token is
            // updated, so attention never sees a half-updated layer. mixed starts at zero because
            // the heads add into it.
            std::vector<Vec> q(T), k(T), v(T), mixed(T, Vec(D));
            for (std::size_t i = 0; i < T; ++i) {
                Vec hN = norm(p + ".layernorm_before", x[i]);
                q[i] = linear(p + ".attention.attention.query", hN);
                k[i] = linear(p + ".attention.attention.key", hN);
                v[i] = linear(p + ".attention.attention.value", hN);
            }
            // Head hd owns the slice from hd * dh up to (hd + 1) * dh of q, k, v and mixed, so the
            // heads' results end up side by side without a separate join.
            for (int hd = 0; hd < heads; ++hd)
                for (std::size_t i = 0; i < T; ++i) {
                    Vec scores(T);
                    double top = -1e300, sum = 0;
                    for (std::size_t j = 0; j < T; ++j) {
                        double s = 0;
                        for (int e = 0; e < dh; ++e) s += q[i][hd * dh + e] * k[j][hd * dh + e];
                        scores[j] = s / std::sqrt(double(dh));
                        top = std::max(top, scores[j]);
                    }
                    // Subtracting the largest score makes the largest exponential exactly 1, so
                    // the softmax cannot overflow. The loop replaces the scores in place while
                    // summing them.
                    for (double& s : scores) sum += (s = std::exp(s - top));
                    for (std::size_t j = 0; j < T; ++j)
                        for (int e = 0; e < dh; ++e) mixed[i][hd * dh + e] += scores[j] / sum * v[j][hd * dh + e];
                }
            for (std::size_t i = 0; i < T; ++i) {
                Vec o = linear(p + ".attention.output.dense", mixed[i]);
                // The attention residual has to be added before layernorm_after reads x[i], as the
                // feed-forward step works on the updated token.
                for (int d = 0; d < D; ++d) x[i][d] += o[d];
                Vec m = linear(p + ".intermediate.dense", norm(p + ".layernorm_after", x[i]));
                // The exact GELU through erf, not the tanh approximation.
                for (double& a : m) a = a * 0.5 * (1 + std::erf(a / std::sqrt(2.0)));
                Vec down = linear(p + ".output.dense", m);
                for (int d = 0; d < D; ++d) x[i][d] += down[d];
            }
        }
        Vec logits = linear("classifier", norm("vit.layernorm", x[0]));
        // Softmax over two logits reduced to a sigmoid, giving the probability of index 1. Equal
        // logits give 0.5.
        return 1.0 / (1.0 + std::exp(logits[0] - logits[1]));
    }
};

// The fixed seed makes a failing case repeatable. Values are planar, image after image.
std::vector<float> randomImage(int n, int h, int w, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> px(static_cast<std::size_t>(n) * 3 * h * w);
    for (float& v : px) v = dist(rng);
    return px;
}

TEST(NsfwClassifier, MatchesThePlainVitOverGeometriesAndImageSizes) {
    struct Setup {
        fixtures::NsfwGeometry geometry;
        int heads;
    };
    // The two cases run 5 and 10 tokens, with 2 and 3 heads.
    const std::vector<Setup> setups = {{{8, 4, 8, 2, 16}, 2}, {{12, 4, 12, 1, 20}, 3}};
    for (const auto& [fg, heads] : setups) {
        fixtures::TempDir dir;
        const Weights weights = fixtures::nsfwClassifierWeights(fg, 9);
        fixtures::writeNsfwClassifier(dir / "nsfw.safetensors", weights);
        auto map = weight_map::loadFile((dir / "nsfw.safetensors").string());
        ASSERT_TRUE(map.has_value());
        nsfw::Geometry g{fg.imageSize, fg.patchSize, fg.hidden, heads, fg.layers, fg.intermediate};
        auto classifier = nsfw::Classifier::load(*map, g);
        ASSERT_TRUE(classifier.has_value()) << classifier.error().name;
        const Reference reference{weights, fg, heads};
        // Same size, a single pixel, odd sizes larger and smaller, and a batch whose second image is ignored.
        for (auto [n, h, w] : {std::tuple{1, fg.imageSize, fg.imageSize}, std::tuple{1, 1, 1}, std::tuple{1, 13, 7},
                               std::tuple{1, 5, 9}, std::tuple{2, 10, 10}}) {
            std::vector<float> px = randomImage(n, h, w, 100 + h * w);
            mx::array image(px.data(), {n, 3, h, w});
            auto p = classifier->classify(image);
            ASSERT_TRUE(p.has_value());
            // For the batch of two the reference sees only the first image, so a match also shows
            // that the second had no influence.
            EXPECT_NEAR(*p, reference.unsafeProbability(px, h, w), 2e-5) << fg.imageSize << " " << h << "x" << w;
        }
    }
}

TEST(NsfwClassifier, MissingWeightAndBadInput) {
    const fixtures::NsfwGeometry fg{8, 4, 8, 1, 8};
    fixtures::TempDir dir;
    fixtures::writeNsfwClassifier(dir / "nsfw.safetensors", fixtures::nsfwClassifierWeights(fg), "classifier.bias");
    auto map = weight_map::loadFile((dir / "nsfw.safetensors").string());
    ASSERT_TRUE(map.has_value());
    fixtures::OutputCapture capture(2);
    // The third 8-by-4 geometry number is followed by the head count 2, which the fixture geometry
    // does not carry.
    auto classifier = nsfw::Classifier::load(*map, {8, 4, 8, 2, 1, 8});
    const std::string log = capture.finish();
    ASSERT_FALSE(classifier.has_value());
    EXPECT_EQ(classifier.error().name, "MissingNsfwWeight");
    EXPECT_NE(log.find("[nsfw] MISSING WEIGHT: classifier.bias\n"), std::string::npos) << log;

    fixtures::writeNsfwClassifier(dir / "full.safetensors", fixtures::nsfwClassifierWeights(fg));
    auto full = nsfw::Classifier::load(*weight_map::loadFile((dir / "full.safetensors").string()), {8, 4, 8, 2, 1, 8});
    ASSERT_TRUE(full.has_value());
    // The shape is valid here and only the integer type is wrong; the next call has floats but two
    // channels. Both must come back as errors, not as a probability.
    EXPECT_EQ(full->classify(mx::array(std::vector<int>(12, 1).data(), {1, 3, 2, 2})).error().name, "NoData");
    EXPECT_EQ(full->classify(mx::array(std::vector<float>(8, 0.5f).data(), {1, 2, 2, 2})).error().name, "NoData");
}

}  // namespace nsfw_classifier_test
