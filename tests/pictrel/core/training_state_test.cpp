// The training progress record: the loss window and best loss, derived
// values, the file (sorted keys, dates, non-finite losses), the settings
// fingerprint and checkpoint discovery.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/training_state.h"
#include "fixtures/temp_dir.h"

namespace training_state_test {

using training_state::TrainingState;

// A record at step 0 of 200 and epoch 0 of 1, with seed 42, rank 16 and alpha 16. The expected
// values below rest on these numbers, above all on the total of 200.
TrainingState fresh() { return TrainingState(0, 200, 0, 1, 42, "abc", "klein-4b", 16, 16.0f); }

TEST(TrainingState, LossWindowBestLossAndDerivedValues) {
    TrainingState s = fresh();
    // With no losses and no finished steps, the average and the time estimate are 0 instead of a
    // division by zero.
    EXPECT_EQ(s.averageLoss(), 0.0f);
    EXPECT_EQ(s.bestLoss, std::numeric_limits<float>::infinity());
    EXPECT_EQ(s.estimatedTimeRemaining(), 0.0);
    // The window holds 3 losses, so the fourth pushes out 1.0 and the average is (2 + 3 + 4) / 3 =
    // 3.
    for (float loss : {1.0f, 2.0f, 3.0f, 4.0f}) s.recordLoss(loss, 3);
    EXPECT_EQ(s.recentLosses, (std::vector<float>{2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(s.averageLoss(), 3.0f);

    TrainingState b = fresh();
    b.currentStep = 10;
    b.recordLoss(0.5f, 100);
    b.currentStep = 20;
    b.recordLoss(0.5f, 100);  // equal: the earlier step stays
    // A NaN must not replace the best loss or its step.
    b.recordLoss(std::nanf(""), 100);
    EXPECT_EQ(b.bestLossStep, 10);
    EXPECT_EQ(b.bestLoss, 0.5f);

    b.currentStep = 50;
    b.totalTrainingTime = 100.0;
    // 100 seconds for 50 steps is 2 seconds a step, and 200 - 50 = 150 steps remain, which gives
    // 300 seconds.
    EXPECT_EQ(b.estimatedTimeRemaining(), 300.0);
    b.recordCheckpoint(100);
    // Recording the same step twice keeps both entries; the list is not a set.
    b.recordCheckpoint(100);
    EXPECT_EQ(b.checkpointSteps, (std::vector<std::int64_t>{100, 100}));
    EXPECT_TRUE(b.lastCheckpointAt.has_value());
}

TEST(TrainingState, TheFileHasSeventeenSortedKeysAndReadsBack) {
    fixtures::TempDir dir;
    TrainingState s = fresh();
    // A fixed time in whole seconds, because the file stores no fractions and the record read back
    // must equal this one.
    s.startedAt = *training_state::parseIsoDate("2025-01-31T09:05:00Z");
    s.currentStep = 7;
    s.recordLoss(0.1f, 100);
    s.recordLoss(0.25f, 100);
    s.totalTrainingTime = 12.5;
    // The largest 64-bit unsigned value: passing through a signed integer or a double on the way
    // to the file or back would change it.
    s.rngSeed = 18446744073709551615ull;
    ASSERT_TRUE(s.save(dir / "training_state.json").has_value());
    const auto beforeCheckpoint = nlohmann::json::parse(fixtures::readFile(dir / "training_state.json"));
    EXPECT_EQ(beforeCheckpoint.size(), 15u);  // no lastCheckpointAt, no optimizerStatePath yet

    s.recordCheckpoint(7);
    // Set after recordCheckpoint(), which fills in this time itself and would overwrite an earlier
    // value.
    s.lastCheckpointAt = *training_state::parseIsoDate("2025-02-01T00:00:59Z");
    s.optimizerStatePath = "optimizer_state.safetensors";
    ASSERT_TRUE(s.save(dir / "training_state.json").has_value());
    const std::string text = fixtures::readFile(dir / "training_state.json");
    const auto j = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bestLoss", "bestLossStep", "checkpointSteps", "configHash",
                                              "currentEpoch", "currentStep", "lastCheckpointAt", "loraAlpha",
                                              "loraRank", "modelType", "optimizerStatePath", "recentLosses",
                                              "rngSeed", "startedAt", "totalEpochs", "totalSteps",
                                              "totalTrainingTime"}));
    EXPECT_NE(text.find("\"startedAt\": \"2025-01-31T09:05:00Z\""), std::string::npos);
    EXPECT_NE(text.find("\"rngSeed\": 18446744073709551615"), std::string::npos);
    // The loss is a float, and 0.1f widened to double would print as 0.10000000149011612; the text
    // must be the shortest one that gives the same float.
    EXPECT_NE(text.find("\n  \"bestLoss\": 0.1,"), std::string::npos);  // pretty-printed, shortest floats
    const auto loaded = TrainingState::load(dir / "training_state.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(*loaded, s);
    // A successful save leaves no ".partial" file beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(dir / "training_state.json.partial"));
}

TEST(TrainingState, NonFiniteLossesAreWrittenAsNull) {
    fixtures::TempDir dir;
    TrainingState s = fresh();  // bestLoss still +infinity
    // The NaN enters the window but leaves bestLoss at infinity, so one record covers both kinds
    // of non-finite value. JSON has no number for either.
    s.recordLoss(std::nanf(""), 100);
    ASSERT_TRUE(s.save(dir / "state.json").has_value());
    const auto j = nlohmann::json::parse(fixtures::readFile(dir / "state.json"));
    EXPECT_TRUE(j["bestLoss"].is_null());
    EXPECT_TRUE(j["recentLosses"][0].is_null());
    const auto loaded = TrainingState::load(dir / "state.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    // The same null reads back differently by field: as +infinity for bestLoss, so that a later
    // finite loss can still beat it, and as NaN in the window.
    EXPECT_EQ(loaded->bestLoss, std::numeric_limits<float>::infinity());
    // NaN never equals itself, so this needs isnan and the whole records cannot be compared with
    // ==.
    EXPECT_TRUE(std::isnan(loaded->recentLosses.at(0)));
}

TEST(TrainingState, DamagedFilesAreRefused) {
    fixtures::TempDir dir;
    TrainingState s = fresh();
    ASSERT_TRUE(s.save(dir / "good.json").has_value());
    // Each case changes a single key of this valid file, so a refusal can only come from that key.
    const auto good = nlohmann::json::parse(fixtures::readFile(dir / "good.json"));
    const struct {
        const char* name;
        const char* key;
        nlohmann::json value;  // null removes the key
    } cases[] = {
        {"missing currentStep", "currentStep", nullptr},
        {"fractional seconds", "startedAt", "2025-01-31T09:05:00.5Z"},
        {"no zone", "startedAt", "2025-01-31T09:05:00"},
        {"a month 13", "startedAt", "2025-13-01T00:00:00Z"},
        {"a float step", "currentStep", 1.5},
        {"a negative seed", "rngSeed", -1},
        {"a text loss", "recentLosses", nlohmann::json::array({"x"})},
    };
    for (const auto& c : cases) {
        auto j = good;
        if (c.value.is_null()) j.erase(c.key);
        else j[c.key] = c.value;
        fixtures::writeFile(dir / "bad.json", j.dump());
        const auto loaded = TrainingState::load(dir / "bad.json");
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error().name, "decodingError") << c.name;
    }
    // A file that cannot be read has a different error name from one that is read but does not
    // decode.
    EXPECT_EQ(TrainingState::load(dir / "missing.json").error().name, "fileReadError");
}

TEST(TrainingState, Fingerprint) {
    EXPECT_EQ(TrainingState::hashConfig("klein-4b", 16, 16.0f, 0.0001f, "/data/run1"), "617bd755ac2d35f4");
    // Separators stay for an empty path: the djb2 of "klein-4b|16|16.0|0.0001|".
    std::uint64_t h = 5381;
    // The sum wraps modulo 2^64, which unsigned arithmetic defines. The bytes are taken as
    // unsigned char so that none could count as negative.
    for (unsigned char c : std::string("klein-4b|16|16.0|0.0001|")) h = h * 33 + c;
    char hex[17];
    // Padded with zeros to 16 digits, so the fingerprint has a fixed length; the 17th char is the
    // terminator.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(TrainingState::hashConfig("klein-4b", 16, 16.0f, 0.0001f, ""), hex);
    // Small values must keep their digits in the hashed text: if 0.00001 were rounded to 0.0001,
    // the two settings would share a fingerprint.
    EXPECT_NE(TrainingState::hashConfig("klein-4b", 16, 16.0f, 0.00001f, ""),
              TrainingState::hashConfig("klein-4b", 16, 16.0f, 0.0001f, ""));
}

TEST(TrainingState, FindsTheNewestCheckpointWithAStateFile) {
    fixtures::TempDir dir;
    const auto checkpoint = [&](const std::string& name, bool withState) {
        std::filesystem::create_directories(dir / name);
        // The search needs the state file only to exist. An empty object is enough here, although
        // load() would refuse it for its missing keys.
        if (withState) fixtures::writeFile(dir / name / "training_state.json", "{}");
    };
    // A folder that does not exist gives no result, just like an empty one, and not an exception.
    EXPECT_FALSE(TrainingState::findLatestCheckpoint(dir / "missing").has_value());
    EXPECT_FALSE(TrainingState::findLatestCheckpoint(dir.path()).has_value());
    checkpoint("checkpoint_000100", true);
    checkpoint("checkpoint_000250", true);
    // Step 300 is the highest lower-case number but has no state file, "final" and the empty
    // suffix give no step, and the capital C of step 900 does not match the prefix. That leaves
    // 100 and 250, and the larger wins.
    checkpoint("checkpoint_000300", false);
    checkpoint("checkpoint_final", true);
    checkpoint("checkpoint_", true);
    checkpoint("Checkpoint_000900", true);
    auto latest = TrainingState::findLatestCheckpoint(dir.path());
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->first, 250);
    EXPECT_EQ(latest->second, dir / "checkpoint_000250" / "training_state.json");

    // The step is the last non-empty part between underscores: "run_2_000050" gives 50, not 2, and
    // a trailing underscore is ignored. Leading zeros are optional and a plus sign is accepted.
    const struct {
        const char* name;
        std::int64_t step;
    } names[] = {{"checkpoint_run_2_000050", 50}, {"checkpoint_000040_", 40}, {"checkpoint_10", 10},
                 {"checkpoint_000010", 10}, {"checkpoint_+7", 7}};
    for (const auto& n : names) {
        // Each name gets a folder of its own; in a shared one the search would return 50 every
        // time.
        fixtures::TempDir one;
        std::filesystem::create_directories(one / n.name);
        fixtures::writeFile(one / n.name / "training_state.json", "{}");
        const auto found = TrainingState::findLatestCheckpoint(one.path());
        ASSERT_TRUE(found.has_value()) << n.name;
        EXPECT_EQ(found->first, n.step) << n.name;
    }
}

}  // namespace training_state_test
