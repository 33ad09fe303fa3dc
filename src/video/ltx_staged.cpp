// The engine's "ensure" operations, which load a component into its slot
// when it is not there, and the LoRA adapter set of the transformer.
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "video/ltx_edges.h"
#include "video/ltx_engine.h"

namespace gen {
namespace {

constexpr std::size_t kPathLimit = 1024;
constexpr std::size_t kKeyLimit = 600;

// "transformer.<module>.weight", none when it would not fit the key limit.
std::optional<std::string> transformerKey(std::string_view module) {
    // The fixed parts take 19 bytes, so a module name of 580 bytes still fits and one of 581 gives
    // none.
    std::string key = "transformer.";
    key.append(module);
    key.append(".weight");
    if (key.size() >= kKeyLimit) return std::nullopt;
    return key;
}

// True when the part's key, or the alternative name ffAlias gives for it, leads to a weight of the
// transformer. An empty name is skipped.
bool matches(const ltx_video::Component& weights, const lora::Part& part) {
    for (const std::string& module : {part.key, ltx_video::ffAlias(part.key)}) {
        if (module.empty()) continue;
        if (auto key = transformerKey(module); key && weights.find(*key) != nullptr) return true;
    }
    return false;
}

}  // namespace

base::Result<void> LtxVideoEngine::stagedEnsureTransformer() {
    if (transformerResident) return {};
    if (auto loaded = loadTransformerSlot(); !loaded) return loaded;
    base::logging::info("[video][staged] transformer reloaded ({})", distilled ? "distilled" : "dev");
    return {};
}

base::Result<void> LtxVideoEngine::stagedEnsureConnector() {
    if (connectorResident) return {};
    if (auto loaded = loadConnector(); !loaded) return loaded;
    base::logging::info("[video][staged] connector reloaded");
    return {};
}

base::Result<const ltx_video::Component*> LtxVideoEngine::ensureUpsamplerFile(
    std::optional<ltx_video::Component>& slot, std::string_view file, std::string_view readyLine) {
    if (slot) return &*slot;
    const std::string path = packDir + "/" + std::string(file) + ".safetensors";
    // An overlong path, a relative one and a file that will not open share the error
    // MissingUpsampler. Opening the file first keeps a plain absence apart from the errors
    // loadComponent gives.
    if (path.size() >= kPathLimit || path.front() != '/') return base::fail("MissingUpsampler", path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail("MissingUpsampler", path);
    ::close(fd);
    auto weights = ltx_video::loadComponent(path);
    if (!weights) return std::unexpected(weights.error());
    // Forces the lazy arrays now, so the reading is not put off to the first upsampling. The slot
    // is filled only afterwards, and a failed load leaves it empty for another try.
    for (auto& [name, array] : weights->map) array.eval();
    slot = std::move(*weights);
    base::logging::info("[video] {} ready ({} tensors)", readyLine, slot->size());
    return &*slot;
}

base::Result<const ltx_video::Component*> LtxVideoEngine::ensureUpsampler() {
    return ensureUpsamplerFile(spatialUpsampler, "spatial_upscaler_x2_v1_1", "latent upsampler");
}

base::Result<const ltx_video::Component*> LtxVideoEngine::ensureTemporalUpsampler() {
    return ensureUpsamplerFile(temporalUpsampler, "temporal_upscaler_x2_v1_0", "temporal upsampler");
}

void LtxVideoEngine::dropLoras() {
    // The transformer's pointer goes first, since it refers to loraStack, which the next line
    // tears down.
    transformer.loras = nullptr;
    loraStack.deinit();
    hasLoras = false;
    loraMatched = 0;
}

base::Result<std::uint32_t> LtxVideoEngine::setLoras(std::span<const std::string> paths,
                                                     std::span<const float> scales) {
    if (paths.empty()) {
        dropLoras();
        return 0u;
    }
    if (paths.size() > lora::kMaxAdapters) return base::fail(base::errors::kTooManyLoras, std::to_string(paths.size()));
    // The shortcut needs one explicit scale per adapter: with fewer, the files are loaded again
    // even if nothing changed.
    const bool same = hasLoras && paths.size() == loraStack.count && scales.size() == loraStack.count &&
                      std::equal(paths.begin(), paths.end(), loraStack.paths.begin()) &&
                      std::equal(scales.begin(), scales.end(), loraStack.scales.begin());
    if (same) return loraMatched;

    // The old set goes before the new files are read, so a failure from here on leaves the engine
    // with no adapters.
    dropLoras();
    lora::Stack stack;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto adapter = lora::loadFile(paths[i], lora::KeyFamily::none);
        if (!adapter) {
            stack.deinit();
            return std::unexpected(adapter.error());
        }
        stack.adapters[i] = std::move(*adapter);
        stack.paths[i] = paths[i];
        stack.scales[i] = i < scales.size() ? scales[i] : 1.0f;
        stack.count = static_cast<std::uint8_t>(i + 1);
    }
    // Counts parts, not weights: adapters with 10 and 12 matching parts give 22 even where they
    // touch the same weights. One adapter may match nothing as long as another does.
    std::uint32_t matched = 0;
    for (std::size_t i = 0; i < stack.count; ++i)
        for (const lora::Part& part : stack.adapters[i].parts) matched += matches(transformer.weights, part) ? 1 : 0;
    if (matched == 0) {
        stack.deinit();
        return base::fail(base::errors::kLoraNoMatch, "no adapter part matches a transformer weight");
    }
    loraStack = std::move(stack);
    hasLoras = true;
    loraMatched = matched;
    // Must follow the move: the pointer has to refer to the member, as the local stack ends with
    // this call.
    transformer.loras = &loraStack;
    return matched;
}

}  // namespace gen
