// The trainer's checkpoint folders and adapter files: folder names, the
// pause marker and console line, the adapter file as an independent reader
// and the landed LoRA loader see it, reloading, keys that fit no adapter,
// and the optimizer state file.
#include <gtest/gtest.h>

#include "core/lora_adapter.h"
#include "core/simple_lora_trainer.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "flux2/latent_utils.h"
#include "flux2/weight_loader.h"
#include "lora_training_models.h"
#include "mx/io.h"
#include "mx/random.h"

namespace lora_checkpoints_test {

using pictrel_test::ForwardFolder;
using resumable_adamw::ResumableAdamW;
using simple_lora_trainer::SimpleLoRATrainer;

// A forward-test model with adapters injected and loraB set to 0.05. The nonzero value gives the
// adapters a product that shows up when they are saved, reloaded or fused.
struct Trained {
    explicit Trained(const ForwardFolder& folder) : model(pictrel_test::injected(folder)) {
        pictrel_test::setLoraB(*model, "", 0.05f);
    }
    std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> model;
};

// Rank and alpha set here go into the checkpoint metadata; the adapters themselves come from the
// injecting helper. The rank must therefore stay at the 4 those adapters have, as the loader's
// "its adapter needs [4, 64]" shows. Alpha divided by rank is the adapter scale: 32 / 4 = 8 by
// default, 8 / 4 = 2 in the fusing test.
SimpleLoRATrainer trainer(const std::filesystem::path& out, float alpha = 32.0f) {
    simple_lora_config::SimpleLoRAConfig c(out);
    c.rank = 4;
    c.alpha = alpha;
    return SimpleLoRATrainer(c, zedu2_config::Zedu2Model::klein4B);
}

// What goes to standard output besides the library's log.
std::string printed(const std::function<void()>& work) {
    // The log has to be off before the capture starts, or its lines would mix with the text under
    // test. Nothing here turns it on again afterwards.
    zedu2_debug::Zedu2Debug::setEnabled(false);
    fixtures::OutputCapture out(1);
    work();
    return out.finish();
}

TEST(LoRACheckpoints, FolderNamesAndThePauseCheckpoint) {
    // Steps are padded to six digits, and a longer number is written in full instead of being cut.
    EXPECT_EQ(SimpleLoRATrainer::checkpointFolderName(250), "checkpoint_000250");
    EXPECT_EQ(SimpleLoRATrainer::checkpointFolderName(1234567), "checkpoint_1234567");

    const ForwardFolder folder(false);
    Trained trained(folder);
    fixtures::TempDir out;
    auto t = trainer(out.path());
    ResumableAdamW optimizer(1e-3f, {0.9f, 0.999f}, 1e-8f, 0.0f);
    // No training runs in this test, so the state is filled by hand before the first save. Its
    // step agrees with the first save at 137, and its last two values repeat the trainer's rank
    // and alpha. The saves below carry this state into training_state.json.
    t.trainingState().emplace(137, 1000, 0, 1, 42, "h", "klein-4b", 4, 32.0f);
    // A failing ASSERT_TRUE inside the lambda leaves the lambda and not the test, so the
    // comparison of the printed text still runs and fails too.
    EXPECT_EQ(printed([&] { ASSERT_TRUE(t.saveCheckpoint(137, *trained.model, optimizer, true)); }),
              "  💾 Pause Checkpoint saved: checkpoint_000137/\n");
    const auto dir = out / "checkpoint_000137";
    for (const char* name : {"lora.safetensors", "optimizer_state.safetensors", "training_state.json"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / name)) << name;
    ASSERT_TRUE(std::filesystem::is_regular_file(dir / ".pause_checkpoint"));
    // The marker carries its meaning by existing; it has no content to parse.
    EXPECT_EQ(std::filesystem::file_size(dir / ".pause_checkpoint"), 0u);
    // Counting the entries catches a file under a name the checks above do not ask for: three data
    // files and the marker make 4.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 4u);  // no temporary left behind

    EXPECT_EQ(printed([&] { ASSERT_TRUE(t.saveCheckpoint(250, *trained.model, optimizer, false)); }),
              "  💾 Checkpoint saved: checkpoint_000250/\n");
    EXPECT_FALSE(std::filesystem::exists(out / "checkpoint_000250" / ".pause_checkpoint"));
    // A regular checkpoint over a pause checkpoint of the same step is no
    // longer one.
    printed([&] { ASSERT_TRUE(t.saveCheckpoint(137, *trained.model, optimizer, false)); });
    EXPECT_FALSE(std::filesystem::exists(dir / ".pause_checkpoint"));
    // This file comes from the second of the three saves. It therefore lists 137 and 250, and does
    // not show what the later repeated save at 137 does to the list. The pause checkpoint at 137
    // counts as a checkpoint step like a regular one.
    const auto state = training_state::TrainingState::load(out / "checkpoint_000250" / "training_state.json");
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(state->checkpointSteps, (std::vector<std::int64_t>{137, 250}));
    // The path is a bare file name, relative to the checkpoint folder, so it does not depend on
    // where the output directory lies.
    EXPECT_EQ(state->optimizerStatePath, "optimizer_state.safetensors");
    EXPECT_TRUE(state->lastCheckpointAt.has_value());

    fixtures::TempDir empty;
    auto none = trainer(empty.path());
    // This model is loaded without the injection step the other tests use. Leaving the training
    // state unfilled is not the whole difference from a save that works: the resumed-run test does
    // not fill one by hand either, and its save succeeds. The failure arrives as a returned error
    // whose detail is compared word for word.
    const auto plain = pictrel_test::loadAs(folder);
    const auto refused = none.saveCheckpoint(5, *plain, optimizer, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "Trainer not properly initialized");
}

TEST(LoRACheckpoints, TheAdapterFileAsAnIndependentReaderSeesIt) {
    const ForwardFolder folder(false);
    Trained trained(folder);
    fixtures::TempDir out;
    const auto log = pictrel_test::logOf(
        [&] { ASSERT_TRUE(trainer(out.path()).saveLoRAWeights(*trained.model, out / "lora.safetensors")); });
    // 56 is two matrices, A and B, for each of the 28 adapters.
    EXPECT_TRUE(pictrel_test::hasLine(log, "[Zedu2] [SimpleLoRATrainer] Saved 56 LoRA weights to lora.safetensors"));

    // The file is read back by a separate Python script, not by the library's own loader, so a
    // mistake shared by the writer and that loader cannot cancel itself out.
    const auto read = fixtures::runTorchReference("pictrel/core/lora_file_reader.py", "read", out.path(),
                                                  (out / "lora.safetensors").string(), {});
    const std::vector<std::pair<std::string, std::string>> expected{
        {"data_end", "yes"},   {"dtypes", "BF16"},  {"format", "diffusers"}, {"lora_alpha", "32.0"},
        {"lora_rank", "4"},    {"software", "pictrel"}, {"target_model", "klein-4b"}};
    auto metadata = read.metadata;
    // Sorting makes the comparison independent of the order the reader reports. The expected list
    // is written in key order, and comparing whole vectors means an extra metadata entry fails as
    // well as a missing one.
    std::sort(metadata.begin(), metadata.end());
    EXPECT_EQ(metadata, expected);
    const auto params = lora_targets::getLoRAParameters(*trained.model);
    // Equal counts together with the lookup of each key below also rule out tensors in the file
    // that the model does not have.
    ASSERT_EQ(read.tensors.size(), params.size());
    for (const auto& [key, value] : params) {
        const mx::array* seen = read.find(key);
        ASSERT_NE(seen, nullptr) << key;
        // Widening bfloat16 to float32 is exact, so bit equality here means that writing the
        // matrices as BF16 rounded nothing.
        EXPECT_TRUE(pictrel_test::bitEqual(*seen, mx::astype(value, mx::float32))) << key;
    }
}

TEST(LoRACheckpoints, ReloadingRestoresTheMatricesBitForBit) {
    const ForwardFolder folder(false);
    Trained trained(folder);
    fixtures::TempDir out;
    ASSERT_TRUE(trainer(out.path()).saveLoRAWeights(*trained.model, out / "lora.safetensors"));
    // Seed 99 gives the fresh adapters their own starting values, so equality after loading has to
    // come from the file.
    auto fresh = pictrel_test::injected(folder, lora_targets::LoRATargetBlocks::all, 99);
    const auto log = pictrel_test::logOf(
        [&] { ASSERT_TRUE(SimpleLoRATrainer::loadLoRACheckpoint(*fresh, out / "lora.safetensors")); });
    EXPECT_TRUE(pictrel_test::hasLine(log, "[Zedu2] [SimpleLoRATrainer] Loaded 56 LoRA weights from checkpoint"));
    // The file stores lora_A as [rank, in], while the layer multiplies A · B with A as [in, rank],
    // so a loaded matrix can be a transposed view. mx::contiguous packs it in row order before the
    // bits are compared. The maps also hold the base weights, which match because both models load
    // the same folder.
    const auto want = pictrel_test::parameters(*trained.model), got = pictrel_test::parameters(*fresh);
    for (const auto& [path, value] : want)
        EXPECT_TRUE(pictrel_test::bitEqual(mx::contiguous(got.at(path)), value)) << path;

    // Into attention-only adapters, the feed-forward keys find no layer.
    auto attention = pictrel_test::injected(folder, lora_targets::LoRATargetBlocks::attentionOnly, 99);
    // Keys without a matching layer do not fail the load, and the attention matrices from the same
    // file are still applied.
    ASSERT_TRUE(SimpleLoRATrainer::loadLoRACheckpoint(*attention, out / "lora.safetensors"));
    const auto partial = pictrel_test::parameters(*attention);
    EXPECT_TRUE(pictrel_test::bitEqual(mx::contiguous(partial.at("transformerBlocks.1.attn.toAddOut.loraB")),
                                       want.at("transformerBlocks.1.attn.toAddOut.loraB")));
}

TEST(LoRACheckpoints, TheLandedLoaderReadsItAndFusingEqualsTheTrainedLayers) {
    const ForwardFolder folder(false);
    Trained trained(folder);
    fixtures::TempDir out;
    ASSERT_TRUE(trainer(out.path(), 8.0f).saveLoRAWeights(*trained.model, out / "lora.safetensors"));
    lora_adapter::LoRAManager manager;
    // The strength is 1.0, so the factor that reaches the weights is alpha over rank alone, as
    // read from the file.
    pictrel_test::logOf([&] { ASSERT_TRUE(manager.loadLoRA({(out / "lora.safetensors").string(), 1.0f, std::nullopt, std::nullopt})); });
    // The fused model is the same folder loaded without adapters. Its plain weights after merging
    // are compared with base weight plus adapter from the trained model.
    auto fused = folder.load();
    pictrel_test::logOf([&] { weight_loader::Zedu2WeightLoader::mergeLoRAWeights(manager, *fused); });
    const auto weights = pictrel_test::parameters(*fused);
    const auto adapters = pictrel_test::allAdapters(*trained.model);
    // The count keeps the loop below from passing on an empty or shortened list.
    ASSERT_EQ(adapters.size(), 28u);
    for (const auto& [path, adapter] : adapters) {
        // W + scale · (A · B)ᵀ, scale 8 / 4.
        const mx::array a = mx::astype(adapter->loraA(), mx::float32), b = mx::astype(adapter->loraB(), mx::float32);
        // A is [in, 4] and B is [4, out], so A · B is [in, out] and has to be transposed to match
        // the weight's [out, in]. The comparison allows a small relative error, unlike the
        // bit-exact reload test.
        const mx::array want = mx::add(mx::astype(adapter->weight(), mx::float32),
                                       mx::multiply(mx::transpose(mx::matmul(a, b)), 2.0f));
        EXPECT_LE(pictrel_test::relativeError(weights.at(path + ".weight"), want), 2e-3f) << path;
    }
}

TEST(LoRACheckpoints, KeysThatFitNoAdapterChangeNothingAndWrongShapesFail) {
    const ForwardFolder folder(false);
    auto model = pictrel_test::injected(folder);
    const auto before = pictrel_test::parameters(*model);
    fixtures::TempDir dir;
    // Tensors are filled with ones, so one that reached an adapter by mistake would show in the
    // comparison with the earlier parameters. The lambda returns a path, which rules out
    // ASSERT_TRUE and leaves EXPECT_TRUE for the write.
    const auto write = [&](const std::string& name, const std::vector<std::pair<std::string, mx::Shape>>& tensors) {
        std::vector<std::pair<std::string, mx::array>> arrays;
        for (const auto& [key, shape] : tensors) arrays.emplace_back(key, mx::ones(shape, mx::bfloat16));
        EXPECT_TRUE(mx::save_safetensors((dir / name).string(), arrays));
        return dir / name;
    };
    // The keys miss in different ways: a foreign prefix, a block index past the end, a negative
    // index, a position that carries no adapter, a real position with a suffix that is neither
    // lora_A nor lora_B, and a name that stops after the block index.
    const auto foreign = write("foreign.safetensors", {{"unet.down.0.lora_A.weight", {4, 64}},
                                                       {"transformer_blocks.99.attn.to_q.lora_A.weight", {4, 64}},
                                                       {"transformer_blocks.-1.attn.to_q.lora_A.weight", {4, 64}},
                                                       {"single_transformer_blocks.0.attn.norm.lora_A.weight", {4, 64}},
                                                       {"transformer_blocks.0.attn.to_q.alpha", {1, 1}},
                                                       {"transformer_blocks.1", {4, 64}}});
    const auto log = pictrel_test::logOf([&] { ASSERT_TRUE(SimpleLoRATrainer::loadLoRACheckpoint(*model, foreign)); });
    // The 6 counts the tensors in the file. None of them found an adapter, so the line cannot be
    // read as the number of matrices applied.
    EXPECT_TRUE(pictrel_test::hasLine(log, "[Zedu2] [SimpleLoRATrainer] Loaded 6 LoRA weights from checkpoint"));
    for (const auto& [path, value] : pictrel_test::parameters(*model))
        EXPECT_TRUE(pictrel_test::bitEqual(value, before.at(path))) << path;

    // The to_k tensor fits and the to_q tensor has rank 8 instead of 4. The parameters must be
    // unchanged after the refusal, to_k included, so a load with a wrong shape applies nothing at
    // all.
    const auto rank8 = write("rank8.safetensors", {{"transformer_blocks.0.attn.to_k.lora_A.weight", {4, 64}},
                                                   {"transformer_blocks.0.attn.to_q.lora_A.weight", {8, 64}}});
    const auto refused = SimpleLoRATrainer::loadLoRACheckpoint(*model, rank8);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "invalidCheckpoint");
    EXPECT_EQ(refused.error().detail,
              "transformer_blocks.0.attn.to_q.lora_A.weight has shape [8, 64], its adapter needs [4, 64]");
    for (const auto& [path, value] : pictrel_test::parameters(*model))
        EXPECT_TRUE(pictrel_test::bitEqual(value, before.at(path))) << path;
    // A file that is not there has its own error name, which lets a caller tell it from a file
    // with unsuitable contents.
    EXPECT_EQ(SimpleLoRATrainer::loadLoRACheckpoint(*model, dir / "missing.safetensors").error().name, "FileNotFound");

    // The key grammar: the fourth part names the position, feed-forward by substring.
    const struct {
        // Split at the dots, transformer_blocks.1.attn.to_out.0.lora_B.weight has to_out as its
        // fourth part, so the 0 after it does not matter and single blocks can leave it out.
        // Single block 1 is found and 2 is not, since the index is checked against the model. An
        // index such as x that is not a number, or a key with just three parts, finds nothing.
        const char* key;
        const char* module;  // empty: no adapter
    } keys[] = {{"transformer_blocks.1.attn.to_out.0.lora_B.weight", "transformerBlocks.1.attn.toOut"},
                {"transformer_blocks.0.ff_context.linear_out.lora_A.weight", "transformerBlocks.0.ffContext.linearOut"},
                {"transformer_blocks.0.ff.activation.proj.lora_A.weight", "transformerBlocks.0.ff.activation.proj"},
                {"single_transformer_blocks.1.attn.to_out.lora_A.weight", "singleTransformerBlocks.1.attn.toOut"},
                {"single_transformer_blocks.2.attn.to_out.lora_A.weight", ""},
                {"transformer_blocks.x.attn.to_q.lora_A.weight", ""},
                {"transformer_blocks.0.attn", ""}};
    const auto adapters = pictrel_test::allAdapters(*model);
    for (const auto& k : keys) {
        auto* found = SimpleLoRATrainer::findLoRALayer(*model, k.key);
        const auto want = std::find_if(adapters.begin(), adapters.end(), [&](const auto& a) { return a.first == k.module; });
        // Pointers are compared, so the lookup has to return the very adapter object that the walk
        // over the model lists under that path.
        EXPECT_EQ(found, want == adapters.end() ? nullptr : want->second) << k.key;
    }
}

// A run resumed from a checkpoint takes the step the uninterrupted run
// takes: the same adapters, moments, counter and draws.
TEST(LoRACheckpoints, AResumedRunStepsAsTheUninterruptedOne) {
    const ForwardFolder folder(false);
    fixtures::TempDir out;
    // The braces in start fill the model and the trainer, in declaration order; the optimizer
    // takes its default, so both runs begin with equal settings and no moments.
    struct Run {
        std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> model;
        SimpleLoRATrainer trainer;
        ResumableAdamW optimizer{1e-3f, {0.9f, 0.999f}, 1e-8f, 1e-2f};
    };
    const auto start = [&](std::uint64_t injectionSeed) {
        Run run{pictrel_test::injected(folder, lora_targets::LoRATargetBlocks::all, injectionSeed), trainer(out.path())};
        // Everything is frozen first and the adapters are then released. The other way round, the
        // freeze would undo the release and leave nothing to train.
        run.model->freeze();
        lora_targets::unfreezeLoRAParameters(*run.model);
        // trainStep is called directly, so the position ids are put in place by hand under the key
        // for 128 by 128. The 24 text positions must agree with the 24 tokens of the text array
        // below.
        run.trainer.positionIdCache()["128x128"] = {latent_utils::generateTextPositionIDs(24),
                                                    latent_utils::generateImagePositionIDs(128, 128), std::nullopt};
        run.trainer.installLossFunctions();
        return run;
    };
    // Fixed random keys give both runs the same latent and text, so a difference between them can
    // come just from their state.
    const mx::array latent = mx::random::normal({32, 16, 16}, mx::float32, 0, 1, mx::random::key(3));
    const mx::array text = mx::random::normal({1, 24, 192}, mx::float32, 0, 1, mx::random::key(4));
    const auto step = [&](Run& run, std::int64_t n) {
        // The resumed run never takes steps 1 and 2, and the two runs take turns in one process,
        // yet their draws must agree. The draws thus have to follow from the step number set here
        // and not from how many were made before.
        run.trainer.setCurrentStep(n);
        // The accumulator starts empty on each call, so nothing passes through it between steps or
        // between the two runs.
        std::optional<mx::nn::Tree> acc;
        ASSERT_TRUE(run.trainer.trainStep(latent, text, std::nullopt, std::nullopt, 128, 128, *run.model,
                                          run.optimizer, acc, true));
    };
    Run straight = start(1);
    for (std::int64_t n = 1; n <= 2; ++n) step(straight, n);
    printed([&] { ASSERT_TRUE(straight.trainer.saveCheckpoint(2, *straight.model, straight.optimizer, true)); });

    // Another injection seed than the first run's makes the adapters differ until the checkpoint
    // is loaded.
    Run resumed = start(77);
    const auto dir = out / "checkpoint_000002";
    ASSERT_TRUE(SimpleLoRATrainer::loadLoRACheckpoint(*resumed.model, dir / "lora.safetensors"));
    // The adapters alone would not be enough. With empty moments and a counter at zero, Adam's
    // averages and bias correction would start over, and step 3 would move the matrices
    // differently.
    ASSERT_TRUE(SimpleLoRATrainer::loadOptimizerState(resumed.optimizer, *resumed.model,
                                                      dir / "optimizer_state.safetensors"));
    EXPECT_EQ(resumed.optimizer.step(), straight.optimizer.step());
    // Step 3 tests what was restored; step 4 also tests that the optimizer carries the restored
    // state forward correctly.
    for (std::int64_t n = 3; n <= 4; ++n) {
        step(straight, n);
        step(resumed, n);
        const auto a = pictrel_test::parameters(*straight.model), b = pictrel_test::parameters(*resumed.model);
        for (const auto& [path, value] : a) {
            // The comparison is limited to the matrices that train. The base weights are frozen in
            // both runs and come from the same folder.
            if (!path.ends_with("loraA") && !path.ends_with("loraB")) continue;
            EXPECT_TRUE(pictrel_test::bitEqual(mx::contiguous(b.at(path)), mx::contiguous(value)))
                << path << " at step " << n;
        }
    }
}

TEST(LoRACheckpoints, OptimizerStateFiles) {
    const ForwardFolder folder(false);
    Trained trained(folder);
    trained.model->freeze();
    lora_targets::unfreezeLoRAParameters(*trained.model);
    ResumableAdamW optimizer(1e-3f, {0.9f, 0.999f}, 1e-8f, 0.0f);
    // Gradients of ones, in the shape of each trainable matrix, are enough to create moments
    // without a forward pass. The earlier freeze and release limit the tree to the 56 adapter
    // matrices.
    optimizer.update(*trained.model, mx::nn::map_leaves(trained.model->trainable_parameters(),
                                                        [](const mx::array& p) { return mx::ones_like(p); }));
    fixtures::TempDir dir;
    const auto log = pictrel_test::logOf(
        [&] { ASSERT_TRUE(SimpleLoRATrainer::saveOptimizerState(optimizer, dir / "optimizer_state.safetensors")); });
    // 114 is two moments for each of 56 matrices, which makes 112, and two further entries, one of
    // them _count.
    EXPECT_TRUE(pictrel_test::hasLine(
        log, "[Zedu2] [SimpleLoRATrainer] Saved optimizer state (114 arrays) to optimizer_state.safetensors"));
    ResumableAdamW resumed(1e-3f, {0.9f, 0.999f}, 1e-8f, 0.0f);
    ASSERT_TRUE(SimpleLoRATrainer::loadOptimizerState(resumed, *trained.model, dir / "optimizer_state.safetensors"));
    // One update has been made and the counter reads 56, the number of trainable matrices, so it
    // is not a count of update calls. Code that turns it into training steps has to allow for
    // that.
    EXPECT_EQ(resumed.step(), 56);
    EXPECT_EQ(resumed.state().size(), 56u);

    auto without = optimizer.saveState();
    // With just this key removed the moments are still complete, so the error can be put down to
    // the missing counter.
    without.erase("_count");
    ASSERT_TRUE(mx::save_safetensors((dir / "bad.safetensors").string(), {without.begin(), without.end()}));
    const auto bad = SimpleLoRATrainer::loadOptimizerState(resumed, *trained.model, dir / "bad.safetensors");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().detail, "Invalid optimizer state format: Missing _count key");
}

}  // namespace lora_checkpoints_test
