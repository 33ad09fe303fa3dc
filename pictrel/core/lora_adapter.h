#pragma once
// LoRAManager holds the loaded LoRA adapters in load order and one index
// over them: for each transformer layer path, the (loader, pair) entries
// that adapt it. It hands out each layer's pairs with their effective scale
// (user strength × alpha / rank) for fusing, and after fusing drops every
// matrix while keeping the adapters' names and trigger words.
//
// LoRALinear adds one adapter's low-rank term to a linear layer at run
// time, for callers that do not fuse.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/lora_config.h"
#include "core/lora_loader.h"
#include "flux2/lora_pair_source.h"
#include "flux2/zedu2_layers.h"
#include "mx/nn.h"

namespace lora_adapter {

using lora_pair_source::ScaledPair;

// The pairs it hands out are what the weight loader fuses.
class LoRAManager : public lora_pair_source::LoRAPairSource {
public:
    LoRAManager() = default;

    // Loads the file and indexes its layers. The loader's errors, and
    // invalidFormat "Failed to get LoRA info" when it produced no summary,
    // leave the manager unchanged.
    virtual base::Result<lora_config::LoRAInfo> loadLoRA(const lora_config::LoRAConfig& config);
    // Removes every adapter of that name.
    virtual void unloadLoRA(const std::string& name);
    virtual void unloadAll();

    virtual bool hasLoRA(const std::string& layerPath) const;
    // The path's pairs in load order; empty when none.
    std::vector<ScaledPair> getLoRAPairs(const std::string& layerPath) const override;
    // baseOutput + Σ scale · ((input · Aᵀ) · Bᵀ); baseOutput itself when the
    // path has no pairs.
    virtual mx::array applyLoRA(const mx::array& baseOutput, const mx::array& input, const std::string& layerPath) const;

    virtual std::size_t count() const { return loaders_.size(); }
    virtual std::vector<std::string> loadedNames() const;
    // The indexed layer paths in plain text order.
    std::vector<std::string> loadedLayerPaths() const override;
    virtual std::vector<std::string> activationKeywords() const;
    // "keyword1, keyword2, " + prompt; the prompt unchanged without keywords.
    virtual std::string enhancePrompt(const std::string& prompt) const;
    // Drops every loader's matrices and the index, and logs what was freed.
    virtual void clearWeightsAfterFusion();
    virtual bool hasWeightsInMemory() const;

private:
    struct Entry {
        std::shared_ptr<lora_loader::LoRALoader> loader;
        lora_config::LoRAWeightPair pair;
    };

    void rebuildMappings();
    void index(const std::shared_ptr<lora_loader::LoRALoader>& loader);

    std::vector<std::shared_ptr<lora_loader::LoRALoader>> loaders_;
    std::map<std::string, std::vector<Entry>> layerMappings_;
};

// base(x) + scale · ((x · loraAᵀ) · loraBᵀ); the full [out, in] update is
// never formed. Children: "base"; frozen parameters "loraA", "loraB".
class LoRALinear : public zedu2_layers::WrappedLinear {
public:
    LoRALinear(std::shared_ptr<mx::nn::Linear> base, mx::array loraA, mx::array loraB, float scale);
    mx::array operator()(const mx::array& x) const override;
    float scale() const { return scale_; }

private:
    float scale_;
};

}  // namespace lora_adapter
