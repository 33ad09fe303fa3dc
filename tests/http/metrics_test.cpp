// Counting rules of finished slots, histogram buckets and number formatting.
#include <gtest/gtest.h>

#include "http/metrics.h"
#include "http/status.h"

namespace metrics_test {

TEST(Metrics, CancelledAndFailedSlotsCountOnlyWhatTheyShould) {
    metrics::Metrics m;
    // Both slots below count as a prefix cache query whatever their outcome, and the 4 cached
    // tokens of the first make it the single hit. Neither reaches the success, prompt token or
    // first-token latency figures.
    m.recordSlotFinish({"cancelled", 10, 4, 5, 1, 1, 1});
    m.recordSlotFinish({"OutOfMemory", 10, 0, 5, 1, 1, 1});
    EXPECT_EQ(m.prefixCacheQueries.load(), 2u);
    EXPECT_EQ(m.prefixCacheHits.load(), 1u);
    EXPECT_EQ(m.requestsCancelled.load(), 1u);
    EXPECT_EQ(m.requestsSuccess.load(), 0u);
    EXPECT_EQ(m.promptTokensTotal.load(), 0u);
    EXPECT_EQ(m.timeToFirstToken.count.load(), 0u);

    // More cached tokens than prompt tokens count as the whole prompt.
    m.recordSlotFinish({"length", 3, 5, 2, 1, 1, 1});
    // The 5 cached tokens are cut to the 3 of the prompt, so the prefill share is 3 - 3 = 0 and an
    // unsigned 3 - 5 cannot wrap. The 4 cached tokens of the cancelled slot are absent from the
    // total too.
    EXPECT_EQ(m.prefillTokensTotal.load(), 0u);
    EXPECT_EQ(m.prefixCacheTokensTotal.load(), 3u);
}

TEST(Metrics, BucketBoundsAreInclusiveWithAnOverflowBucket) {
    metrics::Metrics m;
    m.timeToFirstToken.observe(250'000'000);     // exactly 0.25 s
    m.timeToFirstToken.observe(12'000'000'000);  // past the last bound
    m.promptTokens.observe(8'193);
    // Stored buckets hold separate counts while the rendered ones accumulate: 0.25 s lands at
    // index 4 and 12 s in the overflow at index 10, so le="10" shows 1 and +Inf shows 2.
    EXPECT_EQ(m.timeToFirstToken.buckets[4].load(), 1u);
    EXPECT_EQ(m.timeToFirstToken.buckets[10].load(), 1u);
    EXPECT_EQ(m.promptTokens.buckets[8].load(), 1u);
    std::string text = metrics::renderPrometheus(m);
    EXPECT_NE(text.find("vllm:time_to_first_token_seconds_bucket{le=\"10\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("vllm:time_to_first_token_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("vllm:time_to_first_token_seconds_sum 12.25\n"), std::string::npos);
    EXPECT_NE(text.find("vllm:request_prompt_tokens_bucket{le=\"8192\"} 0\n"), std::string::npos);
}

TEST(Metrics, NumbersAreShortestWithoutExponent) {
    EXPECT_EQ(metrics::formatNumber(0.025), "0.025");
    EXPECT_EQ(metrics::formatNumber(10), "10");
    EXPECT_EQ(metrics::formatNumber(1e-9), "0.000000001");
    EXPECT_EQ(metrics::formatNumber(0), "0");
}

TEST(Status, MachineFiguresComeFromProc) {
    EXPECT_GT(status::getTotalMemBytes(), 0u);
    EXPECT_GT(status::getAvailableMemBytes(), 0u);
    EXPECT_LE(status::getAvailableMemBytes(), status::getTotalMemBytes());
    EXPECT_LE(status::getSysMemPct(), 100u);
    EXPECT_GT(status::getProcessResidentBytes().value_or(0), 0u);
    EXPECT_EQ(status::getGpuPct(), 0u);
    // The counters grow by 10, 0, 10 and 60, the last being idle time: 20 busy out of 80 gives 25.
    EXPECT_EQ(status::cpuBusyPct({10, 0, 10, 80}, {20, 0, 20, 140}), 25u);
    EXPECT_EQ(status::cpuBusyPct({10, 0, 10, 80}, {5, 0, 10, 80}), 0u);  // counters went backwards
}

}  // namespace metrics_test
