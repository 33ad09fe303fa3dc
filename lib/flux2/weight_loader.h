#pragma once
// Zedu2WeightLoader: the image library's static weight operations. Reading a
// checkpoint folder into a weight table, recognising the BFL and diffusers
// transformer layouts and mapping either onto the transformer's parameter
// paths, putting mapped weights into the transformer and the autoencoder,
// and fusing loaded LoRA adapters into the transformer's linear weights.
//
// Mappings take their source table by reference and empty it as they go, so
// the raw and the mapped table never hold the same weights at once. Arrays
// are shared handles; nothing here copies tensor data.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/lora_pair_source.h"
#include "flux2/quantization_config.h"
#include "flux2/zedu2_transformer.h"
#include "mx/array.h"

namespace weight_loader {

// Text key (a stored tensor name, or after mapping a parameter path) to array.
using WeightTable = std::map<std::string, mx::array>;

struct VerificationResult {
    bool complete = false;
    std::vector<std::string> missing;
};

// "No safetensors files found in: " + path.
base::Error noWeightsFound(const std::string& path);
// "Incompatible shape for " + key + ": expected [a, b], got [c, d]".
base::Error incompatibleShape(const mx::Shape& expected, const mx::Shape& got, const std::string& key);

// "[9216, 3072]".
std::string shapeText(const mx::Shape& shape);

class Zedu2WeightLoader {
public:
    Zedu2WeightLoader() = delete;

    // Every tensor of the folder's "*.safetensors" files (case-sensitive
    // suffix, hidden files included), files in name order, a later file's
    // tensor replacing an earlier one of the same name. Tensors keep their
    // stored names and types. Fails with noWeightsFound when there is no
    // such file, with "fileSystemError" when the folder cannot be listed, and
    // with the safetensors reader's error when a file cannot be read.
    static base::Result<WeightTable> loadWeights(const std::filesystem::path& folder);

    // The BFL mapping when any key begins with "double_blocks." or
    // "single_blocks.", else the diffusers mapping (which leaves the model's
    // own names as they are). Empties `weights`.
    static WeightTable mapTransformerWeights(WeightTable& weights);

    // Whether the table has a key under each part of the transformer.
    static VerificationResult verifyTransformerWeights(const WeightTable& weights);
    // Logs the parameter count of each top-level group, largest first, and
    // the total.
    static void summarizeWeights(const WeightTable& weights);

    // Maps the table (emptying it) and puts every array whose key is a
    // parameter path into the model; other keys are logged (ten lines, then
    // a count) and skipped. An array whose shape differs from its
    // parameter's fails with incompatibleShape and changes nothing.
    static base::Result<void> applyTransformerWeights(WeightTable& weights,
                                                      zedu2_transformer::Zedu2Transformer2DModel& model);
    // The diffusers autoencoder keys translated onto the module tree, 4-D
    // ".weight" kernels transposed from [out, in, h, w] to [out, h, w, in].
    static WeightTable mapVAEWeights(const WeightTable& weights);
    // One diffusers autoencoder key on the module tree:
    // "decoder.up_blocks.1.resnets.2.conv1.weight" → "decoder.upBlocks.1.0.2.conv1.weight".
    static std::string mapVAEKey(const std::string& key);
    // Translates, sets the latent batch-norm statistics when both are
    // present, and puts the other arrays into the autoencoder as
    // applyTransformerWeights does.
    static base::Result<void> applyVAEWeights(const WeightTable& weights,
                                              autoencoder_kl_zedu2::AutoencoderKLZedu2& vae);
    // loadWeights, logging the quantization for qint8 and int4.
    static base::Result<WeightTable> loadQuantizedTransformer(const std::filesystem::path& folder,
                                                              quantization_config::TransformerQuantization quantization);

    // W ← W + Σ scale · (B · A) for every layer the manager still holds
    // pairs for, batch by top-level module; quantized layers are
    // dequantized, merged and quantized again with their own settings. A
    // pair whose B · A is not the weight's shape is skipped with a warning.
    static void mergeLoRAWeights(const lora_pair_source::LoRAPairSource& manager,
                                 zedu2_transformer::Zedu2Transformer2DModel& model);

private:
    // Every parameter of a model by flattened path.
    static std::map<std::string, mx::array> parameterTable(const mx::nn::Module& model);
    // For each of the five probe tensors, logs "  " + key + ": " + the
    // description of its array, or ": NOT FOUND".
    static void logProbeStatistics(const WeightTable& table,
                                   const std::function<std::string(const mx::array&)>& describe);
    static bool isBFLFormat(const WeightTable& weights);
    static WeightTable mapBFLTransformerWeights(WeightTable& weights);
    static std::int64_t extractBlockIndex(const std::string& key, const std::string& prefix);
    static WeightTable mapDiffusersTransformerWeights(WeightTable& weights);
    static std::string mapTransformerKeySimple(const std::string& key);
    static std::vector<std::pair<std::string, std::vector<std::string>>> groupLoRALayersByBlock(
        const std::vector<std::string>& paths);
    static std::string blockPrefix(const std::string& path);
};

}  // namespace weight_loader
