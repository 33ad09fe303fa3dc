/*
 * Evaluates the transformer for one sampling step and prepares what the steps share. forward
 * checks the inputs against the layout, packs them into one sequence, runs it through the
 * modulated blocks and reads the two velocities off the last two segments. The modulation comes
 * either from the AdaLN projections in each call or from the table precomputeAdaln fills before
 * giving those projections up. Text is expected to have passed through refineText beforehand. A
 * caller's attention cache is written only after the whole step has been evaluated successfully.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/logger.h"
#include "mx/fast.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/minimax_h3_attention.h"
#include "video/minimax_h3_dit.h"

namespace minimax_h3 {
namespace {

// The natural logarithm of 10000, which sets the range of frequencies in timeEmbed.
constexpr double kLogTenThousand = 9.210340371976184;
// checkInputs rejects steps with more times than this, and forward relies on that bound when it
// sizes the zero modulation: 3 × 4 = 12 rows.
constexpr int kMaxStepTimes = 4;

mx::array siluA(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

// Rows [start, end) of a 2-D array, contiguous.
mx::array sliceRows(const mx::array& x, int start, int end) {
    return mx::contiguous(mx::slice(x, {start, 0}, {end, x.shape(1)}));
}

// One row of a modulation array, [1, hidden].
mx::array modRow(const mx::array& m, std::uint32_t row) { return sliceRows(m, static_cast<int>(row), static_cast<int>(row) + 1); }

// x · Wᵀ + b with W [out, in].
mx::array denseLinear(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    return mx::add(mx::matmul(x, mx::contiguous(mx::transpose(weight, {1, 0}))), bias);
}

// Per group: x[start:end] · (1 + scale[row]) + shift[row].
mx::array modScaleShift(const mx::array& x, const mx::array& shift, const mx::array& scale,
                        std::span<const ModGroup> groups) {
    // Cast to x's type, because a float32 one would promote bfloat16 rows to float32.
    const mx::array one = mx::astype(mx::array(1.0f), x.dtype());
    std::vector<mx::array> parts;
    for (const ModGroup& g : groups) {
        const mx::array rows = sliceRows(x, static_cast<int>(g.start), static_cast<int>(g.end));
        parts.push_back(mx::add(mx::multiply(rows, mx::add(one, modRow(scale, g.row))), modRow(shift, g.row)));
    }
    // The parts are joined in group order, so the groups must cover the rows without gaps or
    // overlaps for the result to line up with x; checkInputs makes sure of it.
    return mx::concatenate(parts, 0);
}

// Per group: x[start:end] + y[start:end] · gate[row].
mx::array modGate(const mx::array& x, const mx::array& gate, const mx::array& y, std::span<const ModGroup> groups) {
    std::vector<mx::array> parts;
    for (const ModGroup& g : groups) {
        const int s = static_cast<int>(g.start), e = static_cast<int>(g.end);
        parts.push_back(mx::add(sliceRows(x, s, e), mx::multiply(sliceRows(y, s, e), modRow(gate, g.row))));
    }
    return mx::concatenate(parts, 0);
}

// SiLU(t) through the projection, split into its chunks of [n · groups, hidden].
std::vector<mx::array> adalnForward(const AdalnW& w, const mx::array& t, int hidden) {
    const mx::array y = w.linear(siluA(t));
    // Gives each time one row per group slot, so time i and slot g land in row 3i + g when there
    // are three groups: two times make 6 rows, and row 4 is time 1, slot 1. The split then cuts
    // the columns, leaving row numbers the same in each chunk.
    const mx::array rows = mx::reshape(y, {t.shape(0) * w.groups, w.chunks * hidden});
    return mx::split(rows, w.chunks, 1);
}

// A gated MLP: fc1 yields twice the width, and the first half, after SiLU, multiplies the second
// before fc2 projects back.
mx::array mlpForward(const MlpW& w, const mx::array& h) {
    const std::vector<mx::array> halves = mx::split(w.fc1(h), 2, 1);
    return w.fc2(mx::multiply(siluA(halves[0]), halves[1]));
}

BlockModulation blockChunks(const AdalnW& w, const mx::array& t, int hidden) {
    const std::vector<mx::array> c = adalnForward(w, t, hidden);
    return {c[0], c[1], c[2], c[3], c[4], c[5]};
}

// Keyframes and visual references draw their rows from the same video input as the generated
// video, so that input must hold the rows of all three kinds in segment order.
bool isVideo(SegmentKind k) { return k == SegmentKind::keyframe || k == SegmentKind::refVisual || k == SegmentKind::video; }
bool isAudio(SegmentKind k) { return k == SegmentKind::refAudio || k == SegmentKind::audio; }

// The inputs agree with the layout and the step's groups.
base::Result<void> checkInputs(const PackedLayout& layout, const StepInput& step, const mx::array& text,
                               const mx::array& video, const mx::array& audio) {
    const auto mismatch = [](std::string what) { return base::fail("MiniMaxH3LayoutMismatch", std::move(what)); };
    const auto& segs = layout.segments;
    // The size is tested first so that the second-to-last segment exists when it is read. forward
    // finds its two outputs by these positions.
    if (segs.size() < 2 || segs[segs.size() - 2].kind != SegmentKind::audio || segs.back().kind != SegmentKind::video)
        return mismatch("the last two segments are not the generated audio and video");
    std::int64_t videoRows = 0, audioRows = 0;
    std::uint32_t at = 0;
    for (const Segment& s : segs) {
        // Segments must follow each other from row 0. An empty one is accepted; one that ends
        // before it starts is refused, so the length taken next is not negative.
        if (s.start != at || s.end < s.start) return mismatch(fmt::format("segment at row {} does not follow row {}", s.start, at));
        const std::int64_t n = s.end - s.start;
        if (isVideo(s.kind)) {
            videoRows += n;
        } else if (isAudio(s.kind)) {
            // What is neither video nor audio counts as text, and each such segment must be as
            // long as the whole text input, because forward inserts all of it there.
            audioRows += n;
        } else if (n != text.shape(0)) {
            return mismatch(fmt::format("a text segment of {} rows for {} text rows", n, text.shape(0)));
        }
        at = s.end;
    }
    if (videoRows != video.shape(0))
        return mismatch(fmt::format("the layout takes {} video rows of {}", videoRows, video.shape(0)));
    if (audioRows != audio.shape(0))
        return mismatch(fmt::format("the layout takes {} audio rows of {}", audioRows, audio.shape(0)));
    std::uint32_t covered = 0;
    for (const ModGroup& g : step.groups) {
        // Unlike segments, groups may not be empty. Each must start where the one before ended,
        // and the last must end with the sequence.
        if (g.start != covered || g.end <= g.start)
            return mismatch(fmt::format("a modulation group at row {} where row {} is next", g.start, covered));
        covered = g.end;
    }
    if (covered != at) return mismatch(fmt::format("the modulation groups cover {} of {} rows", covered, at));
    // The output heads take their modulation from the last two groups.
    if (step.groups.size() < 2) return mismatch("fewer than two modulation groups");
    if (step.count == 0 || step.count > kMaxStepTimes) return mismatch(fmt::format("{} timesteps", step.count));
    return {};
}

// The audio velocity's factor: −(s_a a²) / (s_v b²) at r, sigma with the video shift undone.
double audioFactor(const Sigmas& s) {
    // With r the unshifted sigma, a shift s maps r to s·r / (1 + (s - 1)·r), whose slope is s / (1
    // + (s - 1)·r)². The factor is minus the audio slope over the video slope. For sigma 0.75,
    // video shift 3 and audio shift 1: r = 0.75 / 1.5 = 0.5, a = 2, b = 1, giving -4/3. Equal
    // shifts give -1.
    const double r = s.sigma / (s.videoShift + s.sigma * (1.0 - s.videoShift));
    const double a = 1.0 + (s.videoShift - 1.0) * r, b = 1.0 + (s.audioShift - 1.0) * r;
    return -(s.audioShift * a * a) / (s.videoShift * b * b);
}

}  // namespace

// A plan that is off yields arm 0 whatever its other fields hold, and a ladder ignores the fixed
// arm.
std::uint8_t AblationPlan::armAt(std::uint32_t step) const {
    if (!on) return 0;
    if (!ladder) return arm;
    if (step >= 5 && step <= 7) return 1;
    if (step >= 8 && step <= 10) return 3;
    if (step >= 11 && step <= 13) return 4;
    if (step >= 14 && step <= 16) return 5;
    return 0;
}

AblationPlan ablationOf(const std::optional<std::string>& value) {
    if (!value || value->empty()) return {};
    const std::pair<const char*, std::uint8_t> words[] = {{"none", 0}, {"sdpa", 1}, {"sdpa_dep", 2},
                                                          {"attn", 3}, {"mlp", 4},  {"adaln", 5}};
    // The comparison is exact, case included, so "SDPA" ends in the warning below.
    for (const auto& [word, arm] : words)
        if (*value == word) return {.on = true, .arm = arm};
    if (*value == "ladder") return {.on = true, .ladder = true};
    base::logging::warn("[minimax-h3] MINIMAX_H3_ABLATE='{}' not recognized; profiling arms OFF", *value);
    return {};
}

base::Result<mx::array> Model::timeEmbed(std::span<const double> times) const {
    return mx::capture([&] {
        const int half = config.freqDim / 2, n = static_cast<int>(times.size());
        std::vector<float> rows(static_cast<std::size_t>(n) * 2 * half);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < half; ++j) {
                // Frequencies fall from 1 towards 1/10000 as j grows: with freqDim 256, half is
                // 128 and j = 64 gives exp(-4.605) = 0.01. The angle is kept in double and
                // narrowed only after the cosine or sine.
                const double angle = times[i] * std::exp(-kLogTenThousand * j / half);
                // Each row holds its cosines in the first half and its sines in the second, the
                // order the time projection's columns expect.
                rows[static_cast<std::size_t>(i) * 2 * half + j] = static_cast<float>(std::cos(angle));
                rows[static_cast<std::size_t>(i) * 2 * half + half + j] = static_cast<float>(std::sin(angle));
            }
        const mx::array s = mx::array(rows.data(), {n, 2 * half});
        return denseLinear(siluA(denseLinear(s, timeInW, timeInB)), timeOutW, timeOutB);
    });
}

// Needs every block's projection and the final one still in place, so it can run only once on a
// loaded model. The order of times matters later: a step's group rows index this table, 3i + g for
// the i-th time given here.
base::Result<void> Model::precomputeAdaln(std::span<const double> times) {
    auto t32 = timeEmbed(times);
    if (!t32) return std::unexpected(t32.error());
    PrecomputedModulation table;
    table.times.assign(times.begin(), times.end());
    auto done = mx::capture([&] {
        const mx::array t = mx::astype(*t32, dtype);
        for (DitBlock& b : blocks) {
            BlockModulation m = blockChunks(*b.adaln, t, config.hidden);
            // Evaluated before the projection is released. MLX is lazy, so pending arrays would
            // keep the projection's weights alive and the reset would free nothing. Going block by
            // block also lets each projection go before the next block is computed.
            mx::eval(std::vector<mx::array>(m.begin(), m.end()));
            table.blocks.push_back(std::move(m));
            b.adaln.reset();
        }
        const std::vector<mx::array> f = adalnForward(*finalAdaln, t, config.hidden);
        mx::eval(f);
        table.final = {f[0], f[1]};
        finalAdaln.reset();
    });
    if (!done) return std::unexpected(done.error());
    mx::clear_cache();
    // Set last, so forward does not see a table that covers only some of the blocks.
    precomputed = std::move(table);
    return {};
}

base::Result<mx::array> Model::refineText(const mx::array& rows) const {
    return mx::capture([&] {
        // The width alone decides: rows already as wide as the model are taken as refined and skip
        // the projection, the refiner blocks and the final norm.
        if (rows.shape(1) == config.hidden) return mx::contiguous(rows);
        mx::array x = conditionProj(rows);
        for (const RefinerBlock& b : refiner) {
            const mx::array h = mx::fast::rms_norm(x, b.norm1, config.blockNormEps);
            // The refiner attends without rotary tables, profiling arm or sparsity, and its
            // residuals are added without modulation or gates.
            x = mx::add(x, attnForward(b.attn, h, config, std::nullopt, 0, SparseParams{}));
            x = mx::add(x, mlpForward(b.mlp, mx::fast::rms_norm(x, b.norm2, config.blockNormEps)));
        }
        mx::array out = mx::fast::rms_norm(x, refinerNorm, config.finalNormEps);
        // Evaluated here so that the work, and a failure in it, falls in this call and not in the
        // first step that uses the text.
        out.eval();
        return out;
    });
}

base::Result<ForwardOutput> Model::forward(const PackedLayout& layout, const StepInput& step, const mx::array& text,
                                           const mx::array& video, const mx::array& audio,
                                           const std::optional<RopeTables>& rope, AttnBroadcast* cache, bool refresh,
                                           const Sigmas& sigmas) const {
    if (auto ok = checkInputs(layout, step, text, video, audio); !ok) return std::unexpected(ok.error());
    std::optional<mx::array> t32;
    // With a precomputed table the step's times are not embedded at all; only its group rows
    // choose the modulation, so they must refer to the table's times.
    if (!precomputed) {
        auto embedded = timeEmbed(step.times());
        if (!embedded) return std::unexpected(embedded.error());
        t32 = std::move(*embedded);
    }
    const std::span<const ModGroup> groups = step.groups;
    // New attention outputs wait here until the evaluation has succeeded, so a failed step leaves
    // the caller's cache as it was.
    std::vector<std::optional<mx::array>> stored(cache ? cache->slots.size() : 0);
    auto out = mx::capture([&] {
        // Project and pack the rows in segment order.
        const mx::array videoRows = mx::astype(denseLinear(video, videoPatchW, videoPatchB), dtype);
        const mx::array audioRows = mx::astype(denseLinear(audio, audioPatchW, audioPatchB), dtype);
        std::vector<mx::array> parts;
        // Running positions in the two inputs. Segments of one kind consume consecutive rows, so
        // the inputs must be ordered as the layout is; checkInputs has already matched the totals.
        int videoAt = 0, audioAt = 0;
        for (const Segment& s : layout.segments) {
            const int n = static_cast<int>(s.end - s.start);
            if (isVideo(s.kind)) {
                parts.push_back(sliceRows(videoRows, videoAt, videoAt + n));
                videoAt += n;
            } else if (isAudio(s.kind)) {
                parts.push_back(sliceRows(audioRows, audioAt, audioAt + n));
                audioAt += n;
            } else {
                // Text enters without a projection, so it must already be as wide as the model, as
                // refineText returns it.
                parts.push_back(mx::astype(text, dtype));
            }
        }
        mx::array x = mx::concatenate(parts, 0);
        std::optional<mx::array> t;
        if (t32) t = mx::astype(*t32, dtype);
        std::optional<mx::array> zero;
        if (arm == 5) {
            // Enough rows for any group row the step may name: three per time in the table, or 3 ×
            // 4 = 12 without one. Zero gates make the blocks leave x unchanged, though attention
            // and MLP are still computed; the final layer keeps its real modulation.
            const int r = precomputed ? 3 * static_cast<int>(precomputed->times.size()) : 3 * kMaxStepTimes;
            zero = mx::zeros({r, config.hidden}, dtype);
        }
        const int depth = static_cast<int>(blocks.size());
        for (int bi = 0; bi < depth; ++bi) {
            const DitBlock& b = blocks[static_cast<std::size_t>(bi)];
            BlockModulation m;
            if (zero) m = {*zero, *zero, *zero, *zero, *zero, *zero};
            else if (!precomputed) m = blockChunks(*b.adaln, *t, config.hidden);
            else m = precomputed->blocks[static_cast<std::size_t>(bi)];
            // Profiling arms neither read nor fill the cache, so their altered outputs cannot
            // reach a later normal step.
            const bool cached = cache && arm == 0;
            mx::array attnOut;
            // A slot that is still empty is computed even when no refresh is asked for. The cache
            // needs a slot for each block, since bi indexes it directly.
            if (cached && !refresh && cache->slots[static_cast<std::size_t>(bi)]) {
                attnOut = *cache->slots[static_cast<std::size_t>(bi)];
            } else {
                const mx::array h = modScaleShift(mx::fast::rms_norm(x, b.norm1, config.blockNormEps), m[0], m[1], groups);
                if (arm == 3) {
                    // Arm 3 puts the modulated input in place of the attention output, which has
                    // the same shape, so the gate below works unchanged.
                    attnOut = mx::contiguous(h);
                } else {
                    const SparseParams sp = arm == 0 ? sparseFor(sparseMode, bi, depth, layout) : SparseParams{};
                    attnOut = attnForward(b.attn, h, config, rope, arm, sp);
                }
                if (cached) stored[static_cast<std::size_t>(bi)] = attnOut;
            }
            // A reused attention output is still gated with the current step's modulation, and the
            // MLP below is computed afresh from the updated x.
            x = modGate(x, m[2], attnOut, groups);
            const mx::array h = modScaleShift(mx::fast::rms_norm(x, b.norm2, config.blockNormEps), m[3], m[4], groups);
            // Arm 4 skips the MLP in the same way and gates its input instead.
            x = modGate(x, m[5], arm == 4 ? h : mlpForward(b.mlp, h), groups);
        }
        FinalModulation f;
        if (precomputed) {
            f = precomputed->final;
        } else {
            const std::vector<mx::array> c = adalnForward(*finalAdaln, *t, config.hidden);
            f = {c[0], c[1]};
        }
        const auto head = [&](const Segment& s, const ModGroup& g, const mx::array& w, const mx::array& bias) {
            const mx::array rows = sliceRows(x, static_cast<int>(s.start), static_cast<int>(s.end));
            const mx::array n = mx::fast::rms_norm(rows, finalNorm, config.finalNormEps);
            // Group rows count three slots per time, while the final arrays have one row per time:
            // row 7 = 3 × 2 + 1 belongs to time 2.
            const std::uint32_t row = g.row / 3;
            const mx::array one = mx::astype(mx::array(1.0f), n.dtype());
            const mx::array mod = mx::add(mx::multiply(n, mx::add(one, modRow(f[1], row))), modRow(f[0], row));
            // Back to float32 before the output projection, so the velocities are not limited to
            // the compute type's precision.
            return denseLinear(mx::astype(mod, mx::float32), w, bias);
        };
        const auto& segs = layout.segments;
        const mx::array v = head(segs.back(), groups.back(), videoOutW, videoOutB);
        const mx::array a = head(segs[segs.size() - 2], groups[groups.size() - 2], audioOutW, audioOutB);
        // Both outputs change sign; the audio is also rescaled from the video schedule's sigma to
        // its own.
        ForwardOutput result{mx::multiply(v, mx::array(-1.0f)),
                             mx::multiply(a, mx::array(static_cast<float>(audioFactor(sigmas))))};
        std::vector<mx::array> all{result.video, result.audio};
        // The cached outputs are evaluated together with the velocities. Left pending, they would
        // hold this step's graph, with its intermediate arrays, until a later step used them.
        for (const auto& s : stored)
            if (s) all.push_back(*s);
        mx::eval(all);
        return result;
    });
    if (!out) return std::unexpected(out.error());
    // Slots without a new output keep what they had.
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (stored[i]) cache->slots[i] = std::move(stored[i]);
    return out;
}

}  // namespace minimax_h3
