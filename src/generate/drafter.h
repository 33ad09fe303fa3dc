#pragma once
// drafter: the assistant drafter, a small companion checkpoint ("gemma4_assistant")
// that proposes the next few tokens of a Gemma 4 style target. It has no KV
// cache of its own: each layer computes queries only and attends to the
// cached keys and values of one target layer (the last full or the last
// sliding layer that owns its cache). Its input is the target's embedding of
// a token beside a hidden state of the target's width; its head is its tied
// embedding table or a centroid-ordered head over the best token clusters.
//
//   auto d = drafter::loadDrafter(folder);
//   if (d && (*d)->bind(target)) { ... drafter::layerForward(**d, layer, x, cache, pos) ... }
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace model {
struct ModelConfig;
}
namespace transformer {
struct Transformer;
}

namespace drafter {

// Projections are held as the checkpoint stores them, [out, in] (the matrix
// products of this runtime read that layout fastest); project() applies one.
struct DrafterLayer {
    mx::array inputLayernorm, postAttentionLayernorm, preFeedforwardLayernorm, postFeedforwardLayernorm;
    mx::array qProj;  // [heads × headDim, hidden]
    mx::array qNorm;  // [headDim]
    mx::array oProj;  // [hidden, heads × headDim]
    mx::array gateProj, upProj;  // [intermediate, hidden]
    mx::array downProj;          // [hidden, intermediate]
    mx::array layerScalar;
    std::uint32_t headDim = 0;
    std::int32_t numHeads = 0;
    bool isFull = false;
};

// Every weight is dense (a quantized checkpoint is dequantized to bfloat16 at load).
struct DrafterModel {
    std::vector<std::uint8_t> layerKinds;  // 0 sliding, 1 full
    std::int32_t backboneHiddenSize = 0;
    std::int32_t hiddenSize = 0;
    std::uint32_t numLayers = 0;
    std::int32_t numHeads = 0;
    std::uint32_t headDim = 0;
    std::uint32_t globalHeadDim = 0;  // 0: not given
    std::uint32_t intermediateSize = 0;
    std::uint32_t slidingWindow = 0;
    float slidingRopeTheta = 10000.0f;
    float fullRopeTheta = 10000.0f;
    float partialRotaryFactor = 0.25f;
    bool proportionalRope = false;
    float rmsNormEps = 0.0f;
    std::uint32_t vocabSize = 0;
    std::uint32_t numCentroids = 0;
    std::uint32_t centroidTopK = 0;
    bool tieWordEmbeddings = true;
    bool useOrderedEmbeddings = false;

    mx::array embedTokens;    // [vocab, hidden]
    mx::array finalNorm;      // [hidden]
    mx::array preProjection;  // [hidden, 2 × backbone]
    mx::array postProjection; // [backbone, hidden]
    std::vector<DrafterLayer> layers;
    mx::array centroids;      // [numCentroids, hidden] (centroid head only)
    mx::array tokenOrdering;  // int32 [numCentroids, tokensPerCentroid]
    std::uint32_t tokensPerCentroid = 0;
    bool hasCentroidHead = false;
    mx::array ropeFreqs;      // f32 [d / 2]: proportional rotary periods of full layers
    bool hasRopeFreqs = false;

    // Set by bind.
    float embedScale = 1.0f;
    std::uint32_t slidingTargetLayer = 0;
    bool hasSlidingTarget = false;
    std::uint32_t fullTargetLayer = 0;
    bool hasFullTarget = false;

    // Maps the drafter onto the target: equal backbone width and vocabulary,
    // the embedding scale, the last target layer of each kind that owns its
    // cache, and a dry run of the input projection. Errors:
    // DrafterTargetMismatch, MlxError.
    base::Result<void> bind(transformer::Transformer& target);
};

// x [..., in] times a projection held [out, in] → [..., out] (lazy).
mx::array project(const mx::array& x, const mx::array& w);

// Loads an assistant checkpoint folder (unbound). Errors: UnsupportedDrafterArch,
// MissingBackboneHiddenSize, MissingTextConfig, MissingRmsNormEps,
// IncompleteTextConfig, MissingLayerTypes, InvalidLayerTypes,
// LayerTypesLengthMismatch, InvalidLayerTypeEntry, UnknownLayerType,
// MissingDrafterWeight, UnsupportedDrafterQuant, InvalidCentroidConfig,
// MlxError, and those of reading config.json, parsing it and loading the weights.
base::Result<std::unique_ptr<DrafterModel>> loadDrafter(const std::string& folder);

// A dense handle on a tensor: a packed affine weight (".weight" with
// ".scales" and optional ".biases") dequantized to bfloat16 with the bits and
// group its shapes give for `inWidth`. Errors: MissingDrafterWeight,
// UnsupportedDrafterQuant (8-bit unsigned scales, or no affine geometry), MlxError.
base::Result<mx::array> ownWeightDense(const weight_map::WeightMap& weights, const std::string& name,
                                       std::uint32_t inWidth);

// Tokens per round (drafts plus one) a target gets by default: 8, 4 or 2 for a
// dense "gemma4" of 56 layers or more, 36 to 55, 35 or fewer; 4 otherwise.
std::uint32_t recommendedBlockSize(const model::ModelConfig& target);

// The proportional rotary periods of a full layer of head width d: theta^(2i/d)
// for the rotating pairs of factor × d, infinity (no rotation) for the rest; d / 2 entries.
base::Result<mx::array> proportionalRopeFreqs(std::uint32_t d, float factor, float theta);

// The target's embedding of one token (int32 [1]) → [1, 1, backbone] bfloat16,
// times the embedding scale. Errors: MlxError.
base::Result<mx::array> embedTargetTokenArr(const DrafterModel& drafter, transformer::Transformer& target,
                                            const mx::array& token);

// One drafter layer over x [1, 1, hidden] at position `position`, attending to
// the target cache's layer of its kind. Lazy. Errors: DrafterTargetMismatch,
// TargetCacheUninitialized, MlxError, and those of the cache.
base::Result<mx::array> layerForward(const DrafterModel& drafter, const DrafterLayer& layer, const mx::array& x,
                                     const kv::KVCache& targetCache, std::uint32_t position);

// Logits [1, 1, vocab] of final-normed drafter states xn [1, 1, hidden]: the
// centroid-ordered head when the drafter has one (the tokens of the K best
// centroids scored, every other token one below the worst of them), else the
// tied embedding table. Lazy. Errors: DrafterMissingLmHead (untied, no
// centroid head), MlxError.
base::Result<mx::array> headLogits(const DrafterModel& drafter, const mx::array& xn);

}  // namespace drafter
