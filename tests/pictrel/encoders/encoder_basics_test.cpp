// The encoder library's debug log and errors.
#include <gtest/gtest.h>

#include "encoders/flux_debug.h"
#include "encoders/flux_encoder_error.h"
#include "fixtures/output_capture.h"

namespace encoder_basics_test {

using flux_debug::FluxDebug;

// The exact match on a single error line also proves that the log call before it printed nothing.
TEST(FluxDebug, ErrorsPrintWhileTheLogIsOff) {
    FluxDebug::setEnabled(false);
    fixtures::OutputCapture off(1);
    FluxDebug::log("hidden");
    // `__LINE__ + 1` points at the call directly below, so the two must stay adjacent; a line put
    // between them breaks the expected location.
    const int errorLine = __LINE__ + 1;
    FluxDebug::error("shown");
    EXPECT_EQ(off.finish(), "[ERROR][encoder_basics_test.cpp:" + std::to_string(errorLine) + "] shown\n");

    FluxDebug::setEnabled(true);
    fixtures::OutputCapture on(1);
    const int logLine = __LINE__ + 1;
    FluxDebug::log("noted");
    // The switch is static and outlives this test, so it goes back off before the result is
    // compared.
    FluxDebug::setEnabled(false);
    EXPECT_EQ(on.finish(), "[encoder_basics_test.cpp:" + std::to_string(logLine) + "] noted\n");
}

TEST(FluxEncoderError, DescriptionsCarryTheirTexts) {
    EXPECT_EQ(flux_encoder_error::invalidInput("Qwen3.5 VLM not loaded").detail, "Invalid input: Qwen3.5 VLM not loaded");
    EXPECT_EQ(flux_encoder_error::kleinNotLoaded().name, "kleinNotLoaded");
    EXPECT_EQ(flux_encoder_error::modelNotLoaded().detail, "Model not loaded. Call loadModel() first.");
}

}  // namespace encoder_basics_test
