// `pictrel test-vl`: the real binary loading a Qwen3-VL tower from a folder
// or from the hub stand-in, streaming its continuation and its statistics,
// and refusing unknown variants and missing folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cli_support.h"
#include "encoders/duri_varu_rozirizi.h"
#include "fixtures/qwen3_text_encoder.h"
#include "pictrel/sandbox.h"

namespace test_vl_test {

using duri_varu_rozirizi::DuriVaruRozirizi;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both folder tests compare against this text, so they have to pass exactly "hi", 8 tokens and
// temperature 0. Neither names a variant, which also pins the default to the 4B tower at 8 bits.
const std::string kHeader4B =
    "=== Qwen3-VL Text Generation Test ===\nVariant: Qwen3-VL 4B (8-bit)\nPrompt: \"hi\"\nMax tokens: 8\n"
    "Temperature: 0.0\n\nLoading Qwen3-VL 4B (8-bit)...\n";

// What the command streams for the folder, computed in this process.
std::string expectedStream(const std::filesystem::path& folder, int maxTokens) {
    // The facade is shared by the whole process, so the model is unloaded again before the
    // function returns; otherwise it would stay loaded for whatever runs next.
    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    fixtures::OutputCapture quiet(1);
    EXPECT_TRUE(facade.loadKleinVLModel(klein_embeddings::KleinVariant::klein4B, folder).has_value());
    // The 0.0f repeats the command line's --temperature 0. With random sampling, two processes
    // would have no reason to stream the same text.
    generate_parameters::GenerateParameters p{maxTokens, 0.0f, 0.9f, 1.1f, 20, std::nullopt};
    std::string streamed;
    // The pieces are joined as they arrive, since that is what the command prints, and the result
    // is only checked for success.
    const auto result = facade.generateQwen3VL("hi", p, [&](const std::string& piece) {
        streamed += piece;
        return true;
    });
    facade.unloadKleinModel();
    quiet.finish();
    EXPECT_TRUE(result.has_value());
    return streamed;
}

TEST(TestVLProcessTest, AFolderIsLoadedAndItsContinuationStreamed) {
    pictrel_test::Sandbox sandbox;
    const std::filesystem::path folder = sandbox.root() / "vl";
    fixtures::writeQwen3TextEncoder(folder, fixtures::teQwen3VLSpec());
    const auto run = fixtures::runProcess(
        pictrel_test::kPictrelBinary,
        {"test-vl", "hi", "--vl-model-path", folder.string(), "--max-tokens", "8", "--temperature", "0"},
        sandbox.environment());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith(kHeader4B));
    // One unbroken match from the loading message to the statistics, so nothing may be printed
    // between the parts. The expected middle comes from running the same folder again in this
    // process.
    EXPECT_THAT(run.out, HasSubstr("\n[Klein-VL] Klein VL model loaded successfully for Klein 4B\nModel loaded.\n\n"
                                   "--- Generation ---\n" +
                                   expectedStream(folder, 8) + "\n\n--- Stats ---\n"));
    // The token count is exact because the limit of 8 is reached; the times differ per run, so
    // only their one-decimal form is fixed.
    const std::regex stats("--- Stats ---\nPrompt tokens: [0-9]+\nGenerated tokens: 8\nTime: [0-9]+\\.[0-9]s\n"
                           "Speed: [0-9]+\\.[0-9] tok/s\n$");
    EXPECT_TRUE(std::regex_search(run.out, stats)) << run.out;
    EXPECT_TRUE(sandbox.hub().requests().empty());
}

TEST(TestVLTest, UnknownVariantsAreRefusedBeforeAnyOutput) {
    pictrel_test::Sandbox sandbox;
    // Upper case, a lacking vl- prefix and a different prefix are each refused.
    for (const std::string variant : {"VL-4B-8BIT", "4b-8bit", "qwen3vl-4b-8bit"}) {
        const auto run = pictrel_test::runInProcess({"test-vl", "hi", "--vl-variant", variant});
        // 64 marks a usage error, against 1 for a run that fails later.
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith("Error: Invalid VL variant: " + variant +
                                        ". Use vl-4b-8bit, vl-4b-4bit, vl-8b-8bit, vl-8b-4bit\nUsage: pictrel test-vl"));
    }
}

TEST(TestVLTest, AMissingFolderFailsAfterTheHeader) {
    pictrel_test::Sandbox sandbox;
    const std::string missing = (sandbox.root() / "absent").string();
    const auto run =
        pictrel_test::runInProcess({"test-vl", "hi", "--vl-model-path", missing, "--max-tokens", "8", "--temperature", "0"});
    EXPECT_EQ(run.status, 1);
    // Full equality: the folder is checked only after both loading lines are out, and nothing
    // follows them.
    EXPECT_EQ(run.out, kHeader4B + "[Klein-VL] Loading Qwen3-VL model for Klein 4B\n[Klein-VL] Model path: " + missing +
                           "\n");
    EXPECT_EQ(run.err, "Error: Invalid input: Model path does not exist: " + missing + "\n");
}

TEST(TestVLProcessTest, WithoutAFolderTheCheckpointIsDownloadedWithProgress) {
    pictrel_test::Sandbox sandbox;
    const std::string repo = "lmstudio-community/Qwen3-VL-8B-Instruct-MLX-4bit";
    fixtures::writeQwen3TextEncoder(sandbox.hubRoot() / repo, fixtures::teQwen3VLSpec());
    const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary,
                                          {"test-vl", "hi", "--vl-variant", "vl-8b-4bit", "--max-tokens", "2"},
                                          sandbox.environment());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Variant: Qwen3-VL 8B (4-bit)\n"));
    // No --temperature is given, so this is the default.
    EXPECT_THAT(run.out, HasSubstr("Temperature: 0.7\n"));
    EXPECT_THAT(run.out, HasSubstr("[Klein-VL] Loading variant: qwen3VL_8B_4bit, repoId: " + repo + "\n"));
    // Not on a terminal: whole progress lines, one per step or tenth.
    EXPECT_THAT(run.out, HasSubstr("\n  [0%] Starting download of Qwen3-VL 8B (4-bit)...\n"));
    EXPECT_THAT(run.out, HasSubstr("\n  [100%] Download complete!\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("\r")));
    // The 8B tower goes with Klein 9B, so the two sizes in this output need not agree.
    EXPECT_THAT(run.out, HasSubstr("[Klein-VL] Loading Qwen3-VL model for Klein 9B\n"));
    EXPECT_THAT(run.out, HasSubstr("Model loaded.\n\n--- Generation ---\n"));
    EXPECT_FALSE(sandbox.hub().requests().empty());
    // The files land under the models folder at the repository's own path.
    EXPECT_TRUE(std::filesystem::exists(sandbox.modelsRoot() / repo / "model.safetensors"));
}

}  // namespace test_vl_test
