// `pictrel download` against the hub stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "cli/download.h"
#include "cli_support.h"
#include "core/model_registry.h"
#include "fixtures/hub_tree.h"
#include "fixtures/wait_for.h"
#include "pictrel/sandbox.h"

namespace download_test {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Also the path below the hub root and the key for holding a file, so the same string must serve
// the file tree, the hub's hold and the request filter.
const std::string kKleinRepo = "black-forest-labs/FLUX.2-klein-4B";
const std::string kKleinWeights = "flux-2-klein-4b.safetensors";
// The last element is an option still waiting for its value: a caller has to append the models
// folder before the arguments can be used.
const std::vector<std::string> kKleinArgs = {"download", "--model", "klein-4b", "--transformer-quant", "bf16", "--models-dir"};

// Three million bytes for the klein checkpoint, served up to the first
// million and then held until the test lets the rest go.
std::string holdKleinWeights(pictrel_test::Sandbox& sandbox) {
    // Returned to the caller so the finished download can be compared with it byte for byte. At
    // three million bytes, the file is large enough to be caught halfway.
    const std::string weights = pictrel_test::seededBytes(11, 3'000'000);
    // Call this after the hub tree has been written: it puts the large file at the checkpoint's
    // own path in that tree, and writing the tree afterwards could put the small one back.
    fixtures::writeFile(sandbox.hubRoot() / kKleinRepo / kKleinWeights, weights);
    // The hold stays in force until a test calls holdFileAfter again with std::nullopt. A test
    // that waits for the process to end normally has to lift it first, or the transfer stays stuck
    // at byte 1,000,000.
    sandbox.hub().holdFileAfter(kKleinRepo, kKleinWeights, 1'000'000);
    return weights;
}

// The Range header of the last request for the klein weights ("" for none).
std::string lastWeightsRange(const fixtures::HubServer& hub) {
    // Starts as a text that no Range header can have, so a hub that was not asked for the weights
    // reads differently from one asked without a range.
    std::string range = "no request";
    for (const auto& request : hub.requests()) {
        // Listings and the other files of the repository are skipped; the leading slash before
        // resolve ties the match to the download path on the main branch.
        if (!request.target.ends_with("/resolve/main/" + kKleinWeights)) continue;
        const auto header = request.headers.find("range");
        // Overwritten on each match, so after two runs against one hub the value is that of the
        // later run.
        range = header == request.headers.end() ? "" : header->second;
    }
    return range;
}

// Blocks until the child ends and returns the raw wait status. Callers decode it with WIFEXITED or
// WIFSIGNALED; comparing it with an exit code directly would be wrong, since an exit with 1 is
// stored as 256 on Linux.
int waitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own sandbox,
// its own hub and an empty request log. Tests that loop over cases and count or inspect requests
// per case make a local sandbox instead.
class DownloadCommandTest : public ::testing::Test {
protected:
    void SetUp() override { fixtures::writeFlux2HubTree(sandbox.hubRoot()); }

    // Runs the real program as a child process and waits for it, so exit status, standard output
    // and standard error are what a shell would see. Extra variables are added to the sandbox's
    // environment.
    fixtures::ProcessOutcome runBinary(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
        auto env = sandbox.environment();
        // A map's merge moves over just the names that are not there yet: a variable the sandbox
        // already sets keeps the sandbox's value, even when extra names it too.
        env.merge(extra);
        return fixtures::runProcess(pictrel_test::kPictrelBinary, args, env);
    }

    // The paths in the order in which the hub recorded them, which lets tests check the order of
    // downloads as well as their number.
    std::vector<std::string> requestTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : sandbox.hub().requests()) targets.push_back(request.target);
        return targets;
    }

    pictrel_test::Sandbox sandbox;
};

// Covers a first run from nothing and a second over the finished folders. The output is compared
// literally, so a changed word in a progress or log line shows up here.
TEST_F(DownloadCommandTest, FetchesTheCheckpointThenTheVae) {
    const fs::path models = sandbox.root() / "D";
    const auto run = runBinary({"download", "--model", "klein-4b", "--transformer-quant", "bf16", "--models-dir", models.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // Standard output is no terminal: every report and log line is a line of its own.
    EXPECT_THAT(run.out, StartsWith("Downloading Flux.2 Klein 4B Transformer (klein4b-bf16)...\n"
                                    "  [0%] Fetching file list for Flux.2 Transformer (klein4b-bf16)...\n"
                                    "[Zedu2] Downloading Flux.2 Transformer (klein4b-bf16) from " + kKleinRepo + "\n"
                                    "  [0%] Downloading flux-2-klein-4b.safetensors...\n"
                                    "[Zedu2] Downloaded flux-2-klein-4b.safetensors (0 MB total)\n"
                                    "  [50%] Downloading model_index.json...\n"
                                    "[Zedu2] Downloaded model_index.json (0 MB total)\n"
                                    "  [100%] Download complete: 0 MB\n"
                                    "Downloading VAE...\n"
                                    "  [0%] Fetching file list for Flux.2 VAE...\n"));
    // Percentages count finished files: each component has two, so the second one starts at 1 of
    // 2, or 50%.
    EXPECT_THAT(run.out, HasSubstr("\n  [50%] Downloading diffusion_pytorch_model.safetensors...\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("\r")));
    EXPECT_THAT(run.out, EndsWith("\n  [100%] Download complete: 0 MB\n\n"
                                  "✅ Download complete!\n"
                                  "   Models stored in: " + models.string() + "\n"
                                  "   Note: Text encoder (Qwen3) will be auto-downloaded on first run\n"));
    // No token is given, yet no warning appears, because klein-4b is not one of the gated models.
    EXPECT_THAT(run.out, Not(HasSubstr("No HuggingFace token")));

    // Both components come from the same repository, so the local folder names carry a suffix,
    // -vae or the variant's name, that keeps them apart.
    const fs::path vae = models / "black-forest-labs" / "FLUX.2-klein-4B-vae";
    // The file lies under vae/ on the hub but directly in the component's folder on disk: the
    // subfolder is dropped on the way.
    EXPECT_EQ(fixtures::readFile(vae / "config.json"),
              fixtures::readFile(sandbox.hubRoot() / "black-forest-labs/FLUX.2-klein-4B/vae/config.json"));
    EXPECT_TRUE(fs::exists(models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16" / "flux-2-klein-4b.safetensors"));
    const auto targets = requestTargets();
    // Two components with one listing and two files each: 2 × (1 + 2) = 6. The second listing is
    // therefore at index 3.
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets[0], "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main");
    EXPECT_EQ(targets[3], "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main/vae");
    for (const auto& request : sandbox.hub().requests()) EXPECT_FALSE(request.headers.contains("authorization"));

    // A second run finds both components complete and asks the hub nothing.
    const auto again = runBinary({"download", "--model", "klein-4b", "--transformer-quant", "bf16", "--models-dir", models.string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_THAT(again.out, StartsWith("Downloading Flux.2 Klein 4B Transformer (klein4b-bf16)...\n"
                                      "  [100%] Model already downloaded\n"
                                      "Downloading VAE...\n"
                                      "  [100%] Model already downloaded\n\n✅ Download complete!\n"));
    // The log still holds the six requests of the first run, so the second one was decided from
    // the files on disk alone, without even a listing.
    EXPECT_EQ(sandbox.hub().requests().size(), 6u);
}

// With no --model the command takes dev. Its VAE is listed from the klein-4B repository, which is
// not refused here, so a missing VAE line shows that the command stopped at the first failure.
TEST_F(DownloadCommandTest, ARefusedListingFailsTheCommand) {
    sandbox.hub().forceStatus("black-forest-labs/FLUX.2-dev", 403);
    const auto run = runBinary({"download", "--transformer-quant", "bf16"});
    // A download that fails ends with 1; bad arguments end with 64, as the validation test checks.
    EXPECT_EQ(run.status, 1);
    const std::string denied = "Download failed: Access denied. You may need to accept the model's license at " +
                               sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-dev";
    // The reason is reported twice: with the component's name at the end of standard output, and
    // as a plain error line on standard error.
    EXPECT_THAT(run.out, EndsWith("\n❌ Failed to download Flux.2 Transformer (bf16): " + denied + "\n"));
    EXPECT_EQ(run.err, "Error: " + denied + "\n");
    EXPECT_THAT(run.out, Not(HasSubstr("Downloading VAE")));
    EXPECT_THAT(run.out, StartsWith("⚠️  No HuggingFace token provided.\n"
                                    "   Flux.2 Dev (32B) is a gated model. You need to:\n"
                                    "   1. Accept the license at " + sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-dev\n"
                                    "   2. Set HF_TOKEN environment variable or use --hf-token\n\n"
                                    "Downloading Flux.2 Dev (32B) Transformer (bf16)...\n"));
}

// The first case sets both sources with different values, so the expected header shows that the
// option wins; the second leaves the environment as the one source.
TEST_F(DownloadCommandTest, TheBearerHeaderIsSentOnlyWithAToken) {
    const std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> cases = {
        {{"download", "--vae-only", "--hf-token", "from-option"}, {{"HF_TOKEN", "from-environment"}}},
        {{"download", "--vae-only"}, {{"HF_TOKEN", "from-environment"}}},
    };
    const std::string expected[] = {"Bearer from-option", "Bearer from-environment"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh hub for each case: the check below goes over the whole request log, and a shared
        // one would still hold the other case's token.
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        auto env = local.environment();
        // merge takes entries out of its source, and the cases are const, so it works on a copy.
        env.merge(std::map<std::string, std::string>(cases[i].second));
        const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, cases[i].first, env);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_THAT(run.out, Not(HasSubstr("No HuggingFace token"))) << "a token silences the gated warning";
        // Both token values begin with the same five characters, so one search covers either of
        // them.
        EXPECT_THAT(run.out, Not(HasSubstr("from-"))) << "the token is never printed";
        // Without this, a run that asked the hub nothing would pass the loop below without a
        // single check.
        ASSERT_FALSE(local.hub().requests().empty());
        for (const auto& request : local.hub().requests()) EXPECT_EQ(request.headers.at("authorization"), expected[i]);
    }
}

TEST_F(DownloadCommandTest, GatedWarningNamesTheRepositoryToAccept) {
    // klein-9b-kv and klein-9b share this line: the heading names the chosen model, but the
    // licence to accept is that of one repository for both.
    const std::string klein9 = "   1. Accept the license at " + sandbox.hub().endpoint() + "/black-forest-labs/FLUX.2-klein-9B\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"klein-9b-kv", "   Flux.2 Klein 9B KV is a gated model. You need to:\n" + klein9},
        {"klein-9b", "   Flux.2 Klein 9B is a gated model. You need to:\n" + klein9},
        {"klein-9b-base", ""},
        {"klein-4b", ""},
    };
    // The tree holds the same VAE for each of these models, so they can run one after another in
    // one sandbox; what differs is the text before the first download.
    for (const auto& [model, warning] : cases) {
        // --vae-only: the quantization is not read and no summary follows.
        const auto run = runBinary({"download", "--model", model, "--vae-only", "--transformer-quant", "nonsense"});
        ASSERT_EQ(run.status, 0) << model << run.err;
        if (warning.empty()) {
            EXPECT_THAT(run.out, StartsWith("Downloading VAE...\n")) << model;
        } else {
            EXPECT_THAT(run.out, StartsWith("⚠️  No HuggingFace token provided.\n" + warning)) << model;
        }
        // The exclamation mark matters: the progress line \"Download complete: 0 MB\" does appear
        // with --vae-only and must not count as the closing summary.
        EXPECT_THAT(run.out, Not(HasSubstr("Download complete!"))) << model;
    }
}

// The names are checked before anything is printed or fetched. Standard error begins with the
// reason and ends with the pointer to the help.
TEST_F(DownloadCommandTest, ValidationErrorsExit64BeforeAnyDownload) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"download", "--model", "flux"}, "Error: Invalid model: flux. Use dev, klein-4b, or klein-9b\n"},
        {{"download", "--model", "klein-4b", "--transformer-quant", "int8"},
         "Error: Invalid transformer quantization: int8. Use bf16, qint8, or int4\n"},
    };
    for (const auto& [args, first_line] : cases) {
        const auto run = runBinary(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_THAT(run.err, StartsWith(first_line));
        EXPECT_THAT(run.err, EndsWith("  See 'pictrel download --help' for more information.\n"));
        EXPECT_EQ(run.out, "");
    }
    // The cases share the fixture's hub, so one look after the loop covers them together.
    EXPECT_TRUE(sandbox.hub().requests().empty());
}

// The precision asked for is not always the one fetched. klein-9b with 8bit still gets bf16, and
// klein-4b with 4bit gets bf16 as well, while leaving the option out gives the 8-bit checkpoint
// for klein-4b and qint8 for dev.
TEST_F(DownloadCommandTest, ModelAndPrecisionChooseTheCheckpoint) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--model", "klein-9b", "--transformer-quant", "8bit"}, "Downloading Flux.2 Klein 9B Transformer (klein9b-bf16)...\n"},
        {{"--model", "klein-4b"}, "Downloading Flux.2 Klein 4B Transformer (klein4b-8bit)...\n"},
        {{"--model", "klein-4b", "--transformer-quant", "4bit"}, "Downloading Flux.2 Klein 4B Transformer (klein4b-bf16)...\n"},
        {{}, "Downloading Flux.2 Dev (32B) Transformer (qint8)...\n"},
    };
    for (const auto& [options, line] : cases) {
        // The token keeps the gated warning away for klein-9b and dev; with it the output would
        // not begin with the expected line.
        std::vector<std::string> args{"download", "--hf-token", "t", "--models-dir", (sandbox.root() / "M").string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = pictrel_test::runInProcess(args);
        // Just the opening line is compared, since it already names the variant chosen; standard
        // error is shown to explain a mismatch.
        EXPECT_THAT(run.out, StartsWith(line)) << run.err;
    }
}

// dev has two checkpoints in two repositories. The listings show the order: bf16 from dev's own
// repository, qint8 from the community one, then the VAE once for both.
TEST_F(DownloadCommandTest, AllFetchesEveryCheckpointOfTheModelThenTheVae) {
    // Taken from the registry, so the hub is filled under the name the command will ask for.
    const std::string community(model_registry::kCommunityDevQint8Repo);
    fixtures::writeHubRepo(sandbox.hubRoot(), community,
                           {{"flux-2-dev/transformer/qint8/config.json", "{}"},
                            {"flux-2-dev/transformer/qint8/model.safetensors", fixtures::tinySafetensorsBytes()}});
    const auto run = pictrel_test::runInProcess({"download", "--all", "--hf-token", "t"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, StartsWith("Downloading all model variants for Flux.2 Dev (32B)...\n"));
    EXPECT_THAT(run.out, EndsWith("   Note: Text encoder (Mistral) will be auto-downloaded on first run\n"));
    std::vector<std::string> listings;
    for (const auto& target : requestTargets()) {
        // File downloads use other paths, so keeping those below /api/ leaves one entry for each
        // component.
        if (target.starts_with("/api/")) listings.push_back(target);
    }
    EXPECT_EQ(listings, (std::vector<std::string>{"/api/models/black-forest-labs/FLUX.2-dev/tree/main/transformer",
                                                  "/api/models/" + community + "/tree/main/flux-2-dev/transformer/qint8",
                                                  "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main/vae"}));
}

// Stops a download halfway with a signal, checks what is left on disk, then runs the same command
// again. The two cases differ in whether the hub honours Range, which decides if the partial copy
// is worth keeping.
TEST_F(DownloadCommandTest, AnInterruptKeepsWhatTheNextRunContinues) {
    struct Case {
        int signal;
        bool ranges;
        // Hidden files expected after the interrupt, by name and size; the whole map is compared,
        // so a stray extra file fails too.
        std::map<std::string, std::uintmax_t> left;
        std::string last_line;
        std::string next_range;
    };
    // Byte offsets count from zero: with 1,000,000 bytes kept, the first missing one is number
    // 1,000,000, hence bytes=1000000-. With a hub that ignores ranges the copy is dropped and the
    // next run asks for the whole file.
    const Case cases[] = {
        {SIGINT, true, {{"." + kKleinWeights + ".partial", 1'000'000}},
         "Download interrupted: 1 MB of flux-2-klein-4b.safetensors kept; run the same command again to resume\n",
         "bytes=1000000-"},
        {SIGTERM, false, {},
         "Download interrupted: the hub cannot resume flux-2-klein-4b.safetensors, so its partial copy was removed\n", ""},
    };
    for (const Case& c : cases) {
        pictrel_test::Sandbox local;
        fixtures::writeFlux2HubTree(local.hubRoot());
        const std::string weights = holdKleinWeights(local);
        local.hub().ignoreRanges(!c.ranges);
        const fs::path models = local.root() / "M";
        const fs::path folder = models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16";
        std::vector<std::string> args = kKleinArgs;
        args.push_back(models.string());

        // Started without waiting, because the signal has to arrive while the transfer is running.
        // Output goes to files that are read once the process has ended.
        const pid_t pid = fixtures::startProcess(pictrel_test::kPictrelBinary, args, local.environment(),
                                                 local.root() / "out", local.root() / "err");
        // The transfer waits at the hold with a million bytes on disk.
        const bool held = fixtures::waitFor(
            [&] {
                for (const auto& [name, size] : pictrel_test::hiddenFiles(folder)) {
                    if (size == 1'000'000) return true;
                }
                return false;
            },
            std::chrono::seconds(10));
        ::kill(pid, c.signal);
        // The signal is sent and the child collected even when the wait timed out, so that a
        // failing test leaves no process behind; held is asserted after that.
        const int status = waitStatus(pid);
        // Lifts the hold for the second run, which needs the bytes past the first million.
        local.hub().holdFileAfter(kKleinRepo, kKleinWeights, std::nullopt);
        ASSERT_TRUE(held) << c.signal;
        // The program ends as the signal ends it, for the shell to see.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        const std::string out = fixtures::readFile(local.root() / "out");
        EXPECT_THAT(out, EndsWith("\n" + c.last_line));
        EXPECT_THAT(out, Not(HasSubstr("\r"))) << "standard output is no terminal";
        EXPECT_EQ(fixtures::readFile(local.root() / "err"), "");
        EXPECT_EQ(pictrel_test::hiddenFiles(folder), c.left) << c.signal;
        // The final name must not appear before the file is whole, or a partial file could be
        // taken for a finished one.
        EXPECT_FALSE(fs::exists(folder / kKleinWeights));

        const auto next = fixtures::runProcess(pictrel_test::kPictrelBinary, args, local.environment());
        ASSERT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(lastWeightsRange(local.hub()), c.next_range) << c.signal;
        // In the resumed case this covers the joint: one million bytes from the first run followed
        // by two million from the second must equal the original.
        EXPECT_EQ(fixtures::readFile(folder / kKleinWeights), weights) << c.signal;
        EXPECT_THAT(pictrel_test::hiddenFiles(folder), IsEmpty()) << c.signal;
    }
}

// The same held download, but with standard output on a pseudo-terminal, where the progress line
// is redrawn with a carriage return instead of being printed anew.
TEST_F(DownloadCommandTest, OnATerminalTheFileLineShowsBytesRateAndTimeLeft) {
    const std::string weights = holdKleinWeights(sandbox);
    const fs::path models = sandbox.root() / "M";
    // The command is later placed inside double quotes for the shell, so the paths are wrapped in
    // single quotes here.
    std::string command = "'" + pictrel_test::kPictrelBinary + "'";
    for (const std::string& arg : kKleinArgs) command += " " + arg;
    command += " '" + models.string() + "'";
    // script runs the command on a pseudo-terminal and copies what it shows.
    const fs::path screen_file = sandbox.root() / "screen";
    // exec lets script take the shell's place, so the pid is that of script. Its -e passes on the
    // command's exit status, which the check below relies on, and /dev/null as its record file
    // leaves standard output as the one copy.
    const pid_t pid = fixtures::startProcess(
        "/bin/sh", {"-c", "exec script -q -e -c \"" + command + "\" /dev/null < /dev/null"}, sandbox.environment(),
        screen_file, sandbox.root() / "err");
    // The hold gives the line time to be drawn at exactly one of three million bytes; without it
    // the transfer could finish before any rate was shown.
    const bool shown = fixtures::waitFor(
        [&] { return fixtures::readFile(screen_file).find("1.0 MB / 3.0 MB") != std::string::npos; },
        std::chrono::seconds(10));
    sandbox.hub().holdFileAfter(kKleinRepo, kKleinWeights, std::nullopt);
    const int status = waitStatus(pid);
    const std::string screen = fixtures::readFile(screen_file);
    ASSERT_TRUE(shown) << screen;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << screen;

    // The line is rewritten in place as the bytes arrive.
    EXPECT_THAT(screen, ContainsRegex("\r  \\[[0-9]+%\\] Downloading flux-2-klein-4b\\.safetensors\\.\\.\\. "
                                      "1\\.0 MB / 3\\.0 MB, [0-9.]+ [kMG]?B/s, [0-9hms ]+ left"));
    // The bytes belong to this file, the percentage to the component: with the first of two files
    // complete it reads 50%, not 100%.
    EXPECT_THAT(screen, HasSubstr("\r  [50%] Downloading flux-2-klein-4b.safetensors... 3.0 MB / 3.0 MB"));
    // Log lines begin lines of their own.
    std::size_t logs = 0;
    // Looks at the character before each log tag. A terminal turns a newline into a carriage
    // return and a newline, so that character is still a newline, unless the log was written onto
    // the end of a progress line.
    for (std::size_t at = screen.find("[Zedu2]"); at != std::string::npos; at = screen.find("[Zedu2]", at + 1)) {
        EXPECT_EQ(screen[at - 1], '\n') << screen.substr(at > 40 ? at - 40 : 0, 80);
        ++logs;
    }
    // The transformer logs three lines, one at its start and one for each of its two files, so a
    // fourth has to come from the VAE. It also keeps the loop above from passing on no lines.
    EXPECT_GE(logs, 4u);
    EXPECT_THAT(screen, HasSubstr("\n✅ Download complete!"));
    EXPECT_EQ(fixtures::readFile(models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16" / kKleinWeights), weights);
}

TEST(FileProgressLineTest, BytesRateAndTimeLeftWhenKnown) {
    using model_downloader::FileProgress;
    // The values are the overall fraction, the name, bytes on disk, total size, bytes that arrived
    // in this run, and seconds. For a: 1,000,000 bytes in 2 s is 500 kB/s, and the missing
    // 2,500,000 take 5 s. For c: 49 GB at 10 MB/s is 4,900 s, shown as 1h 21m with the 40 s
    // dropped.
    const std::pair<FileProgress, std::string> cases[] = {
        {{0.25, "a.safetensors", 1'500'000, 4'000'000, 1'000'000, 2.0},
         "  [25%] Downloading a.safetensors... 1.5 MB / 4.0 MB, 500.0 kB/s, 5s left"},
        // Resumed: the rate counts only what arrived in this run.
        {{0.5, "b.json", 900, 1000, 400, 0.5}, "  [50%] Downloading b.json... 900 B / 1.0 kB, 800 B/s, 0s left"},
        {{0.0, "c", 1'000'000'000, 50'000'000'000, 1'000'000'000, 100.0},
         "  [0%] Downloading c... 1.00 GB / 50.00 GB, 10.0 MB/s, 1h 21m left"},
        {{0.1, "d", 2'000'000, 3'300'000, 2'000'000, 200.0}, "  [10%] Downloading d... 2.0 MB / 3.3 MB, 10.0 kB/s, 2m 10s left"},
        {{0.0, "e", 1'500'000, std::nullopt, 1'500'000, 1.0}, "  [0%] Downloading e... 1.5 MB, 1.5 MB/s"},
        {{0.0, "f", 700'000, 4'000'000, 0, 3.0}, "  [0%] Downloading f... 700.0 kB / 4.0 MB"},
    };
    // The last two cases show what is left out: without a total there is no time left, and with
    // nothing received in this run there is neither rate nor time.
    for (const auto& [progress, line] : cases) EXPECT_EQ(download::fileProgressLine(progress), line);
}

}  // namespace download_test
