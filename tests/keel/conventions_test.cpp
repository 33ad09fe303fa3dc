/*
 * Pins down the shared conventions for log lines, fatal faults, allocations and scratch blocks by
 * their exact output and status. Colour is checked through a pseudo-terminal, since a captured
 * stream must stay plain. Faults that end the process run in a child, while those inside a
 * recoverable run are caught in the test process and their lines collected from standard error.
 * Scratch blocks live in a pool that outlasts a test, so its test trims the pool before and after.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keel/cpu/keel_scratch.h"
#include "keel/keel_conventions.h"
#include "keel_test_support.h"

namespace conventions_test {

using keel_test::exactly;

// The bytes keel_log writes to a terminal for a kind: the pseudo-terminal's
// other side reads them back (output processing off, so "\n" stays one byte).
std::string onTerminal(int kind) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The other side can be opened only after both grantpt and unlockpt. The text returned on
    // failure matches no expected line, so a machine without pseudo-terminals fails the test and
    // does not pass it unnoticed.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // The stream takes over the descriptor, so fclose closes both and no separate close follows.
    FILE* stream = fdopen(slave, "w");
    keel_log(stream, kind, "keel: %s", "hi");
    // Has to come before the read: it flushes the buffered line, which has no newline of its own,
    // into the terminal.
    std::fclose(stream);
    char buf[64];
    // A single read is enough: the longest expected line, kind 5, is 11 bytes of colour, 8 of text
    // and 4 of reset, 23 in all.
    const ssize_t n = read(master, buf, sizeof buf);
    close(master);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// Kind 0 is written bare and kind 9 has no colour but still ends with the reset. The last check
// sends kind 3, yellow on a terminal, to a captured stream and expects no escape bytes.
TEST(KeelLog, ColoursOnlyATerminal) {
    const struct {
        int kind;
        const char* written;
    } cases[] = {
        {0, "keel: hi"},
        {3, "\x1b[33mkeel: hi\x1b[0m"},
        {5, "\x1b[38;5;208mkeel: hi\x1b[0m"},
        {8, "\x1b[31mkeel: hi\x1b[0m"},
        {9, "keel: hi\x1b[0m"},
    };
    for (const auto& c : cases) EXPECT_EQ(onTerminal(c.kind), c.written) << "kind " << c.kind;
    EXPECT_EQ(keel_test::stderrOf([] { keel_log(stderr, 3, "keel: %d\n", 7); }), "keel: 7\n");
}

TEST(KeelLog, AStreamWhoseDescriptorIsClosedIsNoTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    FILE* stream = fdopen(open(ptsname(master), O_RDWR | O_NOCTTY), "w");
    EXPECT_TRUE(keel_log_is_tty(stream));
    // Closes the descriptor beneath the stream. The stream still carries its number, so the next
    // call must ask the system again and not repeat its first answer.
    close(fileno(stream));
    EXPECT_FALSE(keel_log_is_tty(stream));
    std::fclose(stream);
    close(master);
}

TEST(KeelConventions, FatalLinesEndTheProcessWithStatusOne) {
    EXPECT_EXIT(keel_die("model is not a GGUF file"), testing::ExitedWithCode(1),
                exactly("keel: model is not a GGUF file\n"));
    // errno is set right before the call because its text forms the end of the line.
    EXPECT_EXIT(
        {
            errno = ENOENT;
            keel_die_errno("cannot open model", "/no/such.gguf");
        },
        testing::ExitedWithCode(1), exactly("keel: cannot open model '/no/such.gguf': No such file or directory\n"));
    // At four bytes a value, 2^62 values would take 2^64 bytes, which wraps to 0 in 64 bits.
    EXPECT_EXIT(xmalloc_zeroed(std::uint64_t{1} << 62), testing::ExitedWithCode(1),
                exactly("keel: allocation size overflow\n"));
}

TEST(KeelConventions, AFatalFaultInsideARecoverableRunReturnsToIt) {
    // inner starts true, so finding it false proves that the nested run returned and reported its
    // fault.
    struct Run {
        int steps = 0;
        bool inner = true;
    } run;
    const std::string err = keel_test::stderrOf([&] {
        EXPECT_FALSE(keel_run_recoverable(
            [](void* context) {
                auto* r = static_cast<Run*>(context);
                // A nested run catches its own fault, then the outer one.
                r->inner = keel_run_recoverable([](void*) { keel_die("inner"); }, nullptr);
                // Reached only if the nested fault came back to this function. The second
                // increment lies behind the outer fault, so steps ends at 1 and not 2.
                ++r->steps;
                errno = EACCES;
                keel_die_errno("cannot open model", "/m.gguf");
                ++r->steps;
            },
            &run));
    });
    EXPECT_EQ(err, "keel: inner\nkeel: cannot open model '/m.gguf': Permission denied\n");
    EXPECT_FALSE(run.inner);
    EXPECT_EQ(run.steps, 1);
    EXPECT_TRUE(keel_run_recoverable([](void*) {}, nullptr));
    // Outside a run the same fault ends the process again.
    EXPECT_EXIT(keel_die("after"), testing::ExitedWithCode(1), exactly("keel: after\n"));
}

TEST(KeelConventions, EmptyAllocationsAreValidBlocks) {
    // A count of zero still gives a non-null pointer, which the caller frees like any other.
    std::uint32_t* none = xmalloc_zeroed(0);
    ASSERT_NE(none, nullptr);
    std::free(none);
    std::uint32_t* zeroed = xmalloc_zeroed(1000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(zeroed[i], 0u) << i;
    std::free(zeroed);
    char* empty = keel_strdup("");
    EXPECT_EQ(empty[0], '\0');
    std::free(empty);
}

TEST(KeelScratch, AGivenBlockServesTakesFromHalfItsSizeToItsSize) {
    // Drops blocks that earlier tests gave back, so they cannot serve the takes below.
    keel_scratch_trim();
    void* a = keel_scratch_take(1000);
    keel_scratch_give(a);
    // 500 is exactly half of 1000, the smallest size that the block still serves.
    void* same = keel_scratch_take(500);
    EXPECT_EQ(same, a);
    void* other = keel_scratch_take(500);  // a is taken
    EXPECT_NE(other, a);
    keel_scratch_give(same);
    keel_scratch_give(other);
    void* small = keel_scratch_take(499);  // less than half of a: not a
    EXPECT_NE(small, a);
    void* large = keel_scratch_take(1001);  // more than a
    EXPECT_NE(large, a);
    // The takes of 499 and 1001 both passed over the block, so it is still free for a request of
    // its full size.
    void* again = keel_scratch_take(1000);
    EXPECT_EQ(again, a);
    for (void* p : {small, large, again}) keel_scratch_give(p);
    keel_scratch_give(nullptr);
    keel_scratch_trim();
    // After the trim the pool no longer knows the block, so giving it back is fatal. Below, the
    // block is known but already given back, and the line is the same.
    EXPECT_EXIT(keel_scratch_give(a), testing::ExitedWithCode(1),
                exactly("keel: a scratch block given back was not taken\n"));
    void* twice = keel_scratch_take(64);
    keel_scratch_give(twice);
    EXPECT_EXIT(keel_scratch_give(twice), testing::ExitedWithCode(1),
                exactly("keel: a scratch block given back was not taken\n"));
    keel_scratch_trim();
}

}  // namespace conventions_test
