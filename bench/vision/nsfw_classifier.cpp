// One content classification at the classifier's real geometry (ViT-Base,
// 224 × 224, random weights) against the same matrix products run as plain
// OpenBLAS sgemm calls in the same run: the patch projection, per layer the
// four attention projections, the two MLP products and, per head, the two
// attention products. Target: classification time / sgemm time <= 1.3.
#include <cblas.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "models/weight_map.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "vision/nsfw_classifier.h"

#include "../mx/timing.h"

namespace {

struct Product {
    int m, n, k;
};

// The products of one classification, in order.
std::vector<Product> classificationProducts(const nsfw::Geometry& g) {
    const int t = g.tokens(), h = g.hidden, patches = t - 1;
    std::vector<Product> out{{patches, h, 3 * g.patchSize * g.patchSize}};
    for (int l = 0; l < g.layers; ++l) {
        for (int i = 0; i < 4; ++i) out.push_back({t, h, h});
        out.push_back({t, g.intermediate, h});
        out.push_back({t, h, g.intermediate});
        for (int head = 0; head < g.heads; ++head) {
            out.push_back({t, t, g.headDim()});
            out.push_back({t, g.headDim(), t});
        }
    }
    return out;
}

double sgemmSeconds(const std::vector<Product>& products) {
    std::size_t most = 0;
    for (const Product& p : products)
        most = std::max({most, static_cast<std::size_t>(p.m) * p.k, static_cast<std::size_t>(p.k) * p.n,
                         static_cast<std::size_t>(p.m) * p.n});
    std::vector<float> a(most, 0.5f), b(most, 0.25f), c(most);
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    const double seconds = bench::best_seconds(5, [&] {
        for (const Product& p : products)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, p.m, p.n, p.k, 1.0f, a.data(), p.k, b.data(), p.n,
                        0.0f, c.data(), p.n);
    });
    openblas_set_num_threads(1);
    return seconds;
}

// Random weights under the checkpoint's names and layouts.
weight_map::WeightMap randomWeights(const nsfw::Geometry& g) {
    weight_map::WeightMap w;
    std::uint64_t seed = 1;
    auto add = [&](const std::string& name, mx::Shape shape) {
        mx::array a = mx::random::normal(shape, mx::float32, 0.0f, 0.02f, mx::random::key(seed++));
        a.eval();
        w.map.emplace(name, a);
    };
    const int h = g.hidden;
    add("vit.embeddings.patch_embeddings.projection.weight", {h, 3, g.patchSize, g.patchSize});
    add("vit.embeddings.patch_embeddings.projection.bias", {h});
    add("vit.embeddings.cls_token", {1, 1, h});
    add("vit.embeddings.position_embeddings", {1, g.tokens(), h});
    auto linear = [&](const std::string& p, int out, int in) {
        add(p + ".weight", {out, in});
        add(p + ".bias", {out});
    };
    for (int i = 0; i < g.layers; ++i) {
        const std::string p = "vit.encoder.layer." + std::to_string(i);
        for (const char* norm : {".layernorm_before", ".layernorm_after"}) {
            add(p + norm + ".weight", {h});
            add(p + norm + ".bias", {h});
        }
        for (const char* proj : {".attention.attention.query", ".attention.attention.key", ".attention.attention.value",
                                 ".attention.output.dense"})
            linear(p + proj, h, h);
        linear(p + ".intermediate.dense", g.intermediate, h);
        linear(p + ".output.dense", h, g.intermediate);
    }
    add("vit.layernorm.weight", {h});
    add("vit.layernorm.bias", {h});
    linear("classifier", 2, h);
    return w;
}

}  // namespace

int main() {
    const nsfw::Geometry geometry;
    const weight_map::WeightMap weights = randomWeights(geometry);
    auto classifier = nsfw::Classifier::load(weights, geometry);
    if (!classifier) {
        std::fprintf(stderr, "classifier: %s\n", classifier.error().name.c_str());
        return 1;
    }
    mx::array image = mx::random::uniform({1, 3, 512, 512}, mx::float32, mx::random::key(99));
    image.eval();
    (void)classifier->classify(image);  // warm-up
    const double ours = bench::best_seconds(5, [&] { (void)classifier->classify(image); });
    const double anchor = sgemmSeconds(classificationProducts(geometry));
    std::printf("content classifier 224x224 (ViT-Base, 512x512 input): %.1f ms; the same products as sgemm %.1f ms; "
                "ratio %.2f (target <= 1.30)\n",
                ours * 1e3, anchor * 1e3, ours / anchor);
    return 0;
}
