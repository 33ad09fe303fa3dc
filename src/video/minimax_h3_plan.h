#pragma once
// The noise levels of a MiniMax-H3 window and, for each transformer
// evaluation, the diffusion time of every row of the packed sequence. Video
// rows follow the flow-matching schedule σ (shift 12), audio rows a copy of
// it re-shifted to the audio shift (3); the transformer's time is t = 1 − σ
// (1 clean). Generated rows run at the current level, clean visual
// conditioning at max(t, 0.999), clean audio conditioning at 1, prompt text
// at the video's time (its vision-tower rows with the visual modulation).
// All of it is host-side double arithmetic; times are compared exactly.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "video/minimax_h3_layout.h"

namespace minimax_h3 {

// steps + refinerSteps + 1 levels from 1 down to 0 (the one flow-matching
// schedule at the video shift): the main leg's steps, then the refiner tail's.
std::vector<double> noiseSchedule(std::uint32_t steps, std::uint32_t refinerSteps, double videoShift);

// The audio noise level of video level σ: the video shift undone,
// u = σ / (s_v + (1 − s_v) σ), then the audio shift applied, s_a u / ((s_a − 1) u + 1).
double audioSigma(double sigma, double videoShift, double audioShift);

// dσ_a/dσ = s_a A² / (s_v B²), A = (s_v − 1) u + 1, B = (s_a − 1) u + 1.
double audioSigmaSlope(double sigma, double videoShift, double audioShift);

// Modulation group g of the rows: 0 visual, 1 prompt text, 2 audio.
enum ModGroupKind : std::uint32_t { kVisualGroup = 0, kTextGroup = 1, kAudioGroup = 2 };

// Rows [start, end) take modulation row 3 j + g: variant g of time j.
struct ModGroup {
    std::uint32_t start = 0, end = 0, row = 0;
    bool operator==(const ModGroup&) const = default;
};

// One evaluation's plan: its distinct times ascending (ts[0 .. count)) and
// the rows' groups in sequence order.
struct StepInput {
    std::array<double, 4> ts{};
    std::size_t count = 0;
    std::vector<ModGroup> groups;
    std::span<const double> times() const { return {ts.data(), count}; }
};

StepInput buildTimestepPlan(const PackedLayout& layout, double sigma, double videoShift, double audioShift);

// Every distinct time the plans of sigmas[0 .. n) use, ascending.
std::vector<double> collectScheduleTs(const PackedLayout& layout, std::span<const double> sigmas, std::size_t n,
                                      double videoShift, double audioShift);

// The plan's rows re-pointed from its own times to their first exact match
// in `table` (a modulation table precomputed for collectScheduleTs's list).
// Errors: TimestepNotInSchedule (a time the table lacks; the plan's groups
// are cleared).
base::Result<void> rebasePlan(StepInput& plan, std::span<const double> table);

}  // namespace minimax_h3
