// train-lora's training run through the real binary over the tiny models:
// a whole run with no network, an adapter that changes the pipeline's
// picture, steering from other `pictrel training` processes, the exact
// resume, and what becomes of a pause checkpoint.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cli/models_directory.h"
#include "core/training_state.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_for.h"
#include "training_world.h"

namespace train_lora_run_test {

using namespace pictrel_test;
using ::testing::HasSubstr;
using ::testing::Not;

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The newlines put round both texts make the first and last lines match like the others, and rule
// out a match on part of a line: an indented "  Status: PAUSED" is not "Status: PAUSED".
bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

// The "Step n/N | Loss: x" lines from step `from` on.
std::vector<std::string> lossLines(const std::string& text, int from) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Step ") || line.find(" | Loss: ") == std::string::npos) continue;
        // For "Step 12/24 | Loss: x", substr(5) starts at "12/24" and stoi stops at the slash,
        // giving 12. The remaining time is cut off, as it differs between runs and would spoil the
        // comparison of two outputs; a line without it is kept whole.
        if (std::stoi(line.substr(5)) >= from) lines.push_back(line.substr(0, line.find(" | ETA")));
    }
    return lines;
}

// The text of the file once it holds `part` (bounded wait).
std::string waitForText(const fs::path& file, const std::string& part) {
    std::string text;
    // The file is read whole on each try, since another process is still writing it. A timeout
    // records a failure but does not end the test, and the caller gets the text read last.
    const bool seen = fixtures::waitFor(
        [&] {
            text = fixtures::readFile(file);
            return text.find(part) != std::string::npos;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(seen) << "no \"" << part << "\" in:\n" << text;
    return text;
}

// The exit status of a child that ends by itself; killed after 30 s.
int exitStatus(pid_t pid) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its id once it has ended. That call
    // also reaps the child, so this may be called once for each process.
    const bool ended = fixtures::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(30));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the training run did not end";
    }
    // A child ended by a signal gives -1, which cannot be taken for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The checkpoint folders that carry the pause marker.
std::vector<fs::path> pauseCheckpoints(const fs::path& out) {
    // Entries that are plain files have no path beneath them, so the test for the marker just
    // fails for them. The order of directory_iterator is unspecified; callers first make sure that
    // there is one folder.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(out))
        if (fs::exists(entry.path() / ".pause_checkpoint")) found.push_back(entry.path());
    return found;
}

std::vector<float> recentLosses(const fs::path& stateFile) {
    auto state = training_state::TrainingState::load(stateFile);
    EXPECT_TRUE(state.has_value()) << stateFile;
    return state ? state->recentLosses : std::vector<float>{};
}

// A run started in the background over `yamlFile`, its output in `log`.
struct BackgroundRun {
    // The process starts in the constructor, with its error stream in a second file beside the
    // log. Nothing here ends or reaps it: each test has to do so, through exitStatus or with kill
    // and waitpid.
    BackgroundRun(const TrainingWorld& world, const fs::path& yamlFile, const fs::path& log)
        : log(log),
          pid(fixtures::startProcess(kPictrelBinary, world.trainArgs(yamlFile), world.sandbox().environment(), log,
                                     log.string() + ".err")) {}
    fs::path log;
    pid_t pid;
};

// The command runs as a process of its own, so the output folder passed to it is what links it to
// the training run.
fixtures::ProcessOutcome training(const TrainingWorld& world, const std::string& word, const fs::path& out) {
    return fixtures::runProcess(kPictrelBinary, {"training", word, out.string()}, world.sandbox().environment());
}

TEST(TrainLoRARun, TrainsEndToEndWithoutNetwork) {
    TrainingWorld world;
    const fs::path out = world.root() / "O";
    // Six steps with a checkpoint every three, which gives the folders 000003 and 000006 looked
    // for below.
    const auto run = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 6, 3)),
                                          world.sandbox().environment());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {"Loading VAE...", "  VAE loaded ✓", "  Text encoder loaded ✓",
                             "  Using BASE model (bf16) for LoRA training ✓", "  Transformer loaded ✓",
                             "  Loaded 3 samples", "  Encoding: 3/3", "  Cached 3 latents ✓", "  Cached 2 embeddings ✓",
                             "Output saved to: "})
        EXPECT_TRUE(run.out.find(line) != std::string::npos) << line << "\n" << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("downloading")));
    EXPECT_THAT(run.out, Not(HasSubstr("Found existing checkpoint")));
    // The training prints this banner at its end and the command prints it again in its closing
    // lines. The second run below trains nothing, so it shows it once.
    EXPECT_EQ(count(run.out, "\nTraining complete!\n"), 2u) << run.out;
    EXPECT_TRUE(hasLine(run.out, "Output saved to: " + out.string()));
    EXPECT_EQ(lossLines(run.out, 1).size(), 6u);
    for (const char* name : {"p0_256x256_latent.safetensors", "p1_256x256_latent.safetensors",
                             "p2_256x256_latent.safetensors"})
        EXPECT_TRUE(fs::exists(out / ".latent_cache" / name)) << name;
    for (const char* name : {"checkpoint_000003/lora.safetensors", "checkpoint_000006/training_state.json",
                             "lora_final.safetensors"})
        EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_THAT(run.out, Not(HasSubstr("I2I")));
    EXPECT_THAT(run.out, Not(HasSubstr("distilled")));

    // Again over the finished folder: nothing is left to train, and only
    // the closing lines say the training is complete.
    const auto again = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 6, 3)),
                                            world.sandbox().environment());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(hasLine(again.out, "📂 Found existing checkpoint at step 6"));
    EXPECT_TRUE(hasLine(again.out, "Nothing to train: resume step 6 already at the target 6."));
    EXPECT_EQ(count(again.out, "\nTraining complete!\n"), 1u);

    // The adapter changes what the pipeline draws.
    models_directory::configureModelsDirectory(world.models().string());
    // Each call builds a new pipeline in the test's own process, so an adapter loaded for one
    // picture cannot linger in the next. Prompt, size, steps and seed are fixed, which leaves the
    // adapter as the one difference. A failed generation gives an empty list.
    const auto draw = [&](bool withAdapter) {
        zedu2_pipeline::Zedu2Pipeline pipeline(
            zedu2_config::Zedu2Model::klein4B,
            {quantization_config::MistralQuantization::mlx8bit, quantization_config::TransformerQuantization::bf16},
            memory_config::MemoryOptimizationConfig::disabled);
        if (withAdapter) EXPECT_TRUE(pipeline.loadLoRA({(out / "lora_final.safetensors").string(), 1.0f}).has_value());
        zedu2_pipeline::GenerationRequest request;
        request.prompt = "a photo of a dog";
        request.width = request.height = 64;
        request.steps = 2;
        request.seed = 5;
        auto image = pipeline.generateTextToImage(request);
        EXPECT_TRUE(image.has_value()) << image.error().text();
        return image ? image->rgba : std::vector<std::uint8_t>{};
    };
    const auto plain = draw(false);
    // An empty picture would differ from a drawn one and satisfy the comparison below without
    // proving anything.
    ASSERT_FALSE(plain.empty());
    EXPECT_NE(plain, draw(true));
}

TEST(TrainLoRARun, OtherProcessesSteerTheRunAndTheResumeIsExact) {
    // The run has to last long enough for pause, resume and stop to reach it from outside. The
    // folder name checkpoint_000024 below is written out, so it has to change with this number.
    constexpr int kSteps = 24;
    TrainingWorld world;
    const fs::path reference = world.root() / "R", out = world.root() / "O";
    const auto uninterrupted = fixtures::runProcess(
        kPictrelBinary, world.trainArgs(world.yaml(reference, kSteps, kSteps, "reference.yaml")),
        world.sandbox().environment());
    ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.out << uninterrupted.err;
    // The same latents: the autoencoder's posterior draw differs per process.
    fs::create_directories(out);
    // Without the recursive option copy takes the folder's own files and not its subfolders. It
    // has to happen before the run starts, or the run would encode its own latents.
    fs::copy(reference / ".latent_cache", out / ".latent_cache");
    const fs::path yaml = world.yaml(out, kSteps, kSteps);

    BackgroundRun run(world, yaml, world.root() / "steered.log");
    waitForText(run.log, "Step 2/");
    const auto pause = training(world, "pause", out);
    EXPECT_EQ(pause.status, 0) << pause.err;
    waitForText(run.log, "   Checkpoint saved. You can safely quit or wait for resume.");
    const std::string paused = waitForText(run.log, "⏸️  Training paused at step ");
    EXPECT_THAT(paused, HasSubstr("\n   To resume: delete '" + (out / ".pause").string() + "' or call resume()\n"));
    const auto pauseFolders = pauseCheckpoints(out);
    // The folder's path is kept, because after the resume the marker search could not tell a
    // deleted folder from one that only lost its marker.
    ASSERT_EQ(pauseFolders.size(), 1u);
    const auto status = training(world, "status", out);
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(hasLine(status.out, "Status: PAUSED")) << status.out;
    EXPECT_TRUE(hasLine(status.out, "  Run 'pictrel training resume " + out.string() + "' to continue."));

    EXPECT_EQ(training(world, "resume", out).status, 0);
    waitForText(run.log, "▶️  Training resumed");
    waitForText(run.log, "cleaning up pause checkpoint...");
    // The log line ends in dots and can appear before the deletion is done, so the folder is
    // polled.
    EXPECT_TRUE(fixtures::waitFor([&] { return !fs::exists(pauseFolders[0]); }, std::chrono::seconds(10)));
    EXPECT_EQ(training(world, "stop", out).status, 0);
    ASSERT_EQ(exitStatus(run.pid), 0) << fixtures::readFile(run.log.string() + ".err");
    const std::string stopped = fixtures::readFile(run.log);
    EXPECT_THAT(stopped, HasSubstr("\n🛑 Stop requested, saving checkpoint...\n"));
    // A stopped run ends as a finished one does.
    EXPECT_EQ(count(stopped, "\nTraining complete!\n"), 2u);

    // The same command again continues from the stop checkpoint, exactly.
    const auto latest = training_state::TrainingState::findLatestCheckpoint(out);
    ASSERT_TRUE(latest.has_value());
    // This number is one more than the step the resumed run reports as reached. With 10, nine
    // steps are done, the output says step 9 and the first loss line to compare is step 10.
    const int from = static_cast<int>(latest->first);
    ASSERT_LT(from, kSteps) << "the stop came too late";
    const auto again = fixtures::runProcess(kPictrelBinary, world.trainArgs(yaml), world.sandbox().environment());
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(hasLine(again.out, "📂 Found existing checkpoint at step " + std::to_string(from - 1))) << again.out;
    EXPECT_TRUE(hasLine(again.out, "   Auto-resuming from: " + latest->second.parent_path().filename().string() + "/"));
    // The stop marker is the next run's to clear.
    EXPECT_TRUE(hasLine(again.out, "🧹 Cleaned up control files from previous run: .stop"));
    EXPECT_EQ(count(again.out, "\nTraining complete!\n"), 2u);
    EXPECT_EQ(lossLines(again.out, from), lossLines(uninterrupted.out, from));
    const auto all = recentLosses(reference / "checkpoint_000024" / "training_state.json");
    // The slice below counts from the first step, so the reference state has to hold the losses of
    // all 24.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kSteps));
    // The resumed run's list begins at its own first step: with from at 10, index 9 holds the loss
    // of step 10 and 15 of the 24 values remain.
    EXPECT_EQ(recentLosses(out / "checkpoint_000024" / "training_state.json"),
              std::vector<float>(all.begin() + (from - 1), all.end()));
    // Comparing inside EXPECT_TRUE keeps two binary files out of the failure message.
    EXPECT_TRUE(fixtures::readFile(out / "lora_final.safetensors") ==
                fixtures::readFile(reference / "lora_final.safetensors"));
}

TEST(TrainLoRARun, APauseCheckpointGoesOnlyAfterItsRunSucceeds) {
    TrainingWorld world;
    const fs::path out = world.root() / "O";
    // The interval of 100 lies beyond the 12 steps, so no regular checkpoint is due and the pause
    // alone creates a folder.
    BackgroundRun run(world, world.yaml(out, 12, 100), world.root() / "paused.log");
    waitForText(run.log, "Step 1/");
    EXPECT_EQ(training(world, "pause", out).status, 0);
    waitForText(run.log, "⏸️  Training paused at step ");
    // Quitting while paused leaves the pause checkpoint and the marker.
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    const auto folders = pauseCheckpoints(out);
    ASSERT_EQ(folders.size(), 1u);
    const std::string name = folders[0].filename().string();
    const fs::path failing = world.root() / "F", kept = world.root() / "K";
    // Both copies are taken before any resume, because a resume clears markers and may delete the
    // folder. All three attempts then start from the same paused state.
    fs::copy(out, failing, fs::copy_options::recursive);
    fs::copy(out, kept, fs::copy_options::recursive);

    // A resume that fails keeps the folder for the next attempt.
    fixtures::writeFile(failing / name / "lora.safetensors", "damaged");
    const auto failed = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(failing, 12, 100, "f.yaml")),
                                             world.sandbox().environment());
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_TRUE(fs::exists(failing / name / ".pause_checkpoint"));
    EXPECT_THAT(failed.out, Not(HasSubstr("Cleaned up pause checkpoint")));

    const auto finished = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 12, 100)),
                                               world.sandbox().environment());
    ASSERT_EQ(finished.status, 0) << finished.out << finished.err;
    // The marker left by the killed run has to go first, or the resumed run would pause again.
    EXPECT_THAT(finished.out, HasSubstr("🧹 Cleaned up control files from previous run: .pause\n"));
    EXPECT_THAT(finished.out, HasSubstr(" (pause checkpoint)\n   Auto-resuming from: " + name +
                                        "/\n   ⚠️  Pause checkpoint will be deleted after successful resume\n"));
    EXPECT_THAT(finished.out, HasSubstr("\n🗑️  Cleaned up pause checkpoint: " + name + "\n\n\n" +
                                        std::string(60, '=') + "\nTraining complete!\n"));
    EXPECT_FALSE(fs::exists(out / name));
    EXPECT_TRUE(fs::exists(out / "lora_final.safetensors"));

    // A regular checkpoint the resumed run saved into the folder stays.
    const auto saving = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(kept, 12, 1, "k.yaml")),
                                             world.sandbox().environment());
    ASSERT_EQ(saving.status, 0) << saving.out << saving.err;
    // An interval of 1 has the resumed run save at every step, and one of those saves lands in the
    // folder named by the pause. It then holds a regular checkpoint, so it loses its marker and is
    // not deleted.
    EXPECT_THAT(saving.out, Not(HasSubstr("Cleaned up pause checkpoint")));
    EXPECT_TRUE(fs::exists(kept / name / "training_state.json"));
    EXPECT_FALSE(fs::exists(kept / name / ".pause_checkpoint"));
}

TEST(TrainLoRARun, MissingModelsAreFetchedAndAFailedFetchEndsTheRun) {
    TrainingWorld world;
    const fs::path out = world.root() / "O";
    const auto distilled = model_registry::ModelRegistry::localPath(
        ModelComponent::transformer(TransformerVariant::klein4B_bf16));
    // Validation pictures need this distilled model, while the training itself uses the base one.
    // The validation section in the configuration is what makes the run look for it.
    fs::remove_all(distilled);
    // The hub stand-in serves nothing: every download fails.
    const auto noDistilled = fixtures::runProcess(
        kPictrelBinary, world.trainArgs(world.yaml(out, 4, 4, "run.yaml", "validation:\n  prompt: a dog\n")),
        world.sandbox().environment());
    EXPECT_EQ(noDistilled.status, 1) << noDistilled.out;
    EXPECT_THAT(noDistilled.out, HasSubstr("  Cached 2 embeddings ✓\n"));
    EXPECT_THAT(noDistilled.out, HasSubstr("\nPre-downloading distilled model for validation images...\n"));
    EXPECT_THAT(noDistilled.out, Not(HasSubstr("SimpleLoRATrainer")));
    EXPECT_THAT(noDistilled.err, HasSubstr("\nError: Download failed"));

    // Without validation prompts the distilled model is not looked for.
    fs::remove_all(model_registry::ModelRegistry::localPath(ModelComponent::vae()));
    // The first attempt's latents are already in this folder, yet the run still needs the VAE.
    const auto noVae = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 4, 4)),
                                            world.sandbox().environment());
    EXPECT_EQ(noVae.status, 1) << noVae.out;
    EXPECT_THAT(noVae.out, HasSubstr("Loading VAE...\n  VAE not found locally, downloading from HuggingFace...\n"));
    EXPECT_THAT(noVae.out, Not(HasSubstr("VAE loaded")));
    EXPECT_THAT(noVae.out, Not(HasSubstr("distilled")));
    // Latents of the first attempt stay for the next run.
    EXPECT_TRUE(fs::exists(out / ".latent_cache" / "p0_256x256_latent.safetensors"));
}

TEST(TrainLoRARun, ResumePointsComeFromStateFiles) {
    TrainingWorld world;
    const fs::path out = world.root() / "O", named = world.root() / "named";
    fs::create_directories(named);
    const std::vector<std::string> explicitArgs{"train-lora",  world.dataset().string(), "-o", out.string(),
                                                "--resume",    named.string(),           "--models-dir",
                                                world.models().string()};
    // The folder exists but has no state file, which counts as no checkpoint. The refusal is a
    // usage error and comes before any model is loaded.
    const auto missing = fixtures::runProcess(kPictrelBinary, explicitArgs, world.sandbox().environment());
    EXPECT_EQ(missing.status, 64);
    EXPECT_TRUE(missing.err.starts_with("Error: Checkpoint not found at: " + named.string() + "\n")) << missing.err;
    EXPECT_THAT(missing.out, Not(HasSubstr("Loading models...")));

    // The recorded step counts, not the folder's number; a folder without a
    // state file is no checkpoint.
    training_state::TrainingState state(7, 100, 0, 1, 42, "0", "klein-4b", 4, 8.0f);
    fs::create_directories(out / "checkpoint_000100");
    fs::create_directories(out / "checkpoint_000500");
    // The folder numbered 500 stays empty: picking by the highest number alone would choose it.
    ASSERT_TRUE(state.save(out / "checkpoint_000100" / "training_state.json").has_value());
    // The same state now makes the named folder a checkpoint, so the arguments refused above are
    // accepted by the later run.
    fs::copy(out / "checkpoint_000100" / "training_state.json", named / "training_state.json");
    const auto automatic = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 12, 100)),
                                                world.sandbox().environment());
    EXPECT_TRUE(hasLine(automatic.out, "📂 Found existing checkpoint at step 7")) << automatic.out;
    EXPECT_TRUE(hasLine(automatic.out, "   Auto-resuming from: checkpoint_000100/"));
    // It holds no adapter file to resume from.
    EXPECT_EQ(automatic.status, 1);
    const auto given = fixtures::runProcess(kPictrelBinary, explicitArgs, world.sandbox().environment());
    EXPECT_TRUE(hasLine(given.out, "Resuming from explicit checkpoint: step 7")) << given.out;
    EXPECT_THAT(given.out, Not(HasSubstr("Found existing checkpoint")));
}

TEST(TrainLoRARun, AControlFolderAddsControlLatents) {
    TrainingWorld world;
    const fs::path out = world.root() / "O", controls = world.root() / "controls";
    fs::create_directories(controls);
    // p1 gets no control picture, which gives the 2 of 3 samples expected below. Files pair by
    // name.
    for (const char* name : {"p0.png", "p2.png"}) fs::copy(world.dataset() / name, controls / name);
    // The two leading spaces place the keys inside a section of the YAML; without them they would
    // be top-level keys.
    const std::string control = "  control_path: " + controls.string() + "\n  control_dropout: 0.25\n";
    const auto run = fixtures::runProcess(kPictrelBinary, world.trainArgs(world.yaml(out, 2, 2, "run.yaml", control)),
                                          world.sandbox().environment());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("\n\nPre-caching control latents (I2I mode)...\n"));
    EXPECT_THAT(run.out, HasSubstr("\n  Encoding controls: 2/2\n"));
    EXPECT_THAT(run.out, HasSubstr("\n  Cached 2 control latents ✓\n"));
    EXPECT_THAT(run.out, HasSubstr("\n  Cached 3 latents ✓\n  I2I samples: 2/3\n  Control dropout: 25%\n"));
    EXPECT_TRUE(fs::exists(out / ".control_latent_cache" / "p0_256x256_control.safetensors"));
    EXPECT_EQ(lossLines(run.out, 1).size(), 2u);
}

}  // namespace train_lora_run_test
