/*
 * Builds a MistralVLM from a checkpoint folder and fills it with the folder's weights. The config
 * is read and validated, the model is created, and the tensors of the weight files are gathered
 * into one map. Their names show which components are quantized; those components are converted
 * before the tensors are renamed, reordered where needed and applied. Finally the arrays are
 * evaluated and the temporary map and the cache are released. Much of the remaining code is
 * diagnostics that inspects the weights and prints lines in debug mode without altering the model.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "encoders/flux_profiler.h"
#include "encoders/mistral_vlm.h"
#include "encoders/qwen_checkpoint.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "encoders/vision_diagnostics.h"

namespace mistral_vlm {
namespace {

using qwen_checkpoint::WeightMap;
namespace vd = vision_diagnostics;

// A loading step's line, written only in diagnostic mode.
void note(const std::string& text) {
    // The caller has already built the text when this test runs. Callers that need tensor
    // statistics therefore check vlmDebug themselves first.
    if (vd::vlmDebug()) vd::line("[VLM] " + text);
}

// The array memory and the process footprint, in diagnostic mode.
void logMemory(const std::string& label) {
    // Leaving early also avoids taking a snapshot when nothing would be printed.
    if (!vd::vlmDebug()) return;
    const auto snapshot = flux_profiler::FluxProfiler::snapshot();
    char text[64];
    // Divides by 1048576, so 2097152 is printed as 2.0MB.
    std::snprintf(text, sizeof text, ": MLX=%.1fMB, Process=%.1fMB", snapshot.mlxActive / 1048576.0,
                  snapshot.processFootprint / 1048576.0);
    vd::line("[VLM-MEM] " + label + text);
}

// The names and error makers handed to the shared checkpoint code, so its failures are worded for
// this model. Built once, since a reference is returned.
const qwen_checkpoint::Wording& wording() {
    static const qwen_checkpoint::Wording w{"Mistral VLM", mistral_model::loadError, mistral_model::noWeightsFound};
    return w;
}

// The components in the order they are quantized: module key and the text
// a tensor name must contain to belong to it.
constexpr const char* kComponents[] = {"vision_tower", "multi_modal_projector", "language_model"};

// Goes by tensor names alone: one name that contains the component and ends in ".scales" is
// enough. For example, "language_model.model.embed_tokens.scales" marks the language model as
// quantized. The component text may stand anywhere in the name.
bool quantizedInCheckpoint(const WeightMap& weights, const std::string& component) {
    return std::any_of(weights.begin(), weights.end(), [&](const auto& entry) {
        return entry.first.find(component) != std::string::npos && entry.first.ends_with(".scales");
    });
}

// Maps a checkpoint name to the path of the parameter in the module tree, where the tower's parts
// sit one level deeper. "vision_tower.ln_pre.weight" becomes
// "vision_tower.vision_model.ln_pre.weight"; a name that already has the inner level, or belongs
// to another component, is returned unchanged.
std::string modulePath(const std::string& name) {
    constexpr std::string_view tower = "vision_tower.", nested = "vision_tower.vision_model.";
    if (name.starts_with(tower) && !name.starts_with(nested)) return std::string(nested) + name.substr(tower.size());
    return name;
}

// Whether the checkpoint holds each component quantized, in kComponents' order.
std::vector<bool> quantizationFlags(const WeightMap& weights) {
    // Gets one entry per component, so the fixed indexes below and the loop in quantizeComponents
    // depend on the order of kComponents.
    std::vector<bool> flags;
    for (const char* component : kComponents) flags.push_back(quantizedInCheckpoint(weights, component));
    note("Quantization detection:");
    note("  Vision tower quantized: " + std::string(flags[0] ? "true" : "false"));
    note("  Projector quantized: " + std::string(flags[1] ? "true" : "false"));
    note("  Language model quantized: " + std::string(flags[2] ? "true" : "false"));
    return flags;
}

void noteQuantizing(const char* component, bool quantized) {
    // The comparison goes through string_view because == on two char pointers would compare
    // addresses, not text.
    const std::string name = component == std::string_view("vision_tower")            ? "vision tower"
                             : component == std::string_view("multi_modal_projector") ? "projector"
                                                                                       : "language model";
    note(quantized ? "Quantizing " + name + "..." : "Skipping " + name + " quantization (weights are bfloat16)");
}

// Converts the components that the checkpoint holds quantized, leaving the others as they are.
// This has to happen before loadWeights: the model must already have quantized layers for the
// scales and biases to have parameters to land in.
base::Result<void> quantizeComponents(MistralVLM& model, const std::vector<bool>& flags,
                                      const std::optional<qwen_checkpoint::Quantization>& quantization) {
    if (quantization)
        note("Quantizing components (groupSize=" + std::to_string(quantization->groupSize) +
             ", bits=" + std::to_string(quantization->bits) + ")");
    for (std::size_t i = 0; i < std::size(kComponents); ++i) {
        const char* component = kComponents[i];
        if (quantization) noteQuantizing(component, flags[i]);
        // Tested before the settings, so a folder without quantization settings loads normally as
        // long as no component has scales. In the opposite case, settings present but no scales,
        // the component stays unquantized.
        if (!flags[i]) continue;
        if (!quantization)
            return std::unexpected(mistral_model::loadError(std::string(component) +
                                                            " is quantized but config.json names no quantization"));
        try {
            // The same group size and bit count serve all components; there are no settings per
            // component.
            mx::nn::quantize(*model.child(component), quantization->groupSize, quantization->bits);
        } catch (const std::invalid_argument& e) {
            return std::unexpected(mistral_model::loadError(std::string(component) + ": " + e.what()));
        }
    }
    if (quantization) {
        note("Quantization complete.");
        logMemory("After quantization (model structure quantized)");
    }
    return {};
}

// "Linear" or "QuantizedLinear": the query projection of the first vision layer.
std::string linearType(const mx::nn::Module& module) {
    // Tells just two cases apart: any module that is not a QuantizedLinear is reported as
    // "Linear".
    return dynamic_cast<const mx::nn::QuantizedLinear*>(&module) ? "QuantizedLinear" : "Linear";
}

std::string firstQueryType(const MistralVLM& model) {
    const auto& encoder = model.visionTower().visionModel();
    // With no layers there is no layer 0 to look at.
    if (encoder.config().numHiddenLayers < 1) return "none";
    const auto& layer = encoder.child_as<pixtral_vision_encoder::VisionTransformer>("transformer").layer(0);
    return linearType(*layer.child("attention")->child("q_proj"));
}

void noteQueryType(const MistralVLM& model, const char* when) {
    // Checked here as well as in note, because firstQueryType would otherwise walk the module tree
    // just to build a text that is thrown away.
    if (!vd::vlmDebug()) return;
    note(std::string(when) + " loadWeights:");
    note("  vision_tower.layers[0].attention.q_proj type: " + firstQueryType(model));
}

// Every file's tensors, later files replacing earlier names, with a line a file.
base::Result<WeightMap> readFiles(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    note("Loading weights from " + std::to_string(files.size()) + " safetensor files...");
    WeightMap weights;
    // Files are read one by one, not in a single call, so that the tensor count and memory can be
    // reported after each.
    for (const std::string& file : files) {
        note("Loading " + file + "...");
        // The callback maps each name to itself. Renaming waits until loadWeights, so quantization
        // is detected on the checkpoint's own names.
        auto part = qwen_checkpoint::loadWeightFiles(folder, {file}, [](const std::string& name) {
            return std::optional<std::string>(name);
        });
        if (!part) return std::unexpected(part.error());
        note("Loaded " + std::to_string(part->size()) + " tensors from " + file);
        for (auto& [name, value] : *part) weights.insert_or_assign(name, std::move(value));
        logMemory("After loading " + file);
    }
    logMemory("After loading ALL safetensors (weights in dict)");
    return weights;
}

using ParameterMap = std::map<std::string, mx::array>;

// Flattens the module tree into dotted paths. The map gives lookup by path and a sorted listing.
ParameterMap parametersOf(const MistralVLM& model) {
    ParameterMap parameters;
    for (auto& [path, value] : mx::nn::flatten(model.parameters())) parameters.emplace(path, value);
    return parameters;
}

std::string described(const std::string& name, const mx::array& value) {
    return "  " + name + ": shape=" + vd::shape(value) + ", dtype=" + std::string(mx::dtype_name(value.dtype()));
}

// The first ten names beginning with "vision_tower".
void listVisionNames(const std::string& title, const ParameterMap& names) {
    note("Sample vision tower keys " + title + ":");
    int listed = 0;
    // The counter advances just for names with the prefix. The map is in text order, so the ten
    // shown are the first alphabetically, where "layers.10" comes before "layers.2".
    for (const auto& [name, value] : names)
        if (name.starts_with("vision_tower") && listed++ < 10) note(described(name, value));
}

// Every name holding "embed_tokens", with statistics for the files' tensors.
void listEmbeddings(const std::string& title, const ParameterMap& names, bool withStats) {
    note("Embedding keys " + title + ":");
    for (const auto& [name, value] : names) {
        if (name.find("embed_tokens") == std::string::npos) continue;
        // The model's side is listed before the update, when it still holds its initial values, so
        // their mean and deviation would say nothing about the checkpoint.
        if (!withStats) {
            note(described(name, value));
            continue;
        }
        const auto stats = vd::statsOf(value);
        note(described(name, value) + ", mean=" + vd::number(stats.mean) + ", std=" + vd::number(stats.std));
    }
}

// Prints the names from the files beside those the model expects, which is where a wrong renaming
// shows up. It must run before the update, while the two sides are still separate.
void listWeights(const MistralVLM& model, const ParameterMap& renamed) {
    listVisionNames("from safetensors", renamed);
    note("Getting model parameters...");
    const ParameterMap expected = parametersOf(model);
    listVisionNames("expected by model", expected);
    listEmbeddings("in safetensors", renamed, true);
    listEmbeddings("expected by model", expected, false);
}

// "<label> - shape: [..], mean: m" (with ", std: s" when asked).
void checkArray(const ParameterMap& parameters, const std::string& label, const std::string& path, bool withStd) {
    const auto it = parameters.find(path);
    // An absent path is passed over silently, so the same checks serve layouts that lack some of
    // the tensors.
    if (it == parameters.end()) return;
    const auto stats = vd::statsOf(it->second);
    note(label + " - shape: " + vd::shape(it->second) + ", mean: " + vd::number(stats.mean) +
         (withStd ? ", std: " + vd::number(stats.std) : ""));
}

void checkShape(const ParameterMap& parameters, const std::string& label, const std::string& path) {
    const auto it = parameters.find(path);
    if (it == parameters.end()) return;
    note(label + ": shape=" + vd::shape(it->second) + ", mean=" + vd::number(vd::statsOf(it->second).mean));
}

void checkEmbedding(const MistralVLM& model, const ParameterMap& parameters) {
    const std::string path = "language_model.model.embed_tokens.";
    checkArray(parameters, "embed_tokens.weight", path + "weight", true);
    const auto& embedding = model.languageModel().model().embedTokens();
    // Scales and biases, like the group size and bits, belong to the quantized kind of embedding.
    if (const auto* quantized = dynamic_cast<const mx::nn::QuantizedEmbedding*>(&embedding)) {
        checkArray(parameters, "embed_tokens.scales", path + "scales", false);
        checkArray(parameters, "embed_tokens.biases", path + "biases", false);
        note("embed_tokens.groupSize: " + std::to_string(quantized->group_size()) +
             ", bits: " + std::to_string(quantized->bits()));
    }
    // Sends a one-element array holding id 1 through the layer itself, so the lookup is exercised
    // and not just the stored tensors.
    const mx::array bos = embedding(mx::array(std::vector<std::int32_t>{1}, {1}));
    const auto stats = vd::statsOf(bos);
    note("Test embedding for token 1 (BOS): shape=" + vd::shape(bos) + ", mean=" + vd::number(stats.mean) +
         ", std=" + vd::number(stats.std));
}

void checkVisionTower(const MistralVLM& model, const ParameterMap& parameters) {
    const std::string tower = "vision_tower.vision_model.", layers = tower + "transformer.layers.";
    checkArray(parameters, "patch_conv.weight", tower + "patch_conv.weight", false);
    checkArray(parameters, "ln_pre.weight", tower + "ln_pre.weight", false);
    note("q_proj layer type: " + firstQueryType(model));
    checkArray(parameters, "transformer.layers.0.attention.q_proj.weight", layers + "0.attention.q_proj.weight", false);
    // Layers count from 0, so "23" exists from 24 layers upwards.
    const bool deep = model.visionTower().visionModel().config().numHiddenLayers >= 24;
    // Goes part by part: the weight of layers 0 and 23, then their scales, then their biases. In
    // an unquantized tower the last two are not found and print nothing.
    for (const char* part : {"weight", "scales", "biases"})
        for (const char* layer : {"0", "23"})
            if (layer == std::string_view("0") || deep)
                checkShape(parameters, std::string("Layer ") + layer + " q_proj." + part,
                           layers + layer + ".attention.q_proj." + part);
}

void checkProjector(const MistralVLM& model, const ParameterMap& parameters) {
    const std::string projector = "multi_modal_projector.";
    note("projector.linear_1 layer type: " + linearType(*model.multiModalProjector().child("linear_1")));
    checkArray(parameters, "projector.linear_1.weight", projector + "linear_1.weight", false);
    checkArray(parameters, "projector.norm.weight", projector + "norm.weight", false);
    checkArray(parameters, "projector.patch_merger.merging_layer.weight",
               projector + "patch_merger.merging_layer.weight", false);
}

void checkWeights(const MistralVLM& model) {
    // Read afresh from the model, so the checks see what it holds after the update and not what
    // the files offered.
    const ParameterMap parameters = parametersOf(model);
    checkEmbedding(model, parameters);
    checkVisionTower(model, parameters);
    checkProjector(model, parameters);
}

// The patch convolution in channels-last order, with its lines.
mx::array patchConvWeight(const mx::array& weight) {
    // The weight must have four axes, which loadWeights checks before calling.
    if (!vd::vlmDebug()) return patchConvChannelsLast(weight);
    note("patch_conv.weight original shape: " + vd::shape(weight));
    // These tests follow the same order as patchConvChannelsLast, so the line printed names the
    // branch that is taken there. Change both together.
    if (weight.shape(3) == 3) note("Already in MLX NHWC format, no transpose needed");
    else if (weight.shape(1) == 3) note("Detected NCHW format, transposing [0,2,3,1]");
    else if (weight.shape(2) == 3) note("Detected [out,H,in,W] format, transposing [0,1,3,2]");
    else note("WARNING: Unexpected patch_conv.weight shape " + vd::shape(weight));
    const mx::array out = patchConvChannelsLast(weight);
    note("patch_conv.weight final shape: " + vd::shape(out));
    return out;
}

// Takes the map by const reference and builds a second one under module paths. Expects
// quantizeComponents to have run already.
void loadWeights(MistralVLM& model, const WeightMap& weights) {
    std::map<std::string, mx::array> renamed;
    for (const auto& [name, array] : weights) {
        const std::string path = modulePath(name);
        // The test for four axes protects the shape lookups in patchConvWeight.
        const bool conv = path.find("patch_conv.weight") != std::string::npos && array.ndim() == 4;
        // If two checkpoint names map to one path, as with the short and nested tower forms, the
        // one visited later wins.
        renamed.insert_or_assign(path, conv ? patchConvWeight(array) : array);
    }
    note("Converting " + std::to_string(renamed.size()) + " weight tensors...");
    if (vd::vlmDebug()) listWeights(model, renamed);
    note("Unflattening parameters...");
    // Splits the dotted paths back into the nested tree that update takes.
    const auto tree = mx::nn::unflatten({renamed.begin(), renamed.end()});
    note("Calling update(parameters:)...");
    model.update(tree, false);
    note("Calling eval(self)...");
    // MLX arrays are lazy, so pending reads and transposes may still be outstanding. Evaluating
    // the parameters together finishes that work now, before load drops its map, and not during
    // the first inference.
    std::vector<mx::array> parameters;
    for (const auto& [name, value] : mx::nn::flatten(model.parameters())) parameters.push_back(value);
    mx::eval(parameters);
    if (vd::vlmDebug()) checkWeights(model);
    note("Weights applied successfully");
}

}  // namespace

// Finds the channel axis by its size of 3 and moves it last, testing the last axis first so that a
// converted weight is left alone. [1024, 3, 14, 14] and [1024, 14, 3, 14] both become [1024, 14,
// 14, 3]. A weight with another number of axes, or with no axis of size 3 after the first, comes
// back unchanged.
mx::array patchConvChannelsLast(const mx::array& weight) {
    if (weight.ndim() != 4 || weight.shape(3) == 3) return weight;
    if (weight.shape(1) == 3) return mx::transpose(weight, {0, 2, 3, 1});
    if (weight.shape(2) == 3) return mx::transpose(weight, {0, 1, 3, 2});
    return weight;
}

base::Result<std::shared_ptr<MistralVLM>> MistralVLM::load(const std::filesystem::path& folder) {
    note("Loading from " + folder.string());
    logMemory("START");
    note("Loading config...");
    auto config = mistral_vlm_config::MistralVLMConfig::load(folder);
    if (!config) return std::unexpected(config.error());
    // Validation comes before construction, so the model is not built from a config that fails it.
    if (auto valid = validate(*config); !valid) return std::unexpected(valid.error());
    note("Config loaded. Creating model...");
    logMemory("After config load");
    auto model = std::make_shared<MistralVLM>(*config);
    note("Model created.");
    logMemory("After model creation (random weights)");
    auto files = qwen_checkpoint::weightFiles(folder, wording());
    if (!files) return std::unexpected(files.error());
    auto weights = readFiles(folder, *files);
    if (!weights) return std::unexpected(weights.error());
    // Must use the loaded tensors, since the decision rests on their names and not on the config.
    const std::vector<bool> flags = quantizationFlags(*weights);
    auto quantization = qwen_checkpoint::readQuantization(folder);
    // Two levels are in play: the outer result reports a failed read, while the optional inside it
    // may be empty when the folder gives no settings.
    if (!quantization) return std::unexpected(quantization.error());
    if (auto done = quantizeComponents(*model, flags, *quantization); !done) return std::unexpected(done.error());
    noteQueryType(*model, "BEFORE");
    note("Applying weights to model...");
    loadWeights(*model, *weights);
    logMemory("After loadWeights (weights applied)");
    noteQueryType(*model, "AFTER");
    // Counted now because the map is emptied on the next line.
    const std::size_t tensors = weights->size();
    // Drops the map's hold on the arrays. The cache is cleared afterwards, so that buffers freed
    // by this step can be given back too.
    weights->clear();
    logMemory("After clearing allWeights dictionary");
    mx::clear_cache();
    logMemory("After GPU cache clear");
    note("VLM loaded successfully with " + std::to_string(tensors) + " tensors");
    return model;
}

}  // namespace mistral_vlm
