#pragma once
// What a request's speculative decoding did, and how it is reported: one
// "[spec-stats]" summary line when the request ends, and, while
// VANTOR_MTP_TRACE is "1", the average time of each phase of an MTP round
// every 32 rounds.
#include <cstdint>
#include <optional>
#include <string>

namespace generate {

// The counters of every speculative mode of one request. A mode's decode
// step counts its rounds (verification passes) and the drafts it kept.
struct SpecStats {
    bool dsparkEnabled = false;
    std::uint64_t dsparkRounds = 0, dsparkAccepted = 0;

    bool mtpPresent = false;
    std::uint64_t mtpRounds = 0, mtpAccepted = 0, mtpDrafted = 0;
    std::uint32_t mtpDepthCap = 0, mtpExtRounds = 0;

    bool dflashPresent = false;
    std::uint64_t dflashRounds = 0, dflashAccepted = 0;
    std::uint32_t dflashBlockSize = 0;
    double dflashMinYield = 0.0;

    bool drafterPresent = false;
    std::uint64_t drafterRounds = 0, drafterAccepted = 0;
    std::uint32_t drafterBlockSize = 0;

    std::uint64_t pldAttempts = 0, pldAccepted = 0;

    // A runtime gate switched speculation off: the rest of the request takes plain steps.
    bool gateTripped = false;
};

// The summary line of the first mode that ran, in the order dspark, mtp,
// dflash, drafter, pld ("  [spec-stats] mode=..."), without the line feed;
// none when no mode ran.
std::optional<std::string> specStatsLine(const SpecStats& stats);

// Phase times of MTP rounds, summed since the last report (monotonic ns).
struct MtpTrace {
    std::uint64_t draftNs = 0, syncNs = 0, extNs = 0, verifyNs = 0, corrNs = 0, evalNs = 0, histNs = 0,
                  commitNs = 0, predraftNs = 0, gapNs = 0;
    std::uint64_t drafted = 0, accepted = 0;
    std::uint32_t rounds = 0, extRounds = 0;

    // Counts a round that verified n drafts, kept k and planned m. Every 32nd
    // round returns the report line ("  [mtp-trace] rounds=..." without the
    // line feed) and starts the sums again.
    std::optional<std::string> roundEnd(std::uint32_t n, std::uint32_t k, std::uint32_t m);
};

}  // namespace generate
