/*
 * Decides how many tokens each round drafts, and when drafting no longer pays. roundPlan() picks a
 * depth before a round, and updateEvRound() learns from the kept count afterwards, relying on the
 * evDepth that the plan left behind. The first ten rounds step the depth up or down by a windowed
 * acceptance rate; later ones weigh expected tokens against costs, using one learned rate per
 * draft position. Both phases share the window, so it is emptied at the change. The learned rates
 * can be stored in the model and taken up by another planner, which then skips the warm-up.
 */
#include "generate/mtp_planner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/switches.h"
#include "base/text.h"
#include "generate/mtp.h"

namespace generate {
namespace {

constexpr std::uint32_t kEvWarmupRounds = 10;
constexpr std::uint32_t kWarmupUpdates = 5;
constexpr float kLearnRate = 0.15f;
// Shared by both phases: below this rate at depth 1, drafting is given up.
constexpr float kGateRate = 0.20f;
constexpr std::uint32_t kRaiseCooldown = 32;
constexpr std::uint32_t kExtCooldown = 31;


}  // namespace

// Positions count from 1, and the tail test goes first because a tail position is also beyond the
// base span. With a span of 3 and a tail from 7, positions 1-3 cost base, 4-6 wide and 7 onwards
// tail; a tail start of 0 turns the tail off.
float MtpCosts::positionCost(std::uint32_t j) const {
    float verify = verifyBaseCost;
    if (verifyTailFrom >= 1 && j >= verifyTailFrom) verify = verifyTailCost;
    else if (j > verifyBaseSpan) verify = verifyWideCost;
    return draftCost + verify;
}

MtpCosts mtpCostPreset(std::uint8_t profile) {
    switch (profile) {
        case 1: return {0.06f, 0.06f, 0.15f, 3, 7, 0.04f};
        case 2: return {0.03f, 0.08f, 0.17f, 3, 7, 0.02f};
        case 3: return {0.02f, 0.075f, 0.2f, 3, 7, 0.005f};
        default: return {};
    }
}

std::optional<MtpCosts> parseMtpEvCosts(std::string_view text) {
    std::vector<float> values;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view field = base::trim(text.substr(0, comma), " ");
        float v = 0.0f;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
        // The number must fill the whole field, so "0.1x" and a trailing comma are refused.
        // from_chars also accepts "inf" and "nan", hence the finite test.
        if (field.empty() || ec != std::errc() || end != field.data() + field.size() || !std::isfinite(v))
            return std::nullopt;
        values.push_back(v);
        // Leaving here matters: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
        // loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (values.size() != 4 || values[0] <= 0.0f || values[1] <= 0.0f || values[2] <= 0.0f || values[3] < 0.0f)
        return std::nullopt;
    return MtpCosts{values[0], values[1], values[2], 3, 0, 0.0f};
}

MtpCosts mtpCostsFor(std::uint8_t profile) {
    // A malformed override is ignored without a message and the profile's preset applies.
    if (const std::optional<std::string>& text = base::switches().mtp_ev_costs)
        if (auto costs = parseMtpEvCosts(*text)) return *costs;
    return mtpCostPreset(profile);
}

std::uint32_t resolveMtpDepthCapForProfile(std::uint32_t requested, std::uint8_t profile) {
    const bool adaptive = base::switches().mtp_adaptive;
    // Zero means no request; an explicit depth is honoured up to kMaxDepth, even when adaptive
    // planning is off.
    if (requested != 0) return std::min<std::uint32_t>(requested, MtpPlanner::kMaxDepth);
    if (!adaptive) return 3;
    return profile >= 1 && profile <= 3 ? 8 : 6;
}

// The dearer a probe is against a round, the fewer dry ones are allowed: 10 ms against 100 ms
// gives 3, 3 ms gives 10, and 1 ms is capped at 16. Without live timings the limit is 16.
std::uint32_t MtpPlanner::probeLimit() const {
    if (!liveCosts || probeMsEma <= 0.0f || roundMsEma <= 0.0f) return 16;
    const float x = std::clamp(0.3f / (probeMsEma / roundMsEma), 0.0f, 16.0f);
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::round(x)), 3, 16);
}

MtpRoundPlan MtpPlanner::roundPlan() {
    const std::uint32_t cap = std::clamp<std::uint32_t>(depthCap, 1, kMaxDepth);
    if (!base::switches().mtp_adaptive || evRounds < kEvWarmupRounds) {
        const std::uint32_t d = std::clamp<std::uint32_t>(depth, 1, cap);
        evDepth = d;
        return {d, d, 0.0f};
    }
    auto a = [&](std::uint32_t j) { return acceptRates[j - 1]; };
    // The depth with the most expected tokens per unit of cost; it may grow
    // by one per round and fall any distance.
    const std::uint32_t reach = std::min(cap, evDepth + 1);
    std::uint32_t best = 1;
    // Tokens and cost start at 1 for the round itself, which yields a token even if no draft is
    // kept. With rates 0.8, 0.5, 0.2 and a cost of 0.1 each, the ratios are 1.64, 1.83 and 1.75,
    // so depth 2 wins.
    float ratio = 0.0f, tokens = 1.0f, cost = 1.0f, run = 1.0f;
    for (std::uint32_t i = 1; i <= reach; ++i) {
        run *= a(i);
        tokens += run;
        cost += costs.positionCost(i);
        if (tokens / cost > ratio) {
            ratio = tokens / cost;
            best = i;
        }
    }
    // How far an extension pays while every further draft is kept.
    std::uint32_t end = best;
    float extra = 0.0f, kept = 0.0f, all = 1.0f;
    for (std::uint32_t j = best + 1; j <= cap; ++j) {
        all *= a(j);
        // A further draft must bring more than its cost would earn at the current ratio. In the
        // example above 0.2 beats 1.83 * 0.1, so position 3 is added and the threshold becomes
        // 0.183 / 0.2 = 0.92.
        if (all <= ratio * costs.positionCost(j)) break;
        extra += costs.positionCost(j);
        kept += all;
        end = j;
    }
    std::optional<float> threshold;
    if (end > best) {
        // Reached when the loop broke at its first step. The quotient is then at least 1 for rates
        // above the 1e-6 floor, and the clamp below makes it 0.95: one extra draft, only at high
        // confidence.
        threshold = ratio * extra / kept;
    } else if (best < cap && ratio > 1.1f) {
        end = best + 1;
        threshold = ratio * costs.positionCost(best + 1) / std::max(a(best + 1), 1e-6f);
    }
    const float logThreshold = threshold ? std::log(std::min(std::max(*threshold, 0.05f), 0.95f)) : 0.0f;
    evDepth = best;
    if (end > best && base::switches().mtp_ext_dry) {
        if (extCooldown > 0) {
            --extCooldown;
            return {best, best, 0.0f};
        }
        // This round and the next 31 that would have extended go without, 32 in all.
        if (dryProbes >= probeLimit()) {
            extCooldown = kExtCooldown;
            dryProbes = 0;
            return {best, best, 0.0f};
        }
    }
    return {best, end, logThreshold};
}

bool MtpPlanner::updateEvRound(std::uint32_t n, std::uint32_t k) {
    // Drafts after the first rejected one say nothing about their own rate and stay untouched.
    // With n = 4, k = 2 and rates of 0.6, positions 1 and 2 rise to 0.66, position 3 falls to 0.51
    // and position 4 keeps its value.
    for (std::uint32_t j = 1; j <= std::min<std::uint32_t>(k, kMaxDepth); ++j)
        acceptRates[j - 1] += kLearnRate * (1.0f - acceptRates[j - 1]);
    if (k < n && k <= kMaxDepth - 1) acceptRates[k] += kLearnRate * (0.0f - acceptRates[k]);
    const std::uint32_t old = evRounds++;
    if (old < kEvWarmupRounds) {
        const bool tripped = updateDepth(n, k);
        if (evRounds == kEvWarmupRounds) windowCount = 0;
        return tripped;
    }
    // Only an unbroken run of depth-1 rounds counts towards giving up; a deeper plan restarts the
    // window.
    if (evDepth != 1) {
        windowCount = 0;
        return false;
    }
    windowDrafts[windowCount % kWindow] = 1;
    windowAccepted[windowCount % kWindow] = k > 0 ? 1 : 0;
    if (windowCount++ < kWindow - 1) return false;
    float sum = 0.0f;
    for (std::uint8_t v : windowAccepted) sum += v;
    const float mean = sum / static_cast<float>(kWindow);
    if (mean >= kGateRate) return false;
    base::logging::info("  mtp=disabled (EV: depth-1 first-draft rate {:.2f} < {:.2f})", mean, kGateRate);
    return true;
}

// Returns true when drafting should stop. After a change of depth, five updates only gather data.
// Lowering may follow at once, raising needs eight rounds at this depth, and giving up needs a
// full window.
bool MtpPlanner::updateDepth(std::uint32_t n, std::uint32_t k) {
    windowDrafts[windowCount % kWindow] = static_cast<std::uint8_t>(n);
    windowAccepted[windowCount % kWindow] = static_cast<std::uint8_t>(k);
    const std::uint32_t old = windowCount++;
    bool cooling = false;
    // A cooldown of 32 blocks raises for 31 updates; the 32nd may raise again.
    if (raiseCooldown > 0) cooling = --raiseCooldown > 0;
    if (warmupRounds < kWarmupUpdates) {
        ++warmupRounds;
        return false;
    }
    std::uint32_t accepted = 0, drafted = 0;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(old + 1, kWindow); ++i) {
        accepted += windowAccepted[i];
        drafted += windowDrafts[i];
    }
    if (drafted == 0) return false;
    const float x = static_cast<float>(accepted) / static_cast<float>(drafted);
    const std::uint32_t d = depth;
    std::uint32_t proposal = d;
    // At depth 3, six rounds with 7 of 18 drafts kept give 0.39 and step down to 2; eight rounds
    // with 15 of 24 give 0.63 and step up to 4, if the cap allows.
    if (d >= 2 && x < 0.4f) {
        proposal = d - 1;
    } else if (d <= 1 && x < kGateRate) {
        if (old < kWindow - 1) return false;
        proposal = 0;
    } else if (x > 0.6f && d < depthCap) {
        proposal = d + 1;
    }
    if (proposal == d) return false;
    if (proposal > d && (old < 7 || cooling)) return false;
    if (proposal == 0) {
        base::logging::info("  mtp=disabled (windowed per-draft rate {:.2f} < {:.2f} at depth 1)", x, kGateRate);
        return true;
    }
    base::logging::debug("  [mtp-depth] {} -> {} (windowed per-draft rate {:.2f})", d, proposal, x);
    // The pause after a drop keeps the depth from swinging back and forth between two values.
    if (proposal < d) raiseCooldown = kRaiseCooldown;
    depth = proposal;
    warmupRounds = 0;
    windowCount = 0;
    return false;
}

// The head must already hold a stored seed. Setting evRounds to the warm-up length makes the next
// adaptive plan use these rates at once.
void MtpPlanner::takeSeed(const mtp::MtpModel& head) {
    acceptRates = head.evSeedRates;
    evDepth = std::clamp<std::uint32_t>(head.evSeedDepth, 1, kMaxDepth);
    evRounds = kEvWarmupRounds;
}

void MtpPlanner::storeSeed(mtp::MtpModel& head) const {
    head.evSeedRates = acceptRates;
    head.evSeedDepth = evDepth;
    head.hasEvSeed = true;
}

}  // namespace generate
