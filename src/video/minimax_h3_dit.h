#pragma once
// MiniMax-H3's diffusion transformer: one packed sequence of text,
// reference, audio and video rows through a token refiner (text only),
// `depth` modulated blocks and two output heads. Sizes come from the pack
// (DitConfig, minimax_h3_geometry); every tensor is shape-checked at load.
// Projections are the Riro-Zadu linear layers, dense or quantized per
// layer, and carry their LoRA parts themselves (diffusion::Linear).
//
//   auto model = minimax_h3::loadDit(map, minimax_h3::ditConfig(map), mx::bfloat16);
//   model->attachLoras(stack);
//   model->precomputeAdaln(scheduleTimes);      // optional, one-way
//   auto out = model->forward(layout, step, text, video, audio, rope, nullptr, false, {sigma, sv, sa});
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_linear.h"
#include "models/lora.h"
#include "models/weight_map.h"
#include "mx/array.h"
#include "video/minimax_h3_geometry.h"
#include "video/minimax_h3_layout.h"
#include "video/minimax_h3_plan.h"

namespace minimax_h3 {

using riro_zadu::MfLinear;

struct AttnW {
    MfLinear qkv;               // hidden → 3 × heads · headDim, no bias
    mx::array qNorm, kNorm;     // [headDim], compute type
    MfLinear out;               // heads · headDim → hidden
};

struct MlpW {
    MfLinear fc1;  // hidden → 2 × mlpHidden (the SiLU half first)
    MfLinear fc2;  // mlpHidden → hidden
};

// SiLU(t) → chunks × groups × hidden, with its bias and LoRA inside the layer.
struct AdalnW {
    MfLinear linear;
    int chunks = 6, groups = 3;
};

struct DitBlock {
    mx::array norm1, norm2;  // [hidden], compute type
    AttnW attn;
    MlpW mlp;
    std::optional<AdalnW> adaln;  // absent once the modulation is precomputed
};

struct RefinerBlock {
    mx::array norm1, norm2;
    AttnW attn;
    MlpW mlp;
};

// Block chunks: attention shift, scale, gate; MLP shift, scale, gate.
using BlockModulation = std::array<mx::array, 6>;
// Final chunks: shift, scale.
using FinalModulation = std::array<mx::array, 2>;

// The modulation of every block and the final layer for a schedule's times:
// block arrays [3 × times, hidden], row 3i + g for time i and group slot g;
// final arrays [times, hidden].
struct PrecomputedModulation {
    std::vector<double> times;
    std::vector<BlockModulation> blocks;
    FinalModulation final;
};

// The (t, y, x) rotary tables of a window: cos and sin [1, L, 1, 3F].
struct RopeTables {
    mx::array cos, sin;
};

// One slot per block: the attention output [L, hidden] of the step that
// last refreshed it. Owned by the window for one window's sampling.
struct AttnBroadcast {
    std::vector<std::optional<mx::array>> slots;
    explicit AttnBroadcast(std::size_t blocks) : slots(blocks) {}
};

// The sigma of an evaluation and the two schedules' shifts.
struct Sigmas {
    double sigma = 1.0, videoShift = 1.0, audioShift = 1.0;
};

struct ForwardOutput {
    mx::array video;  // [rows of the generated video, 4 · video channels], float32
    mx::array audio;  // [rows of the generated audio, audio channels], float32
};

// Adapter entries bound, per adapter slot of the stack.
using LoraCounts = std::array<std::size_t, lora::kMaxAdapters>;

struct Model {
    DitConfig config;
    mx::Dtype dtype = mx::bfloat16;  // compute type
    std::uint8_t sparseMode = 0;     // 0 dense, 1 mix, 2 spatial, 3 temporal
    std::uint8_t arm = 0;            // profiling arm 0–5

    mx::array videoPatchW, videoPatchB, audioPatchW, audioPatchB;  // float32
    MfLinear conditionProj;                                        // with its bias
    mx::array timeInW, timeInB, timeOutW, timeOutB;                // float32
    mx::array ropeInvFreq;                                         // [F] for each axis, float32
    std::vector<RefinerBlock> refiner;
    mx::array refinerNorm;
    std::vector<DitBlock> blocks;
    mx::array finalNorm;
    std::optional<AdalnW> finalAdaln;
    mx::array videoOutW, videoOutB, audioOutW, audioOutB;  // float32
    std::optional<PrecomputedModulation> precomputed;

    // Velocities of the window's generated video and audio rows. The layout
    // must agree with the inputs: the prompt segment as long as `text`, the
    // video and audio rows consumed exactly, the step's groups covering the
    // sequence in order, the last two segments the generated audio and
    // video. Errors: MiniMaxH3LayoutMismatch naming the disagreement,
    // MlxError. Inputs and the model are unchanged; a broadcast cache may
    // have slots replaced.
    base::Result<ForwardOutput> forward(const PackedLayout& layout, const StepInput& step, const mx::array& text,
                                        const mx::array& video, const mx::array& audio,
                                        const std::optional<RopeTables>& rope, AttnBroadcast* cache, bool refresh,
                                        const Sigmas& sigmas) const;

    // [n, adalnIn] float32 for the times.
    base::Result<mx::array> timeEmbed(std::span<const double> times) const;

    // Fills `precomputed` for the times and releases every AdaLN projection.
    // Errors: MlxError (the blocks already done have lost their projections:
    // the model must not be evaluated then).
    base::Result<void> precomputeAdaln(std::span<const double> times);

    // The text encoder's rows through condition_proj and the refiner blocks
    // (rows already `hidden` wide are only made contiguous). Error: MlxError.
    base::Result<mx::array> refineText(const mx::array& rows) const;

    // Binds every module key's parts (first part of each adapter, scale =
    // adapter scale × part scale); a key with no part leaves its layer as it
    // was. Errors: LoraAfterAdalnPrecompute, LoraShapeMismatch.
    base::Result<LoraCounts> attachLoras(const lora::Stack& stack);
    // Rebinds the blocks' and refiner's attention and MLP layers (not the
    // AdaLN ones) to the stack: a key with no part is emptied. Returns the
    // entries bound. Error: LoraShapeMismatch.
    base::Result<std::size_t> rebindTrunkLoras(const lora::Stack& stack);

    // Every weight and bound LoRA array of the blocks and refiner, for one
    // evaluation before sampling.
    std::vector<mx::array> weightsToEvaluate() const;
};

// The profiling arms a MINIMAX_H3_ABLATE value asks for: unset or empty:
// off; "sdpa" 1, "sdpa_dep" 2, "attn" 3, "mlp" 4, "adaln" 5 on every step;
// "none": on with arm 0; "ladder": by step (2–4 arm 0, 5–7 arm 1, 8–10 arm
// 3, 11–13 arm 4, 14–16 arm 5, others 0). Anything else logs a warning and
// is off.
struct AblationPlan {
    bool on = false;
    bool ladder = false;
    std::uint8_t arm = 0;
    // The arm of step k (from 0).
    std::uint8_t armAt(std::uint32_t step) const;
};
AblationPlan ablationOf(const std::optional<std::string>& value);

// The module keys LoRA binds to, in order: per block qkv, out, fc1, fc2,
// the AdaLN linear; per refiner block qkv, out, fc1, fc2; the final AdaLN.
std::vector<std::string> loraKeys(const DitConfig& config);

// The transformer from transformer.safetensors at `config`'s sizes. Errors:
// MissingMiniMaxH3Weight after "[minimax-h3] MISSING WEIGHT: <name>"
// (tensors), MissingRiroZaduWeight (linear layers), WeightShapeMismatch,
// MiniMaxH3Geometry (a depth past the blocks present, naming the first
// missing one), MlxError. Nothing stays allocated after a failure.
base::Result<Model> loadDit(const weight_map::WeightMap& map, const DitConfig& config, mx::Dtype dtype);

}  // namespace minimax_h3
