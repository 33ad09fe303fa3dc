// The root command: version, help, and how failures become exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli_support.h"
#include "pictrel/sandbox.h"

namespace pictrel_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the root command from both sides: PictrelProcessTest starts the built binary, while
// PictrelTest calls runInProcess. Success and help end with 0, a rejected command line with 64 and
// missing models with 1, and the tests also check which stream carries the text. This environment
// serves the process tests that need no sandbox; its hub address is a loopback port, so a stray
// download would not leave the machine.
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
        // Seeds are unsigned: a negative one does not wrap around.
        {{"a cat", "--seed", "-1"}, "Error: --seed: ", "  See 'pictrel t2i --help' for more information.\n"},
        {{"i2i", "a cat", "-i", "a.png", "--seed", "-7"}, "Error: --seed: ",
         "  See 'pictrel i2i --help' for more information.\n"},
        {{"compare-encoders", "a cat", "--seed", "-2"}, "Error: --seed: ",
         "  See 'pictrel compare-encoders --help' for more information.\n"},
        {{"compare-encoders", "a cat", "-w", "wide"}, "Error: Could not convert: --width = wide\n",
         "  See 'pictrel compare-encoders --help' for more information.\n"},
    };
    // Each row gives the start and the end of standard error. For the rejected seeds only the
    // option's name is fixed, and the rest of that line is left open.
    for (const auto& [args, first, last] : cases) {
        const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, args, kEnvironment);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith(first));
        EXPECT_THAT(run.err, ::testing::EndsWith(last));
        // Exactly three newlines means one line each for the error, the usage and the help hint,
        // so the usage text may not wrap.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 3);
        EXPECT_THAT(run.err, HasSubstr("\nUsage: pictrel"));
    }
}

// The options a new user meets first, with what the built program says and
// its exit status: help, sizes below 1, the size actually drawn, step
// targets below 1, and the download command a missing model names.
TEST(PictrelProcessTest, FirstOptionsAndUsageErrorsSayWhatHappens) {
    pictrel_test::Sandbox sandbox;
    // This folder is never created, so commands pointed at it find no models.
    const std::string models = (sandbox.root() / "D").string();
    const std::string dataset = (sandbox.root() / "data").string();
    std::filesystem::create_directories(dataset);
    // A complete training command apart from the step count, so that the rows built from it can
    // fail on that value alone.
    const std::vector<std::string> train = {"train-lora", dataset, "-o", (sandbox.root() / "out.safetensors").string(),
                                            "--dry-run"};
    // The head is taken by value, so appending to it leaves `train` unchanged for the next row.
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // substrings of each stream ("" checks nothing)
    };
    // In the size row, 70 becomes 80 (5x16) and 50 becomes 64 (4x16); the size is printed before
    // the missing models end the run with 1. In the i2i row a.png does not exist, yet the error is
    // about the width, so sizes are checked before references are opened. The first row has no
    // arguments at all and gets the subcommand list on standard output as well as an error.
    const std::vector<Case> cases = {
        {{}, 64, "Subcommands:\n  t2i ", "Error: prompt is required\n"},
        {{"train-lora", "--help"}, 0, "uniform, logit_normal, flux_shift, content, style, balanced", ""},
        {{"a cat", "--model", "klein-4b", "-w", "0"}, 64, "", "Error: Width must be at least 1 (got 0)\n"},
        {{"a cat", "--model", "klein-4b", "--height=-16"}, 64, "", "Error: Height must be at least 1 (got -16)\n"},
        {{"i2i", "a cat", "-i", "a.png", "--width=-1"}, 64, "", "Error: Width must be at least 1 (got -1)\n"},
        {{"a cat", "--model", "klein-4b", "-w", "70", "--height", "50", "--models-dir", models}, 1,
         "  Size: 80x64 (asked for 70x50; sides are rounded up to multiples of 16)\n", ""},
        {{"a cat", "--model", "klein-4b", "--models-dir", models}, 1,
         "Please download the required models first:\n  pictrel download --model klein-4b\n", ""},
        {with(train, {"--max-steps", "-3"}), 64, "", "Error: Configuration error: Invalid max steps -3. Must be at least 1.\n"},
        {with(train, {"--max-steps", "0"}), 64, "", "Error: Configuration error: Invalid max steps 0. Must be at least 1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, c.args, sandbox.environment());
        // Both streams are added to the failure message, because a wrong status is usually
        // explained by one of them.
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.out));
        EXPECT_THAT(run.err, HasSubstr(c.err));
        // Only rejected command lines owe the user a usage line; the rows ending with 1 are not
        // checked for one.
        if (c.status == 64) {
            EXPECT_THAT(run.err, HasSubstr("\nUsage: pictrel"));
        }
    }
}

TEST(PictrelProcessTest, APromptAloneRunsT2iWhichListsMissingModels) {
    pictrel_test::Sandbox sandbox;
    const std::string models = (sandbox.root() / "D").string();
    // Here `-h` is the height, not help. The width falls back to 1024, and as 48 is already a
    // multiple of 16 the size line carries no rounding note.
    const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary,
                                          {"a red square", "--model", "klein-4b", "-h", "48", "--models-dir", models},
                                          sandbox.environment());
    EXPECT_EQ(run.status, 1);
    // The advice about missing models goes to standard output, so standard error stays empty
    // although the run fails.
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, StartsWith("Generating image...\n  Prompt: \"a red square\"\n  Size: 1024x48\n"));
    EXPECT_THAT(run.out, ::testing::EndsWith("\nPlease download the required models first:\n"
                                             "  pictrel download --model klein-4b\n"));
}

TEST(PictrelTest, UsageLineListsTheCommandsOptions) {
    pictrel_test::Sandbox sandbox;
    // The option itself is well formed and its value is what gets refused, yet the status and the
    // three-line layout match those of a parsing error.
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
    // Compares positions to fix the order of the list: download comes before info. If the download
    // text were missing, npos would make this fail.
    EXPECT_LT(root.out.find("Download required models from HuggingFace"), root.out.find("Show system and model information"));

    // Three spellings must lead to the same help. `-h` can mean help here because download has no
    // height option.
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
    // Asking for help on a name that is no subcommand is itself a usage error, not a request for
    // the general help.
    const auto unknown = pictrel_test::runInProcess({"help", "t3i"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_THAT(unknown.err, StartsWith("Error: Unknown subcommand: t3i\n"));
}

}  // namespace pictrel_test
