// The buffer-pool cache-limit rule of start-up, with a fake limit setter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/switches.h"
#include "capture.h"
#include "entry/main.h"
#include "base/logger.h"
#include "base/settings.h"

namespace startup_test {

constexpr std::uint64_t kGiB = 1ull << 30;

// Records every limit it is asked to set; the runtime starts with `initial`.
struct FakeRuntime {
    std::size_t current;
    std::vector<std::size_t> calls;
    entry::CacheLimitSetter setter() {
        return [this](std::size_t limit) {
            calls.push_back(limit);
            const std::size_t previous = current;
            current = limit;
            return previous;
        };
    }
};

TEST(CacheLimit, EnvironmentValueIsTrimmedAndUsed) {
    FakeRuntime runtime{64 * kGiB, {}};
    entry_test::StderrCapture capture;
    entry::applyCacheLimit(" \t1073741824\r\n ", 16 * kGiB, runtime.setter());
    EXPECT_EQ(capture.finish(), "[mem] MLX buffer-pool cap 1024 MB (was 65536 MB)\n");
    EXPECT_EQ(runtime.calls, (std::vector<std::size_t>{kGiB}));
}

TEST(CacheLimit, ZeroSetsNoLimit) {
    FakeRuntime runtime{64 * kGiB, {}};
    entry::applyCacheLimit("0", 16 * kGiB, runtime.setter());
    EXPECT_TRUE(runtime.calls.empty());
}

TEST(CacheLimit, MemoryRuleClampsToTwoAndEightGiB) {
    struct Case {
        const char* env;
        std::uint64_t memory;
        std::size_t limit;
    };
    const Case cases[] = {
        {nullptr, 16 * kGiB, 2 * kGiB},   // 1 GiB raised to the floor
        {nullptr, 64 * kGiB, 4 * kGiB},
        {nullptr, 192 * kGiB, 8 * kGiB},  // 12 GiB capped
        {"lots", 64 * kGiB, 4 * kGiB},    // a value that does not parse falls back to the rule
        {"", 64 * kGiB, 4 * kGiB},
    };
    for (const Case& c : cases) {
        FakeRuntime runtime{256 * kGiB, {}};
        entry::applyCacheLimit(c.env, c.memory, runtime.setter());
        EXPECT_EQ(runtime.calls, (std::vector<std::size_t>{c.limit})) << c.memory;
    }
}

TEST(CacheLimit, UnknownMemorySetsNoLimit) {
    FakeRuntime runtime{64 * kGiB, {}};
    entry::applyCacheLimit(nullptr, std::nullopt, runtime.setter());
    EXPECT_TRUE(runtime.calls.empty());
}

TEST(CacheLimit, ASmallerLimitInPlaceIsKeptSilently) {
    FakeRuntime runtime{kGiB, {}};
    entry_test::StderrCapture capture;
    entry::applyCacheLimit(nullptr, 64 * kGiB, runtime.setter());
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(runtime.calls, (std::vector<std::size_t>{4 * kGiB, kGiB}));
    EXPECT_EQ(runtime.current, kGiB);
}

}  // namespace startup_test

namespace startup_test {

TEST(Startup, ModelFoldersToScan) {
    entry::CliOptions options;
    const std::vector<std::string> root{"/h/.vantor/models"};
    EXPECT_EQ(entry::modelFolders(options, true, true, "/h"), root);  // `serve`
    EXPECT_EQ(entry::modelFolders(options, true, false, "/h"), root);  // --serve without a model: headless
    options.model_path = "/m";
    EXPECT_TRUE(entry::modelFolders(options, true, false, "/h").empty());  // --serve --model
    EXPECT_EQ(entry::modelFolders(options, true, true, "/h"), root);
    EXPECT_TRUE(entry::modelFolders(options, false, false, "/h").empty());  // one-shot
    options.model_dirs = {"a", "b"};
    EXPECT_EQ(entry::modelFolders(options, true, false, "/h"), (std::vector<std::string>{"a", "b"}));
}

TEST(Startup, OptionResultsArePublishedBeforeTheHandOver) {
    ::unsetenv("VANTOR_DSV4_DSPARK");
    base::Switches noCacheLimit = base::switches();
    noCacheLimit.cache_limit = "0";
    const base::ScopedSwitches scoped(noCacheLimit);
    entry_test::StderrCapture capture;
    // The run ends before the hand-over: there is no model "m".
    auto result = entry::main({"vantor", "--dspark", "--max-concurrent", "3", "--log-level", "error", "--model", "m"});
    EXPECT_THAT(capture.finish(), ::testing::EndsWith("/m: no such file or folder\n"));
    EXPECT_EQ(result.value_or(0), 1);
    const char* dspark = std::getenv("VANTOR_DSV4_DSPARK");
    ASSERT_NE(dspark, nullptr);
    EXPECT_STREQ(dspark, "1");
    EXPECT_EQ(base::settings::get().max_concurrent, 3u);
    EXPECT_EQ(base::logging::level(), base::logging::Level::error);
    base::settings::install({});
    base::logging::setLevel(base::logging::Level::info);
}

}  // namespace startup_test
