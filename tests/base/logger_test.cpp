// The process-wide logger: levels, the file copy's length limit, rotation,
// file and folder modes, and many threads logging at once.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/log_escape.h"
#include "base/logger.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"

namespace logger_test {

namespace fs = std::filesystem;

// Length of the truncation marker in bytes, its newline included.
constexpr std::size_t kMarker = base::logging::kTruncationMarker.size();
// Bytes of a line that the file keeps ahead of the marker, so that a cut line with its marker is
// exactly kLineBuffer bytes long.
constexpr std::size_t kFileCapacity = base::logging::kLineBuffer - kMarker;

// Counts how often it is formatted.
struct Counted {
    // A pointer, because format() receives a const object and the count has to reach the test's
    // own variable.
    int* count;
};

}  // namespace logger_test

// A specialization of a fmt template cannot be declared inside logger_test, which is why that
// namespace is closed above and opened again below.
template <>
struct fmt::formatter<logger_test::Counted> : fmt::formatter<int> {
    // Adds one and then prints the new count, so the output shows how many times formatting has
    // happened so far.
    auto format(const logger_test::Counted& c, fmt::format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<int>::format(*c.count, ctx);
    }
};

namespace logger_test {

// The logger is shared by the whole process, so a level or an open file left by one test would
// reach the next. TearDown puts both back, and it runs before dir_ is destroyed, so the file is
// closed while its folder is still there.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        base::logging::closeFile();
        base::logging::setLevel(base::logging::Level::info);
    }

    // Opens the log file and returns the length of the "Logging to" line it writes first.
    std::size_t open(const fs::path& path) {
        // The opening line goes to standard error as well; the capture keeps it out of the test's
        // output.
        fixtures::OutputCapture quiet{2};
        EXPECT_TRUE(base::logging::openFile(path.string()).has_value());
        return fmt::format("Logging to {} (rotates at 32 MB)\n", path.string()).size();
    }

    // A file of `size` bytes (sparse), as an earlier run would have left it.
    static void makeFile(const fs::path& path, std::uintmax_t size) {
        // resize_file needs a file that exists. Writing an empty one first also drops whatever an
        // earlier step left at the path.
        fixtures::writeFile(path, "");
        fs::resize_file(path, size);
    }

    fixtures::TempDir dir_;
};

// Words match exactly and in lower case: "INFO" and "warning" are unknown and give no level, not a
// default one.
TEST_F(LoggerTest, LevelWords) {
    EXPECT_EQ(base::logging::levelFromString("error"), base::logging::Level::error);
    EXPECT_EQ(base::logging::levelFromString("warn"), base::logging::Level::warn);
    EXPECT_EQ(base::logging::levelFromString("info"), base::logging::Level::info);
    EXPECT_EQ(base::logging::levelFromString("debug"), base::logging::Level::debug);
    EXPECT_EQ(base::logging::levelFromString("INFO"), std::nullopt);
    EXPECT_EQ(base::logging::levelFromString("warning"), std::nullopt);
    EXPECT_EQ(base::logging::levelFromString(""), std::nullopt);
}

TEST_F(LoggerTest, LinesBelowTheLevelAreNeitherWrittenNorFormatted) {
    int formatted = 0;
    base::logging::setLevel(base::logging::Level::warn);
    fixtures::OutputCapture capture{2};
    base::logging::debug("[t] debug {}", Counted{&formatted});
    base::logging::info("[t] info {}", Counted{&formatted});
    base::logging::warn("[t] warn {}", Counted{&formatted});
    base::logging::setLevel(base::logging::Level::error);
    // Below the level now set, so its argument is not formatted and the count stays at 1. The
    // error line after it therefore prints 2.
    base::logging::warn("[t] warn {}", Counted{&formatted});
    base::logging::err("[t] error {}", Counted{&formatted});
    // A line is exactly its message: no time, level word or thread tag.
    EXPECT_EQ(capture.finish(), "[t] warn 1\n[t] error 2\n");
    EXPECT_EQ(formatted, 2);
}

TEST_F(LoggerTest, EscapedValuesKeepALineWhole) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The text with a zero byte is given its length, 8, because a plain literal would end at that
    // byte.
    const std::vector<Case> cases = {
        {"plain words", "plain words"},
        {"two\nlines", "two\\nlines"},
        {"cr\r lf\n tab\t", "cr\\r lf\\n tab\\t"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"bell\x07 del\x7f unit\x1f", "bell\\x07 del\\x7f unit\\x1f"},
        {"caf\xC3\xA9 \xE2\x80\x94 \\n", "caf\xC3\xA9 \xE2\x80\x94 \\n"},  // UTF-8 and backslashes stay
    };
    for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", base::logging::escaped(c.text)), c.shown) << c.shown;

    // A value that tries to forge a line of its own stays inside its own line, in the file too.
    const fs::path path = dir_ / "escaped.log";
    const std::size_t opening = open(path);
    fixtures::OutputCapture capture{2};
    // Written raw, this value would break the entry in two, the second part looking like a request
    // line. Escaped, it adds no line break, and the only real newline is the logger's own.
    base::logging::info("  > \"{}\"", base::logging::escaped("hi\nPOST /v1/load-model -> 200\r\n"));
    const std::string line = "  > \"hi\\nPOST /v1/load-model -> 200\\r\\n\"\n";
    EXPECT_EQ(capture.finish(), line);
    EXPECT_EQ(fixtures::readFile(path).substr(opening), line);
}

TEST_F(LoggerTest, FileCopyOfALongLineIsCutWithTheMarker) {
    const fs::path path = dir_ / "cut.log";
    const std::size_t opening = open(path);
    // kFileCapacity - 1 characters plus the newline fill the capacity, the longest line that the
    // file keeps whole.
    const std::string fits(kFileCapacity - 1, 'a');  // with its newline: exactly the capacity
    const std::string longer(kFileCapacity, 'b');     // one byte more
    const std::string huge(3 * base::logging::kLineBuffer, 'c');
    fixtures::OutputCapture capture{2};
    base::logging::info("{}", fits);
    base::logging::info("{}", longer);
    base::logging::info("{}", huge);
    // Standard error always gets the whole line.
    EXPECT_EQ(capture.finish(), fits + "\n" + longer + "\n" + huge + "\n");
    const std::string file = fixtures::readFile(path).substr(opening);
    const std::string marker(base::logging::kTruncationMarker);
    EXPECT_EQ(marker, "\xE2\x80\xA6[vantor: log line truncated]\n");
    // One byte too many is cut just as a very long line is: the first kFileCapacity bytes stay,
    // and the marker supplies the newline.
    EXPECT_EQ(file, fits + "\n" + std::string(kFileCapacity, 'b') + marker + std::string(kFileCapacity, 'c') + marker);
    // One whole line of kFileCapacity bytes and two cut lines of kLineBuffer bytes each.
    EXPECT_EQ(file.size(), kFileCapacity + 2 * base::logging::kLineBuffer);
}

TEST_F(LoggerTest, FileAndCreatedFoldersArePrivate) {
    const fs::path path = dir_ / "a/b/vantor.log";
    open(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also holds the file type; the mask leaves the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Neither folder existed before, so both levels show the mode given to created folders.
    for (const fs::path& folder : {dir_ / "a", dir_ / "a/b"}) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_TRUE(base::logging::fileEnabled());
    base::logging::closeFile();
    EXPECT_FALSE(base::logging::fileEnabled());
}

TEST_F(LoggerTest, ExistingWiderFileIsMadePrivate) {
    const fs::path path = dir_ / "vantor.log";
    fixtures::writeFile(path, "earlier\n");
    // Set outright, because the mode of a newly written file depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    open(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The earlier text is still at the front: opening an existing file appends and does not empty
    // it.
    EXPECT_EQ(fixtures::readFile(path).substr(0, 8), "earlier\n");
}

TEST_F(LoggerTest, RelativePathCreatesItsFoldersUnderTheWorkingFolder) {
    const fs::path previous = fs::current_path();
    // The working folder belongs to the whole process and is put back below. The check in between
    // is an EXPECT, which does not leave the test early and skip that step.
    fs::current_path(dir_.path());
    {
        fixtures::OutputCapture quiet{2};
        EXPECT_TRUE(base::logging::openFile("logs/a/server.log").has_value());
        base::logging::info("[t] appended");
    }
    fs::current_path(previous);
    EXPECT_EQ(fixtures::readFile(dir_ / "logs/a/server.log"),
              "Logging to logs/a/server.log (rotates at 32 MB)\n[t] appended\n");
}

TEST_F(LoggerTest, PathErrors) {
    EXPECT_EQ(base::logging::openFile("").error().name, "InvalidLogPath");
    // 1024 characters are refused. The default path below is held to the same bound, with 1023 as
    // its longest length.
    EXPECT_EQ(base::logging::openFile(std::string(1024, 'x')).error().name, "InvalidLogPath");
    // A plain file stands where the log's folder would have to be, so the path is well formed but
    // cannot be opened.
    fixtures::writeFile(dir_ / "plain", "");
    EXPECT_EQ(base::logging::openFile((dir_ / "plain/x.log").string()).error().name, "OpenLogFileFailed");
    EXPECT_FALSE(base::logging::fileEnabled());
    EXPECT_EQ(*base::logging::defaultLogPath("/home/u", 11234), "/home/u/.vantor/logs/vantor-11234.log");
    // The fixed part after the home folder has 26 characters, so 997 here make a path of exactly
    // 1023; one more "h" is refused.
    const std::string home(1023 - std::string("/.vantor/logs/vantor-1.log").size(), 'h');
    EXPECT_EQ(base::logging::defaultLogPath(home, 1)->size(), 1023u);
    EXPECT_EQ(base::logging::defaultLogPath(home + "h", 1).error().name, "InvalidLogPath");
}

TEST_F(LoggerTest, ExistingLargeFileRotatesAtTheFirstLine) {
    const fs::path path = dir_ / "big.log";
    // 40 MiB is already over the limit, so the opening line itself sets off the rotation. The old
    // bytes move to ".1" and that line starts the new file.
    makeFile(path, 40ull << 20);
    open(path);
    EXPECT_EQ(fs::file_size(fs::path(path.string() + ".1")), 40ull << 20);
    EXPECT_EQ(fixtures::readFile(path), "Logging to " + path.string() + " (rotates at 32 MB)\n");
}

TEST_F(LoggerTest, RotationThresholdIsStrictlyGreater) {
    const fs::path path = dir_ / "edge.log";
    const fs::path backup = path.string() + ".1";
    // Worked out by hand because the file has to be sized before it is opened, and the line's
    // length varies with the path.
    const std::size_t opening = fmt::format("Logging to {} (rotates at 32 MB)\n", path.string()).size();
    // With the opening line added, the file holds 33,554,422 bytes, ten short of the limit.
    makeFile(path, 33'554'422 - opening);
    open(path);
    fixtures::OutputCapture quiet{2};
    base::logging::info("[t] 9byte");  // 10 bytes: reaches 33,554,432 exactly, no rotation
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(fs::file_size(path), 33'554'432u);
    base::logging::info("[t] 10byte");  // 11 bytes: rotates first
    EXPECT_EQ(fs::file_size(backup), 33'554'432u);
    // The new file starts with the line that caused the rotation; the "Logging to" line is not
    // repeated.
    EXPECT_EQ(fixtures::readFile(path), "[t] 10byte\n");
}

TEST_F(LoggerTest, SecondRotationReplacesTheBackup) {
    const fs::path path = dir_ / "twice.log";
    const fs::path backup = path.string() + ".1";
    makeFile(path, 40ull << 20);
    open(path);  // first rotation: the backup is the 40 MiB file
    // The file is closed before another is put at its path, so the next open sees the new size.
    base::logging::closeFile();
    makeFile(path, 36ull << 20);
    open(path);  // second rotation
    // The sizes differ on purpose: 36 MiB shows that the second file replaced the 40 MiB backup.
    EXPECT_EQ(fs::file_size(backup), 36ull << 20);
}

TEST_F(LoggerTest, SingleLineIntoAnEmptyFileNeverRotates) {
    const fs::path path = dir_ / "empty.log";
    fixtures::writeFile(path, "");
    {
        fixtures::OutputCapture quiet{2};
        ASSERT_TRUE(base::logging::openFile(path.string()).has_value());
    }
    EXPECT_FALSE(fs::exists(path.string() + ".1"));
}

TEST_F(LoggerTest, FailedRotationRenameKeepsTheCurrentLog) {
    const fs::path path = dir_ / "kept.log";
    const std::string earlier = "earlier lines that must survive\n";
    fixtures::writeFile(path, earlier);
    // This leaves 432 bytes to the limit. The 605-byte line below goes past it however long the
    // opening line is.
    fs::resize_file(path, 33'554'000);
    // A non-empty folder where the backup would go makes the rename fail.
    fixtures::writeFile(fs::path(path.string() + ".1") / "occupied", "x");
    open(path);
    fixtures::OutputCapture quiet{2};
    base::logging::info("[t] {}", std::string(600, 'z'));
    // Also past the limit with the rename still blocked, so logging has to go on after a failed
    // rotation and not just once.
    base::logging::info("[t] still logging");
    const std::string file = fixtures::readFile(path);
    EXPECT_TRUE(file.starts_with(earlier));
    EXPECT_TRUE(file.ends_with("[t] " + std::string(600, 'z') + "\n[t] still logging\n"));
    EXPECT_TRUE(base::logging::fileEnabled());
}

TEST_F(LoggerTest, FailedReopenAfterRotationLeavesStandardErrorOnly) {
    const fs::path path = dir_ / "reopen.log";
    const std::size_t opening = fmt::format("Logging to {} (rotates at 32 MB)\n", path.string()).size();
    fixtures::writeFile(path, "old content\n");
    fs::resize_file(path, 33'554'432 - opening);  // full once the opening line is in
    open(path);
    fixtures::OutputCapture capture{2};
    // With no file descriptor left to take, the new file cannot be created.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // Descriptors 0, 1 and 2 use up the numbers below 3. Those already open keep working, so
    // standard error still gets the line. Only the soft limit is lowered, which lets the process
    // raise it again.
    none.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    base::logging::info("[t] lost in the file");
    // Restored before the next line, which shows that the logger does not try the file again even
    // once it could be opened.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    base::logging::info("[t] later");
    EXPECT_FALSE(base::logging::fileEnabled());
    EXPECT_EQ(capture.finish(), "[t] lost in the file\n[t] later\n");
    EXPECT_FALSE(fs::exists(path));
    // The rename had already happened when the new file could not be created, so the old lines are
    // in the backup and nothing is at the path.
    EXPECT_TRUE(fixtures::readFile(path.string() + ".1").starts_with("old content\n"));
}

TEST_F(LoggerTest, SixteenThreadsNeverInterleaveALine) {
    const fs::path path = dir_ / "threads.log";
    const std::size_t opening = open(path);
    constexpr int kThreads = 16, kLines = 200;
    fixtures::OutputCapture capture{2};
    {
        // A jthread joins when it is destroyed, so leaving this block waits until every line has
        // been logged.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // Each thread has its own letter, 'a' to 'p', so a byte from another thread's line
                // shows up in the body check.
                const char fill = static_cast<char>('a' + t);
                for (int i = 0; i < kLines; ++i) {
                    // Every tenth line is longer than the file's line limit.
                    const std::size_t length = i % 10 == 0 ? 20'000 : 50 + static_cast<std::size_t>(i);
                    base::logging::info("[t{}] {} {}", t, i, std::string(length, fill));
                }
            });
        }
    }
    const std::string err = capture.finish();
    const std::string file = fixtures::readFile(path).substr(opening);
    const std::string marker(base::logging::kTruncationMarker);
    // Both copies go through the same checks; they differ only in the long lines, which the file
    // cuts.
    for (const auto& [text, name] : {std::pair{err, "stderr"}, std::pair{file, "file"}}) {
        std::set<std::pair<int, int>> seen;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos) << name;
            std::string line = text.substr(start, end - start);
            start = end + 1;
            int t = -1, i = -1, offset = 0;
            // %n stores how many characters were read, which is where the body begins. It is not
            // counted in the result, so a full match is 2.
            ASSERT_EQ(std::sscanf(line.c_str(), "[t%d] %d %n", &t, &i, &offset), 2) << name << ": " << line.substr(0, 60);
            ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << name;
            std::string body = line.substr(static_cast<std::size_t>(offset));
            const std::size_t expected = i % 10 == 0 ? 20'000 : 50 + static_cast<std::size_t>(i);
            if (std::string(name) == "file" && i % 10 == 0) {
                // Cut in the file: the body runs up to the marker.
                ASSERT_TRUE((line + "\n").ends_with(marker)) << name;
                // The marker's size includes its newline, which was already taken off this line,
                // hence the minus one.
                body = body.substr(0, body.size() - (marker.size() - 1));
                ASSERT_EQ(line.size() + 1, base::logging::kLineBuffer);
            } else {
                ASSERT_EQ(body.size(), expected) << name;
            }
            ASSERT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), std::string::npos) << name;
            // The insertion fails when a thread and line number come up twice, so a repeated line
            // is caught here.
            ASSERT_TRUE(seen.emplace(t, i).second) << name;
        }
        // With both numbers in range and no repeats, 16 * 200 = 3200 entries mean that no line was
        // lost.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines)) << name;
    }
}

}  // namespace logger_test
