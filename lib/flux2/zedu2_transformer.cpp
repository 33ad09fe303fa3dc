/*
 * Predicts the image tokens in three steps shared by the plain, extract and cached passes:
 * prologue embeds the inputs and builds the conditioning, run sends image and text through the
 * double-stream blocks and then as one joined sequence through the single-stream blocks, and the
 * output layer reads the image rows. The public calls check their inputs first and differ in
 * whether reference tokens are present and what happens to the cache. Row order is text,
 * reference, image throughout, and the rotary tables, the joined sequence and the final slice all
 * depend on it. In training the plain pass can route blocks through checkpoint wrappers, which
 * carry all block inputs in one flat list addressed by position.
 */
#include "flux2/zedu2_transformer.h"

#include "flux2/mlx_checkpoint.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "flux2/zedu2_layers.h"
#include "flux2/zedu2_modulation.h"
#include "flux2/zedu2_parallel_attention.h"
#include "flux2/zedu2_single_transformer_block.h"
#include "flux2/zedu2_timestep_embeddings.h"
#include "flux2/zedu2_transformer_block.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace zedu2_transformer {
namespace {

using weight_loader::shapeText;
using zedu2_debug::Zedu2Debug;
using zedu2_layers::call;
using zedu2_modulation::ModulationParams;
using zedu2_rope::RotaryTables;
using zedu2_single_transformer_block::Zedu2SingleTransformerBlock;
using zedu2_transformer_block::Modulations;
using zedu2_transformer_block::Zedu2TransformerBlock;

std::vector<int> axes(const zedu2_config::Zedu2TransformerConfig& config) {
    return {config.axesDimsRope.begin(), config.axesDimsRope.end()};
}

// Rows [begin, end) of the sequence axis of [B, S, D].
mx::array rowsFrom(const mx::array& h, int begin) {
    return mx::slice(h, {0, begin, 0}, {h.shape(0), h.shape(1), h.shape(2)});
}

// Each set takes three consecutive slots in the order shift, scale, gate; setsAt reads them back
// with the same stride, so the two must change together.
void pushSets(std::vector<mx::array>& list, const Modulations& sets) {
    for (const ModulationParams& p : sets) list.insert(list.end(), {p.shift, p.scale, p.gate});
}

// With first = 5 and count = 2 this reads slots 5 to 7 and 8 to 10, so the next group starts at
// 11. The list must hold at least first + 3 * count arrays.
Modulations setsAt(const std::vector<mx::array>& list, std::size_t first, std::size_t count) {
    Modulations sets;
    for (std::size_t k = 0; k < count; ++k)
        sets.push_back({list[first + 3 * k], list[first + 3 * k + 1], list[first + 3 * k + 2]});
    return sets;
}

// The inputs followed by the module's trainable parameters, and a function
// that puts the list's parameters (from index `first`) back into the module.
struct Checkpointed {
    std::vector<mx::array> inputs;
    std::function<void(const std::vector<mx::array>&)> restore;
};

// Passing the weights as inputs lets the checkpointed function take them from its argument list
// instead of from arrays captured in the module. Parameters that are not trainable stay in the
// module untouched.
Checkpointed withParameters(mx::nn::Module& module, std::vector<mx::array> inputs) {
    // Taken before the parameters are appended, so it marks where they begin.
    const std::size_t first = inputs.size();
    const mx::nn::Tree params = module.trainable_parameters();
    for (auto& [path, value] : mx::nn::flatten(params)) inputs.push_back(value);
    // The module is captured by reference and must outlive the returned function; the parameter
    // tree is captured by value and supplies the structure to refill.
    return {std::move(inputs), [&module, params, first](const std::vector<mx::array>& list) {
                // The counter is local to each call, so a repeated run of the body starts again at
                // the first parameter.
                std::size_t i = first;
                // Matching is by position alone: map_leaves has to visit the leaves in the order
                // in which flatten listed them.
                module.update(mx::nn::map_leaves(params, [&](const mx::array&) { return list[i++]; }));
            }};
}

std::pair<mx::array, mx::array> checkpointedDouble(Zedu2TransformerBlock& block, const mx::array& x, const mx::array& c,
                                                   const mx::array& temb, const RotaryTables& tables,
                                                   const Modulations& img, const Modulations& txt) {
    // Slots: 0 image, 1 text, 2 temb, 3 cos, 4 sin, 5 to 10 the image sets, 11 to 16 the text
    // sets, parameters from 17. The body's indices are fixed to this layout and to exactly two
    // sets per stream, so adding an input means renumbering them.
    std::vector<mx::array> list = {x, c, temb, tables.cos, tables.sin};
    pushSets(list, img);
    pushSets(list, txt);
    Checkpointed cp = withParameters(block, std::move(list));
    auto body = [&block, restore = cp.restore](const std::vector<mx::array>& in) {
        // Must come before the block call, so that the block computes with the weights of this
        // argument list.
        restore(in);
        auto [c2, x2] = block(in[0], in[1], RotaryTables{in[3], in[4]}, setsAt(in, 5, 2), setsAt(in, 11, 2));
        return std::vector<mx::array>{c2, x2};
    };
    const std::vector<mx::array> out = mlx_checkpoint::checkpoint(mlx_checkpoint::ArrayFunction(body))(cp.inputs);
    return {out[0], out[1]};
}

mx::array checkpointedSingle(Zedu2SingleTransformerBlock& block, const mx::array& h, const mx::array& temb,
                             const RotaryTables& tables, const Modulations& mod) {
    // Slots: 0 the joined sequence, 1 temb, 2 cos, 3 sin, 4 shift, 5 scale, 6 gate, parameters
    // from 7.
    std::vector<mx::array> list = {h, temb, tables.cos, tables.sin};
    pushSets(list, mod);
    Checkpointed cp = withParameters(block, std::move(list));
    auto body = [&block, restore = cp.restore](const std::vector<mx::array>& in) {
        restore(in);
        // The block is spelled out here as normalisation, attention and gated residual rather than
        // called whole. Since checkpointing must not change the prediction, a change to the
        // block's own forward has to be mirrored in these steps.
        const mx::array n = block.modulatedNorm(in[0], setsAt(in, 4, 1));
        const mx::array a = block.child_as<zedu2_parallel_attention::Zedu2ParallelSelfAttention>("attn")(
            n, RotaryTables{in[2], in[3]});
        return std::vector<mx::array>{mx::add(in[0], zedu2_modulation::applyGate(a, in[6]))};
    };
    return mlx_checkpoint::checkpoint(mlx_checkpoint::ArrayFunction(body))(cp.inputs)[0];
}

}  // namespace

struct Zedu2Transformer2DModel::Prologue {
    mx::array x, c, temb;
    RotaryTables tables;
    Modulations imgMod, txtMod;
    // Stays 0 without reference tokens, which lets run use the same slice offset in all passes.
    int referenceCount = 0;
};

Zedu2Transformer2DModel::Zedu2Transformer2DModel(const zedu2_config::Zedu2TransformerConfig& config,
                                                 MemoryOptimizationConfig memoryOptimization)
    : config_(config), memoryOptimization_(memoryOptimization), posEmbed_(axes(config), config.ropeTheta, 8) {
    const int dim = static_cast<int>(config.innerDim());
    const int heads = static_cast<int>(config.numAttentionHeads), headDim = static_cast<int>(config.attentionHeadDim);
    register_child("xEmbedder", zedu2_layers::linear(static_cast<int>(config.inChannels), dim));
    register_child("contextEmbedder", zedu2_layers::linear(static_cast<int>(config.jointAttentionDim), dim));
    // The sinusoidal projection is 256 wide, 128 cosines followed by 128 sines, and the perceptron
    // widens it to dim.
    register_child("timeGuidanceEmbed", std::make_shared<zedu2_timestep_embeddings::Zedu2TimestepGuidanceEmbeddings>(
                                            256, dim, config.guidanceEmbeds));
    // Double-stream blocks need two sets per stream, set 0 around attention and set 1 around the
    // feed-forward; the single-stream blocks below get one. These modules belong to the model, not
    // to the blocks, so all blocks of a kind share the same sets.
    register_child("doubleStreamModulationImg", std::make_shared<zedu2_modulation::Zedu2Modulation>(dim, 2));
    register_child("doubleStreamModulationTxt", std::make_shared<zedu2_modulation::Zedu2Modulation>(dim, 2));
    register_child("singleStreamModulation", std::make_shared<zedu2_modulation::Zedu2Modulation>(dim, 1));
    std::vector<std::shared_ptr<mx::nn::Module>> blocks, singleBlocks;
    for (std::int64_t i = 0; i < config.numLayers; ++i)
        blocks.push_back(std::make_shared<Zedu2TransformerBlock>(dim, heads, headDim, config.mlpRatio));
    for (std::int64_t i = 0; i < config.numSingleLayers; ++i)
        singleBlocks.push_back(std::make_shared<Zedu2SingleTransformerBlock>(dim, heads, headDim, config.mlpRatio));
    register_list("transformerBlocks", std::move(blocks));
    register_list("singleTransformerBlocks", std::move(singleBlocks));
    register_child("normOut", std::make_shared<zedu2_modulation::AdaLayerNormContinuous>(dim, 1e-6f));
    register_child("projOut", zedu2_layers::linear(dim, static_cast<int>(config.outChannels)));
}

// Does the work that precedes the block loops. Reference tokens and their ids are both optional
// and have to be given together, or the rotary tables would not have one row per token.
Zedu2Transformer2DModel::Prologue Zedu2Transformer2DModel::prologue(const TransformerInputs& in,
                                                                    const std::optional<mx::array>& reference,
                                                                    const std::optional<mx::array>& refIds, bool log) {
    Prologue p;
    p.x = call(*this, "xEmbedder", in.hiddenStates);
    p.c = call(*this, "contextEmbedder", in.encoderHiddenStates);
    if (reference) {
        p.referenceCount = reference->shape(1);
        // Reference tokens go through the same embedder as the image tokens and are placed in
        // front of them on the sequence axis.
        p.x = mx::concatenate({call(*this, "xEmbedder", *reference), p.x}, 1);
    }
    if (log) Zedu2Debug::verbose("After projection - imgHS: " + shapeText(p.x.shape()) + ", txtHS: " + shapeText(p.c.shape()));
    // Scales the timestep before the sinusoids, so 0.5 becomes 500; guidance gets the same factor,
    // 3.5 becoming 3500.
    const mx::array t = mx::multiply(in.timestep, mx::array(1000.0f));
    std::optional<mx::array> g;
    if (in.guidance) g = mx::multiply(*in.guidance, mx::array(1000.0f));
    p.temb = child_as<zedu2_timestep_embeddings::Zedu2TimestepGuidanceEmbeddings>("timeGuidanceEmbed")(t, g);
    if (log) Zedu2Debug::verbose("temb shape: " + shapeText(p.temb.shape()));
    // The ids must follow the row order of the joined sequence. With 512 text, 1024 reference and
    // 4096 image tokens, the tables have 5632 rows and the image starts at row 1536.
    std::vector<mx::array> ids = {in.txtIds};
    if (refIds) ids.push_back(*refIds);
    ids.push_back(in.imgIds);
    p.tables = posEmbed_(mx::concatenate(ids, 0));
    if (log) Zedu2Debug::verbose("RoPE shapes - cos: " + shapeText(p.tables.cos.shape()) +
                                 ", sin: " + shapeText(p.tables.sin.shape()));
    p.imgMod = child_as<zedu2_modulation::Zedu2Modulation>("doubleStreamModulationImg")(p.temb);
    p.txtMod = child_as<zedu2_modulation::Zedu2Modulation>("doubleStreamModulationTxt")(p.temb);
    if (log) Zedu2Debug::verbose("imgMod count: " + std::to_string(p.imgMod.size()) + ", first shift: " +
                                 (p.imgMod.empty() ? std::string("[]") : shapeText(p.imgMod[0].shift.shape())));
    return p;
}

// Evaluates the pending graph after each n-th block of a phase; zero or a negative frequency turns
// this off. The index restarts in the single-stream phase, so with n = 4 and 5 double-stream
// blocks the points are double block 3 and then single block 3.
void Zedu2Transformer2DModel::evalPoint(Pass pass, const std::vector<mx::array>& streams, std::size_t index,
                                        const char* phase) const {
    const int n = memoryOptimization_.evalFrequency;
    if (n <= 0 || (index + 1) % static_cast<std::size_t>(n) != 0) return;
    // Under gradient checkpointing the plain pass skips these points; the extract and cached
    // passes do not consult that flag.
    if (pass == Pass::plain && gradientCheckpointing_) return;
    mx::eval(streams);
    // Clearing the memory cache and logging are limited to the plain pass.
    if (pass != Pass::plain) return;
    if (memoryOptimization_.clearCacheOnEval) mx::clear_cache();
    Zedu2Debug::verbose(std::string("Eval at ") + phase + "-stream block " + std::to_string(index));
}

// Governed by its own switch and independent of evalFrequency, so it can act even when the
// per-block points are off.
void Zedu2Transformer2DModel::evalBetweenPhases(Pass pass, const std::vector<mx::array>& streams) const {
    if (!memoryOptimization_.evalBetweenPhases) return;
    mx::eval(streams);
    if (pass != Pass::plain) return;
    if (memoryOptimization_.clearCacheOnEval) mx::clear_cache();
    Zedu2Debug::verbose("Eval between double/single stream phases");
}

// The cache pointer is dereferenced only in the extract and cached passes, so the plain pass may
// hand in null. Extract writes one entry per block and cached reads the entry with the same index.
mx::array Zedu2Transformer2DModel::run(Prologue& p, Pass pass, zedu2_kv_cache::TransformerKVCache* cache) {
    const bool plain = pass == Pass::plain, checkpointed = plain && gradientCheckpointing_;
    const auto& blocks = child_list("transformerBlocks");
    mx::array x = p.x, c = p.c;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // The reference cast throws std::bad_cast if a list element has been replaced by a module
        // of another type.
        auto& block = dynamic_cast<Zedu2TransformerBlock&>(*blocks[i]);
        const int index = static_cast<int>(i);
        if (plain) Zedu2Debug::verbose("Double-stream block " + std::to_string(i));
        if (checkpointed) {
            // Blocks take the image stream first but return the text stream first, hence the order
            // in the tie; swapping it would exchange the streams without a type error.
            std::tie(c, x) = checkpointedDouble(block, x, c, p.temb, p.tables, p.imgMod, p.txtMod);
        } else if (pass == Pass::plain) {
            std::tie(c, x) = block(x, c, p.tables, p.imgMod, p.txtMod);
        } else if (pass == Pass::extract) {
            auto [c2, x2, entry] = block.callWithKVExtraction(x, c, p.tables, p.imgMod, p.txtMod, p.referenceCount);
            cache->setDoubleStream(index, std::move(entry));
            c = c2, x = x2;
        } else {
            // Dereferencing needs an entry for this index; forwardKVCached runs checkCache before
            // it gets here.
            std::tie(c, x) = block.callWithKVCached(x, c, p.tables, p.imgMod, p.txtMod, *cache->doubleStreamEntry(index));
        }
        if (plain)
            Zedu2Debug::verbose("After block " + std::to_string(i) + " - imgHS: " + shapeText(x.shape()) +
                                ", txtHS: " + shapeText(c.shape()));
        evalPoint(pass, {x, c}, i, "double");
    }
    evalBetweenPhases(pass, {x, c});

    // Remembered before the streams are joined, because afterwards nothing in h marks where the
    // text ends.
    const int textLen = c.shape(1);
    mx::array h = mx::concatenate({c, x}, 1);
    if (plain) Zedu2Debug::verbose("Single-stream input (combined): " + shapeText(h.shape()));
    // Computed once from temb and reused by all single-stream blocks.
    const Modulations singleMod = child_as<zedu2_modulation::Zedu2Modulation>("singleStreamModulation")(p.temb);
    const auto& singleBlocks = child_list("singleTransformerBlocks");
    for (std::size_t i = 0; i < singleBlocks.size(); ++i) {
        auto& block = dynamic_cast<Zedu2SingleTransformerBlock&>(*singleBlocks[i]);
        const int index = static_cast<int>(i);
        if (checkpointed) {
            h = checkpointedSingle(block, h, p.temb, p.tables, singleMod);
        } else if (pass == Pass::plain) {
            h = block(h, std::nullopt, p.tables, singleMod);
        } else if (pass == Pass::extract) {
            auto [h2, entry] = block.callWithKVExtraction(h, p.tables, singleMod, textLen, p.referenceCount);
            cache->setSingleStream(index, std::move(entry));
            h = h2;
        } else {
            h = block.callWithKVCached(h, p.tables, singleMod, *cache->singleStreamEntry(index), textLen);
        }
        evalPoint(pass, {h}, i, "single");
    }
    // Drops the text and any reference rows: 512 text and 1024 reference rows give a start of
    // 1536. In the cached pass the count is 0, since the reference tokens are not in the sequence,
    // and the slice starts right after the text.
    const mx::array image = rowsFrom(h, textLen + p.referenceCount);
    if (plain) Zedu2Debug::verbose("After single blocks (image only): " + shapeText(image.shape()));
    const mx::array normed = child_as<zedu2_modulation::AdaLayerNormContinuous>("normOut")(image, p.temb);
    return call(*this, "projOut", normed);
}

base::Result<mx::array> Zedu2Transformer2DModel::operator()(const TransformerInputs& inputs) {
    if (auto checked = zedu2_transformer_inputs::checkInputs(config_, inputs); !checked)
        return std::unexpected(checked.error());
    return mx::capture([&] {
        Zedu2Debug::verbose("=== Transformer Forward ===");
        Zedu2Debug::verbose("hiddenStates: " + shapeText(inputs.hiddenStates.shape()));
        Zedu2Debug::verbose("encoderHiddenStates: " + shapeText(inputs.encoderHiddenStates.shape()));
        Zedu2Debug::verbose("timestep: " + shapeText(inputs.timestep.shape()));
        Prologue p = prologue(inputs, std::nullopt, std::nullopt, true);
        return run(p, Pass::plain, nullptr);
    });
}

base::Result<mx::array> Zedu2Transformer2DModel::forward(const mx::array& latents, const mx::array& encoderHiddenStates,
                                                         const mx::array& timestep,
                                                         const std::optional<mx::array>& guidance, int height,
                                                         int width) {
    // The rank is checked here because shape(1) is read below to build the text ids, before
    // operator() makes its own checks.
    if (encoderHiddenStates.ndim() != 3)
        return std::unexpected(zedu2_error::invalidConfiguration("encoderHiddenStates must have rank 3, got " +
                                                                 shapeText(encoderHiddenStates.shape())));
    return (*this)({latents, encoderHiddenStates, timestep, guidance, zedu2_rope::generateImagePositionIDs(height, width),
                    zedu2_rope::generateTextPositionIDs(encoderHiddenStates.shape(1))});
}

base::Result<std::pair<mx::array, zedu2_kv_cache::TransformerKVCache>> Zedu2Transformer2DModel::forwardKVExtract(
    const TransformerInputs& inputs, const mx::array& referenceHiddenStates, const mx::array& refIds) {
    if (auto checked = zedu2_transformer_inputs::checkInputs(config_, inputs); !checked)
        return std::unexpected(checked.error());
    if (auto checked = zedu2_transformer_inputs::checkReference(config_, inputs, referenceHiddenStates, refIds); !checked)
        return std::unexpected(checked.error());
    return mx::capture([&] {
        Prologue p = prologue(inputs, referenceHiddenStates, refIds, false);
        // Built after the prologue, which takes the reference count from the token tensor; run
        // then fills it through the pointer before it is moved into the result.
        zedu2_kv_cache::TransformerKVCache cache(p.referenceCount);
        mx::array out = run(p, Pass::extract, &cache);
        return std::pair{std::move(out), std::move(cache)};
    });
}

base::Result<mx::array> Zedu2Transformer2DModel::forwardKVCached(const TransformerInputs& inputs,
                                                                 const zedu2_kv_cache::TransformerKVCache& kvCache) {
    if (auto checked = zedu2_transformer_inputs::checkInputs(config_, inputs); !checked)
        return std::unexpected(checked.error());
    if (auto checked = zedu2_transformer_inputs::checkCache(config_, inputs, kvCache); !checked)
        return std::unexpected(checked.error());
    return mx::capture([&] {
        // No reference is passed, so the rotary tables cover only text and image rows.
        Prologue p = prologue(inputs, std::nullopt, std::nullopt, false);
        // run takes a mutable pointer, so it gets a local copy and the caller's const cache can
        // serve further steps.
        zedu2_kv_cache::TransformerKVCache cache = kvCache;
        return run(p, Pass::cached, &cache);
    });
}

}  // namespace zedu2_transformer
