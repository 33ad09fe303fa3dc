#pragma once
// mtp: the multi-token-prediction head some checkpoints ship beside their
// trunk: one extra transformer layer that, from the trunk's last hidden state
// and the token just sampled, predicts the token after it. The MTP decoder
// drafts with it (generate/mtp_decode.h).
//
// Two head families:
// - native (Qwen-family trunks with gated attention): fc over the two
//   normalised inputs, one gated attention layer, a dense SwiGLU MLP or an
//   expert block with a gated shared expert;
// - Hy3 (trunk "hy_v3"): eh_proj, attention without gate, sigmoid-routed
//   experts with a shared MLP and an expert bias.
//
//   if (mtp::hasMtpHead(folder)) {
//       auto head = mtp::loadMtp(folder);          // absent when no source is found
//       if (head && *head) (*head)->bind(trunk);    // checks the trunk, builds the draft head
//   }
//   auto step = mtp::forwardWithMrope(head, trunk, cache, tokens, hidden, pos, true, nullptr);
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "mx/array.h"
#include "transformer/attention_blocks.h"
#include "transformer/moe_layers.h"
#include "transformer/transformer.h"

namespace mtp {

// One projection: a packed weight with its scales and biases, or (scales
// empty) a full-precision weight stored transposed ([in, out]).
using MtpLinear = transformer::Projection;

struct MtpModel {
    mx::array fc;                      // native: [2·hidden, hidden], full precision
    std::optional<MtpLinear> ehProj;   // Hy3 only (its presence marks the family)
    mx::array embedNorm, hiddenNorm, finalNorm;
    mx::array inputLayernorm, postAttentionLayernorm, qNorm, kNorm;
    MtpLinear qProj, kProj, vProj, oProj;
    bool isMoe = false;
    MtpLinear gateProj, upProj, downProj;  // dense MLP
    // The expert block in the trunk's own record form, so the trunk's expert
    // feed-forward runs it: an expert bias selects sigmoid routing (Hy3),
    // routed_scale is the routed scaling factor.
    transformer::MoeExperts moe;
    // Quantization of a projection whose own geometry says nothing.
    std::uint32_t fallbackBits = 4, fallbackGroupSize = 64;
    // The draft-only low-bit copy of the trunk's output projection.
    std::optional<MtpLinear> draftHead;
    std::uint32_t draftHeadBits = 0, draftHeadGroupSize = 0;
    // Acceptance rates learned by one request, the start of the next.
    std::array<float, 8> evSeedRates{};
    std::uint32_t evSeedDepth = 1;
    bool hasEvSeed = false;

    bool isHy3() const { return ehProj.has_value(); }

    // Checks the head against its trunk, then tries to build the draft head
    // (a failure there is logged and leaves the trunk's head in use).
    // Errors: UnsupportedMtpArch, MtpTargetMismatch.
    base::Result<void> bind(const transformer::Transformer& trunk);
    // Requantizes the trunk's quantized output projection to the bits of
    // VANTOR_MTP_DRAFT_HEAD_BITS (default 3), group 64, when that is fewer
    // bits than the trunk's; otherwise builds nothing. Errors: those of
    // requantizeRows and the runtime.
    base::Result<void> buildDraftHead(const transformer::Transformer& trunk);
    // The tensor-op cost profile code (0 … 3) of this head on its trunk; 0
    // whenever a condition fails (always here: the tensor-op lane exists only
    // on the M5 GPU generation).
    std::uint8_t m5NaxCostProfile(transformer::Transformer& trunk) const;
    // Releases every array.
    void deinit();
};

// Where a folder's head lives.
struct MtpSource {
    enum class Kind : std::uint8_t { sidecar, inCheckpoint };
    Kind kind = Kind::sidecar;
    std::string file;  // the sidecar's name relative to the folder
};

// Whether an absolute folder path offers a head (a relative or empty path,
// or a folder that cannot be opened, answers false).
bool hasMtpHead(std::string_view folder);
std::optional<MtpSource> resolveMtpSource(const std::string& folder);
// Whether the file's safetensors header names a head's input projection
// (quoted "mtp.fc.weight", "language_model.mtp.fc.weight",
// "mtp.eh_proj.weight" or "language_model.mtp.eh_proj.weight").
bool safetensorsHeaderHasMtpHead(const std::string& folder, std::string_view file);
// The distinct shards an index's "weight_map" names for head tensors, in
// order of first appearance; empty when it names no head input projection.
std::vector<std::string> mtpShardsFromIndexJson(std::string_view indexText);

// Loads the head of a folder (relative paths resolve against the working
// directory); absent when the folder offers none. Errors: the folder's open
// error, MissingMtpWeight (logged "[mtp] missing tensor: <name>"),
// NoSpaceLeft, NoWeightFiles and the weight loader's, MlxError.
base::Result<std::unique_ptr<MtpModel>> loadMtp(const std::string& folder);

// The folder's head bound to `trunk` for serving, logged as "MTP head ready
// (depth=<cap>)." with the depth cap of its requests (`depth`, else from the
// head's cost profile); none for a folder without a head, or a head that
// fails to load ("Failed to load MTP sidecar: <Error> — disabled.") or to
// bind ("MTP sidecar incompatible with target (<Error>) — disabled."), both
// logged as warnings.
std::unique_ptr<MtpModel> loadBoundHead(const std::string& folder, transformer::Transformer& trunk,
                                        std::uint32_t depth);

// Re-quantizes a (possibly quantized) weight [rows, cols] to affine
// `targetBits` / `targetGroup`, 32,768 rows at a time. Errors:
// UnsupportedDraftHeadShape, UnexpectedQuantizeOutput, MlxError.
base::Result<MtpLinear> requantizeRows(const mx::array& weight, const mx::array& scales, const mx::array& biases,
                                       std::uint32_t groupSize, std::uint32_t bits, std::string_view mode,
                                       std::uint32_t targetGroup, std::uint32_t targetBits);

// Loading steps (exposed for tests).
// The fraction of elements below zero; nullopt when it cannot be computed.
std::optional<float> negativeFraction(const mx::array& norm);
// x + 1 in float32, back in x's type, evaluated.
base::Result<mx::array> foldNormPlusOne(const mx::array& x);
// The mean of an array in float32; nullopt when it cannot be computed.
std::optional<float> arrayMeanF32(const mx::array& x);

// ---- forward ----------------------------------------------------------------

struct HeadStep {
    mx::array logits;  // [1, 1, V] of the last position when asked for, else empty
    mx::array hidden;  // [1, L, H], or [1, 1, H] (the last position) with logits
};

// One pass of the head over L positions: pair i couples tokens[i] with
// hidden[:, i, :] (the trunk state of the position before it). The L
// positions are appended to `cache` (one layer) from `position` on. Errors:
// MlxError, UnexpectedSplitCount, and those of the cache and the trunk's
// expert block. `mrope` (may be null) is the request's multimodal position
// table: a first position inside it rotates by its rows, one past it by
// ordinary rotary embedding at first + position + text_offset.
base::Result<HeadStep> forwardWithMrope(const MtpModel& head, transformer::Transformer& trunk, kv::KVCache& cache,
                                        const mx::array& tokens, const mx::array& hidden, std::uint32_t position,
                                        bool wantLogits, const transformer::MropePositions* mrope);

// x times one of the head's projections: a quantized weight's own geometry
// (else the head's fallback), offered to the verify kernels first.
base::Result<mx::array> qLinearFwd(const MtpModel& head, const mx::array& x, const MtpLinear& p);

// ---- tensor-op cost profile checks ------------------------------------------

bool m5NaxQLinearMatches(const MtpLinear& p, std::uint32_t inWidth, std::uint32_t outRows, std::uint32_t bits,
                         std::uint32_t group);
bool m5NaxNormMatches(const mx::array& norm, std::uint32_t length);
// The seven projections of a dense head layer against widths H (hidden),
// nh·hd (query heads), nkv·hd (key/value heads) and I (intermediate).
struct DenseHeadWidths {
    std::uint32_t hidden = 0, queryWidth = 0, kvWidth = 0, intermediate = 0;
};
bool m5NaxDenseSidecarMatches(const MtpModel& head, const DenseHeadWidths& widths, std::uint32_t bits,
                              std::uint32_t group);

}  // namespace mtp
