// The trainer's checkpoint folders and LoRA adapter files.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/float_text.h"
#include "core/lora_targets.h"
#include "core/replacing_write.h"
#include "core/simple_lora_trainer.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace simple_lora_trainer {
namespace {

using lora_injected_linear::LoRAInjectedLinear;
using lora_targets::BlockList;
using zedu2_debug::Zedu2Debug;

// Splits a key at its dots and drops empty segments, so "a..b" gives "a" and "b". The minimum
// turns "no dot found" into the end of the text, and the step past it then ends the loop.
std::vector<std::string> parts(const std::string& key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t dot = std::min(key.find('.', start), key.size());
        if (dot > start) out.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
    return out;
}

// A decimal integer, sign allowed (a negative index then fits no block).
std::optional<std::int64_t> blockIndex(const std::string& text) {
    std::size_t used = 0;
    try {
        const long long value = std::stoll(text, &used, 10);
        // The whole text must be consumed: "12" gives 12, while "12a" stops after two characters
        // and gives nothing. Text without digits, or a number out of range, throws and ends up
        // there as well.
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Maps a file key to the adapter's path inside a double block. Attention names are matched on the
// single segment passed as name; feed-forward names span several segments, so they are searched
// for in the whole key.
std::optional<std::string> doubleBlockPath(const std::string& name, const std::string& key) {
    static const std::pair<const char*, const char*> attention[] = {
        {"to_q", "attn.toQ"},           {"to_k", "attn.toK"},           {"to_v", "attn.toV"},
        {"add_q_proj", "attn.addQProj"}, {"add_k_proj", "attn.addKProj"}, {"add_v_proj", "attn.addVProj"},
        {"to_out", "attn.toOut"},       {"to_add_out", "attn.toAddOut"}};
    for (const auto& [file, path] : attention)
        if (name == file) return path;
    static const std::pair<const char*, const char*> feedForward[] = {
        {"ff.activation.proj", "ff.activation.proj"},
        {"ff.linear_out", "ff.linearOut"},
        {"ff_context.activation.proj", "ffContext.activation.proj"},
        {"ff_context.linear_out", "ffContext.linearOut"}};
    // "ff.linear_out" does not occur inside "ff_context.linear_out", because "ff" is followed
    // there by an underscore, so the order of these rows does not matter.
    for (const auto& [file, path] : feedForward)
        if (key.find(file) != std::string::npos) return path;
    return std::nullopt;
}

std::optional<std::string> singleBlockPath(const std::string& name) {
    if (name == "to_qkv_mlp") return "attn.toQkvMlp";
    if (name == "to_out") return "attn.toOut";
    return std::nullopt;
}

base::Error invalidCheckpoint(const std::string& text) { return {"invalidCheckpoint", text}; }

base::Result<void> writeSafetensors(const std::filesystem::path& path,
                                    const std::vector<std::pair<std::string, mx::array>>& tensors,
                                    const std::vector<std::pair<std::string, std::string>>& metadata) {
    // The tensors go to the path that the replacing writer passes in, not straight to the
    // destination.
    return replacing_write::writeReplacing(
        path, [&](const std::string& partial) { return mx::save_safetensors(partial, tensors, metadata); });
}

// The ordered map allows lookup by name and makes later loops run in key order, so the first
// mismatch reported is the same on each run.
base::Result<std::map<std::string, mx::array>> readTensors(const std::filesystem::path& path) {
    auto file = mx::load_safetensors(path.string());
    if (!file) return std::unexpected(file.error());
    return std::map<std::string, mx::array>(file->tensors.begin(), file->tensors.end());
}

// The leaves of a tree in path order.
std::vector<std::pair<std::string, mx::array>> sortedLeaves(const mx::nn::Tree& tree) {
    // Plain text order, in which index 10 comes before index 2. That is harmless as long as saving
    // and loading both use this function, since pending gradients are stored by position only.
    auto leaves = mx::nn::flatten(tree);
    std::sort(leaves.begin(), leaves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return leaves;
}

}  // namespace

std::string SimpleLoRATrainer::checkpointFolderName(std::int64_t step) {
    char name[40];
    // Zero-padded to six digits, so names sort by step: 50 gives "checkpoint_000050". A larger
    // step simply takes more digits; even a full 64-bit number needs 32 bytes with the terminator
    // and fits the buffer.
    std::snprintf(name, sizeof name, "checkpoint_%06lld", static_cast<long long>(step));
    return name;
}

base::Result<void> SimpleLoRATrainer::saveLoRAWeights(const Zedu2Transformer2DModel& transformer,
                                                      const std::filesystem::path& path) const {
    const auto params = lora_targets::getLoRAParameters(transformer);
    // A transformer without adapters is an error here, so no empty weight file is written.
    if (params.empty()) return std::unexpected(notInitialized());
    // Safetensors metadata holds strings only, hence the rank and alpha as text.
    const std::vector<std::pair<std::string, std::string>> metadata{
        {"lora_rank", std::to_string(config_.rank)},
        {"lora_alpha", float_text::floatText(config_.alpha)},
        {"format", "diffusers"},
        {"target_model", std::string(modelType_.rawValue())},
        {"software", "pictrel"}};
    if (auto written = writeSafetensors(path, {params.begin(), params.end()}, metadata); !written) return written;
    Zedu2Debug::info("[SimpleLoRATrainer] Saved " + std::to_string(params.size()) + " LoRA weights to " +
                     path.filename().string());
    return {};
}

// Puts the optimizer's arrays and, when a gradient accumulation is under way, its partial sums
// into one file. The sums are named accum_0, accum_1 and so on, after their place in path order
// and not after their parameter, so they can be matched again only against the same set of
// trainable parameters.
base::Result<void> SimpleLoRATrainer::saveOptimizerState(const resumable_adamw::ResumableAdamW& optimizer,
                                                         const std::filesystem::path& path,
                                                         const std::optional<mx::nn::Tree>& accumulated) {
    auto state = optimizer.saveState();
    if (accumulated) {
        const auto grads = sortedLeaves(*accumulated);
        for (std::size_t i = 0; i < grads.size(); ++i) state.emplace("accum_" + std::to_string(i), grads[i].second);
    }
    if (auto written = writeSafetensors(path, {state.begin(), state.end()}, {}); !written) return written;
    Zedu2Debug::info("[SimpleLoRATrainer] Saved optimizer state (" + std::to_string(state.size()) + " arrays) to " +
                     path.filename().string());
    return {};
}

base::Result<void> SimpleLoRATrainer::loadOptimizerState(resumable_adamw::ResumableAdamW& optimizer,
                                                         const Zedu2Transformer2DModel& transformer,
                                                         const std::filesystem::path& path) {
    auto tensors = readTensors(path);
    if (!tensors) return std::unexpected(tensors.error());
    if (auto restored = optimizer.restoreState(*tensors, transformer); !restored) return restored;
    Zedu2Debug::info("[SimpleLoRATrainer] Loaded optimizer state from checkpoint");
    return {};
}

// Rebuilds the pending gradient tree by pairing accum_i with the i-th trainable parameter in path
// order. The same adapters must therefore be injected and trainable before this is called. An
// empty optional means that the checkpoint was saved with no accumulation under way, which is not
// an error.
base::Result<std::optional<mx::nn::Tree>> SimpleLoRATrainer::loadAccumulatedGradients(
    const Zedu2Transformer2DModel& transformer, const std::filesystem::path& path) {
    auto tensors = readTensors(path);
    if (!tensors) return std::unexpected(tensors.error());
    const auto params = sortedLeaves(transformer.trainable_parameters());
    std::vector<std::pair<std::string, mx::array>> grads;
    // Counts up until a number is missing, so the file needs no stored count.
    for (std::size_t i = 0;; ++i) {
        const auto found = tensors->find("accum_" + std::to_string(i));
        if (found == tensors->end()) break;
        // The position check comes first, as it guards the access to params[i]. The shape check
        // catches a file from a run with another rank or another set of targets.
        if (i >= params.size() || found->second.shape() != params[i].second.shape())
            return std::unexpected(invalidCheckpoint("accum_" + std::to_string(i) + " fits no trainable parameter"));
        grads.emplace_back(params[i].first, found->second);
    }
    if (grads.empty()) return std::optional<mx::nn::Tree>();
    // All or nothing: with three parameters, a file holding only accum_0 and accum_1 is refused,
    // as a partial tree would leave one parameter without its pending sum.
    if (grads.size() != params.size())
        return std::unexpected(invalidCheckpoint("the pending gradients cover " + std::to_string(grads.size()) + " of " +
                                                 std::to_string(params.size()) + " parameters"));
    return std::optional<mx::nn::Tree>(mx::nn::unflatten(grads));
}

// Writes the weights, then the optimizer state, then the training state, and touches the pause
// marker last. A failure returns at once and leaves the files already written in the folder, with
// the marker as it was. Saving the same step again reuses the folder, since creating an existing
// directory is no error.
base::Result<void> SimpleLoRATrainer::saveCheckpoint(std::int64_t step, const Zedu2Transformer2DModel& transformer,
                                                     const resumable_adamw::ResumableAdamW& optimizer,
                                                     bool isPauseCheckpoint) {
    const std::string name = checkpointFolderName(step);
    const std::filesystem::path folder = config_.outputDir / name;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::fail("fileWriteError", "cannot create " + folder.string() + ": " + ec.message());
    if (auto saved = saveLoRAWeights(transformer, folder / "lora.safetensors"); !saved) return saved;
    // Pending gradients go along, so that a run stopped between two optimizer steps can continue
    // its accumulation.
    if (auto saved = saveOptimizerState(optimizer, folder / "optimizer_state.safetensors", accumulatedGrads_); !saved)
        return saved;
    if (trainingState_) {
        // Recorded before the save, so that the state file in this folder already takes account of
        // this checkpoint.
        trainingState_->recordCheckpoint(step);
        trainingState_->optimizerStatePath = "optimizer_state.safetensors";
        if (auto saved = trainingState_->save(folder / "training_state.json"); !saved) return saved;
    }
    if (isPauseCheckpoint) {
        std::ofstream(folder / ".pause_checkpoint", std::ios::trunc);
    } else {
        // The same step may have been saved earlier as a pause checkpoint, and its marker must not
        // survive a regular save. A missing marker is no error, and the result is deliberately not
        // checked.
        std::filesystem::remove(folder / ".pause_checkpoint", ec);
    }
    std::printf("  💾 %sCheckpoint saved: %s/\n", isPauseCheckpoint ? "Pause " : "", name.c_str());
    std::fflush(stdout);
    return {};
}

// Resolves a file key to the injected layer it belongs to, or null when the key names none. For
// example "single_transformer_blocks.3.attn.to_out.lora_B.weight" splits so that segment 1 is the
// index 3 and segment 3 is "to_out", which leads to "attn.toOut" in single block 3.
LoRAInjectedLinear* SimpleLoRATrainer::findLoRALayer(const Zedu2Transformer2DModel& transformer,
                                                     const std::string& key) {
    const std::vector<std::string> p = parts(key);
    const bool single = key.starts_with("single_transformer_blocks");
    if (!single && !key.starts_with("transformer_blocks")) return nullptr;
    // Segments 1 and 3 are read below, so shorter keys have to leave here.
    if (p.size() < 4) return nullptr;
    const auto index = blockIndex(p[1]);
    if (!index) return nullptr;
    const auto path = single ? singleBlockPath(p[3]) : doubleBlockPath(p[3], key);
    if (!path) return nullptr;
    return lora_targets::adapterAt(transformer, single ? BlockList::single : BlockList::double_, *index, *path);
}

// Works in two passes: the first resolves and checks every tensor, the second updates the layers.
// A shape mismatch therefore returns before any layer has changed. Keys that are not adapter
// weights or that match no injected layer are skipped.
base::Result<void> SimpleLoRATrainer::loadLoRACheckpoint(Zedu2Transformer2DModel& transformer,
                                                         const std::filesystem::path& path) {
    auto tensors = readTensors(path);
    if (!tensors) return std::unexpected(tensors.error());
    struct Change {
        LoRAInjectedLinear* layer;
        const char* name;
        mx::array value;
    };
    std::vector<Change> changes;
    for (const auto& [key, tensor] : *tensors) {
        if (key.find("lora_") == std::string::npos) continue;
        LoRAInjectedLinear* layer = findLoRALayer(transformer, key);
        if (!layer) continue;
        const bool isA = key.find("lora_A") != std::string::npos;
        // Row-major, as the trained matrices are: a strided view takes other
        // product kernels, and a resumed run would drift from the uninterrupted one.
        const mx::array value = mx::contiguous(mx::transpose(tensor));
        const mx::array& current = isA ? layer->loraA() : layer->loraB();
        // Compared in the layer's layout, which is the transpose of the file's. The message turns
        // the layer's shape back, so that both shapes read as in the file: a [16, 64] tensor for a
        // rank 8 adapter is reported against [8, 64].
        if (value.shape() != current.shape())
            return std::unexpected(invalidCheckpoint(
                key + " has shape " + weight_loader::shapeText(tensor.shape()) + ", its adapter needs " +
                weight_loader::shapeText(mx::transpose(current).shape())));
        changes.push_back({layer, isA ? "loraA" : "loraB", value});
    }
    for (const Change& c : changes) c.layer->update(mx::nn::Tree(mx::nn::Tree::Map{{c.name, c.value}}));
    std::vector<mx::array> trainable;
    for (auto& [p, value] : mx::nn::flatten(transformer.trainable_parameters())) trainable.push_back(value);
    // Arrays are lazy, so the copies are computed here; a failure then surfaces as this call's
    // error and not in the middle of a later training step.
    if (auto evaluated = mx::capture([&] { mx::eval(trainable); }); !evaluated) return evaluated;
    Zedu2Debug::info("[SimpleLoRATrainer] Loaded " + std::to_string(tensors->size()) +
                     " LoRA weights from checkpoint");
    return {};
}

}  // namespace simple_lora_trainer
