#pragma once
// Where LoRA training puts its adapters in the FLUX.2 transformer, and the
// operations over them: injection, counting, unfreezing, collecting under
// the adapter file's keys, and switching the attention adapters off and on.
//
// Positions, in injection order: in each double-stream block attn.toQ, toK,
// toV, addQProj, addKProj, addVProj (always), attn.toOut, toAddOut (output
// projections), ff.activation.proj, ff.linearOut, ffContext.activation.proj,
// ffContext.linearOut (feed-forward); in each single-stream block
// attn.toQkvMlp (always) and attn.toOut (output projections). The scale
// switches reach the ten attention positions, not the feed-forward ones.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/lora_injected_linear.h"
#include "core/lora_training_config.h"
#include "flux2/zedu2_transformer.h"
#include "mx/array.h"

namespace lora_targets {

using lora_injected_linear::LoRAInjectedLinear;
using zedu2_transformer::Zedu2Transformer2DModel;

struct LoRATargetBlocks {
    std::optional<std::vector<int>> doubleBlockIndices;  // absent: every block
    std::optional<std::vector<int>> singleBlockIndices;
    bool includesOutputProjections;
    bool includesFFN;

    static const LoRATargetBlocks all;
    static const LoRATargetBlocks attentionOnly;
    // The same selection as attentionOnly (output projections included).
    static const LoRATargetBlocks attentionWithOutput;

    // "attention" and "attention_output" → attentionOnly; "attention_ffn"
    // and "all" → all.
    static LoRATargetBlocks fromTargetLayers(lora_training_config::LoRATargetLayers layers);

    bool includesDoubleBlock(int index) const;
    bool includesSingleBlock(int index) const;
    bool operator==(const LoRATargetBlocks&) const = default;
};

// Replaces the selected linear layers by adapters of this rank and alpha,
// block by block in index order and position by position in injection order;
// each adapter's loraA is drawn from the next key split off `key`. Logs
// "[Transformer] Applied LoRA with rank R: N LoRA layers, P trainable
// parameters" (N: trainable arrays named loraA or loraB; P: the element count
// of every trainable array). invalidConfiguration, and nothing changes, when
// a selected layer is quantized or not a linear layer.
base::Result<void> applyLoRA(Zedu2Transformer2DModel& model, int rank, std::optional<float> alpha,
                             const LoRATargetBlocks& targets, mx::array key);

// The element count of everything getLoRAParameters returns.
std::int64_t loraParameterCount(const Zedu2Transformer2DModel& model);
// Marks loraA and loraB of every adapter trainable (freezes nothing).
void unfreezeLoRAParameters(Zedu2Transformer2DModel& model);
// Adapter-file key → transposed view of the live matrix: loraAᵀ [rank, in]
// under "….lora_A.weight", loraBᵀ [out, rank] under "….lora_B.weight"
// ("transformer_blocks.3.attn.to_q.lora_A.weight",
// "transformer_blocks.0.ff.linear_out.lora_B.weight",
// "single_transformer_blocks.1.attn.to_out.lora_A.weight").
std::map<std::string, mx::array> getLoRAParameters(const Zedu2Transformer2DModel& model);

// loraScale of the adapters at the ten attention positions.
void setAllLoRAScales(Zedu2Transformer2DModel& model, float scale);
void disableLoRA(Zedu2Transformer2DModel& model);
// Back to each attention adapter's creation scale.
void restoreLoRAScales(Zedu2Transformer2DModel& model);

enum class BlockList { double_, single };
// The adapter at a module path inside block `index` of a block list
// ("attn.toQ", "ff.activation.proj"); none when the index is outside the
// list, the path names no module, or the module there is not an adapter.
LoRAInjectedLinear* adapterAt(const Zedu2Transformer2DModel& model, BlockList list, std::int64_t index,
                              const std::string& path);

}  // namespace lora_targets
