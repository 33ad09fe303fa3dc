// The selected-expert trace and hotlist files. Their state is once per
// process and their writers run at exit, so each case runs in a child
// process and reads the files after the child has exited.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/switches.h"
#include "child_run.h"
#include "fixtures/temp_dir.h"
#include "keel/gpu/keel_gpu_selected_experts.h"

namespace selected_experts_test {

namespace fs = std::filesystem;
using keel_gpu_test::Child;
using keel_gpu_test::run_child;

// Binary mode keeps the trace's raw integers unchanged. A file that can't be opened gives an empty
// string, not an error, so a caller comparing against expected text fails there.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sets (or with null unsets) a switch in a child: its variable, then the
// child's switch record read again from the environment. The record stays
// until the child exits, as its exit writers run then.
std::optional<base::ScopedSwitches> child_switches;

// The value is copied into the environment by setenv, so callers may pass the c_str() of a
// temporary.
void set_switch(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
    // The record is built from the whole environment, so a second call keeps what the first one
    // set: the merge case sets two switches in a row and needs both. emplace replaces the previous
    // record rather than stacking a new one on it.
    child_switches.emplace(base::readSwitches(std::getenv));
}

// Gives each case a private home and lock file and a known set of switches before any child
// starts. The parent never sets a recording switch itself; that happens inside the child's lambda.
class SelectedExperts : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("KEEL_LOCK_FILE", (dir_ / "keel.lock").c_str(), 1);
        // A value exported in the shell that runs the tests would otherwise reach the children and
        // turn on recording or replay there.
        for (const char* name : {"KEEL_MOE_RECORD_SELECTED_IDS", "KEEL_MOE_REPLAY_SELECTED_IDS", "KEEL_MOE_RECORD_SELECTED_HOTLIST",
                                 "KEEL_MOE_RECORD_SELECTED_HOTLIST_MERGE", "KEEL_MOE_RECORD_SELECTED_HOTLIST_FRESH"}) {
            ::unsetenv(name);
        }
    }
    fixtures::TempDir dir_;
};

// Uses two children, one to write the trace and one to read it. The status each lambda returns
// names the step that failed.
TEST_F(SelectedExperts, ThreeRecordedCallsReplayInOrderThenTheTraceIsUsedUp) {
    const fs::path trace = dir_ / "ids.bin";
    // The values include a repeat (40 twice) and a negative id. Both must come back as given,
    // because the trace neither filters nor sorts, unlike the hotlist.
    const std::vector<std::vector<std::int32_t>> calls = {{5, 3, 9, 0, 383, 7}, {1, 2, 3, 4, 5, 6}, {-1, 40, 40, 2, 11, 100}};
    const Child recording = run_child(dir_.path(), [&] {
        set_switch("KEEL_MOE_RECORD_SELECTED_IDS", trace.c_str());
        for (const auto& ids : calls) {
            if (keel_gpu_moe_selected_trace_record(ids.data(), 6) != 1) return 1;
        }
        // Five ids are refused with 0 and one message, and leave no partial record: the file below
        // still holds three entries.
        const std::int32_t five[5] = {};
        return keel_gpu_moe_selected_trace_record(five, 5) == 0 ? 0 : 2;
    });
    ASSERT_EQ(recording.status, 0) << recording.err;
    // The refusal is printed during the call and the count by the exit writer, hence this order.
    EXPECT_EQ(recording.err,
              "keel: selected-id recording expects exactly 6 selected experts\n"
              "keel: recorded 3 routed-MoE selected-id entries to " + trace.string() + "\n");
    const std::string bytes = read_text(trace);
    // 3 calls of 6 ids at 4 bytes are 72 bytes, so there is no header, and record c starts at byte
    // 24 * c.
    ASSERT_EQ(bytes.size(), 72u);
    for (std::size_t c = 0; c < calls.size(); ++c) {
        EXPECT_EQ(std::memcmp(bytes.data() + 24 * c, calls[c].data(), 24), 0) << "record " << c;
    }

    const fs::path got = dir_ / "replayed.bin";
    const Child replaying = run_child(dir_.path(), [&] {
        set_switch("KEEL_MOE_REPLAY_SELECTED_IDS", trace.c_str());
        // The stream is local to the lambda, so it is flushed and closed on return, before the
        // parent reads the file.
        std::ofstream out(got, std::ios::binary);
        std::int32_t ids[6];
        for (int i = 0; i < 3; ++i) {
            if (keel_gpu_moe_selected_trace_replay(ids, 6) != 1) return 1;
            out.write(reinterpret_cast<const char*>(ids), sizeof ids);
        }
        // Replay has three results: 1 when ids were filled in, -1 when replay is on but can't
        // serve the call, and 0 when the switch is off. The next calls go through the last two.
        if (keel_gpu_moe_selected_trace_replay(ids, 6) != -1) return 2;
        // A wrong count gets its own message even on a used-up trace.
        if (keel_gpu_moe_selected_trace_replay(ids, 4) != -1) return 3;
        // Unsetting the switch turns replay off although the trace was already loaded in this
        // process.
        set_switch("KEEL_MOE_REPLAY_SELECTED_IDS", nullptr);
        return keel_gpu_moe_selected_trace_replay(ids, 6) == 0 ? 0 : 4;
    });
    ASSERT_EQ(replaying.status, 0) << replaying.err;
    EXPECT_EQ(read_text(got), bytes);
    // The load line appears once for three replayed calls, so the file is read once and later
    // calls take the next entry from memory.
    EXPECT_EQ(replaying.err,
              "keel: loaded 3 routed-MoE selected-id entries from " + trace.string() + "\n"
              "keel: selected-id replay exhausted after 3 entries\n"
              "keel: selected-id replay expects exactly 6 selected experts\n");
}

TEST_F(SelectedExperts, ReplayRefusesTracesOfNoWholeRecordAndStaysExhausted) {
    // An empty file and one a byte short of a 24-byte record: neither holds a whole entry.
    for (const std::size_t size : {0u, 23u}) {
        const fs::path trace = dir_ / ("trace" + std::to_string(size));
        std::ofstream(trace, std::ios::binary) << std::string(size, '\1');
        const Child child = run_child(dir_.path(), [&] {
            set_switch("KEEL_MOE_REPLAY_SELECTED_IDS", trace.c_str());
            std::int32_t ids[6];
            // Both calls must fail, yet together they print the size line and the exhausted line
            // once each.
            const int first = keel_gpu_moe_selected_trace_replay(ids, 6);
            const int second = keel_gpu_moe_selected_trace_replay(ids, 6);
            return first == -1 && second == -1 ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.err, "keel: selected-id replay file " + trace.string() + " has invalid size " + std::to_string(size) +
                                 "\nkeel: selected-id replay exhausted after 0 entries\n");
    }
    const Child missing = run_child(dir_.path(), [&] {
        set_switch("KEEL_MOE_REPLAY_SELECTED_IDS", (dir_ / "absent.bin").c_str());
        std::int32_t ids[6];
        // A caller sees the same -1 as for a malformed trace; the message tells the two apart.
        return keel_gpu_moe_selected_trace_replay(ids, 6) == -1 ? 0 : 1;
    });
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.err, "keel: failed to open selected-id replay file " + (dir_ / "absent.bin").string() + "\n");
}

// Covers counting, the skipping of out-of-range values, the row order and the header totals in one
// child.
TEST_F(SelectedExperts, HotlistCountsSortsAndWritesItsHeaders) {
    const fs::path path = dir_ / "hot.txt";
    const Child child = run_child(dir_.path(), [&] {
        set_switch("KEEL_MOE_RECORD_SELECTED_HOTLIST", path.c_str());
        const std::int32_t a[6] = {7, 2, 2, -1, 64, 5};  // 64 is at the model's expert count: skipped
        // 400 is below the 512 passed for this call but still isn't counted. Layer 1 therefore
        // adds 5 selections (2, 7 and three 9s) and layer 3 adds 4 (7, 2, 2, 5), which makes the 9
        // in the header.
        const std::int32_t b[6] = {2, 7, 9, 9, 9, 400};
        const std::int32_t nine[9] = {};
        // The call for layer 80 also returns 1 but adds nothing, so the header says 2 layer
        // records, not 3.
        int ok = keel_gpu_moe_selected_hotlist_record(3, a, 6, 64) + keel_gpu_moe_selected_hotlist_record(1, b, 6, 512) +
                 keel_gpu_moe_selected_hotlist_record(80, a, 6, 64);
        // Nine ids and zero ids are both refused with 0; these two checks bring ok from 3 to 5.
        ok += keel_gpu_moe_selected_hotlist_record(1, nine, 9, 64) == 0;
        ok += keel_gpu_moe_selected_hotlist_record(1, nine, 0, 64) == 0;
        return ok == 5 ? 0 : 1;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "keel: wrote selected-id hotlist to " + path.string() + " (2 layer records, 9 selections)\n");
    // Rows go by hits first: expert 9 with 3, expert 2 of layer 3 with 2, then the single hits by
    // layer and expert.
    EXPECT_EQ(read_text(path),
              "# keel selected-id hotlist v1\n# layer_records 2\n# selections 9\n# columns: layer expert hits weight\n"
              "1 9 3 0\n"
              "3 2 2 0\n"
              "1 2 1 0\n"
              "1 7 1 0\n"
              "3 5 1 0\n"
              "3 7 1 0\n");
    std::error_code ec;
    std::size_t files = 0;
    // HOME is this directory too, so a temporary file left behind by the writer would raise the
    // count.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path(), ec)) ++files;
    EXPECT_EQ(files, 2u) << "only the hotlist and the child's log remain";
}

// One starting hotlist and what a single recorded selection of expert 17 in layer 3 must make of
// it. PATH in err_tail stands for the real path, filled in by the loop.
struct MergeCase {
    const char* name;
    std::string file;
    // Result of the first record call, which does the merge; it doubles as the child's exit
    // status.
    int first_result;
    std::string err_tail;  // after the merge's own line, or the failure
    std::string hotlist;   // the file after the child exits
};

TEST_F(SelectedExperts, MergeAddsValidLinesIgnoresOthersAndFailsOnBadOnes) {
    const std::string header = "# keel selected-id hotlist v1\n";
    // Over 300 characters long and ending like a valid row. If the reader split long lines, the
    // tail would count as an entry and the merge would report 10 hits, not 5.
    const std::string long_comment = "# " + std::string(300, 'c') + " 3 17 5\n";
    // In the first case the header's 40 and 90 become 41 and 91 and expert 17 goes from 5 to 6
    // hits; layer 80, expert 400 and blank lines are passed over. Without a header the totals come
    // from the hits: 600 give 600 selections and 600 / 6 = 100 layer records, plus one of each for
    // the new call. Comment lines count towards the line number in an error.
    const std::vector<MergeCase> cases = {
        {"fractions and ignored rows", header + "# layer_records 40\n# selections 90\n3 17 5 0.25\n80 1 9\n3 400 9\n\n   \n", 1,
         "merged selected-id hotlist PATH (1 entries, 5 hits)\n",
         header + "# layer_records 41\n# selections 91\n# columns: layer expert hits weight\n3 17 6 0\n"},
        {"headerless hits", "3 17 500\n4 1 100\n", 1, "merged selected-id hotlist PATH (2 entries, 600 hits)\n",
         header + "# layer_records 101\n# selections 601\n# columns: layer expert hits weight\n3 17 501 0\n4 1 100 0\n"},
        {"a long comment is one line", long_comment + "3 17 5\n", 1, "merged selected-id hotlist PATH (1 entries, 5 hits)\n",
         header + "# layer_records 1\n# selections 6\n# columns: layer expert hits weight\n3 17 6 0\n"},
        {"a letter in place of the expert", "# comment\n3 17 5\n3 x 9\n", 0, "invalid selected hotlist merge line 3 in PATH\n", ""},
        {"a value past 64 bits", "3 17 99999999999999999999\n", 0, "invalid selected hotlist merge line 1 in PATH\n", ""},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "merge.txt";
        std::ofstream(path) << c.file;
        const Child child = run_child(dir_.path(), [&] {
            set_switch("KEEL_MOE_RECORD_SELECTED_HOTLIST", path.c_str());
            // The switch counts as on when it is set, even to 0.
            set_switch("KEEL_MOE_RECORD_SELECTED_HOTLIST_MERGE", "0");
            const std::int32_t ids[1] = {17};
            return keel_gpu_moe_selected_hotlist_record(3, ids, 1, 384);
        });
        EXPECT_EQ(child.status, c.first_result) << child.err;
        std::string tail = c.err_tail;
        tail.replace(tail.find("PATH"), 4, path.string());
        // A prefix match, because a successful child goes on to print its exit line after the
        // merge line.
        ASSERT_EQ(child.err.rfind("keel: " + tail, 0), 0u) << child.err;
        if (c.first_result == 1) {
            EXPECT_EQ(read_text(path), c.hotlist);
        } else {
            EXPECT_EQ(child.err, "keel: " + tail) << "a failed merge writes nothing at exit";
            // The input survives a failed merge byte for byte, so a bad line can't cost the user
            // the earlier counts.
            EXPECT_EQ(read_text(path), c.file);
        }
    }
}

TEST_F(SelectedExperts, FreshIgnoresTheFileAndAMissingFileMergesNothing) {
    const fs::path path = dir_ / "hot.txt";
    std::ofstream(path) << "3 17 5\n";
    // The fresh run must come first, while the prepared file exists; it rewrites that file, which
    // the second pass then removes.
    for (const bool fresh : {true, false}) {
        if (!fresh) fs::remove(path);
        const Child child = run_child(dir_.path(), [&] {
            set_switch("KEEL_MOE_RECORD_SELECTED_HOTLIST", path.c_str());
            set_switch("KEEL_MOE_RECORD_SELECTED_HOTLIST_MERGE", "");
            // Merge stays set here, so this shows that fresh wins over it.
            if (fresh) set_switch("KEEL_MOE_RECORD_SELECTED_HOTLIST_FRESH", "");
            const std::int32_t ids[1] = {17};
            return keel_gpu_moe_selected_hotlist_record(3, ids, 1, 384) == 1 ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0) << child.err;
        EXPECT_EQ(child.err.find("merged"), std::string::npos) << child.err;
        // Both passes end with the one new hit. Had the old row been merged, expert 17 would show
        // 6.
        EXPECT_EQ(read_text(path), "# keel selected-id hotlist v1\n# layer_records 1\n# selections 1\n# columns: layer expert hits weight\n3 17 1 0\n");
    }
}

TEST(SelectedExpertsOrder, HitsDescendThenLayerThenExpertAscend) {
    using E = keel_gpu_moe_selected_hotlist_entry;
    // Entries are written as layer, expert, hits. In the first pair 5 hits beat 4 although layer
    // and expert are larger; in the third, equal hits leave layer 1 ahead of layer 2 despite its
    // larger expert. The results are exactly -1, 0 or 1.
    const struct {
        E a, b;
        int want;
    } cases[] = {
        {{9, 9, 5}, {0, 0, 4}, -1}, {{0, 0, 4}, {9, 9, 5}, 1}, {{1, 9, 5}, {2, 0, 5}, -1},
        {{2, 0, 5}, {1, 9, 5}, 1},  {{1, 3, 5}, {1, 4, 5}, -1}, {{1, 3, 5}, {1, 3, 5}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(keel_gpu_moe_selected_hotlist_cmp(&c.a, &c.b), c.want);
}

}  // namespace selected_experts_test
