// The request's speculative summary line and the MTP round trace.
#include "generate/spec_stats.h"

#include <gtest/gtest.h>

#include "base/switches.h"

namespace spec_stats_test {

using generate::SpecStats;

// Each case fills only the counters its mode needs, and the expected lines pin the derived
// figures. For mtp, 18 accepted over 10 rounds gives 1.80 per round, and 18 of 30 drafted gives
// 60.0%.
TEST(SpecStats, SummaryLineOfTheFirstModeThatRan) {
    SpecStats mtp;
    mtp.mtpPresent = true;
    mtp.mtpRounds = 10;
    mtp.mtpDrafted = 30;
    mtp.mtpAccepted = 18;
    mtp.mtpDepthCap = 6;
    mtp.mtpExtRounds = 2;

    // Keeps all the mtp counters and adds dspark rounds, so the expected line shows dspark winning
    // when both ran: 5 / 4 = 1.25.
    SpecStats dsparkToo = mtp;
    dsparkToo.dsparkEnabled = true;
    dsparkToo.dsparkRounds = 4;
    dsparkToo.dsparkAccepted = 5;

    SpecStats headIdle;  // a head that ran no round: the next mode with attempts
    headIdle.mtpPresent = true;
    headIdle.pldAttempts = 8;
    headIdle.pldAccepted = 12;
    // Appears in the line as runtime_disabled=true.
    headIdle.gateTripped = true;

    SpecStats dflash;
    dflash.dflashPresent = true;
    dflash.dflashRounds = 4;
    dflash.dflashAccepted = 6;
    // The drafted count is rounds times block size less one, here 4 * 0 = 0, and the percentage is
    // then printed as 0.0% instead of dividing by zero.
    dflash.dflashBlockSize = 1;
    dflash.dflashMinYield = 2.0;

    SpecStats drafter;
    drafter.drafterPresent = true;
    drafter.drafterRounds = 5;
    drafter.drafterAccepted = 6;
    // One token of each block is not a draft: 5 rounds of 3 drafts make 15, and 6 accepted of 15
    // is 40.0%.
    drafter.drafterBlockSize = 4;

    struct Case {
        const char* what;
        SpecStats stats;
        const char* line;
    };
    const Case cases[] = {
        {"mtp", mtp,
         "  [spec-stats] mode=mtp attempts=10 accepts=18 avg_per_round=1.80 per_draft_pct=60.0% depth=6 drafted=30 "
         "ext_rounds=2 runtime_disabled=false"},
        {"dspark first", dsparkToo, "  [spec-stats] mode=dspark attempts=4 accepts=5 avg_per_round=1.25"},
        {"idle head, then pld", headIdle,
         "  [spec-stats] mode=pld attempts=8 accepts=12 avg_per_round=1.50 runtime_disabled=true"},
        {"dflash block 1", dflash,
         "  [spec-stats] mode=dflash attempts=4 accepts=6 avg_per_round=1.50 gate_min=2.00 per_draft_pct=0.0% "
         "block_size=1 runtime_disabled=false"},
        {"drafter", drafter,
         "  [spec-stats] mode=drafter attempts=5 accepts=6 avg_per_round=1.20 per_draft_pct=40.0% block_size=4 "
         "runtime_disabled=false"},
    };
    for (const Case& c : cases) {
        auto line = generate::specStatsLine(c.stats);
        ASSERT_TRUE(line) << c.what;
        EXPECT_EQ(*line, c.line) << c.what;
    }
    // Modes that are present but ran no round give no line at all.
    SpecStats none;
    none.mtpPresent = true;
    none.dsparkEnabled = true;
    EXPECT_FALSE(generate::specStatsLine(none));
}

// The caller adds nanoseconds to the phase sums and then ends the round; roundEnd returns a line
// only on the 32nd call. Averages are per round, so 2,000,000 ns each time prints as draft=2.00,
// and the total is 2.00 + 1.00.
TEST(SpecStats, MtpTraceReportsEvery32Rounds) {
    generate::MtpTrace trace;
    for (int round = 1; round < 32; ++round) {
        trace.draftNs += 2'000'000;
        trace.verifyNs += 1'000'000;
        // The third argument is 3 in rounds 4, 8 and so on to 28. Those 7 rounds of 32 give the
        // ext_rate of 0.22 (0.21875), while m_avg stays 4.00 because it averages the first
        // argument.
        EXPECT_FALSE(trace.roundEnd(4, 2, round % 4 ? 4 : 3)) << round;
    }
    trace.draftNs += 2'000'000;
    trace.verifyNs += 1'000'000;
    auto line = trace.roundEnd(4, 2, 4);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "  [mtp-trace] rounds=32 avg_ms draft=2.00 sync=0.00 ext=0.00 verify=1.00 corr=0.00 eval=0.00 hist=0.00 "
              "commit=0.00 predraft=0.00 gap=0.00 total=3.00 | m_avg=4.00 acc_avg=2.00 ext_rate=0.22");
    // The sums start again.
    EXPECT_EQ(trace.rounds, 0u);
    EXPECT_EQ(trace.draftNs, 0u);
    EXPECT_FALSE(trace.roundEnd(1, 1, 1));
}

// Any value other than "1" leaves the trace off, including "true", "01" and the empty string. The
// lookup answers for this one name and returns null for the rest, so the process environment plays
// no part.
TEST(SpecStats, MtpTraceSwitchIsOnForExactlyOne) {
    for (const char* value : {"1", "true", "01", ""}) {
        const base::Switches s =
            base::readSwitches([&](const char* name) { return std::string_view(name) == "VANTOR_MTP_TRACE" ? value : nullptr; });
        EXPECT_EQ(s.mtp_trace, std::string_view(value) == "1") << value;
    }
}

}  // namespace spec_stats_test
