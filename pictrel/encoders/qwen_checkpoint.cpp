#include "encoders/qwen_checkpoint.h"

#include <algorithm>
#include <stdexcept>

#include "base/config_json.h"
#include "base/read_file.h"
#include "encoders/flux_debug.h"
#include "mx/io.h"
#include "mx/transforms.h"

namespace qwen_checkpoint {
namespace {

using flux_debug::FluxDebug;

constexpr std::size_t kNamedTensors = 10;

std::string shapeText(const mx::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// The first ten entries joined, then a count of the rest.
std::string listed(const std::vector<std::string>& entries) {
    std::string text;
    for (std::size_t i = 0; i < entries.size() && i < kNamedTensors; ++i) text += (i ? ", " : "") + entries[i];
    if (entries.size() > kNamedTensors) text += " and " + std::to_string(entries.size() - kNamedTensors) + " more";
    return text;
}

bool startsWithAny(const std::string& path, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return path.starts_with(p); });
}

}  // namespace

base::Result<std::optional<Quantization>> readQuantization(const std::filesystem::path& folder) {
    auto json = config_json::readFile(folder / "config.json");
    if (!json) return std::unexpected(json.error());
    const auto record = json->find("quantization");
    if (!json->is_object() || record == json->end() || !record->is_object()) return std::nullopt;
    const auto group = record->find("group_size"), bits = record->find("bits");
    if (group == record->end() || bits == record->end() || !group->is_number_integer() || !bits->is_number_integer())
        return std::nullopt;
    return Quantization{group->get<int>(), bits->get<int>()};
}

base::Result<void> quantizeTree(mx::nn::Module& model, const Quantization& quantization, const Wording& wording) {
    FluxDebug::log(wording.model + " model is quantized: groupSize=" + std::to_string(quantization.groupSize) +
                   ", bits=" + std::to_string(quantization.bits));
    try {
        mx::nn::quantize(model, quantization.groupSize, quantization.bits, "affine");
    } catch (const std::invalid_argument& e) {
        return std::unexpected(wording.loadError(std::string("cannot quantize with group size ") +
                                                 std::to_string(quantization.groupSize) + " and " +
                                                 std::to_string(quantization.bits) + " bits: " + e.what()));
    }
    return {};
}

base::Result<std::vector<std::string>> weightFiles(const std::filesystem::path& folder, const Wording& wording) {
    auto names = base::safetensorsFilesIn(folder);
    if (names && names->empty()) return std::unexpected(wording.noWeightsFound());
    return names;
}

base::Result<WeightMap> loadWeightFiles(const std::filesystem::path& folder, const std::vector<std::string>& files,
                                        const std::function<std::optional<std::string>(const std::string&)>& keep) {
    WeightMap weights;
    for (const std::string& name : files) {
        auto file = mx::load_safetensors((folder / name).string());
        if (!file) return std::unexpected(file.error());
        for (auto& [tensor, value] : file->tensors)
            if (auto kept = keep(tensor)) weights.insert_or_assign(std::move(*kept), std::move(value));
    }
    return weights;
}

base::Result<void> applyWeights(mx::nn::Module& model, const WeightMap& weights, const std::vector<std::string>& optional,
                                const Wording& wording) {
    FluxDebug::log("Converting " + std::to_string(weights.size()) + " " + wording.model + " weight tensors...");
    std::vector<std::string> missing, misshaped, unknown;
    std::vector<std::pair<std::string, mx::array>> updates;
    std::map<std::string, mx::array> parameters;
    for (auto& [path, value] : mx::nn::flatten(model.parameters())) parameters.emplace(path, value);
    for (const auto& [path, parameter] : parameters) {
        const auto found = weights.find(path);
        if (found == weights.end()) {
            if (!startsWithAny(path, optional)) missing.push_back(path);
        } else if (found->second.shape() != parameter.shape()) {
            misshaped.push_back(path + " " + shapeText(found->second.shape()) + " for " + shapeText(parameter.shape()));
        } else {
            updates.emplace_back(path, found->second);
        }
    }
    for (const auto& [name, value] : weights)
        if (!parameters.count(name)) unknown.push_back(name);
    if (!missing.empty() || !misshaped.empty()) {
        std::string text;
        if (!missing.empty()) text += "missing tensors: " + listed(missing);
        if (!misshaped.empty()) text += std::string(text.empty() ? "" : "; ") + "tensors of another shape: " + listed(misshaped);
        return std::unexpected(wording.loadError(text));
    }
    if (!unknown.empty())
        FluxDebug::log(wording.model + " weight loading warning: unused tensors: " + listed(unknown));
    std::vector<mx::array> loaded;
    for (const auto& [path, value] : updates) loaded.push_back(value);
    model.update(mx::nn::unflatten(updates), false);
    mx::eval(loaded);
    FluxDebug::log(wording.model + " weights applied successfully");
    return {};
}

bool hasHeadTensor(const WeightMap& weights) {
    return std::any_of(weights.begin(), weights.end(),
                       [](const auto& entry) { return entry.first.find("lm_head") != std::string::npos; });
}

base::Result<LoadedCheckpoint> loadCheckpoint(mx::nn::Module& model, const std::filesystem::path& folder,
                                              bool tieWordEmbeddings,
                                              const std::function<std::optional<std::string>(const std::string&)>& keep,
                                              const Wording& wording) {
    auto quantization = readQuantization(folder);
    if (!quantization) return std::unexpected(quantization.error());
    if (*quantization)
        if (auto done = quantizeTree(model, **quantization, wording); !done) return std::unexpected(done.error());

    auto files = weightFiles(folder, wording);
    if (!files) return std::unexpected(files.error());
    FluxDebug::log("Loading " + wording.model + " weights from " + std::to_string(files->size()) +
                   " safetensor files...");
    LoadedCheckpoint loaded;
    auto weights = loadWeightFiles(folder, *files, [&](const std::string& name) {
        auto kept = keep(name);
        if (!kept) ++loaded.skipped;
        return kept;
    });
    if (!weights) return std::unexpected(weights.error());
    loaded.tensors = weights->size();
    loaded.tied = !hasHeadTensor(*weights) && tieWordEmbeddings;
    const std::vector<std::string> optional = loaded.tied ? std::vector<std::string>{"lm_head."} : std::vector<std::string>{};
    if (auto applied = applyWeights(model, *weights, optional, wording); !applied)
        return std::unexpected(applied.error());
    if (loaded.tied)
        FluxDebug::log(wording.model + ": Enabling weight tying" + wording.tyingNote);
    return loaded;
}

}  // namespace qwen_checkpoint
