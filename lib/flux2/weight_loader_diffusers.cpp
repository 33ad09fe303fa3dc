// The diffusers transformer layout: snake-case module names, optionally
// under "transformer.", with quantized weights stored as a "._data" tensor
// and a "._scale" tensor. A table already in the model's own naming passes
// through unchanged.
#include <utility>
#include <vector>

#include "base/float_text.h"
#include "flux2/key_rules.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace weight_loader {
namespace {

using zedu2_debug::Zedu2Debug;

// Fragment replacements, in order: each runs on the output of the one
// before, so longer fragments come before the shorter ones they contain.
const key_rules::Rule kKeyRules[] = {
    {"single_transformer_blocks.", "singleTransformerBlocks."},
    {"single_transformerBlocks.", "singleTransformerBlocks."},
    {"transformer_blocks.", "transformerBlocks."},
    {"attn.to_q.", "attn.toQ."},
    {"attn.to_k.", "attn.toK."},
    {"attn.to_v.", "attn.toV."},
    {"attn.to_out.0.", "attn.toOut."},
    {"attn.toOut.0.", "attn.toOut."},
    {"attn.add_q_proj.", "attn.addQProj."},
    {"attn.add_k_proj.", "attn.addKProj."},
    {"attn.add_v_proj.", "attn.addVProj."},
    {"attn.to_add_out.", "attn.toAddOut."},
    {"attn.to_qkv_mlp_proj.", "attn.toQkvMlp."},
    {"attn.to_out.", "attn.toOut."},
    {"attn.norm_q.", "attn.normQ."},
    {"attn.norm_k.", "attn.normK."},
    {"attn.norm_added_q.", "attn.normAddedQ."},
    {"attn.norm_added_k.", "attn.normAddedK."},
    {"norm1_context.", "norm1Context."},
    {"norm2_context.", "norm2Context."},
    {"ff_context.linear_in.", "ffContext.activation.proj."},
    {"ff_context.linear_out.", "ffContext.linearOut."},
    {".ff.linear_in.", ".ff.activation.proj."},
    {".ff.linear_out.", ".ff.linearOut."},
    {"ff_context.", "ffContext."},
    {"linear_in.", "activation.proj."},
    {"linear_out.", "linearOut."},
    {"x_embedder.", "xEmbedder."},
    {"context_embedder.", "contextEmbedder."},
    {"time_text_embed.", "timeGuidanceEmbed."},
    {"time_guidance_embed.", "timeGuidanceEmbed."},
    {"timestep_embedder.", "timestepEmbedder."},
    {"guidance_embedder.", "guidanceEmbedder."},
    {"linear_1.", "linear1."},
    {"linear_2.", "linear2."},
    {"double_stream_modulation_img.", "doubleStreamModulationImg."},
    {"double_stream_modulation_txt.", "doubleStreamModulationTxt."},
    {"single_stream_modulation.", "singleStreamModulation."},
    {"norm_out.", "normOut."},
    {"proj_out.", "projOut."},
};

// Counted in weights that had a usable scale, not in table entries. MLX arrays are lazy, so until
// an evaluation runs, each product keeps its integer source and float32 intermediate reachable.
constexpr int kEvaluationInterval = 50;

// shape, and mean, max and min of the absolute values in the tensor's type.
std::string statistics(const mx::array& tensor) {
    using float_text::floatText;
    // Taken on magnitudes, so min is the value nearest zero rather than the most negative one:
    // {-3, 1, 2} gives mean 2, max 3, min 1.
    const mx::array a = mx::abs(tensor);
    const mx::array mean = mx::mean(a), max = mx::max(a), min = mx::min(a);
    // Evaluating the three together computes the shared magnitudes once; the item calls below then
    // only read finished scalars.
    mx::eval({mean, max, min});
    return "shape=" + shapeText(tensor.shape()) + ", mean=" + floatText(mean.item<float>()) +
           ", max=" + floatText(max.item<float>()) + ", min=" + floatText(min.item<float>());
}

// Whether an array of shape `from` broadcasts to exactly `to`.
bool broadcastsOnto(const mx::Shape& from, const mx::Shape& to) {
    if (from.size() > to.size()) return false;
    // Shapes are aligned at their last axis, and only `from` may stretch. {4, 1} fits {4, 8}
    // because 1 stretches to 8 and 4 equals 4, while {4} does not, since 4 meets 8. This keeps the
    // product below at exactly the data's shape.
    for (std::size_t i = 1; i <= from.size(); ++i)
        if (from[from.size() - i] != 1 && from[from.size() - i] != to[to.size() - i]) return false;
    return true;
}

// Forces the pending work of every entry in one pass, then hands the buffers MLX has cached for
// reuse back to the system. The order matters: intermediates become free only once the evaluation
// is done.
void evaluateAll(const WeightTable& table) {
    std::vector<mx::array> arrays;
    for (const auto& [key, tensor] : table) arrays.push_back(tensor);
    mx::eval(arrays);
    mx::clear_cache();
}

}  // namespace

std::string Zedu2WeightLoader::mapTransformerKeySimple(const std::string& key) {
    return key_rules::applyRules(key, kKeyRules);
}

// Consumes the caller's table: entries are extracted one by one, so `weights` ends up empty.
// Quantized halves are first collected by mapped name and then joined, which makes the order of
// data and scale in the input irrelevant.
WeightTable Zedu2WeightLoader::mapDiffusersTransformerWeights(WeightTable& weights) {
    WeightTable result, quantizedData, quantizedScales;
    std::vector<std::string> snapshot;
    // Keys are copied first because extracting a node while iterating over the same table would
    // invalidate the iterator.
    for (const auto& [key, tensor] : weights) snapshot.push_back(key);
    for (const auto& key : snapshot) {
        auto node = weights.extract(key);
        if (node.empty()) continue;
        // The prefix is 12 characters long. For example,
        // "transformer.transformer_blocks.0.attn.to_q.weight._data" loses the prefix here and the
        // 6-character suffix below, then maps to "transformerBlocks.0.attn.toQ.weight". The suffix
        // has to go before mapping so that data and scale meet under one name. If two keys map to
        // the same name, the later one replaces the earlier.
        std::string k = key.starts_with("transformer.") ? key.substr(12) : key;
        if (k.ends_with("._data"))
            quantizedData.insert_or_assign(mapTransformerKeySimple(k.substr(0, k.size() - 6)), std::move(node.mapped()));
        else if (k.ends_with("._scale"))
            quantizedScales.insert_or_assign(mapTransformerKeySimple(k.substr(0, k.size() - 7)), std::move(node.mapped()));
        else if (!k.ends_with(".input_scale") && !k.ends_with(".output_scale"))
            result.insert_or_assign(mapTransformerKeySimple(k), std::move(node.mapped()));
    }
    Zedu2Debug::info("Input dict cleared \u2014 freed raw weight entries");

    int dequantized = 0;
    std::vector<std::string> names;
    for (const auto& [name, data] : quantizedData) names.push_back(name);
    for (const auto& name : names) {
        auto data = quantizedData.extract(name);
        if (data.empty()) continue;
        auto scale = quantizedScales.extract(name);
        // Checked before multiplying because a scale of another shape could either fail or
        // broadcast the weight to a larger shape. A refused weight is left out of the result
        // altogether.
        if (!scale.empty() && !broadcastsOnto(scale.mapped().shape(), data.mapped().shape())) {
            Zedu2Debug::warning("Scale " + shapeText(scale.mapped().shape()) + " does not fit quantized weight " + name +
                                " " + shapeText(data.mapped().shape()) + "; the weight is dropped");
        } else if (!scale.empty()) {
            // The product is formed in float32 and narrowed only afterwards, so rounding to
            // float16 happens once: data 100 with scale 0.002 is stored as about 0.2.
            const mx::array product = mx::multiply(mx::astype(data.mapped(), mx::float32), scale.mapped());
            result.insert_or_assign(name, mx::astype(product, mx::float16));
            ++dequantized;
        } else {
            // Without a scale the stored values are cast as they are, so 100 stays 100. Such a
            // weight is not included in the dequantized count.
            result.insert_or_assign(name, mx::astype(data.mapped(), mx::float16));
            Zedu2Debug::warning("No scale found for quantized weight: " + name);
        }
        if (dequantized % kEvaluationInterval == 0) evaluateAll(result);
    }
    Zedu2Debug::info("Dequantized " + std::to_string(dequantized) + " qint8 weights to float16");
    Zedu2Debug::info("=== Diffusers Weight Statistics ===");
    logProbeStatistics(result, statistics);
    return result;
}

}  // namespace weight_loader
