#pragma once
// dflash: the block drafter. A small transformer without an embedding table
// or output head of its own: it reads the target's hidden states after a few
// chosen target layers (the context), projects them into its own KV cache,
// and fills in a whole block in one pass (the last sampled token, then mask
// tokens). Embeddings come from the target's table, logits from the target's
// head or a lower-bit copy of it made at bind time.
//
//   if (dflash::probeIsDflash(folder)) {
//       auto drafter = dflash::loadDflash(folder);   // VANTOR_DFLASH_QUANT_BITS
//       if (drafter) (*drafter)->bind(target);
//   }
//   dflash::appendContext(**drafter, cache, capturedLayers, start);
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace transformer {
struct Transformer;
}

namespace dflash {

enum class LayerType : std::uint8_t { sliding, full };

// "sliding_attention" or "full_attention"; UnknownLayerType otherwise.
base::Result<LayerType> layerTypeFromString(std::string_view text);

struct DflashConfig {
    std::vector<LayerType> layerTypes;        // one per drafter layer
    std::vector<std::uint32_t> targetLayerIds;  // strictly increasing
    std::uint32_t hiddenSize = 0;
    std::uint32_t numLayers = 0;
    std::uint32_t numHeads = 0;
    std::uint32_t numKvHeads = 0;
    std::uint32_t headDim = 0;
    std::uint32_t intermediateSize = 0;
    float rmsNormEps = 0.0f;
    float ropeTheta = 10000.0f;
    std::uint32_t slidingWindow = 0;  // 0: none
    std::uint32_t blockSize = 0;      // tokens per drafted block, at least 2
    std::uint32_t maskTokenId = 0;
};

// Whether a parsed config.json names a block drafter (the three keys
// "block_size", "mask_token_id" and "target_layer_ids" are present).
bool isDflashConfigJson(const nlohmann::json& object);

// The configuration of a drafter's config.json, its keys checked in a fixed
// order, the first failure returned. Errors: NotDflashConfig,
// InvalidDflashConfigValue, InvalidDflashBlockSize, InvalidDflashTargetLayers,
// IncompleteDflashConfig, LayerTypesLengthMismatch, InvalidLayerTypeEntry,
// UnknownLayerType.
base::Result<DflashConfig> parseDflashConfig(const nlohmann::json& root);

// One projection: dense (bits 0; the weight as stored, [out, in], the layout
// this runtime's products read fastest) or packed affine (weight [out,
// packed], scales and biases per group).
struct DflashLinear {
    mx::array weight, scales, biases;
    std::uint32_t bits = 0;
    std::uint32_t groupSize = 0;

    // x [..., in] times the projection → [..., out]. Errors: MlxError.
    base::Result<mx::array> apply(const mx::array& x) const;
};

struct DflashLayer {
    mx::array inputNorm, postAttentionNorm;
    DflashLinear qProj;
    mx::array qNorm;  // per-head norm weight
    DflashLinear kProj;
    mx::array kNorm;
    DflashLinear vProj, oProj, gateProj, upProj, downProj;
    LayerType layerType = LayerType::full;
};

// A draft-only copy of the target's output head at fewer bits (packed affine).
struct DraftHead {
    mx::array weight, scales, biases;
    bool present = false;
    std::uint32_t bits = 0;
    std::uint32_t groupSize = 0;
};

struct DflashModel {
    DflashConfig config;
    DflashLinear contextProj;  // "encoder.fc": concatenated target states → drafter width
    mx::array contextNorm;     // "encoder.output_norm_enc.weight"
    mx::array finalNorm;       // "norm.weight"
    std::vector<DflashLayer> layers;
    DraftHead draftHead;

    // Checks the target (hidden size, mask token, layer ids, a forward path
    // that can capture layer outputs) and builds the draft head when
    // VANTOR_DFLASH_DRAFT_HEAD_BITS asks for one (a failure there is logged
    // and leaves the target's head in use). Errors: DflashTargetMismatch,
    // DflashTargetLayerOutOfRange.
    base::Result<void> bind(const transformer::Transformer& target);
    // The draft head step of bind: a copy of the target's packed head at the
    // bits VANTOR_DFLASH_DRAFT_HEAD_BITS names (2, 3, 4, 6 or 8), built only
    // when that is fewer bits than the head's own. Never fails.
    void buildDraftHead(const transformer::Transformer& target);
};

// The draft head bits a VANTOR_DFLASH_DRAFT_HEAD_BITS value asks for; none
// when unset, unparsable or not one of 2, 3, 4, 6 and 8.
std::optional<std::uint32_t> draftHeadBitsFromSwitch(const std::optional<std::string>& value);

// Whether the folder's config.json (at most 1 MiB) is a drafter's. Never
// fails and logs nothing.
bool probeIsDflash(const std::string& folder);
// The folder's "drafter" subfolder when it holds a block drafter; none for
// an empty or relative folder path (the disk is then not touched).
std::optional<std::string> resolveInDirDrafter(const std::string& folder);
// The bytes of folder/config.json. Errors: those of reading the file, and
// StreamTooLong above 1 MiB.
base::Result<std::string> readConfigFile(const std::string& folder);

// A new handle on a tensor of the map; a missing one logs
// "[dflash] MISSING WEIGHT: <name>" (MissingDflashWeight).
base::Result<mx::array> ownWeight(const weight_map::WeightMap& weights, const std::string& name);
// One projection `prefix`: a packed one kept at its stored precision, a
// dense one quantized to `bits` (0: kept dense) when its input width is a
// multiple of 32. Errors: NoSpaceLeft (a name of 256 bytes or more),
// MissingDflashWeight, UnsupportedDflashQuant, UnexpectedQuantizeOutput, MlxError.
base::Result<DflashLinear> loadLinear(const weight_map::WeightMap& weights, const std::string& prefix,
                                      std::uint32_t inWidth, std::uint32_t bits);

// The requantization bits a VANTOR_DFLASH_QUANT_BITS value asks for: 8 when
// unset; 2, 3, 4, 5, 6 or 8 as given; 0 (keep dense) for anything else.
std::uint32_t quantBitsFromSwitch(const std::optional<std::string>& value);
// Loads a drafter folder with the bits of VANTOR_DFLASH_QUANT_BITS.
base::Result<std::unique_ptr<DflashModel>> loadDflash(const std::string& folder);
// Loads a drafter folder, its dense projections requantized to `bits` (0:
// kept dense); the whole model is evaluated before it returns. Errors: those
// of reading and parsing config.json and the weights, and of loadLinear.
base::Result<std::unique_ptr<DflashModel>> loadDflashQuant(const std::string& folder, std::uint32_t bits);

// Layer ids as the log lines write them: "{ 1, 3 }".
std::string formatLayerIds(std::span<const std::uint32_t> ids);

// The model of a parsed configuration over a weight map (the tensors of a
// drafter folder), as loadDflashQuant builds it.
base::Result<std::unique_ptr<DflashModel>> buildDflash(DflashConfig config, const weight_map::WeightMap& weights,
                                                       std::uint32_t bits);

// Whether the wide tensor-operation verify lane exists on this machine.
bool wideVerifyLaneAvailable();

// x [B, L, in] → heads [B, heads, L, width]: projection, per-head RMS norm,
// rotary embedding over the whole head from position `offset`.
base::Result<mx::array> projectHeads(const mx::array& x, const DflashLinear& linear, const mx::array& norm,
                                     int heads, int width, int offset, float eps, float ropeTheta);
// The same without norm and rotary embedding (values).
base::Result<mx::array> projectHeadsNoNorm(const mx::array& x, const DflashLinear& linear, int heads, int width);

// The additive attention mask [1, 1, B, C + B] (bfloat16) of a drafting
// pass over the block at pos .. pos + B - 1 whose context holds the C
// positions from S: none for a full layer, none for a sliding one while the
// whole span pos + B - 1 - S stays inside `window`; otherwise a query sees
// the keys less than `window` positions away, before or after it.
std::optional<mx::array> blockMask(LayerType type, std::uint32_t window, std::uint64_t S, int C, std::uint64_t pos,
                                   int B);

// Appends the drafter's keys and values of the target positions from `start`
// on to `cache` (one layer per drafter layer): `hidden` holds one state
// [B, L, hidden] per target layer id, in their order. Errors: MlxError and
// those of the cache.
base::Result<void> appendContext(const DflashModel& model, kv::KVCache& cache, std::span<const mx::array> hidden,
                                 std::uint64_t start);

}  // namespace dflash
