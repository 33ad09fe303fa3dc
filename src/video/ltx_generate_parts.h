#pragma once
// The stages of the one-stage run that live in their own files: the
// conditioning that lays out the token sequences, and the refine and repair
// settle with the time smearing of a repaired clip. Internal to
// generateVideoFrames.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "video/ltx_edges.h"
#include "video/ltx_generate.h"
#include "video/ltx_pipeline.h"

// Early returns of a failed base::Result in the run's files.
//
//   LTX_ASSIGN(latent, vaeEncode(encoder, pixels));   // declares latent, or returns the error
#define LTX_ASSIGN(target, expr)                                             \
    auto target##_result_ = (expr);                                          \
    if (!target##_result_) return std::unexpected(target##_result_.error()); \
    auto target = std::move(*target##_result_)

#define LTX_TRY(expr)                                                  \
    do {                                                               \
        if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
    } while (0)

namespace ltx_video {

// progress(label, step, total) when hooks are given.
void reportProgress(gen::ProgressHooks* hooks, std::string_view label, std::uint32_t step, std::uint32_t total);

// The reference tail appended after the target video tokens, with its positions.
struct ReferenceTail {
    std::optional<mx::array> tokens;  // [1, Rv, 128]
    std::vector<float> positions;     // 3 per tail token
    std::uint32_t size() const { return tokens ? static_cast<std::uint32_t>(tokens->shape(1)) : 0; }
};
// The sheet or the streams, then the moving reference, encoded in that order.
base::Result<ReferenceTail> encodeReferenceTail(const LtxModels& models, const OneStageRequest& request,
                                                const LatentGeometry& geometry, gen::ProgressHooks* hooks);

// The target tokens' start, clean values and denoise mask after the first
// frame and the keyframes (clean and mask absent when neither applies).
struct TargetConditioning {
    mx::array start;  // [1, Nv, 128]
    std::optional<mx::array> clean;
    std::optional<std::vector<float>> mask;
};
base::Result<TargetConditioning> conditionTarget(const LtxModels& models, const OneStageRequest& request,
                                                 const LatentGeometry& geometry, const mx::array& noise,
                                                 gen::ProgressHooks* hooks);

// Where a refine or repair starts when the request carries a clip: its
// encoded tokens (time-smeared when asked), their latent frames, the audio
// they settle against, and the smear plan and static spatial mask the
// repair reuses.
struct RefineSource {
    mx::array tokens;  // [1, F'·H·W, 128]
    std::uint32_t latent_frames = 0;
    mx::array audio;
    std::optional<SmearPlan> plan;
    std::optional<std::vector<float>> static_mask;
};
// carried: the frozen soundtrack on the clip's audio slots, when there is
// one; steps: the main pass's, the progress total.
base::Result<RefineSource> encodeRefineSource(const LtxModels& models, const OneStageRequest& request,
                                              const LatentGeometry& geometry, bool has_tail,
                                              const std::optional<mx::array>& carried, std::uint32_t steps,
                                              gen::ProgressHooks* hooks);

// The settle's inputs from the main run.
struct RefineContext {
    const LtxConfig& sampler;  // the main pass's sampler record
    const mx::array& video_context;
    const mx::array& audio_context;
    std::span<const float> audio_positions;
    std::uint32_t main_steps = 0;
    float fps = 24.0f;  // doubled after a temporal upsampling
    const SmearPlan* plan = nullptr;
    const std::vector<float>* static_mask = nullptr;
    bool supplied_audio = false;
};
// The repair's soft mask over the latent [1, 128, F', H, W] (one value a
// token) and the latent frames its oracle flagged; none when the whole clip
// is refined or nothing is to be repainted.
struct RepairMask {
    std::vector<float> soft;
    std::size_t hot_frames = 0;
};
base::Result<std::optional<RepairMask>> repairMask(const RefineSettings& settings, const mx::array& latent,
                                                   const RefineContext& context);
// The refine pass over the latent [1, 128, F', H, W] and audio; with a mask
// only its tokens are re-noised and every kept token comes back bit for bit.
struct Refined {
    mx::array latent, audio;
};
base::Result<Refined> refineLatent(const LtxModels& models, const RefineSettings& settings, const mx::array& latent,
                                   const mx::array& audio, const std::optional<RepairMask>& repair,
                                   const RefineContext& context, gen::ProgressHooks* hooks);

// Whether the refine pass runs: refine steps asked for, and a repair that
// found something to repaint (or repaints everything).
bool refineRuns(const RefineSettings& settings, bool has_mask);

}  // namespace ltx_video
