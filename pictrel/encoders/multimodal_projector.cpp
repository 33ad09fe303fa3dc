/*
 * Projects vision tower features to the language model's width, with fewer tokens. The projector
 * checks the feature shape, normalizes each patch, lets PatchMerger join neighbouring patches,
 * then applies two linear layers with a GELU between them. Both classes share one process-wide
 * debug flag that turns on logging after the steps. The config record has a strict JSON form whose
 * errors are returned as results.
 */
#include "encoders/multimodal_projector.h"

#include <atomic>

#include "base/error_names.h"
#include "base/switches.h"
#include "encoders/vision_diagnostics.h"
#include "mx/ops.h"
#include "text_towers/rms_norm.h"

namespace multimodal_projector {
namespace {

base::Error decodingError(const std::string& text) { return {base::errors::kDecodingError, text}; }

// Config sizes are 64-bit while tensor shapes are int, so a size has to fit in an int.
int dim(std::int64_t v) { return static_cast<int>(v); }

// A function-local static is set up on first use, and being atomic it can be switched while
// another thread reads it.
std::atomic<bool>& debugFlag() {
    static std::atomic<bool> flag(base::switches().vlm_debug);
    return flag;
}

// Printing the number forces the lazy array to be computed, so callers ask for it in debug mode
// only.
std::string deviation(const mx::array& x) { return vision_diagnostics::number(vision_diagnostics::statsOf(x).std); }

// "<prefix>shape=<shape>, std=<deviation>".
void logShaped(const std::string& prefix, const mx::array& x) {
    vision_diagnostics::line(prefix + "shape=" + vision_diagnostics::shape(x) + ", std=" + deviation(x));
}

void logDeviation(const std::string& prefix, const mx::array& x) {
    vision_diagnostics::line(prefix + "std=" + deviation(x));
}

}  // namespace

const MultiModalProjectorConfig MultiModalProjectorConfig::mistralSmall{};

base::Result<MultiModalProjectorConfig> MultiModalProjectorConfig::fromJson(const nlohmann::json& json) {
    // at() throws on a missing key or a non-object, and get() on an incompatible type; the single
    // catch below turns these into a decoding error.
    try {
        MultiModalProjectorConfig c;
        c.visionHiddenSize = json.at("visionHiddenSize").get<std::int64_t>();
        c.textHiddenSize = json.at("textHiddenSize").get<std::int64_t>();
        c.spatialMergeSize = json.at("spatialMergeSize").get<std::int64_t>();
        c.projectorHiddenAct = json.at("projectorHiddenAct").get<std::string>();
        c.normEps = json.at("normEps").get<float>();
        return c;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(decodingError(e.what()));
    }
}

nlohmann::ordered_json MultiModalProjectorConfig::toJson() const {
    return {{"visionHiddenSize", visionHiddenSize},
            {"textHiddenSize", textHiddenSize},
            {"spatialMergeSize", spatialMergeSize},
            {"projectorHiddenAct", projectorHiddenAct},
            {"normEps", normEps}};
}

// The layer takes a whole block laid end to end: with width 1024 and s = 2 its input is 1024 · 2 ·
// 2 = 4096 values.
PatchMerger::PatchMerger(int inputDim, int outputDim, int spatialMergeSize) : s_(spatialMergeSize) {
    register_child("merging_layer",
                   std::make_shared<mx::nn::Linear>(inputDim * spatialMergeSize * spatialMergeSize, outputDim, false));
}

mx::array PatchMerger::operator()(const mx::array& x, int patchesH, int patchesW) const {
    const int b = x.shape(0), d = x.shape(2), hm = patchesH / s_, wm = patchesW / s_;
    mx::array grid = mx::reshape(x, {b, patchesH, patchesW, d});
    // Crops to whole blocks, without which the next reshape would not fit. A 5 × 7 grid with s = 2
    // gives hm = 2 and wm = 3, so 4 × 6 patches are kept and 6 tokens result.
    grid = mx::slice(grid, {0, 0, 0, 0}, {b, hm * s_, wm * s_, d});
    grid = mx::reshape(grid, {b, hm, s_, wm, s_, d});
    // The first transpose brings the block axes together as [b, hm, wm, s, s, d]; the second puts
    // the channels ahead of them. The learned weights depend on this order: with s = 2, channel 5
    // at block row 1, column 0 lands at 5 · 4 + 2 = 22.
    grid = mx::transpose(mx::transpose(grid, {0, 1, 3, 2, 4, 5}), {0, 1, 2, 5, 3, 4});
    const mx::array merged = mx::reshape(grid, {b, hm * wm, d * s_ * s_});
    // Read once, so both lines appear or neither does if the flag changes midway.
    const bool debug = projDebug();
    if (debug) logShaped("[PatchMerger] Before merging_layer: ", merged);
    mx::array out = child_as<mx::nn::Linear>("merging_layer")(merged);
    if (debug) logShaped("[PatchMerger] After merging_layer: ", out);
    return out;
}

// Child names form the parameter paths that checkpoint weights are matched to, such as
// "patch_merger.merging_layer.weight". The merger keeps the vision width; linear_1 changes it.
MultiModalProjector::MultiModalProjector(const MultiModalProjectorConfig& c) : config_(c) {
    const int vision = dim(c.visionHiddenSize), text = dim(c.textHiddenSize);
    register_child("norm", std::make_shared<rms_norm::RMSNorm>(vision, c.normEps));
    register_child("patch_merger", std::make_shared<PatchMerger>(vision, vision, dim(c.spatialMergeSize)));
    register_child("linear_1", std::make_shared<mx::nn::Linear>(vision, text, false));
    register_child("linear_2", std::make_shared<mx::nn::Linear>(text, text, false));
}

base::Result<mx::array> MultiModalProjector::operator()(const mx::array& x, int patchesH, int patchesW) const {
    // The axis count is tested first so that the shape lookups are valid. A 4 × 6 grid needs
    // exactly 24 patches.
    if (x.ndim() != 3 || x.shape(1) != patchesH * patchesW || x.shape(2) != config_.visionHiddenSize)
        return std::unexpected(base::Error{"invalidInput", "Multimodal projector: features do not match " +
                                                               std::to_string(patchesH) + " x " +
                                                               std::to_string(patchesW) + " patches"});
    const bool debug = projDebug();
    if (debug) logShaped("[Proj] Input: ", x);
    mx::array h = child_as<rms_norm::RMSNorm>("norm")(x);
    if (debug) logDeviation("[Proj] After RMSNorm: ", h);
    h = child_as<PatchMerger>("patch_merger")(h, patchesH, patchesW);
    if (debug) logShaped("[Proj] After PatchMerger: ", h);
    h = child_as<mx::nn::Linear>("linear_1")(h);
    if (debug) logDeviation("[Proj] After linear1: ", h);
    h = mx::nn::gelu(h);
    if (debug) logDeviation("[Proj] After GELU: ", h);
    h = child_as<mx::nn::Linear>("linear_2")(h);
    if (debug) logDeviation("[Proj] After linear2 (output): ", h);
    return h;
}

bool projDebug() { return debugFlag().load(); }
void setProjDebug(bool on) { debugFlag().store(on); }

// Uses the merger's rounding without running it: 5 × 7 patches with s = 2 give 2 · 3 = 6. The
// merge size must not be zero.
ProjectorOutputInfo MultiModalProjector::getOutputInfo(int patchesH, int patchesW) const {
    const int s = dim(config_.spatialMergeSize);
    return {(patchesH / s) * (patchesW / s), dim(config_.textHiddenSize)};
}

}  // namespace multimodal_projector
