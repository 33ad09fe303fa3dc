// Putting mapped weights into the transformer and the autoencoder, and the
// autoencoder's key translation.
#include <algorithm>
#include <utility>
#include <vector>

#include "flux2/key_rules.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/nn.h"
#include "mx/ops.h"

namespace weight_loader {
namespace {

using zedu2_debug::Zedu2Debug;
using Updates = std::vector<std::pair<std::string, mx::array>>;

// Caps the missing-key warnings and also the sample of applied weights that
// applyTransformerWeights logs.
constexpr std::size_t kWarningLines = 10;

// Diffusers autoencoder fragment → module tree fragment, in order: the
// middle-block rules come before the general "resnets." rule.
const key_rules::Rule kVaeKeyRules[] = {
    {"encoder.conv_in.", "encoder.convIn."},
    {"encoder.conv_out.", "encoder.convOut."},
    {"encoder.conv_norm_out.", "encoder.convNormOut."},
    {"decoder.conv_in.", "decoder.convIn."},
    {"decoder.conv_out.", "decoder.convOut."},
    {"decoder.conv_norm_out.", "decoder.convNormOut."},
    {"down_blocks.", "downBlocks."},
    {"up_blocks.", "upBlocks."},
    {"encoder.mid_block.resnets.0.", "encoder.midBlock.0."},
    {"encoder.mid_block.attentions.0.", "encoder.midBlock.1."},
    {"encoder.mid_block.resnets.1.", "encoder.midBlock.2."},
    {"decoder.mid_block.resnets.0.", "decoder.midBlock.0."},
    {"decoder.mid_block.attentions.0.", "decoder.midBlock.1."},
    {"decoder.mid_block.resnets.1.", "decoder.midBlock.2."},
    {"resnets.", "0."},
    {"conv_shortcut.", "convShortcut."},
    {"upsamplers.0.conv.", "1.conv."},
    {"downsamplers.0.conv.", "1.conv."},
    {"group_norm.", "groupNorm."},
    {"to_q.", "toQ."},
    {"to_k.", "toK."},
    {"to_v.", "toV."},
    {"to_out.0.", "toOut."},
    {"to_out.", "toOut."},
    {"post_quant_conv.", "postQuantConv."},
    {"quant_conv.", "quantConv."},
    {"bn.", "latentBatchNorm."},
    {"running_mean", "runningMean"},
    {"running_var", "runningVar"},
    {"num_batches_tracked", "numBatchesTracked"},
};

// The log wording of one model.
struct Wording {
    const char* warning;  // before the key
    const char* more;     // after the count of further missing keys
};

// Accepted arrays under their parameter paths, and the number of keys that matched no parameter.
// Callers pass `updates` to a model only after the whole table has been checked.
struct Collected {
    Updates updates;
    std::size_t missing = 0;
};

// The entries of `mapped` that name a parameter, each checked against the
// parameter's shape; the others are counted and the first ten logged.
base::Result<Collected> collectUpdates(const WeightTable& mapped, const std::map<std::string, mx::array>& parameters,
                                       const Wording& wording, bool skipRunning) {
    Collected out;
    for (const auto& [key, tensor] : mapped) {
        // Set for the autoencoder, whose running statistics go in through loadBatchNormStats
        // instead. The test comes before the lookup, so these keys are neither updated nor counted
        // as missing.
        if (skipRunning && key.find("running") != std::string::npos) continue;
        auto parameter = parameters.find(key);
        if (parameter == parameters.end()) {
            // The count rises for each unmatched key, even once the warnings stop. With 13
            // unmatched keys, ten are logged here and the line after the loop reports "... and 3".
            if (out.missing++ < kWarningLines) Zedu2Debug::info(wording.warning + key);
            continue;
        }
        // Returning from inside the loop discards the updates gathered so far, which is why both
        // callers collect everything before they touch the model.
        if (parameter->second.shape() != tensor.shape())
            return std::unexpected(incompatibleShape(parameter->second.shape(), tensor.shape(), key));
        out.updates.emplace_back(key, tensor);
    }
    if (out.missing > kWarningLines)
        Zedu2Debug::info("... and " + std::to_string(out.missing - kWarningLines) + wording.more);
    return out;
}

void logModelParameterKeys(const std::map<std::string, mx::array>& parameters) {
    std::size_t blocks = 0, singleBlocks = 0;
    std::vector<std::string> embedders;
    for (const auto& [path, value] : parameters) {
        if (path.starts_with("transformerBlocks.")) ++blocks;
        if (path.starts_with("singleTransformerBlocks.")) ++singleBlocks;
        // The match is case-sensitive and may fall anywhere in the path. "contextEmbedder" does
        // not contain "xEmbedder", so its parameters are left out of this count.
        if (path.find("timeGuidanceEmbed") != std::string::npos || path.find("xEmbedder") != std::string::npos)
            embedders.push_back(path);
    }
    Zedu2Debug::verbose("Model parameter keys:");
    Zedu2Debug::verbose("  - transformerBlocks params: " + std::to_string(blocks));
    Zedu2Debug::verbose("  - singleTransformerBlocks params: " + std::to_string(singleBlocks));
    Zedu2Debug::verbose("  - time/embedder params: " + std::to_string(embedders.size()));
    Zedu2Debug::verbose("  - total params: " + std::to_string(parameters.size()));
    for (const auto& path : embedders) Zedu2Debug::verbose("    " + path);
}

}  // namespace

base::Result<void> Zedu2WeightLoader::applyTransformerWeights(WeightTable& weights,
                                                              zedu2_transformer::Zedu2Transformer2DModel& model) {
    // Mapping drains `weights` before any shape is compared, so after an incompatibleShape error
    // the caller has to load the table again before retrying.
    const WeightTable mapped = mapTransformerWeights(weights);
    const auto parameters = parameterTable(model);
    logModelParameterKeys(parameters);
    auto collected = collectUpdates(mapped, parameters,
                                    {"Warning: No parameter found for key: ", " more missing parameters"}, false);
    if (!collected) return std::unexpected(collected.error());
    // unflatten turns the dotted paths back into the nested tree that update takes. Each path here
    // came from the model's own parameter table, so no unknown name gets this far.
    model.update(mx::nn::unflatten(collected->updates), false);
    for (std::size_t i = 0; i < collected->updates.size() && i < kWarningLines; ++i) {
        const auto& [key, tensor] = collected->updates[i];
        Zedu2Debug::info("  Weight " + key + ": shape=" + shapeText(tensor.shape()) +
                         ", dtype=" + std::string(mx::dtype_name(tensor.dtype())));
    }
    Zedu2Debug::info("Applied " + std::to_string(collected->updates.size()) + " weights to transformer (" +
                     std::to_string(collected->missing) + " not found)");
    return {};
}

// Rule order matters where one pattern contains another: "to_out.0." precedes "to_out." so that
// the index is dropped, and "post_quant_conv." precedes "quant_conv.". For example,
// "decoder.mid_block.attentions.0.to_q.weight" becomes "decoder.midBlock.1.toQ.weight".
std::string Zedu2WeightLoader::mapVAEKey(const std::string& key) { return key_rules::applyRules(key, kVaeKeyRules); }

WeightTable Zedu2WeightLoader::mapVAEWeights(const WeightTable& weights) {
    WeightTable result;
    for (const auto& [key, tensor] : weights) {
        // Both tests are needed: the rank leaves linear matrices and one-dimensional norm weights
        // alone, and the suffix leaves other 4-D arrays alone. A [512, 256, 3, 3] kernel becomes
        // [512, 3, 3, 256], the order in which collectUpdates will compare it with the parameter.
        const bool kernel = key.ends_with(".weight") && tensor.ndim() == 4;
        const mx::array value = kernel ? mx::transpose(tensor, {0, 2, 3, 1}) : tensor;
        // Different source keys can translate to one path, as with "to_out.0." and "to_out."; the
        // one later in key order then wins.
        result.insert_or_assign(mapVAEKey(key), value);
    }
    return result;
}

base::Result<void> Zedu2WeightLoader::applyVAEWeights(const WeightTable& weights,
                                                      autoencoder_kl_zedu2::AutoencoderKLZedu2& vae) {
    const WeightTable mapped = mapVAEWeights(weights);
    const auto parameters = parameterTable(vae);
    Zedu2Debug::verbose("VAE model parameter keys (first 20 of " + std::to_string(parameters.size()) + " flattened):");
    std::size_t listed = 0;
    for (auto it = parameters.begin(); it != parameters.end() && listed < 20; ++it, ++listed)
        Zedu2Debug::verbose("  - " + it->first);

    auto collected = collectUpdates(mapped, parameters,
                                    {"VAE Warning: No parameter found for key: ", " more missing VAE parameters"}, true);
    // This check stays ahead of loadBatchNormStats and update, so a shape mismatch leaves both the
    // statistics and the parameters as they were.
    if (!collected) return std::unexpected(collected.error());
    // Looked up in `mapped` because collectUpdates has left them out of its updates. If only one
    // of the two is present, it is passed over without a log line.
    auto mean = mapped.find("latentBatchNorm.runningMean"), var = mapped.find("latentBatchNorm.runningVar");
    if (mean != mapped.end() && var != mapped.end()) vae.loadBatchNormStats(mean->second, var->second);
    vae.update(mx::nn::unflatten(collected->updates), false);
    Zedu2Debug::info("Applied " + std::to_string(collected->updates.size()) + " weights to VAE (" +
                     std::to_string(collected->missing) + " not found)");
    return {};
}

base::Result<WeightTable> Zedu2WeightLoader::loadQuantizedTransformer(
    const std::filesystem::path& folder, quantization_config::TransformerQuantization quantization) {
    auto weights = loadWeights(folder);
    // The quantization affects only this log line. The table comes back with its stored types, and
    // a load error is returned unchanged.
    if (weights && quantization != quantization_config::TransformerQuantization::bf16)
        Zedu2Debug::info("Loading " + std::string(quantization.rawValue()) + " quantized weights");
    return weights;
}

}  // namespace weight_loader
