#pragma once
// How many tokens the MTP decoder drafts per round. Two controllers share
// the state of one request:
// - the windowed controller (updateDepth) moves a fixed depth by the
//   per-draft acceptance rate over the last 16 rounds, and switches MTP off
//   when drafting does not pay at depth 1;
// - the expected-value planner (roundPlan with updateEvRound) learns
//   per-position acceptance rates and picks the depth with the most expected
//   tokens per unit of cost, with a confidence-gated extension and a limiter
//   on extension probes that keep failing. It needs VANTOR_MTP_ADAPTIVE and 10
//   rounds of history; before that the windowed depth is used.
//
//   MtpPlanner planner(resolveMtpDepthCapForProfile(0, profile), mtpCostPreset(profile));
//   MtpRoundPlan plan = planner.roundPlan();
//   ... draft plan.depth tokens, verify n, keep k ...
//   if (planner.updateEvRound(n, k)) { /* MTP off for the rest of the request */ }
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mtp {
struct MtpModel;
}

namespace generate {

// Costs in units of one plain decode pass. Draft position j (from 1) costs
// draftCost plus its verify share: verifyTailCost from verifyTailFrom on (when
// not 0), verifyWideCost past the first verifyBaseSpan positions, else
// verifyBaseCost.
struct MtpCosts {
    float draftCost = 0.1f;
    float verifyBaseCost = 0.1f;
    float verifyWideCost = 0.24f;
    std::uint32_t verifyBaseSpan = 3;
    std::uint32_t verifyTailFrom = 0;
    float verifyTailCost = 0.0f;

    float positionCost(std::uint32_t j) const;
};

// The preset of a tensor-op cost profile code (0: none; 1: 8-bit group 32;
// 2: 4-bit group 32; 3: 4-bit group 64).
MtpCosts mtpCostPreset(std::uint8_t profile);
// VANTOR_MTP_EV_COSTS: exactly four comma-separated finite numbers (spaces
// around each allowed), the first three above 0, the fourth 0 or more (read,
// not used); nullopt for anything else.
std::optional<MtpCosts> parseMtpEvCosts(std::string_view text);
// The preset, or the costs VANTOR_MTP_EV_COSTS gives.
MtpCosts mtpCostsFor(std::uint8_t profile);

// The depth cap: a requested depth n ≠ 0 gives min(n, 8); otherwise 3 with
// adaptive planning off, else 8 for a tensor-op profile and 6 without one.
std::uint32_t resolveMtpDepthCapForProfile(std::uint32_t requested, std::uint8_t profile);

struct MtpRoundPlan {
    std::uint32_t depth = 1;    // drafts built at once
    std::uint32_t maximum = 1;  // drafts an extension may reach (≥ depth)
    float logThreshold = 0.0f;  // natural-log confidence the first depth drafts need to extend
};

class MtpPlanner {
public:
    static constexpr std::size_t kWindow = 16;
    static constexpr std::size_t kMaxDepth = 8;

    MtpPlanner(std::uint32_t depthCap, MtpCosts costs) : depthCap(depthCap), costs(costs) {}

    // Updates evDepth, extCooldown and dryProbes.
    MtpRoundPlan roundPlan();
    // After a round of n drafts with k kept; true when MTP should be switched
    // off for the request (logged here).
    bool updateEvRound(std::uint32_t n, std::uint32_t k);
    bool updateDepth(std::uint32_t n, std::uint32_t k);
    // The seed a previous request left on the head: rates, depth, and ten
    // rounds of history, so the planner starts at once.
    void takeSeed(const mtp::MtpModel& head);
    void storeSeed(mtp::MtpModel& head) const;

    std::uint32_t depthCap;
    std::uint32_t depth = 1;  // the windowed controller's
    std::uint32_t warmupRounds = 0;
    std::uint32_t windowCount = 0;
    std::array<std::uint8_t, kWindow> windowDrafts{}, windowAccepted{};
    std::uint32_t raiseCooldown = 0;
    std::array<float, kMaxDepth> acceptRates = {0.85f, 0.85f, 0.85f, 0.85f, 0.85f, 0.85f, 0.85f, 0.85f};
    std::uint32_t evRounds = 0;
    std::uint32_t evDepth = 1;
    MtpCosts costs;
    std::uint32_t extCooldown = 0;
    std::uint32_t dryProbes = 0;  // consecutive failed extension probes (the decoder counts them)
    float probeMsEma = 0.0f, roundMsEma = 0.0f;
    // The probe limit follows the measured probe and round times
    // (VANTOR_MTP_LIVECOST; never for a seeded request, whose drafts must not
    // depend on the machine's speed).
    bool liveCosts = true;

private:
    std::uint32_t probeLimit() const;
};

}  // namespace generate
