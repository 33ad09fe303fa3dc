// The sampling loop of a MiniMax-H3 window: first-order flow-matching steps
// over one schedule, the video at its level and the audio at the re-shifted
// one; a step cache that reuses the last velocity while the estimated change
// stays small, an attention broadcast that recomputes attention only every
// k-th step, and the refiner tail that rebinds the attention and MLP
// adapters and keeps the audio of the last main step.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/logger.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/minimax_h3_window_parts.h"

namespace minimax_h3 {

namespace {

// Indexed by the ablation arm; the profiling log in step clamps larger values to the last word.
constexpr const char* kArmWords[] = {"none", "sdpa", "sdpa_dep", "attn", "mlp", "adaln"};

// Reading the scalar forces evaluation, so this waits for the device and belongs inside a capture.
float meanAbs(const mx::array& x) {
    mx::array m = mx::mean(mx::abs(x));
    m.eval();
    return m.item<float>();
}

// The step size is cast to v's dtype first; a float32 scalar array would promote a bfloat16
// product to float32.
mx::array stepped(const mx::array& x, const mx::array& v, double h) {
    return mx::add(x, mx::multiply(v, mx::astype(mx::array(static_cast<float>(h)), v.dtype())));
}

mx::array withConditioning(const std::optional<mx::array>& cond, const mx::array& rows) {
    return cond ? mx::concatenate({*cond, rows}, 0) : rows;
}

// The loop's running state.
struct Loop {
    // The first three members are references, so the input, the transformer and the hooks must
    // outlive the loop.
    const LoopInput& in;
    const Transformer& transformer;
    gen::ProgressHooks& hooks;
    Latents x;
    std::uint32_t total = 0;
    LoopConstants constants;
    std::optional<AttnBroadcast> broadcast;
    // The audio velocity is cached divided by the audio slope of its own step, so it can be
    // rescaled to a later one; the video velocity is kept as it came.
    std::optional<mx::array> cachedVideo, cachedAudio, handover;
    // acc sums the estimated change over the reuses since the last full evaluation, and
    // consecutive counts those reuses; evaluate clears both.
    double acc = 0.0;
    std::uint32_t consecutive = 0, reusedTotal = 0, broadcastReused = 0;

    double sigmaA(double sigma) const { return audioSigma(sigma, in.videoShift, in.audioShift); }
    double slope(double sigma) const { return audioSigmaSlope(sigma, in.videoShift, in.audioShift); }

    base::Result<void> report(std::uint32_t step) {
        if (hooks.cancelled()) return base::fail("Cancelled", fmt::format("the client left at step {}", step));
        hooks.progress("Generating", step, total);
        return {};
    }

    // The cached velocity's estimated change of this step, when it may be reused.
    std::optional<double> reuseCandidate(std::uint32_t i, double dt) {
        // Needs a cached velocity, spares the warm-up steps and the last one, and allows two
        // reuses in a row at most. With 30 steps, warm is 2 and steps 2 to 28 qualify.
        if (in.recipe.threshold <= 0.0 || !cachedVideo || i < constants.warm || i + 1 >= total || consecutive > 1)
            return std::nullopt;
        // Size of the coming move relative to the latent. With dt -0.024, mean velocity 1.0 and
        // mean latent 0.8 it is 0.03: under a threshold of 0.05 a first reuse passes, a second
        // like it reaches 0.06 and is refused. The floor avoids dividing by zero.
        const double est = std::abs(dt) * meanAbs(*cachedVideo) / std::max<double>(meanAbs(x.video), 1e-8);
        const double candidate = acc + est;
        return candidate < in.recipe.threshold ? std::optional(candidate) : std::nullopt;
    }

    void reuse(std::uint32_t i, double sigma, double next, double dt) {
        // The cached audio velocity is per unit of audio level, so its step must be a change of
        // audio level: the exact difference for turbo, the tangent dt × slope otherwise.
        const double ha = in.turbo ? sigmaA(next) - sigmaA(sigma) : dt * slope(sigma);
        Latents y{stepped(x.video, *cachedVideo, dt), stepped(x.audio, *cachedAudio, ha)};
        mx::eval({y.video, y.audio});
        x = std::move(y);
    }

    bool refreshes(std::uint32_t i) const {
        // From broadcastStart on, attention is recomputed every k-th step, and the last warm steps
        // recompute it too. With 30 steps, start 4 and k = 2, the odd steps 5 to 27 reuse it,
        // while 28 and 29 refresh.
        const std::uint32_t k = in.recipe.interval;
        if (k < 2 || i < constants.broadcastStart || i + constants.warm >= total) return true;
        return (i - constants.broadcastStart) % k == 0;
    }

    base::Result<void> evaluate(std::uint32_t i, double sigma, double next, double dt) {
        StepInput plan = buildTimestepPlan(*in.layout, sigma, in.videoShift, in.audioShift);
        if (in.precomputedTimes)
            if (auto r = rebasePlan(plan, *in.precomputedTimes); !r) return r;
        const bool refresh = refreshes(i);
        AttnBroadcast* cache = broadcast ? &*broadcast : nullptr;
        auto rows = mx::capture([&] {
            return std::pair{withConditioning(in.visualCond, x.video), withConditioning(in.audioCond, x.audio)};
        });
        if (!rows) return std::unexpected(rows.error());
        auto v = transformer.forward(plan, rows->first, rows->second, cache, refresh,
                                     {.sigma = sigma, .videoShift = in.videoShift, .audioShift = in.audioShift});
        if (!v) return std::unexpected(v.error());
        return mx::capture([&] {
            // Sigma is held at 1e-6 or more before the slope is taken, since the turbo branches
            // divide by d.
            const double d = slope(std::max(sigma, 1e-6));
            if (in.refinerSteps > 0 && i + 1 == in.steps) {
                // Carries the audio from this level straight to zero in one step: at sigma 0.3
                // without turbo, g is -0.3. The loop's own audio still goes on to the next level,
                // and sample swaps this one in at the end.
                const double g = in.turbo ? (sigmaA(0.0) - sigmaA(sigma)) / d : -sigma;
                handover = stepped(x.audio, v->audio, g);
                handover->eval();
            }
            // The model's audio velocity is per unit of video level; dividing the audio level
            // change by the slope converts the turbo step to that unit.
            const double h = in.turbo ? (sigmaA(next) - sigmaA(sigma)) / d : dt;
            Latents y{stepped(x.video, v->video, dt), stepped(x.audio, v->audio, h)};
            if (in.recipe.threshold > 0.0) {
                const double level = slope(sigma);
                acc = 0.0;
                consecutive = 0;
                // A slope near zero would blow up the division below, so such a step stores no
                // velocity.
                if (level > 1e-9) {
                    cachedVideo = mx::contiguous(v->video);
                    cachedAudio = mx::multiply(v->audio, mx::array(static_cast<float>(1.0 / level)));
                    // Evaluated now so that a later reuse reads finished arrays instead of running
                    // the forward pass again.
                    mx::eval({*cachedVideo, *cachedAudio});
                }
            }
            mx::eval({y.video, y.audio});
            x = std::move(y);
            if (cache && !refresh) ++broadcastReused;
        });
    }

    base::Result<void> step(std::uint32_t i) {
        // Runs once, just before the first tail step, so the main steps see the trunk adapters and
        // the tail the refiner's.
        if (in.refinerSteps > 0 && i == in.steps) {
            auto rebound = transformer.rebindRefiner();
            if (!rebound) return std::unexpected(rebound.error());
            base::logging::info("[minimax-h3] refiner tail: {} steps from step {}, {} modules rebound",
                                in.refinerSteps, in.steps, *rebound);
        }
        const std::uint8_t arm = in.ablation.on ? in.ablation.armAt(i) : 0;
        if (transformer.setArm) transformer.setArm(arm);
        const Clock::time_point start = Clock::now();
        const double sigma = in.schedule[i], next = in.schedule[i + 1], dt = next - sigma;
        // The estimate evaluates arrays and may fail, hence the capture; the result wraps an
        // optional, which is why the value is read with two dereferences.
        auto candidate = mx::capture([&] { return reuseCandidate(i, dt); });
        if (!candidate) return std::unexpected(candidate.error());
        if (*candidate) {
            if (auto r = mx::capture([&] { reuse(i, sigma, next, dt); }); !r) return r;
            if (auto r = report(i + 1); !r) return r;
            ++consecutive;
            ++reusedTotal;
            // The sum is committed after the step and its report have succeeded.
            acc = **candidate;
            base::logging::info("[minimax-h3] step {}/{} sigma {:.4f} (cached velocity, {} ms)", i + 1, total, sigma,
                                millisBetween(start, Clock::now()));
            return {};
        }
        if (auto r = evaluate(i, sigma, next, dt); !r) return r;
        if (auto r = report(i + 1); !r) return r;
        // Hands the buffers MLX kept from the forward pass back to the system before the next
        // step.
        mx::clear_cache();
        const std::int64_t ms = millisBetween(start, Clock::now());
        if (in.ablation.on)
            base::logging::info("[h3-prof] arm={} step={} ms={}", kArmWords[std::min<std::uint8_t>(arm, 5)], i, ms);
        else
            base::logging::info("[minimax-h3] step {}/{} sigma {:.4f} ({} ms)", i + 1, total, sigma, ms);
        return {};
    }
};

}  // namespace

LoopConstants loopConstants(std::uint32_t total) {
    // Integer division, then a clamp to 1 to 4: 8 steps give warm 1 and start 1, 20 give 1 and 2,
    // 30 give 2 and 4.
    return {.warm = total >= 30 ? 2u : 1u,
            .broadcastStart = std::min<std::uint32_t>(std::max<std::uint32_t>(4 * total / 30, 1), 4)};
}

base::Result<Latents> sample(const LoopInput& input, Latents start, const Transformer& transformer,
                             gen::ProgressHooks& hooks) {
    // The schedule must hold one entry more than the total steps, because each step reads its own
    // level and the next.
    Loop loop{input, transformer, hooks, std::move(start)};
    loop.total = input.steps + input.refinerSteps;
    loop.constants = loopConstants(loop.total);
    if (input.blocks > 0) loop.broadcast.emplace(input.blocks);
    for (std::uint32_t i = 0; i < loop.total; ++i)
        if (auto r = loop.step(i); !r) return std::unexpected(r.error());
    if (loop.reusedTotal > 0)
        base::logging::info("[minimax-h3] step-cache reused velocity on {}/{} steps (thresh {:.3f})",
                            loop.reusedTotal, loop.total, input.recipe.threshold);
    if (loop.broadcastReused > 0)
        base::logging::info("[minimax-h3] attn-broadcast reused attention on {}/{} steps (k={})",
                            loop.broadcastReused, loop.total, input.recipe.interval);
    if (loop.handover) {
        loop.x.audio = std::move(*loop.handover);
        base::logging::info("[minimax-h3] refiner tail: audio taken from the handover, not the tail");
    }
    return std::move(loop.x);
}

mx::array unpatchifyVideo(const mx::array& rows, std::uint32_t latentFrames, std::uint32_t gridH,
                          std::uint32_t gridW) {
    const int t = static_cast<int>(latentFrames), h = static_cast<int>(gridH), w = static_cast<int>(gridW);
    // Each row of 96 values is a 2 × 2 patch of 24 channels. The transpose sets each patch axis
    // beside its grid axis so the last reshape can merge them: 2 frames of a 3 × 4 grid, 24 rows,
    // become {1, 24, 2, 6, 8}.
    const mx::array split = mx::reshape(rows, {t, h, w, 24, 2, 2});
    const mx::array ordered = mx::contiguous(mx::transpose(split, {3, 0, 1, 4, 2, 5}));
    return mx::reshape(ordered, {1, 24, t, 2 * h, 2 * w});
}

mx::array audioRowsToLatent(const mx::array& rows, std::uint32_t audioFrames) {
    const int a = static_cast<int>(audioFrames), c = rows.shape(1);
    // The rows hold one audio channel's steps in full, then the other's: 100 rows of 32 features
    // with 50 frames become {1, 32, 2, 50}.
    const mx::array perFeature = mx::transpose(mx::reshape(rows, {2, a, c}), {2, 0, 1});
    return mx::reshape(mx::contiguous(perFeature), {1, c, 2, a});
}

}  // namespace minimax_h3
