// Progress off a terminal: a line per tenth reached or step named, a new
// task when the fraction goes back, and whole lines below the last report.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/console_output.h"
#include "fixtures/output_capture.h"

namespace console_output_test {

TEST(ProgressLineTest, OffATerminalEachTenthIsOneLine) {
    if (console_output::isTerminal()) GTEST_SKIP() << "standard output is a terminal";
    fixtures::OutputCapture out(1);
    console_output::ProgressLine line;
    // A thousand small chunks of one file: 0 %, 10 %, ..., 100 % once each.
    for (int i = 0; i <= 1000; ++i) line.report(i / 1000.0, std::to_string(i / 10) + "%", "a");
    // A second task starts again from 0; a fraction that is no number is 0;
    // another step is shown within a tenth, the same step again is not.
    line.report(0.05, "again 5%", "a");
    line.report(std::nan(""), "unknown", "a");
    line.report(0.06, "b at 6%", "b");
    line.report(0.07, "b at 7%", "b");
    line.report(0.95, "b at 95%", "b");
    console_output::printLine("done");
    std::string expected;
    for (int tenth = 0; tenth <= 10; ++tenth) expected += std::to_string(tenth * 10) + "%\n";
    expected += "again 5%\nb at 6%\nb at 95%\ndone\n";
    EXPECT_EQ(out.finish(), expected);
}

}  // namespace console_output_test
