/*
 * Formats counters gathered during generation into log lines. One function summarises a finished
 * set of totals and leaves them unchanged; the other accumulates per-round numbers, and at
 * intervals returns their averages and starts again from zero. Both return nothing when there is
 * nothing to report, so callers must test the result.
 */
#include "generate/spec_stats.h"

#include <fmt/format.h>

namespace generate {
namespace {

double ratio(double num, double den) { return den > 0 ? num / den : 0.0; }

const char* tripped(const SpecStats& s) { return s.gateTripped ? "true" : "false"; }

// The share of drafts kept when every round drafts blockSize - 1 tokens.
double perDraftPct(std::uint64_t accepted, std::uint64_t rounds, std::uint32_t blockSize) {
    // A block of 1 has no drafts, and a size of 0 would wrap around in the unsigned subtraction
    // below. Otherwise, 30 accepted over 10 rounds with block size 5 is 30 / 40, or 75%.
    if (blockSize < 2) return 0.0;
    return 100.0 * ratio(static_cast<double>(accepted), static_cast<double>(rounds) * (blockSize - 1));
}

constexpr std::uint32_t kTraceReportRounds = 32;

}  // namespace

// The order of the tests is a priority: the first mode that is switched on and has run a round
// gives the only line, even if later modes have counts too.
std::optional<std::string> specStatsLine(const SpecStats& s) {
    if (s.dsparkEnabled && s.dsparkRounds > 0)
        return fmt::format("  [spec-stats] mode=dspark attempts={} accepts={} avg_per_round={:.2f}", s.dsparkRounds,
                           s.dsparkAccepted, ratio(s.dsparkAccepted, s.dsparkRounds));
    // The percentage uses the number of tokens really drafted, not rounds times a fixed block
    // size, so it holds when rounds draft different amounts.
    if (s.mtpPresent && s.mtpRounds > 0)
        return fmt::format(
            "  [spec-stats] mode=mtp attempts={} accepts={} avg_per_round={:.2f} per_draft_pct={:.1f}% depth={} "
            "drafted={} ext_rounds={} runtime_disabled={}",
            s.mtpRounds, s.mtpAccepted, ratio(s.mtpAccepted, s.mtpRounds), 100.0 * ratio(s.mtpAccepted, s.mtpDrafted),
            s.mtpDepthCap, s.mtpDrafted, s.mtpExtRounds, tripped(s));
    if (s.dflashPresent && s.dflashRounds > 0)
        return fmt::format(
            "  [spec-stats] mode=dflash attempts={} accepts={} avg_per_round={:.2f} gate_min={:.2f} "
            "per_draft_pct={:.1f}% block_size={} runtime_disabled={}",
            s.dflashRounds, s.dflashAccepted, ratio(s.dflashAccepted, s.dflashRounds), s.dflashMinYield,
            perDraftPct(s.dflashAccepted, s.dflashRounds, s.dflashBlockSize), s.dflashBlockSize, tripped(s));
    if (s.drafterPresent && s.drafterRounds > 0)
        return fmt::format(
            "  [spec-stats] mode=drafter attempts={} accepts={} avg_per_round={:.2f} per_draft_pct={:.1f}% "
            "block_size={} runtime_disabled={}",
            s.drafterRounds, s.drafterAccepted, ratio(s.drafterAccepted, s.drafterRounds),
            perDraftPct(s.drafterAccepted, s.drafterRounds, s.drafterBlockSize), s.drafterBlockSize, tripped(s));
    // Attempts count verification passes only, so a prompt-lookup run that never found a draft
    // prints nothing.
    if (s.pldAttempts > 0)
        return fmt::format("  [spec-stats] mode=pld attempts={} accepts={} avg_per_round={:.2f} runtime_disabled={}",
                           s.pldAttempts, s.pldAccepted, ratio(s.pldAccepted, s.pldAttempts), tripped(s));
    return std::nullopt;
}

std::optional<std::string> MtpTrace::roundEnd(std::uint32_t n, std::uint32_t k, std::uint32_t m) {
    // Decided before the increment, so the 32nd call reports and includes its own round. Rounds
    // left over when generation ends earlier are not reported here.
    const bool report = rounds + 1 >= kTraceReportRounds;
    ++rounds;
    drafted += n;
    accepted += k;
    if (n > m) ++extRounds;
    if (!report) return std::nullopt;
    const double r = rounds;
    // Nanoseconds summed over all rounds become average milliseconds per round: 64,000,000 ns over
    // 32 rounds print as 2.00.
    auto ms = [&](std::uint64_t ns) { return static_cast<double>(ns) / (r * 1'000'000.0); };
    const std::uint64_t total =
        draftNs + syncNs + extNs + verifyNs + corrNs + evalNs + histNs + commitNs + predraftNs + gapNs;
    std::string line = fmt::format(
        "  [mtp-trace] rounds={} avg_ms draft={:.2f} sync={:.2f} ext={:.2f} verify={:.2f} corr={:.2f} eval={:.2f} "
        "hist={:.2f} commit={:.2f} predraft={:.2f} gap={:.2f} total={:.2f} | m_avg={:.2f} acc_avg={:.2f} "
        "ext_rate={:.2f}",
        rounds, ms(draftNs), ms(syncNs), ms(extNs), ms(verifyNs), ms(corrNs), ms(evalNs), ms(histNs), ms(commitNs),
        ms(predraftNs), ms(gapNs), ms(total), drafted / r, accepted / r, extRounds / r);
    *this = MtpTrace{};
    return line;
}

}  // namespace generate
