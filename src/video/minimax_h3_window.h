#pragma once
// One MiniMax-H3 generation window and the chain of windows the server runs.
//
// A window loads the pack's models one at a time: the autoencoders encode
// the keyframes and references into clean conditioning rows, the text
// encoder turns the labelled items and the prompt into rows, the
// transformer denoises the packed video and audio latents with a
// first-order flow-matching sampler (optionally reusing velocities and
// attention outputs on some steps), and the autoencoders decode the result.
// A chain runs windows one after another, each conditioned on the last frame
// of the one before, and joins their frames and cross-faded sound.
//
//   auto clip = minimax_h3::generate(paths, options, hooks);   // one window or a chain
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/switches.h"
#include "models/media_engines.h"
#include "mx/array.h"
#include "video/minimax_h3_dit.h"
#include "video/minimax_h3_layout.h"
#include "video/minimax_h3_plan.h"
#include "video/minimax_h3_records.h"
#include "video/minimax_h3_text_encoder.h"

namespace minimax_h3 {

// ---- Frame geometry and row conversions ----

// F = the smallest 17k + 5 at or above max(requested, 5), its latent frames
// T = 5 (F − 5) / 17 + 2 and its audio latent frames A = round(40 F / 24).
struct FrameGeometry {
    std::uint32_t frames = 0, latentFrames = 0, audioFrames = 0;
};
FrameGeometry frameGeometry(std::uint32_t requested);

// latent [1, C, T, H, W] → rows [T · H/2 · W/2, 4C]: rows over t, y, x;
// features over c, then the 2 × 2 offset (row, column). Throws as the array
// operations do.
mx::array patchifyVideo(const mx::array& latent);
// The inverse: rows [T · gh · gw, 96] → [1, 24, T, 2 gh, 2 gw].
mx::array unpatchifyVideo(const mx::array& rows, std::uint32_t latentFrames, std::uint32_t gridH,
                          std::uint32_t gridW);
// rows [2A, C] (channel 0's A rows, then channel 1's) → [1, C, 2, A].
mx::array audioRowsToLatent(const mx::array& rows, std::uint32_t audioFrames);
// latent [1, C, 2, L] → rows [2L, C], channel 0's first.
mx::array audioLatentToRows(const mx::array& latent);
// A seeded standard normal float32 array.
mx::array randomNormal(const mx::Shape& shape, std::uint64_t seed);

// ---- Switches read once per window ----

// The step cache's threshold and the attention broadcast's interval: 0.05
// and 2 unless turbo is on or fast is explicitly false (then 0 and 0);
// MINIMAX_H3_STEP_CACHE (a number) and MINIMAX_H3_ATTN_BCAST (a base-10
// whole number) replace them when set, non-empty and readable.
struct SpeedRecipe {
    double threshold = 0.0;
    std::uint32_t interval = 0;
};
SpeedRecipe speedRecipe(std::optional<bool> fast, bool turbo, const base::Switches& switches);

// ---- The sampling loop ----

// What the loop asks of the transformer. `forward` takes the step's plan,
// the video and audio rows (conditioning first), the broadcast cache (or
// none) and the refresh flag, and returns the generated rows' velocities
// (the audio one per unit of the video noise level). `rebindRefiner` binds
// the refiner adapter to the attention and MLP layers and returns the
// entries bound. `setArm` writes a step's profiling arm.
struct Transformer {
    std::function<base::Result<ForwardOutput>(const StepInput&, const mx::array& video, const mx::array& audio,
                                              AttnBroadcast* cache, bool refresh, const Sigmas& sigmas)>
        forward;
    std::function<base::Result<std::size_t>()> rebindRefiner;
    std::function<void(std::uint8_t arm)> setArm;
};

struct LoopInput {
    const PackedLayout* layout = nullptr;
    std::vector<double> schedule;       // N + 1 levels
    std::uint32_t steps = 0, refinerSteps = 0;
    double videoShift = 12.0, audioShift = 3.0;
    bool turbo = false;
    SpeedRecipe recipe;
    AblationPlan ablation;
    std::optional<mx::array> visualCond, audioCond;
    std::optional<std::vector<double>> precomputedTimes;  // plans are rebased onto these when present
    std::size_t blocks = 0;                               // of the broadcast cache
};

// The final latents: video [video rows, 96] and audio [audio rows, 32] float32.
struct Latents {
    mx::array video, audio;
};

// warm = 2 for N ≥ 30, else 1; the broadcast starts at min(max(⌊4N/30⌋, 1), 4).
struct LoopConstants {
    std::uint32_t warm = 1, broadcastStart = 1;
};
LoopConstants loopConstants(std::uint32_t total);

// Runs the N = steps + refinerSteps steps from the noise `start`, reporting
// "Generating" after each and stopping with Cancelled when the hooks say
// so. With a refiner tail the audio of the last main step is kept.
// Errors: Cancelled, TimestepNotInSchedule, the transformer's, MlxError.
base::Result<Latents> sample(const LoopInput& input, Latents start, const Transformer& transformer,
                             gen::ProgressHooks& hooks);

// ---- The window ----

// Refuses, before any model is read, a window without steps (BadSteps) and
// one whose packed rows or decoded clip exceed the memory the machine has
// (InsufficientMemory naming the bytes).
base::Result<void> checkWindow(const GenOptions& options, const FrameGeometry& geometry);

// One window. Errors: BadSteps, InsufficientMemory, TooManyKeyframes,
// the references' contract errors, TurboLoraMissing, RefinerLoraMissing,
// TooManyLoras, TurboLoraIncomplete, LoraNoMatch, Cancelled, and every
// model's load and run errors. Every return restores the dequantize override.
base::Result<GenResult> generateOne(const gen::H3PackPaths& paths, const GenOptions& options,
                                    gen::ProgressHooks& hooks);

// ---- The chain ----

// Joins per-channel stereo tracks [2, L] in order with an equal-power
// cross-fade over min(1333, both lengths) samples at each join.
std::vector<std::vector<float>> crossFadeJoin(std::span<const std::vector<std::vector<float>>> tracks);

// One window for chain_windows 0 or 1, else the chain. Errors: ChainWithRefs
// (references with a chain), NoAudioData, every window's.
base::Result<GenResult> generate(const gen::H3PackPaths& paths, const GenOptions& options,
                                 gen::ProgressHooks& hooks);

}  // namespace minimax_h3
