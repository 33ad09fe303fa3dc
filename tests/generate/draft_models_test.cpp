// Which drafter a model load takes, with which block size, and what fails the load.
#include "generate/draft_models.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../transformer/dense_reference.h"
#include "base/switches.h"
#include "fixtures/drafter_models.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/dflash.h"
#include "generate/drafter.h"
#include "engines/native/native_backend.h"
#include "models/model_registry.h"

namespace draft_models_test {

// Keeps the result and the text logged during that one load together, so a test can check both
// after the capture has closed.
struct Outcome {
    base::Result<generate::DraftModels> drafts;
    std::string log;
};

// Copies the current switches, changes the one for the block drafter and puts the old set back on
// return. The braced return is evaluated left to right, so the log is closed after the drafts are
// moved out.
Outcome load(const std::filesystem::path& model, transformer::Transformer& target, const generate::DrafterSettings& s,
             bool dflashOn = true) {
    base::Switches switches = base::switches();
    switches.dflash = dflashOn;
    base::ScopedSwitches scoped(switches);
    fixtures::OutputCapture err(2);
    auto drafts = generate::loadDraftModels(model.string(), target, s);
    return {std::move(drafts), err.finish()};
}

// The tiny llama with a block drafter of `block` tokens in its "drafter" subfolder.
struct LlamaWithDrafter {
    fixtures::TempDir dir;
    // The target comes from its own load of the same spec. `folder` serves as the model path,
    // under which loadDraftModels looks for a drafter.
    std::unique_ptr<dense_test::LoadedDense> target = dense_test::loadDense(fixtures::tinyLlamaSpec());
    std::filesystem::path folder = dir / "llama";

    explicit LlamaWithDrafter(int block) {
        fixtures::writeDenseModel(folder, fixtures::tinyLlamaSpec());
        fixtures::DflashDrafterSpec spec;
        spec.block_size = block;
        fixtures::writeDflashDrafter(folder / "drafter", spec);
    }
};

// With no option the drafter's own size is used up to 5, so 8 becomes 5 and 4 stays 4. A given
// size replaces it but is raised to at least 2: with 8 configured, 3 gives 3 and 1 gives 2.
TEST(DraftModelLoad, BlockDrafterBlockSizes) {
    struct Case {
        int configured;
        std::optional<std::uint32_t> given;
        std::uint32_t block;
        const char* suffix;
    };
    for (const Case& c : {Case{8, std::nullopt, 5, ", capped (no wide verify lane)"}, Case{8, 3u, 3, ", user-clamped"},
                          Case{5, std::nullopt, 5, ""}, Case{4, std::nullopt, 4, ""}, Case{2, std::nullopt, 2, ""},
                          Case{8, 1u, 2, ", user-clamped"}}) {
        LlamaWithDrafter m(c.configured);
        ASSERT_TRUE(m.target);
        generate::DrafterSettings settings;
        settings.blockSize = c.given;
        Outcome o = load(m.folder, m.target->model, settings);
        ASSERT_TRUE(o.drafts) << o.drafts.error().name << o.log;
        ASSERT_TRUE(o.drafts->dflash) << c.configured;
        EXPECT_EQ(o.drafts->blockSize, c.block) << c.configured;
        EXPECT_EQ(o.drafts->path, (m.folder / "drafter").string());
        // The suffix sits between the size and the next field, so a case with an empty suffix also
        // fails when the log gives a reason it should not give.
        const std::string line = "DFlash drafter ready (block_size=" + std::to_string(c.block) + c.suffix +
                                 ", wide_verify_lane=false, targets={ 0, 1 }).\n";
        EXPECT_NE(o.log.find(line), std::string::npos) << o.log;
    }
}

// Three ways to end up without a drafter, none of which fails the load: the switch is off and the
// log says so, the settings turn drafting off silently, or the model path is relative.
TEST(DraftModelLoad, SwitchesThatLeaveTheDrafterOut) {
    LlamaWithDrafter m(4);
    ASSERT_TRUE(m.target);
    Outcome skipped = load(m.folder, m.target->model, {}, false);
    ASSERT_TRUE(skipped.drafts);
    EXPECT_FALSE(skipped.drafts->dflash);
    EXPECT_NE(skipped.log.find("[dflash] sidecar at " + (m.folder / "drafter").string() + " skipped (VANTOR_DFLASH=0)\n"),
              std::string::npos);

    generate::DrafterSettings off;
    // `off` wins over a path to a usable drafter, and nothing is logged.
    off.off = true;
    off.path = (m.folder / "drafter").string();
    Outcome none = load(m.folder, m.target->model, off);
    ASSERT_TRUE(none.drafts);
    EXPECT_FALSE(none.drafts->dflash || none.drafts->assistant);
    EXPECT_EQ(none.log, "");

    // A relative model path never looks for an in-folder drafter.
    const auto previous = std::filesystem::current_path();
    // The working directory makes "llama" point at the real folder, so the missing drafter is due
    // to the form of the path. The directory belongs to the whole process, so it is put back
    // before the checks can end the test.
    std::filesystem::current_path(m.dir.path());
    Outcome relative = load("llama", m.target->model, {});
    std::filesystem::current_path(previous);
    ASSERT_TRUE(relative.drafts);
    EXPECT_FALSE(relative.drafts->dflash);
}

// The folder dir/target is not written: the target is already in memory and the drafter is found
// through settings.path. The size is 4 when picked automatically, while a given 6 is taken as it
// is.
TEST(DraftModelLoad, AssistantDrafterFromTheOption) {
    fixtures::TempDir dir;
    auto target = dense_test::loadDense(fixtures::tinyAssistantTargetSpec());
    ASSERT_TRUE(target);
    fixtures::writeAssistantDrafter(dir / "assistant", {});
    generate::DrafterSettings settings;
    settings.path = (dir / "assistant").string();
    Outcome automatic = load(dir / "target", target->model, settings);
    ASSERT_TRUE(automatic.drafts) << automatic.drafts.error().name;
    ASSERT_TRUE(automatic.drafts->assistant);
    EXPECT_EQ(automatic.drafts->blockSize, 4u);
    EXPECT_NE(automatic.log.find("Drafter ready (block_size=4, auto-detected for gemma3/6-layer).\n"), std::string::npos)
        << automatic.log;

    settings.blockSize = 6;
    Outcome given = load(dir / "target", target->model, settings);
    ASSERT_TRUE(given.drafts);
    EXPECT_EQ(given.drafts->blockSize, 6u);
    EXPECT_NE(given.log.find("Drafter ready (block_size=6, user override).\n"), std::string::npos);
}

// A drafter named by the settings must load and fit the target; otherwise the whole load fails and
// does not fall back to plain decoding. One folder has a model type that is no drafter, the other
// a hidden size of 32 that does not match the target.
TEST(DraftModelLoad, DrafterFailuresFailTheLoad) {
    fixtures::TempDir dir;
    auto target = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(target);
    fixtures::AssistantDrafterSpec notDrafter;
    notDrafter.model_type = "gemma4";
    fixtures::writeAssistantDrafter(dir / "gemma4", notDrafter);
    fixtures::DflashDrafterSpec narrow;
    narrow.hidden = 32;
    fixtures::writeDflashDrafter(dir / "narrow", narrow);
    struct Case {
        const char* folder;
        const char* error;
        std::string line;
    };
    for (const Case& c : {Case{"gemma4", "UnsupportedDrafterArch", "Failed to load drafter at "},
                          Case{"narrow", "DflashTargetMismatch", "DFlash assistant at "}}) {
        generate::DrafterSettings settings;
        settings.path = (dir / c.folder).string();
        Outcome o = load(dir / "llama", target->model, settings);
        ASSERT_FALSE(o.drafts) << c.folder;
        EXPECT_EQ(o.drafts.error().name, c.error);
        // The two messages differ in their middle part, chosen by the first letter of the case's
        // line: "Failed to load drafter at <path>: <error>" or "DFlash assistant at <path> is
        // incompatible with target: <error>".
        EXPECT_NE(o.log.find(c.line + *settings.path + (c.line[0] == 'F' ? ": " : " is incompatible with target: ") +
                             c.error + "\n"),
                  std::string::npos) << o.log;
    }
}

// Runs the backend's own sequence, preload and then load into a registry entry. The first pass
// finds the drafter in the model folder. The second names an unfit one, which takes precedence
// over the good one in the folder and fails the load.
TEST(DraftModelLoad, TheModelEntryHoldsTheDrafter) {
    fixtures::TempDir dir;
    fixtures::writeDenseModelWithDrafter(dir / "llama");
    fixtures::writeDflashDrafter(dir / "narrow", [] {
        fixtures::DflashDrafterSpec s;
        s.hidden = 32;
        return s;
    }());
    for (bool compatible : {true, false}) {
        generate::DrafterSettings settings;
        if (!compatible) settings.path = (dir / "narrow").string();
        engines::native::NativeTextBackend backend({}, {}, settings);
        auto cpu = backend.preload((dir / "llama").string(), 0);
        ASSERT_TRUE(cpu);
        model_registry::LoadedModel entry("llama", (dir / "llama").string(), std::nullopt, "llama");
        fixtures::OutputCapture err(2);
        auto loaded = backend.load(entry, *cpu, false);
        err.finish();
        if (!compatible) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().name, "DflashTargetMismatch");
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().name;
        // The backend stores its record in the entry, so the drafter's lifetime follows the
        // entry's.
        const auto* record = scheduler::recordOf<engines::native::NativeRecord>(entry);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->drafts.dflash);
        EXPECT_EQ(record->drafts.blockSize, 4u);
    }
}

}  // namespace draft_models_test
