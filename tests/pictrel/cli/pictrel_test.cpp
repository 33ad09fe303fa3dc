// The root command: version, help, and how failures become exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli_support.h"
#include "pictrel/sandbox.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::map<std::string, std::string> kEnvironment = {{"PATH", "/usr/bin:/bin"},
                                                         {"HF_ENDPOINT", "http://127.0.0.1:9"}};

TEST(PictrelProcessTest, VersionPrintsTheLibraryVersion) {
    const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, {"--version"}, kEnvironment);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "2.4.0\n");
    EXPECT_EQ(run.err, "");
}

TEST(PictrelProcessTest, UsageErrorsPrintThreeLinesAndExit64) {
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases = {
        {{"download", "--bogus"}, "Error: The following argument was not expected: --bogus\n",
         "  See 'pictrel download --help' for more information.\n"},
        {{"info", "--models-dir"}, "Error: --models-dir: 1 required TEXT missing\n",
         "  See 'pictrel info --help' for more information.\n"},
        // A first argument that names no subcommand is t2i's.
        {{"a prompt", "--bogus"}, "Error: The following argument was not expected: --bogus\n",
         "  See 'pictrel t2i --help' for more information.\n"},
        {{}, "Error: prompt is required\n", "  See 'pictrel t2i --help' for more information.\n"},
        // Seeds are unsigned: a negative one does not wrap around.
        {{"a cat", "--seed", "-1"}, "Error: --seed: ", "  See 'pictrel t2i --help' for more information.\n"},
        {{"i2i", "a cat", "-i", "a.png", "--seed", "-7"}, "Error: --seed: ",
         "  See 'pictrel i2i --help' for more information.\n"},
        {{"compare-encoders", "a cat", "--seed", "-2"}, "Error: --seed: ",
         "  See 'pictrel compare-encoders --help' for more information.\n"},
        {{"compare-encoders", "a cat", "-w", "wide"}, "Error: Could not convert: --width = wide\n",
         "  See 'pictrel compare-encoders --help' for more information.\n"},
    };
    for (const auto& [args, first, last] : cases) {
        const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, args, kEnvironment);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith(first));
        EXPECT_THAT(run.err, ::testing::EndsWith(last));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3);
        EXPECT_THAT(run.err, HasSubstr("\nUsage: pictrel"));
    }
}

TEST(PictrelProcessTest, APromptAloneRunsT2iWhichListsMissingModels) {
    pictrel_test::Sandbox sandbox;
    const std::string models = (sandbox.root() / "D").string();
    const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary,
                                          {"a red square", "--model", "klein-4b", "-h", "48", "--models-dir", models},
                                          sandbox.environment());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, StartsWith("Generating image...\n  Prompt: \"a red square\"\n  Size: 1024x48\n"));
    EXPECT_THAT(run.out, ::testing::EndsWith("\nPlease download the required models first.\n"));
}

TEST(PictrelTest, UsageLineListsTheCommandsOptions) {
    pictrel_test::Sandbox sandbox;
    const auto run = pictrel_test::runInProcess({"download", "--model", "flux"});
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err,
              "Error: Invalid model: flux. Use dev, klein-4b, or klein-9b\n"
              "Usage: pictrel download [--hf-token <hf-token>] [--model <model>] [--transformer-quant <transformer-quant>]"
              " [--all] [--vae-only] [--models-dir <models-dir>]\n"
              "  See 'pictrel download --help' for more information.\n");
}

TEST(PictrelTest, HelpGoesToStandardOutput) {
    pictrel_test::Sandbox sandbox;
    const auto root = pictrel_test::runInProcess({"--help"});
    EXPECT_EQ(root.status, 0);
    EXPECT_THAT(root.out, HasSubstr("Flux.2 image generation on Mac with MLX"));
    EXPECT_LT(root.out.find("Download required models from HuggingFace"), root.out.find("Show system and model information"));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"download", "--help"},
                                                 std::vector<std::string>{"download", "-h"},
                                                 std::vector<std::string>{"help", "download"}}) {
        const auto run = pictrel_test::runInProcess(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(run.out, HasSubstr("--transformer-quant"));
        EXPECT_THAT(run.out, HasSubstr("Transformer quantization: bf16, qint8, int4"));
    }
    // -h is the generation commands' height; --help shows their help.
    for (const std::string command : {"t2i", "i2i", "compare-encoders"}) {
        const auto run = pictrel_test::runInProcess({command, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr("-h,--height"));
    }
    const auto unknown = pictrel_test::runInProcess({"help", "t3i"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_THAT(unknown.err, StartsWith("Error: Unknown subcommand: t3i\n"));
}

}  // namespace
