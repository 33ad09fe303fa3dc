/*
 * Reads a folder of safetensors files into one table, recognises which transformer key layout it
 * holds, and reports on its contents. loadWeights fills the table; mapTransformerWeights then
 * picks a mapping by key prefix and hands the same table on to be emptied.
 * verifyTransformerWeights looks for the model's own names, so it fits a mapped table rather than
 * a raw BFL one, while summarizeWeights accepts either. The table itself carries the state from
 * step to step, and load failures travel back as error values.
 */
#include "flux2/weight_loader.h"

#include <algorithm>
#include <cstdio>

#include "base/read_file.h"
#include "flux2/zedu2_debug.h"
#include "mx/io.h"
#include "mx/nn.h"

namespace weight_loader {
namespace {

using zedu2_debug::Zedu2Debug;

const char* const kRequiredPrefixes[] = {"xEmbedder",  "contextEmbedder",           "timeGuidanceEmbed",
                                         "transformerBlocks.0", "singleTransformerBlocks.0", "normOut",
                                         "projOut"};

bool anyKeyStartsWith(const WeightTable& weights, const std::string& prefix) {
    return std::any_of(weights.begin(), weights.end(), [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

// The first non-empty component of a dotted key, or the key itself.
std::string groupOf(const std::string& key) {
    // Empty components are stepped over, so ".a.b" and "a.b" both give "a". A key without dots is
    // its own group, and one made only of dots falls through to the final return.
    std::size_t start = 0;
    while (start < key.size()) {
        const std::size_t dot = key.find('.', start);
        const std::size_t end = dot == std::string::npos ? key.size() : dot;
        if (end > start) return key.substr(start, end - start);
        start = end + 1;
    }
    return key;
}

}  // namespace

base::Error noWeightsFound(const std::string& path) {
    return {"noWeightsFound", "No safetensors files found in: " + path};
}

base::Error incompatibleShape(const mx::Shape& expected, const mx::Shape& got, const std::string& key) {
    return {"incompatibleShape",
            "Incompatible shape for " + key + ": expected " + shapeText(expected) + ", got " + shapeText(got)};
}

std::string shapeText(const mx::Shape& shape) {
    std::string text = "[";
    // The separator goes before each size but the first, so an empty shape gives "[]".
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

base::Result<WeightTable> Zedu2WeightLoader::loadWeights(const std::filesystem::path& folder) {
    auto listed = base::safetensorsFilesIn(folder);
    if (!listed) return std::unexpected(listed.error());
    const std::vector<std::string>& names = *listed;
    if (names.empty()) return std::unexpected(noWeightsFound(folder.string()));
    Zedu2Debug::info("Found " + std::to_string(names.size()) + " safetensor files in " + folder.string());

    WeightTable table;
    for (const auto& name : names) {
        auto file = mx::load_safetensors((folder / name).string());
        if (!file) return std::unexpected(file.error());
        // Moving the tensor out leaves the entry in file->tensors, so the size logged below is
        // still the file's full count. Overwriting, together with the order of `names`, decides
        // which duplicate survives.
        for (auto& [key, tensor] : file->tensors) table.insert_or_assign(key, std::move(tensor));
        Zedu2Debug::info("Loaded " + std::to_string(file->tensors.size()) + " tensors from " + name);
    }
    return table;
}

std::map<std::string, mx::array> Zedu2WeightLoader::parameterTable(const mx::nn::Module& model) {
    std::map<std::string, mx::array> out;
    // The flattened list is a temporary that lives for the whole loop, so its paths and handles
    // can be moved instead of copied.
    for (auto& [path, value] : mx::nn::flatten(model.parameters())) out.emplace(std::move(path), std::move(value));
    return out;
}

void Zedu2WeightLoader::logProbeStatistics(const WeightTable& table,
                                           const std::function<std::string(const mx::array&)>& describe) {
    for (const char* key : {"xEmbedder.weight", "contextEmbedder.weight", "transformerBlocks.0.attn.toQ.weight",
                            "transformerBlocks.0.ff.activation.proj.weight",
                            "singleTransformerBlocks.0.attn.toQkvMlp.weight"}) {
        auto found = table.find(key);
        Zedu2Debug::info("  " + std::string(key) + ": " + (found == table.end() ? "NOT FOUND" : describe(found->second)));
    }
}

bool Zedu2WeightLoader::isBFLFormat(const WeightTable& weights) {
    return anyKeyStartsWith(weights, "double_blocks.") || anyKeyStartsWith(weights, "single_blocks.");
}

WeightTable Zedu2WeightLoader::mapTransformerWeights(WeightTable& weights) {
    // The layout must be read before mapping, because the mapping removes the very keys this test
    // looks at.
    if (isBFLFormat(weights)) {
        Zedu2Debug::info("Detected BFL native format weights");
        return mapBFLTransformerWeights(weights);
    }
    Zedu2Debug::info("Detected Diffusers format weights");
    return mapDiffusersTransformerWeights(weights);
}

VerificationResult Zedu2WeightLoader::verifyTransformerWeights(const WeightTable& weights) {
    VerificationResult result;
    // One matching key satisfies a prefix, so `complete` means that no part is wholly absent, not
    // that each parameter is present. For the two block lists only block 0 is looked for.
    for (const char* prefix : kRequiredPrefixes)
        if (!anyKeyStartsWith(weights, prefix)) result.missing.push_back(prefix);
    result.complete = result.missing.empty();
    return result;
}

void Zedu2WeightLoader::summarizeWeights(const WeightTable& weights) {
    std::map<std::string, std::int64_t> groups;
    std::int64_t total = 0;
    for (const auto& [key, tensor] : weights) {
        const auto count = static_cast<std::int64_t>(tensor.size());
        total += count;
        groups[groupOf(key)] += count;
    }
    std::vector<std::pair<std::string, std::int64_t>> ordered(groups.begin(), groups.end());
    // `groups` is sorted by name and the sort is stable, so groups with equal counts stay in name
    // order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Zedu2Debug::info("Weight Summary:");
    for (const auto& [group, sum] : ordered) {
        char size[32];
        // The size assumes two bytes per parameter whatever the array's dtype: 1,500,000,000
        // parameters print as ~3.00GB.
        std::snprintf(size, sizeof size, "%.2f", static_cast<double>(static_cast<float>(sum * 2) / 1e9f));
        Zedu2Debug::info("  " + group + ": " + std::to_string(sum) + " params (~" + size + "GB)");
    }
    Zedu2Debug::info("Total: " + std::to_string(total) + " parameters");
}

}  // namespace weight_loader
