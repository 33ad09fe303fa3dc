#pragma once
// The ViT image content classifier that screens generated images: its
// weights, their loading from a checkpoint's weight map, and classify(),
// which resizes one image to the classifier's input and returns the
// probability of the unsafe class (index 1).
//
//   auto weights = weight_map::loadFile(path);
//   auto classifier = nsfw::Classifier::load(*weights);
//   auto p = classifier->classify(image);   // image [N, 3, H, W] float32 in [0, 1]
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace nsfw {

// The classifier's shape; the defaults are the checkpoint's (ViT-Base at 224 × 224).
struct Geometry {
    int imageSize = 224;
    int patchSize = 16;
    int hidden = 768;
    int heads = 12;
    int layers = 12;
    int intermediate = 3072;
    float layerNormEps = 1e-12f;

    int patchesPerSide() const { return imageSize / patchSize; }
    int tokens() const { return patchesPerSide() * patchesPerSide() + 1; }
    int headDim() const { return hidden / heads; }
};

// The geometry a checkpoint's tensors declare: hidden size and patch from the
// patch convolution, the input size from the position table, one head per 64
// hidden units, the layers present from 0 up, the MLP width of layer 0.
// Errors: MissingNsfwWeight (logged by ownWeight), BadNsfwCheckpoint (shapes
// that fit no ViT).
base::Result<Geometry> geometryFromWeights(const weight_map::WeightMap& weights);

// A second handle on the named tensor. A missing name logs
// "[nsfw] MISSING WEIGHT: <name>" and fails with MissingNsfwWeight.
base::Result<mx::array> ownWeight(const weight_map::WeightMap& weights, std::string_view name);

struct LayerNormW {
    mx::array weight, bias;
    static base::Result<LayerNormW> load(const weight_map::WeightMap& weights, std::string_view prefix);
};

// x · weight + bias, the weight stored input-major and contiguous.
struct Linear {
    mx::array weight, bias;
    static base::Result<Linear> load(const weight_map::WeightMap& weights, std::string_view prefix);
    mx::array forward(const mx::array& x) const;
};

struct EncoderLayer {
    LayerNormW before, after;
    Linear query, key, value, output, intermediate, down;
};

class Classifier {
public:
    static base::Result<Classifier> load(const weight_map::WeightMap& weights, const Geometry& geometry = {});

    // The unsafe-class probability of the first image. Errors: NoData (the
    // image is not float32 [N, 3, H, W] with H, W >= 1).
    base::Result<float> classify(const mx::array& image) const;

    // (1, T, hidden) to (1, heads, T, headDim).
    mx::array splitHeads(const mx::array& x) const;

    const Geometry& geometry() const { return geometry_; }

private:
    // The first image resized (bilinear, no antialiasing) to the input size and normalised to 2v − 1, planar.
    std::vector<float> preprocess(const float* pixels, int height, int width) const;

    Geometry geometry_;
    mx::array patchWeight;  // (hidden, patch, patch, 3)
    mx::array patchBias;
    mx::array classToken;
    mx::array positions;
    std::vector<EncoderLayer> layers_;
    LayerNormW final_;
    Linear head_;
};

}  // namespace nsfw
