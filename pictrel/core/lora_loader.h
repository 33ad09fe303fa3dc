#pragma once
// LoRALoader reads one LoRA adapter file (safetensors pairs "<base>.lora_A.weight"
// and "<base>.lora_B.weight" in the diffusers or the BFL layout, through the
// shared reader of lib/lora) into a map
// from the transformer's layer paths to weight pairs, with a strength factor
// alpha / rank from the file's metadata and a summary of what was found.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/lora_config.h"
#include "lora/lora_file.h"

namespace lora_loader {

// "LoRA file not found: " + path.
base::Error fileNotFound(const std::string& path);
// "Invalid LoRA format: " + text.
base::Error invalidFormat(const std::string& text);

class LoRALoader {
public:
    explicit LoRALoader(lora_config::LoRAConfig config) : config_(std::move(config)) {}

    // Reads and maps the file. Errors: fileNotFound when there is no file at
    // the configured path, and the safetensors reader's errors; the loader
    // then stays as constructed. Tensors that cannot be used are skipped
    // with a log line.
    base::Result<void> load();

    const lora_config::LoRAConfig& config() const { return config_; }
    const std::optional<lora_config::LoRAInfo>& info() const { return info_; }
    float metadataScale() const { return metadataScale_; }
    const std::map<std::string, lora_config::LoRAWeightPair>& weights() const { return weights_; }

    const lora_config::LoRAWeightPair* getWeights(const std::string& layerPath) const;
    // The layer paths, in plain text order.
    std::vector<std::string> layerPaths() const;
    bool hasWeightsInMemory() const { return !weights_.empty(); }
    // Drops the matrices, keeps the summary, and logs the freed size.
    void clearWeightsAfterFusion();

private:
    void parseMetadata(const lora_file::File& file);
    // The skipped tensor names are logged first; then each pair in name order.
    void parseAndMapWeights(const std::vector<std::string>& skipped, std::vector<lora_file::Pair> pairs);
    void store(const std::string& layerPath, const mx::array& a, const mx::array& b, std::int64_t& parameters);

    static bool isDiffusersFormat(const std::vector<std::string>& basePaths);
    static bool isCombinedQKVLayer(const std::string& basePath);
    static std::string mapDiffusersPathToLayerPath(const std::string& basePath);
    static std::string mapBFLPathToLayerPath(const std::string& basePath);
    static std::int64_t extractBlockIndex(const std::string& path, const std::string& prefix);
    static std::vector<std::pair<std::string, lora_config::LoRAWeightPair>> splitQKVLoRA(const std::string& basePath,
                                                                                         const mx::array& a,
                                                                                         const mx::array& b);
    static lora_config::LoRAInfo::TargetModel detectTargetModel(const std::vector<std::string>& basePaths);

    lora_config::LoRAConfig config_;
    std::map<std::string, lora_config::LoRAWeightPair> weights_;
    std::optional<lora_config::LoRAInfo> info_;
    float metadataScale_ = 1.0f;
};

}  // namespace lora_loader
