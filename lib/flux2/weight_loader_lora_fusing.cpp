// Fusing loaded LoRA adapters into the transformer's linear weights, plain
// or quantized, one top-level module at a time.
#include <utility>
#include <vector>

#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/nn.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace weight_loader {
namespace {

using lora_pair_source::ScaledPair;
using zedu2_debug::Zedu2Debug;

// Limits the lines written for missing layers, not the count: with 12 missing, 10 are named and
// the closing line reports 2 more.
constexpr int kWarningLines = 10;

std::string dtypeText(const mx::array& a) { return std::string(mx::dtype_name(a.dtype())); }

// The element types of the first merged layer, once a call.
void logTypesOnce(bool& logged, const char* weightKind, const mx::array& w, const ScaledPair& pair) {
    // The flag belongs to the caller, so each merge call logs again, while later layers of the
    // same call stay quiet.
    if (logged) return;
    logged = true;
    Zedu2Debug::info(std::string("[LoRA] dtypes - ") + weightKind + ": " + dtypeText(w) +
                     ", loraA: " + dtypeText(pair.loraA) + ", loraB: " + dtypeText(pair.loraB));
}

// Whether B · A has the weight's shape [out, in]; logs the pair it refuses.
bool fits(const ScaledPair& pair, const std::string& key, const mx::Shape& weight) {
    // B is [out, r] and A is [r, in], so the inner sizes must agree and the outer ones must equal
    // the weight's. B [3072, 16] with A [16, 3072] fits a [3072, 3072] weight. Requiring two
    // dimensions first keeps the shape lookups within range.
    const mx::array &a = pair.loraA, &b = pair.loraB;
    if (weight.size() == 2 && a.ndim() == 2 && b.ndim() == 2 && b.shape(1) == a.shape(0) && b.shape(0) == weight[0] &&
        a.shape(1) == weight[1])
        return true;
    Zedu2Debug::info("[LoRA] Warning: Skipping pair for " + key + ": B\u00b7A of " + shapeText(b.shape()) + " \u00b7 " +
                     shapeText(a.shape()) + " does not match the weight's " + shapeText(weight));
    return false;
}

// W + Σ scale · (B · A) over the pairs that fit, in W's element type; none
// when no pair fits.
std::optional<mx::array> merged(mx::array w, const std::vector<ScaledPair>& pairs, const std::string& key) {
    // Tells "nothing fitted" apart from a real sum, so the caller can leave the layer alone
    // instead of writing it back, which for a quantized layer would mean a needless second
    // quantization.
    bool any = false;
    for (const auto& pair : pairs) {
        if (!fits(pair, key, w.shape())) continue;
        // Adds pair.scale · (B · A) to the running sum. Both factors are cast to the weight's type
        // first, so the adapter's own precision cannot change the type of the result. Reassigning
        // w touches only this local handle.
        w = mx::addmm(w, mx::astype(pair.loraB, w.dtype()), mx::astype(pair.loraA, w.dtype()), pair.scale);
        any = true;
    }
    if (!any) return std::nullopt;
    return w;
}

void evaluateParameters(const mx::nn::Module& model) {
    std::vector<mx::array> arrays;
    for (auto& [path, value] : mx::nn::flatten(model.parameters())) arrays.push_back(std::move(value));
    mx::eval(arrays);
}

}  // namespace

// A path without a dot is returned whole, because find then yields npos and substr runs to the
// end. "transformerBlocks.0.attn.toQ" gives "transformerBlocks", so all blocks of that list share
// one group.
std::string Zedu2WeightLoader::blockPrefix(const std::string& path) { return path.substr(0, path.find('.')); }

std::vector<std::pair<std::string, std::vector<std::string>>> Zedu2WeightLoader::groupLoRALayersByBlock(
    const std::vector<std::string>& paths) {
    // A vector rather than a map, so groups keep the order in which they first appear and the
    // paths inside a group keep their input order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& path : paths) {
        const std::string key = blockPrefix(path);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        // insert returns an iterator to the new element, which stays valid for the push_back below
        // even if the vector reallocated.
        if (group == groups.end()) group = groups.insert(groups.end(), {key, {}});
        group->second.push_back(path);
    }
    return groups;
}

// For each group it gathers replacement arrays, writes them into the model in one update and
// evaluates before moving on. That bounds the lazy graph to one group's merges. Layers without
// pairs, without a matching weight or without a fitting pair keep their parameters.
void Zedu2WeightLoader::mergeLoRAWeights(const lora_pair_source::LoRAPairSource& manager,
                                         zedu2_transformer::Zedu2Transformer2DModel& model) {
    const auto parameters = parameterTable(model);
    // Keyed by module path without ".weight", the same form the adapter paths take, so one lookup
    // decides between the plain and the quantized route.
    std::map<std::string, std::shared_ptr<mx::nn::QuantizedLinear>> quantized;
    for (const auto& [path, module] : model.leaf_modules())
        if (auto layer = std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(module)) quantized.emplace(path, layer);
    if (!quantized.empty())
        Zedu2Debug::info("[LoRA] Detected QuantizedLinear model \u2014 will use dequant\u2192merge\u2192requant path");
    Zedu2Debug::info("[LoRA] Merging weights into transformer...");
    const auto paths = manager.loadedLayerPaths();
    const auto batches = groupLoRALayersByBlock(paths);
    Zedu2Debug::info("[LoRA] Processing " + std::to_string(paths.size()) + " layers in " +
                     std::to_string(batches.size()) + " batches");

    int mergedLayers = 0, notFound = 0;
    bool typesLogged = false;
    for (const auto& [group, batch] : batches) {
        std::vector<std::pair<std::string, mx::array>> updates;
        for (const auto& path : batch) {
            const auto pairs = manager.getLoRAPairs(path);
            // This also guards the pairs[0] reads below. Such a layer counts neither as merged nor
            // as not found.
            if (pairs.empty()) continue;
            const std::string key = path + ".weight";
            auto parameter = parameters.find(key);
            if (parameter == parameters.end()) {
                if (notFound++ < kWarningLines) Zedu2Debug::info("[LoRA] Warning: No weight found for layer: " + key);
                continue;
            }
            auto layer = quantized.find(path);
            if (layer != quantized.end()) {
                const auto& q = *layer->second;
                const auto biases = q.has_parameter("biases") ? std::optional(q.parameter("biases")) : std::nullopt;
                // The stored weight is packed, so its own shape is not [out, in]. Expanding it to
                // float16 gives both the shape that the fit check compares and values that a
                // product can be added to.
                const mx::array w = mx::dequantize(q.weight(), q.parameter("scales"), biases, q.group_size(), q.bits(),
                                                   q.mode(), mx::float16);
                logTypesOnce(typesLogged, "dequantized", w, pairs[0]);
                const auto sum = merged(w, pairs, key);
                if (!sum) continue;
                // The layer's own group size, bits and mode are reused, so its settings still
                // describe the new data. Scales are recomputed here, and biases where the mode has
                // them, so they must be replaced together with the weight: old scales would decode
                // the new packed values wrongly.
                const auto packed = mx::quantize(*sum, q.group_size(), q.bits(), q.mode());
                updates.emplace_back(key, packed[0]);
                updates.emplace_back(path + ".scales", packed[1]);
                if (packed.size() > 2) updates.emplace_back(path + ".biases", packed[2]);
            } else {
                const mx::array& w = parameter->second;
                logTypesOnce(typesLogged, "original", w, pairs[0]);
                const auto sum = merged(w, pairs, key);
                if (!sum) continue;
                updates.emplace_back(key, *sum);
            }
            ++mergedLayers;
        }
        if (updates.empty()) continue;
        model.update(mx::nn::unflatten(updates), false);
        // Runs after the update so that the merged arrays are computed now, group by group,
        // instead of as one large graph at first use.
        evaluateParameters(model);
    }
    if (notFound > kWarningLines)
        Zedu2Debug::info("[LoRA] ... and " + std::to_string(notFound - kWarningLines) + " more layers not found");
    Zedu2Debug::info("[LoRA] Merged " + std::to_string(mergedLayers) + " layers (" + std::to_string(notFound) +
                     " not found)");
}

}  // namespace weight_loader
