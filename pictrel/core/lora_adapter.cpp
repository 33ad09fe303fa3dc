/*
 * Keeps the loaded adapters in a list and derives from it an index by layer path, which answers
 * the per-layer lookups. Loading appends to both; unloading by name edits the list and then
 * rebuilds the index. Index entries share ownership of the loaders and hold the matrix pairs, so
 * dropping weights means clearing the index as well as the loaders. The run-time paths, through
 * the manager or through a wrapped linear layer, share one low-rank product helper.
 */
#include "core/lora_adapter.h"

#include <cstdio>

#include "flux2/zedu2_debug.h"
#include "mx/ops.h"

namespace lora_adapter {
namespace {

using zedu2_debug::Zedu2Debug;

// (input · Aᵀ) · Bᵀ, two thin products.
mx::array lowRank(const mx::array& input, const mx::array& a, const mx::array& b) {
    // With input [n, in], A [rank, in] and B [out, rank], the shapes go [n, rank] and then [n,
    // out]. For in = out = 4096 and rank 16 the two factors hold 131,072 elements, where B · A
    // would hold 16,777,216.
    return mx::matmul(mx::matmul(input, mx::transpose(a)), mx::transpose(b));
}

}  // namespace

base::Result<lora_config::LoRAInfo> LoRAManager::loadLoRA(const lora_config::LoRAConfig& config) {
    auto loader = std::make_shared<lora_loader::LoRALoader>(config);
    if (auto loaded = loader->load(); !loaded) return std::unexpected(loaded.error());
    if (!loader->info()) return std::unexpected(lora_loader::invalidFormat("Failed to get LoRA info"));
    // Nothing is stored until both checks above have passed, which is why a failed load needs no
    // rollback.
    loaders_.push_back(loader);
    index(loader);
    Zedu2Debug::info("[LoRA] Registered " + config.name() + " with " + std::to_string(loader->info()->numLayers) +
                     " layers");
    return *loader->info();
}

// Appends to each path's entries, so calling it in load order is what keeps the pairs of a path in
// load order.
void LoRAManager::index(const std::shared_ptr<lora_loader::LoRALoader>& loader) {
    for (const auto& [path, pair] : loader->weights()) layerMappings_[path].push_back({loader, pair});
}

void LoRAManager::rebuildMappings() {
    layerMappings_.clear();
    for (const auto& loader : loaders_) index(loader);
}

void LoRAManager::unloadLoRA(const std::string& name) {
    std::erase_if(loaders_, [&](const auto& loader) { return loader->config().name() == name; });
    // The index entries own the loader too, so without the rebuild a removed adapter would stay
    // alive and keep being applied. An unknown name removes nothing and rebuilds the same index.
    rebuildMappings();
}

void LoRAManager::unloadAll() {
    loaders_.clear();
    layerMappings_.clear();
}

bool LoRAManager::hasLoRA(const std::string& layerPath) const {
    auto found = layerMappings_.find(layerPath);
    return found != layerMappings_.end() && !found->second.empty();
}

std::vector<ScaledPair> LoRAManager::getLoRAPairs(const std::string& layerPath) const {
    std::vector<ScaledPair> pairs;
    auto found = layerMappings_.find(layerPath);
    if (found == layerMappings_.end()) return pairs;
    for (const auto& entry : found->second)
        pairs.push_back({entry.loader->config().effectiveScale() * entry.loader->metadataScale(),
                         entry.pair.loraA.array, entry.pair.loraB.array});
    return pairs;
}

mx::array LoRAManager::applyLoRA(const mx::array& baseOutput, const mx::array& input,
                                 const std::string& layerPath) const {
    mx::array out = baseOutput;
    // Each pair multiplies the original input, not the running sum, so adapters add up
    // independently of one another.
    for (const auto& pair : getLoRAPairs(layerPath))
        out = mx::add(out, mx::multiply(lowRank(input, pair.loraA, pair.loraB), mx::array(pair.scale)));
    return out;
}

std::vector<std::string> LoRAManager::loadedNames() const {
    std::vector<std::string> names;
    for (const auto& loader : loaders_) names.push_back(loader->config().name());
    return names;
}

std::vector<std::string> LoRAManager::loadedLayerPaths() const {
    std::vector<std::string> paths;
    for (const auto& [path, entries] : layerMappings_) paths.push_back(path);
    return paths;
}

std::vector<std::string> LoRAManager::activationKeywords() const {
    std::vector<std::string> keywords;
    // Load order, with repeats kept: two adapters that share a keyword put it in the prompt twice.
    for (const auto& loader : loaders_)
        if (loader->config().activationKeyword) keywords.push_back(*loader->config().activationKeyword);
    return keywords;
}

std::string LoRAManager::enhancePrompt(const std::string& prompt) const {
    std::string text;
    for (const auto& keyword : activationKeywords()) text += keyword + ", ";
    return text + prompt;
}

void LoRAManager::clearWeightsAfterFusion() {
    float total = 0.0f;
    for (const auto& loader : loaders_) {
        // Loaders already emptied are skipped, so a second call does not count their memory again.
        if (!loader->hasWeightsInMemory()) continue;
        total += loader->info() ? loader->info()->memorySizeMB() : 0.0f;
        loader->clearWeightsAfterFusion();
    }
    // The entries hold their own matrix pairs, which would otherwise outlive the loaders' copies.
    // Afterwards no path reports an adapter, while names and keywords still come from the list.
    layerMappings_.clear();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(total));
    Zedu2Debug::info(std::string("[LoRA] Total memory freed after fusion: ~") + text + " MB");
}

bool LoRAManager::hasWeightsInMemory() const {
    for (const auto& loader : loaders_)
        if (loader->hasWeightsInMemory()) return true;
    return false;
}

LoRALinear::LoRALinear(std::shared_ptr<mx::nn::Linear> base, mx::array loraA, mx::array loraB, float scale)
    : scale_(scale) {
    // The base layer and both matrices are registered by name because the forward pass looks them
    // up by these names; the scale is a plain member and no parameter.
    register_child("base", std::move(base));
    register_parameter("loraA", std::move(loraA));
    register_parameter("loraB", std::move(loraB));
    freeze(false);
}

mx::array LoRALinear::operator()(const mx::array& x) const {
    const mx::array adapted = lowRank(x, parameter("loraA"), parameter("loraB"));
    return mx::add(child_as<mx::nn::Linear>("base")(x), mx::multiply(adapted, mx::array(scale_)));
}

}  // namespace lora_adapter
