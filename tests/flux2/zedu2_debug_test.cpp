// The console log's levels, switches and timing, and the library's error
// descriptions.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/output_capture.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"

namespace zedu2_debug_test {

using zedu2_debug::Level;
using zedu2_debug::Zedu2Debug;

// Logs one line at each level and returns what was printed.
std::string logEveryLevel() {
    fixtures::OutputCapture out(1);
    Zedu2Debug::verbose("v");
    Zedu2Debug::info("i");
    Zedu2Debug::warning("w");
    Zedu2Debug::error("e");
    return out.finish();
}

class Zedu2DebugTest : public ::testing::Test {
protected:
    void SetUp() override {
        Zedu2Debug::setEnabled(true);
        Zedu2Debug::setMinLevel(Level::info);
    }
};

TEST_F(Zedu2DebugTest, InitialSettingsDropOnlyVerbose) {
    EXPECT_EQ(logEveryLevel(), "[Zedu2] i\n[Zedu2:W] w\n[Zedu2:E] e\n");
}

TEST_F(Zedu2DebugTest, ModesAndSwitchesFilterLines) {
    Zedu2Debug::setNormalMode();
    EXPECT_EQ(logEveryLevel(), "[Zedu2:W] w\n[Zedu2:E] e\n");
    Zedu2Debug::enableDebugMode();
    EXPECT_EQ(logEveryLevel(), "[Zedu2:V] v\n[Zedu2] i\n[Zedu2:W] w\n[Zedu2:E] e\n");
    Zedu2Debug::setMinLevel(Level::error);
    EXPECT_EQ(logEveryLevel(), "[Zedu2:E] e\n");
    Zedu2Debug::setEnabled(false);
    EXPECT_EQ(logEveryLevel(), "");
}

TEST_F(Zedu2DebugTest, MessagesPrintUnchanged) {
    fixtures::OutputCapture out(1);
    Zedu2Debug::info("two\nlines");
    EXPECT_EQ(out.finish(), "[Zedu2] two\nlines\n");
}

TEST_F(Zedu2DebugTest, LevelsComeFromIntegersZeroToThree) {
    EXPECT_EQ(zedu2_debug::levelFromValue(0), Level::verbose);
    EXPECT_EQ(zedu2_debug::levelFromValue(3), Level::error);
    EXPECT_FALSE(zedu2_debug::levelFromValue(4).has_value());
    EXPECT_FALSE(zedu2_debug::levelFromValue(-1).has_value());
    EXPECT_LT(Level::verbose, Level::info);
    EXPECT_LT(Level::warning, Level::error);
}

TEST_F(Zedu2DebugTest, TimedLogsOneLineWithThreeDecimals) {
    EXPECT_EQ(zedu2_debug::timingMessage("Load", 1.2345), "Load: 1.234s");
    fixtures::OutputCapture out(1);
    const int result = Zedu2Debug::timed("Load", [] { return 7; });
    const std::string printed = out.finish();
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(std::regex_match(printed, std::regex(R"(\[Zedu2\] Load: [0-9]+\.[0-9]{3}s\n)"))) << printed;
}

TEST_F(Zedu2DebugTest, TimedPassesAFailureOnWithoutLogging) {
    fixtures::OutputCapture out(1);
    const base::Result<int> result =
        Zedu2Debug::timed("Load", []() -> base::Result<int> { return std::unexpected(zedu2_error::generationCancelled()); });
    EXPECT_EQ(out.finish(), "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().name, "generationCancelled");
}

TEST(Zedu2ErrorTest, DescriptionsCarryTheirPayload) {
    const std::pair<base::Error, std::string> cases[] = {
        {zedu2_error::modelNotLoaded("vae"), "Model component not loaded: vae"},
        {zedu2_error::invalidConfiguration("x"), "Invalid configuration: x"},
        {zedu2_error::insufficientMemory(1'999'999'999, 500'000'000), "Insufficient memory: required 1GB, available 0GB"},
        {zedu2_error::insufficientMemory(-1'500'000'000, 64'000'000'000), "Insufficient memory: required -1GB, available 64GB"},
        {zedu2_error::weightLoadingFailed("y"), "Failed to load weights: y"},
        {zedu2_error::imageProcessingFailed("z"), "Image processing failed: z"},
        {zedu2_error::generationFailed("w"), "Generation failed: w"},
        {zedu2_error::generationCancelled(), "Generation was cancelled"},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(error.detail, description) << error.name;
}

}  // namespace zedu2_debug_test
