/*
 * One fixed table of positions drives everything here: it says where an adapter may sit, which
 * target flag admits it, whether the scale switches reach it and what its adapter-file key looks
 * like. Injection filters the table by block and flag into slots, checks them all, then swaps the
 * linear layers in place. The other operations keep no record of that selection: they walk the
 * whole table again and act wherever a cast finds an adapter. So they also handle a partly
 * injected model, and have nothing to act on until injection has run.
 */
#include "core/lora_targets.h"

#include <algorithm>
#include <array>

#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace lora_targets {
namespace {

// Says which target flag admits a position: `always` depends on the block filter alone, the other
// two also need their flag set.
enum class Governed { always, outputProjections, ffn };

struct Position {
    BlockList list;
    const char* owner;  // module path inside the block
    const char* key;    // the linear child of the owner
    Governed governed;
    // When false, setAllLoRAScales and restoreLoRAScales pass over the adapter, so its scale stays
    // as it was.
    bool scaleSwitch;
    const char* stem;  // the adapter-file key after the block index
};

// Injection order, which is also the order of collecting.
constexpr std::array<Position, 14> kPositions{{
    {BlockList::double_, "attn", "toQ", Governed::always, true, ".attn.to_q"},
    {BlockList::double_, "attn", "toK", Governed::always, true, ".attn.to_k"},
    {BlockList::double_, "attn", "toV", Governed::always, true, ".attn.to_v"},
    {BlockList::double_, "attn", "addQProj", Governed::always, true, ".attn.add_q_proj"},
    {BlockList::double_, "attn", "addKProj", Governed::always, true, ".attn.add_k_proj"},
    {BlockList::double_, "attn", "addVProj", Governed::always, true, ".attn.add_v_proj"},
    {BlockList::double_, "attn", "toOut", Governed::outputProjections, true, ".attn.to_out.0"},
    {BlockList::double_, "attn", "toAddOut", Governed::outputProjections, true, ".attn.to_add_out"},
    {BlockList::double_, "ff.activation", "proj", Governed::ffn, false, ".ff.activation.proj"},
    {BlockList::double_, "ff", "linearOut", Governed::ffn, false, ".ff.linear_out"},
    {BlockList::double_, "ffContext.activation", "proj", Governed::ffn, false, ".ff_context.activation.proj"},
    {BlockList::double_, "ffContext", "linearOut", Governed::ffn, false, ".ff_context.linear_out"},
    {BlockList::single, "attn", "toQkvMlp", Governed::always, true, ".attn.to_qkv_mlp"},
    {BlockList::single, "attn", "toOut", Governed::outputProjections, true, ".attn.to_out"},
}};

const char* listKey(BlockList list) {
    return list == BlockList::double_ ? "transformerBlocks" : "singleTransformerBlocks";
}

const char* filePrefix(BlockList list) {
    return list == BlockList::double_ ? "transformer_blocks." : "single_transformer_blocks.";
}

// The module at a dotted path below `module`, or none.
std::shared_ptr<mx::nn::Module> descend(std::shared_ptr<mx::nn::Module> module, const std::string& path) {
    // Takes one dotted part per turn. For "ff.activation" (13 characters) the first dot is at 2,
    // giving "ff" and start 3; no further dot is found, so min() clamps to 13, giving "activation"
    // and start 14, which ends the loop. A null child ends it early.
    std::size_t start = 0;
    while (module && start <= path.size()) {
        const std::size_t dot = std::min(path.find('.', start), path.size());
        const std::string part = path.substr(start, dot - start);
        try {
            module = module->child(part);
        } catch (const std::exception&) {
            // An exception from the lookup becomes a null result, which lets adapterAt answer "no
            // adapter" for a path that does not exist.
            return nullptr;
        }
        start = dot + 1;
    }
    return module;
}

bool selected(const Position& p, const LoRATargetBlocks& t) {
    switch (p.governed) {
        case Governed::always: return true;
        case Governed::outputProjections: return t.includesOutputProjections;
        case Governed::ffn: return t.includesFFN;
    }
    return false;
}

// An absent list admits every index, while a present but empty one admits none. Duplicates do no
// harm, and an index beyond the block count never matches: {0, 5} on three blocks selects block 0
// only.
bool includes(const std::optional<std::vector<int>>& indices, int index) {
    return !indices || std::find(indices->begin(), indices->end(), index) != indices->end();
}

struct Slot {
    // The parent module rather than the layer itself, because the swap is made by calling
    // replace_child on the parent.
    std::shared_ptr<mx::nn::Module> owner;
    // Points into kPositions, which has static storage, so a slot can be copied or moved freely.
    const Position* position;
    std::string path;  // for messages: "transformerBlocks.0.attn.toQ"
};

// The selected slots in injection order.
std::vector<Slot> selectedSlots(const Zedu2Transformer2DModel& model, const LoRATargetBlocks& t) {
    std::vector<Slot> slots;
    for (BlockList list : {BlockList::double_, BlockList::single}) {
        const auto& blocks = model.child_list(listKey(list));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Numbering restarts at 0 for each list, so the same index can mean a double-stream
            // and a single-stream block; each has its own filter.
            const int index = static_cast<int>(i);
            if (!(list == BlockList::double_ ? t.includesDoubleBlock(index) : t.includesSingleBlock(index))) continue;
            // All positions of one block come before the next block. applyLoRA hands out random
            // keys in this order, so reordering the loops or the table changes which initial
            // values each adapter gets for the same key.
            for (const Position& p : kPositions)
                if (p.list == list && selected(p, t))
                    slots.push_back({descend(blocks[i], p.owner), &p,
                                     std::string(listKey(list)) + "." + std::to_string(i) + "." + p.owner + "." + p.key});
        }
    }
    return slots;
}

// Every position holding an adapter, with its block index.
template <class Visit>
void forEachAdapter(const Zedu2Transformer2DModel& model, Visit&& visit) {
    for (const Position& p : kPositions) {
        const auto& blocks = model.child_list(listKey(p.list));
        for (std::size_t i = 0; i < blocks.size(); ++i)
            if (auto* adapter = adapterAt(model, p.list, static_cast<std::int64_t>(i),
                                          std::string(p.owner) + "." + p.key))
                visit(p, i, *adapter);
    }
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length test must come first: the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// With every flag set a double-stream block yields 12 slots and a single-stream block 2; without
// the feed-forward flag the counts are 8 and 2.
const LoRATargetBlocks LoRATargetBlocks::all{std::nullopt, std::nullopt, true, true};
const LoRATargetBlocks LoRATargetBlocks::attentionOnly{std::nullopt, std::nullopt, true, false};
const LoRATargetBlocks LoRATargetBlocks::attentionWithOutput{std::nullopt, std::nullopt, true, false};

LoRATargetBlocks LoRATargetBlocks::fromTargetLayers(lora_training_config::LoRATargetLayers layers) {
    using lora_training_config::LoRATargetLayers;
    switch (layers) {
        case LoRATargetLayers::attention: return attentionOnly;
        case LoRATargetLayers::attentionOutput: return attentionWithOutput;
        case LoRATargetLayers::attentionFFN:
        case LoRATargetLayers::all: return all;
    }
    return all;
}

bool LoRATargetBlocks::includesDoubleBlock(int index) const { return includes(doubleBlockIndices, index); }
bool LoRATargetBlocks::includesSingleBlock(int index) const { return includes(singleBlockIndices, index); }

LoRAInjectedLinear* adapterAt(const Zedu2Transformer2DModel& model, BlockList list, std::int64_t index,
                              const std::string& path) {
    const auto& blocks = model.child_list(listKey(list));
    // The negative test precedes the cast to size_t, which would turn -1 into a huge index.
    if (index < 0 || index >= static_cast<std::int64_t>(blocks.size())) return nullptr;
    // The returned pointer does not own the adapter; the module tree does, so it must not be kept
    // past a replacement of that module.
    return dynamic_cast<LoRAInjectedLinear*>(descend(blocks[static_cast<std::size_t>(index)], path).get());
}

base::Result<void> applyLoRA(Zedu2Transformer2DModel& model, int rank, std::optional<float> alpha,
                             const LoRATargetBlocks& targets, mx::array key) {
    const std::vector<Slot> slots = selectedSlots(model, targets);
    // The whole selection is checked before the first swap, so an error leaves the model as it
    // was.
    for (const Slot& s : slots) {
        const mx::nn::Module* child = s.owner->child(s.position->key).get();
        // Quantized layers are tested first to get their own message. A null child fails both
        // casts and ends in the second error.
        if (dynamic_cast<const mx::nn::QuantizedLinear*>(child))
            return std::unexpected(zedu2_error::invalidConfiguration(
                "LoRA training needs an unquantized transformer: " + s.path + " is quantized"));
        if (!dynamic_cast<const mx::nn::Linear*>(child))
            return std::unexpected(
                zedu2_error::invalidConfiguration("LoRA training needs a linear layer at " + s.path));
    }
    for (const Slot& s : slots) {
        const auto base = std::dynamic_pointer_cast<mx::nn::Linear>(s.owner->child(s.position->key));
        // One half of the split seeds this adapter and the other is carried on, so no two adapters
        // share a key.
        auto [next, sub] = mx::random::split(key);
        key = next;
        s.owner->replace_child(s.position->key, LoRAInjectedLinear::fromLinear(*base, rank, alpha, sub));
    }
    std::int64_t layers = 0, parameters = 0;
    for (const auto& [path, value] : mx::nn::flatten(model.trainable_parameters())) {
        // Counts matrices, not adapters: one adapter with both matrices trainable adds 2.
        if (endsWith(path, "loraA") || endsWith(path, "loraB")) ++layers;
        parameters += static_cast<std::int64_t>(value.size());
    }
    zedu2_debug::Zedu2Debug::info("[Transformer] Applied LoRA with rank " + std::to_string(rank) + ": " +
                                  std::to_string(layers) + " LoRA layers, " + std::to_string(parameters) +
                                  " trainable parameters");
    return {};
}

std::int64_t loraParameterCount(const Zedu2Transformer2DModel& model) {
    std::int64_t count = 0;
    // Transposing keeps the element count, so a rank 8 adapter on a layer with 64 inputs and 32
    // outputs adds 512 + 256 = 768.
    for (const auto& [key, value] : getLoRAParameters(model)) count += static_cast<std::int64_t>(value.size());
    return count;
}

void unfreezeLoRAParameters(Zedu2Transformer2DModel& model) {
    forEachAdapter(model, [](const Position&, std::size_t, LoRAInjectedLinear& adapter) {
        adapter.unfreeze(false, {"loraA", "loraB"});
    });
    zedu2_debug::Zedu2Debug::info("[Transformer] Unfroze LoRA parameters (loraA, loraB)");
}

std::map<std::string, mx::array> getLoRAParameters(const Zedu2Transformer2DModel& model) {
    // The map sorts keys as text, so block 10 comes before block 2 when it is iterated.
    std::map<std::string, mx::array> out;
    forEachAdapter(model, [&](const Position& p, std::size_t i, const LoRAInjectedLinear& adapter) {
        const std::string stem = filePrefix(p.list) + std::to_string(i) + p.stem;
        out.emplace(stem + ".lora_A.weight", mx::transpose(adapter.loraA()));
        out.emplace(stem + ".lora_B.weight", mx::transpose(adapter.loraB()));
    });
    return out;
}

void setAllLoRAScales(Zedu2Transformer2DModel& model, float scale) {
    forEachAdapter(model, [&](const Position& p, std::size_t, LoRAInjectedLinear& adapter) {
        if (p.scaleSwitch) adapter.setLoraScale(scale);
    });
}

void disableLoRA(Zedu2Transformer2DModel& model) { setAllLoRAScales(model, 0.0f); }

void restoreLoRAScales(Zedu2Transformer2DModel& model) {
    forEachAdapter(model, [](const Position& p, std::size_t, LoRAInjectedLinear& adapter) {
        // The scale is read back from the adapter itself, so nothing has to be saved before
        // switching off, and repeated calls give the same result.
        if (p.scaleSwitch) adapter.setLoraScale(adapter.originalLoraScale());
    });
}

}  // namespace lora_targets
