/*
 * Exercises the raw tool dump at two levels: appendRawToolDump is called directly to fix the
 * record layout and file mode, then dumpRawToolText is called to show which log level and text let
 * a record through.
 */
#include "api/request_diagnostics.h"
#include "base/switches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/logger.h"
#include "fixtures/temp_dir.h"

namespace request_diagnostics_test {

TEST(RequestDiagnostics, RawToolDumpRecords) {
    fixtures::TempDir dir;
    auto path = (dir.path() / "dump.txt").string();
    api::appendRawToolDump(path, "", "plain");
    api::appendRawToolDump(path, R"([{"t":1}])", "<tool_call>x");
    // Both counts are byte lengths: the tools JSON is 9 bytes and the raw text 12. The second
    // record follows the first, so a call appends and does not truncate.
    EXPECT_EQ(fixtures::readFile(path),
              "\n===VANTOR_RAW_DUMP tools=0 raw=5===\nplain"
              "\n===VANTOR_RAW_DUMP tools=9 raw=12===\n[{\"t\":1}]<tool_call>x");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RequestDiagnostics, DumpOnlyAtDebugWithTheVariableSet) {
    fixtures::TempDir dir;
    auto path = (dir.path() / "dump.txt").string();
    auto before = base::logging::level();
    base::Switches dumping = base::switches();
    dumping.raw_dump_file = path;
    const base::ScopedSwitches scoped(dumping);
    base::logging::setLevel(base::logging::Level::info);
    // The dump path is already set here, so the info level alone must hold the write back.
    api::dumpRawToolText("", "text");
    EXPECT_FALSE(std::filesystem::exists(path));
    base::logging::setLevel(base::logging::Level::debug);
    api::dumpRawToolText("", "");  // empty text: nothing
    EXPECT_FALSE(std::filesystem::exists(path));
    api::dumpRawToolText("", "text");
    EXPECT_TRUE(std::filesystem::exists(path));
    base::logging::setLevel(before);
}

}  // namespace request_diagnostics_test
