// `pictrel training`: marker files for pause and stop, and the status report.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "core/training_state.h"
#include "fixtures/temp_dir.h"

namespace training_control_test {

namespace fs = std::filesystem;
using pictrel_test::runInProcess;

fixtures::ProcessOutcome training(const std::string& word, const fs::path& folder) {
    return runInProcess({"training", word, folder.string()});
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Only progress and time vary between tests. The model, rank 16 and alpha 16 are fixed here and
// show up in the report's configuration part unless a test changes them.
training_state::TrainingState stateAt(std::int64_t step, std::int64_t total, double seconds) {
    training_state::TrainingState state(step, total, 1, 1, 7, "hash", "klein-4b", 16, 16.0f);
    state.totalTrainingTime = seconds;
    return state;
}

// The folder number comes from the step argument, not from the state, so the two can differ. A
// failed ASSERT returns from this helper only; the calling test goes on.
void writeCheckpoint(const fs::path& output, std::int64_t step, const training_state::TrainingState& state) {
    const fs::path folder = output / ("checkpoint_" + std::to_string(step));
    fs::create_directories(folder);
    ASSERT_TRUE(state.save(folder / "training_state.json"));
}

// The steps build on each other in one folder: each command acts on the markers left by the one
// before, so their order matters.
TEST(TrainingControl, PauseResumeStopThroughMarkerFiles) {
    fixtures::TempDir dir;
    const auto paused = training("pause", dir.path());
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(paused.out, "Created pause signal: " + (dir / ".pause").string() +
                              "\nTraining will pause after the current step completes.\n");
    EXPECT_TRUE(fs::exists(dir / ".pause"));

    const auto status = training("status", dir.path());
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(hasLine(status.out, "Status: PAUSED"));
    EXPECT_TRUE(hasLine(status.out, "  Run 'pictrel training resume " + dir.path().string() + "' to continue."));
    EXPECT_TRUE(hasLine(status.out, "No checkpoints found."));

    const auto resumed = training("resume", dir.path());
    EXPECT_EQ(resumed.out, "Removed pause signal. Training will resume.\n");
    EXPECT_FALSE(fs::exists(dir / ".pause"));
    // Resuming twice is no error: with the marker already gone, the command says so and still ends
    // with 0.
    const auto again = training("resume", dir.path());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Training is not paused (no .pause file found).\n");

    const auto stopped = training("stop", dir.path());
    EXPECT_EQ(stopped.status, 0);
    EXPECT_TRUE(hasLine(stopped.out, "Created stop signal: " + (dir / ".stop").string()));
    EXPECT_TRUE(fs::exists(dir / ".stop"));
    // Only ".pause" makes a session paused.
    EXPECT_TRUE(hasLine(training("status", dir.path()).out, "Status: Running or Idle"));
}

TEST(TrainingControl, FailuresAndTheirStatuses) {
    fixtures::TempDir dir;
    for (const char* word : {"pause", "resume", "stop", "status"}) {
        // The missing folder is refused before anything is printed, with status 64 for all four
        // words.
        const auto missing = runInProcess({"training", word, "x-not-here"});
        EXPECT_EQ(missing.status, 64) << word;
        EXPECT_TRUE(missing.err.starts_with("Error: Output directory not found: x-not-here\n")) << missing.err;
        EXPECT_EQ(missing.out, "") << word;
    }
    // A plain file passes the existence check; no marker can be made in it.
    fixtures::writeFile(dir / "plain", "not a folder");
    for (const char* word : {"pause", "stop"}) {
        // The path exists but cannot hold a marker, so the failure comes from creating the file
        // and gives status 1 instead of 64.
        const auto blocked = training(word, dir / "plain");
        EXPECT_EQ(blocked.status, 1) << word;
        EXPECT_TRUE(blocked.err.starts_with("Error: Cannot create ")) << blocked.err;
        EXPECT_EQ(blocked.out, "") << word;
    }
    // Status needs no marker of its own, so a plain file is simply reported as having no
    // checkpoints.
    EXPECT_TRUE(hasLine(training("status", dir / "plain").out, "No checkpoints found."));
    EXPECT_EQ(runInProcess({"training"}).status, 64);
}

TEST(TrainingControl, StatusReportsTheNewestCheckpoint) {
    fixtures::TempDir dir;
    // The numbers are chosen to be worked out by hand. 500 steps in 3725 seconds leave 500 more,
    // again 3725 seconds, and both print as "1h 2m" with the last 5 seconds dropped. The recent
    // average is (0.5 + 0.25) / 2 = 0.3750.
    auto state = stateAt(500, 1000, 3725.0);
    state.recentLosses = {0.5f, 0.25f};
    state.bestLoss = 0.125f;
    state.bestLossStep = 400;
    state.loraAlpha = 8.0f;
    // Seven steps against a list that shows the last five: the count must still say 7, while 100
    // and 200 are left out.
    state.checkpointSteps = {100, 200, 300, 400, 500, 600, 700};
    // An older checkpoint with a different time, so reading the wrong one would change the report.
    writeCheckpoint(dir.path(), 250, stateAt(250, 1000, 10.0));
    writeCheckpoint(dir.path(), 500, state);
    fs::create_directories(dir / "checkpoint_900");  // no state file: ignored
    const auto report = training("status", dir.path());
    ASSERT_EQ(report.status, 0) << report.err;
    const std::string expected =
        "Training Session Status\n" + std::string(40, '-') + "\nOutput directory: " + dir.path().string() +
        "\n\nStatus: Running or Idle\n\nLatest checkpoint: step 500\n\nTraining Progress:\n"
        "  Current step: 500 / 1000\n  Progress: 50.0%\n\nLoss:\n  Recent average: 0.3750\n"
        "  Best loss: 0.1250 (step 400)\n\nTiming:\n  Total training time: 1h 2m\n  Estimated remaining: 1h 2m\n\n"
        "Configuration:\n  Model: klein-4b\n  LoRA rank: 16\n  LoRA alpha: 8.0\n\nCheckpoints saved: 7\n"
        "  Recent: 300, 400, 500, 600, 700\n";
    // Compares the whole output, so the order of the sections and the blank lines between them are
    // fixed too.
    EXPECT_EQ(report.out, expected);
}

TEST(TrainingControl, RemainingTimeLineByMinutes) {
    struct Case {
        std::int64_t step, total;
        double seconds;
        std::string line;  // empty: no line
    };
    // At step 1, the estimate is seconds × (total − 1).
    const std::vector<Case> cases = {
        {1, 1, 45.0, ""},   {1, 2, 45.0, ""},          {1, 2, 59.9, ""},
        {1, 2, 60.0, "  Estimated remaining: 1m"},     {1, 2, 119.0, "  Estimated remaining: 1m"},
        {1, 2, 3599.0, "  Estimated remaining: 59m"},  {1, 2, 3600.0, "  Estimated remaining: 1h 0m"},
        {0, 10, 500.0, ""}, {5, 3, 100.0, ""},
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        auto state = stateAt(c.step, c.total, c.seconds);
        state.bestLoss = 1.0f;
        writeCheckpoint(dir.path(), 1, state);
        const auto report = training("status", dir.path());
        ASSERT_EQ(report.status, 0);
        const auto at = report.out.find("  Estimated remaining");
        if (c.line.empty()) {
            EXPECT_EQ(at, std::string::npos) << c.seconds;
            // Checks that leaving out the line leaves no gap: the total time, ending in "m", is
            // followed by a single blank line and the next section.
            EXPECT_NE(report.out.find("m\n\nConfiguration:"), std::string::npos) << report.out;
        } else {
            EXPECT_TRUE(hasLine(report.out, c.line)) << c.seconds << "\n" << report.out;
        }
    }
    fixtures::TempDir broken;
    // The state file exists but cannot be parsed. Unlike a folder without one, it still counts as
    // the latest checkpoint, and the report gives the reason in place of the details while the
    // status stays 0.
    fixtures::writeFile(broken / "checkpoint_3" / "training_state.json", "{not json");
    const auto unreadable = training("status", broken.path());
    EXPECT_EQ(unreadable.status, 0);
    EXPECT_TRUE(unreadable.out.find("Latest checkpoint: step 3\n  (Could not load training state: ") !=
                std::string::npos)
        << unreadable.out;
    EXPECT_TRUE(hasLine(training("status", broken.path()).out, "Status: Running or Idle"));
}

}  // namespace training_control_test
