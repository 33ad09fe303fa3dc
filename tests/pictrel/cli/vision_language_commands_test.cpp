// `pictrel test-qwen35` and `pictrel vlm-test`: the real binary (and the
// same commands in this process) loading the tiny vision-language models
// from folders or from the hub stand-in, with their console lines held to
// what the facade answers here for the same model, and their refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli_support.h"
#include "encoders/duri_varu_rozirizi.h"
#include "fixtures/image_files.h"
#include "fixtures/mistral_vlm_folder.h"
#include "fixtures/qwen35_vlm_folder.h"
#include "fixtures/text_encoder_hub.h"
#include "pictrel/sandbox.h"

namespace vision_language_commands_test {

namespace fs = std::filesystem;
using duri_varu_rozirizi::DuriVaruRozirizi;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the two commands on tiny models, either as a child process or through an in-process call,
// and compares exit status, standard output and standard error with exact text. The models are
// written into a sandbox folder, or into the sandbox's hub root when the download path is under
// test. Expected Qwen3.5 answers are not hard-coded: the shared facade loads the same folder and
// generates them in this process. That facade outlives a single test, so code that loads a model
// through it, or runs a command that leaves one loaded, unloads it again before the next check.
fs::path writePng(const fs::path& path, int width, int height) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // A repeating pattern that depends on the byte index alone, so a picture of a given size has
    // the same bytes in each run: 0, 29, 58 and so on up to 232 at index 8, then 261 % 251 = 10 at
    // index 9.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 29 % 251);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the path is handed to a command.
    std::ofstream(path, std::ios::binary) << fixtures::pngFile(width, height, 3, rgb);
    return path;
}

// What the facade streams for a text-only question on the folder's model.
std::string expectedAnswer(const fs::path& folder, const std::string& prompt, const std::optional<std::string>& system,
                           int maxTokens) {
    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    // Keeps the console output of the load and the generation out of the test's own output; the
    // captured text is dropped, since the answer is collected through the callback.
    fixtures::OutputCapture quiet(1);
    // EXPECT is used because the ASSERT macros need a function returning void. A failed load
    // therefore marks the test as failed but still goes on to the generation.
    EXPECT_TRUE(facade.loadQwen35VLM(folder).has_value());
    std::string streamed;
    // Temperature 0 matches the "--temperature 0" that callers pass to the command. The comparison
    // rests on two separate generations giving the same text, so prompt, system prompt and token
    // limit must be the same on both sides too.
    EXPECT_TRUE(facade.generateWithQwen35(prompt, system, maxTokens, 0.0f, [&](const std::string& piece) {
        streamed += piece;
        return true;
    }));
    // The facade is shared by the whole process, so the model is released here and the next
    // in-process command does its own load.
    facade.unloadQwen35VLM();
    quiet.finish();
    return streamed;
}

// Member order matters: the folder's initializer reads the sandbox's root, so the sandbox must be
// declared first. The constructor body runs after both and fills the folder with the model.
struct Qwen35Folder {
    pictrel_test::Sandbox sandbox;
    fs::path folder = sandbox.root() / "qwen35";
    Qwen35Folder() { fixtures::writeQwen35VLM(folder); }
};

TEST(TestQwen35ProcessTest, ATextOnlyQuestionOnAFolderStreamsItsAnswerAndStatistics) {
    Qwen35Folder q;
    // The child process has its own facade, so the load made later by expectedAnswer in this
    // process cannot influence what the child prints.
    const auto run = fixtures::runProcess(
        pictrel_test::kPictrelBinary,
        {"test-qwen35", "hi", "--model-path", q.folder.string(), "--max-tokens", "6", "--temperature", "0"},
        q.sandbox.environment());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("=== Qwen3.5 VLM Test ===\nPrompt: \"hi\"\nMode: text-only\n\n"
                                    "Loading Qwen3.5 VLM...\n[Qwen3.5] Loading VLM from " +
                                    q.folder.string() + "...\n"));
    // A model path bypasses the variant choice, so no variant line is printed; the test for
    // loading without a folder expects that line.
    EXPECT_THAT(run.out, Not(HasSubstr("Variant:")));
    EXPECT_THAT(run.out, HasSubstr("[Qwen3.5] VLM loaded successfully\nModel loaded.\n\n--- Generation ---\n" +
                                   expectedAnswer(q.folder, "hi", std::nullopt, 6) + "\n\n--- Stats ---\n"));
    // Times and speeds differ from run to run and are matched by shape. The generated count is a
    // single digit from 0 to 6: 6 is the limit given by --max-tokens, and a lower number means the
    // answer ended early.
    const std::regex stats("--- Stats ---\nPrompt tokens: [0-9]+\nGenerated tokens: [0-6]\nTime: [0-9]+\\.[0-9]s\n"
                           "Speed: [0-9]+\\.[0-9] tok/s\nTotal time: [0-9]+\\.[0-9]s\n$");
    EXPECT_TRUE(std::regex_search(run.out, stats)) << run.out;
    // A model loaded from a folder must not touch the hub at all.
    EXPECT_TRUE(q.sandbox.hub().requests().empty());
}

TEST(TestQwen35Test, SystemPromptsAreSentAsChosen) {
    Qwen35Folder q;
    const std::string description(DuriVaruRozirizi::fluxImageDescriptionSystemPrompt);
    struct Case {
        std::vector<std::string> options;
        std::optional<std::string> sent;
        bool describeMode;
    };
    // The value "flux" is sent literally as the system prompt and does not switch on the
    // description mode. With --flux-describe the built-in description prompt is sent, even when
    // --system-prompt gives another text.
    for (const Case& c : {Case{{"--system-prompt", "flux"}, "flux", false},
                          Case{{"--flux-describe"}, description, true},
                          Case{{"--flux-describe", "--system-prompt", "other"}, description, true}}) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> args = {"test-qwen35", "hi", "--model-path", q.folder.string(), "--max-tokens", "5",
                                         "--temperature", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = pictrel_test::runInProcess(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // The text-only line is printed in all three cases; the description mode adds a second
        // mode line directly before the generation heading.
        EXPECT_THAT(run.out, HasSubstr("Mode: text-only\n"));
        EXPECT_EQ(run.out.find("Mode: FLUX.2 image description\n--- Generation ---\n") != std::string::npos,
                  c.describeMode);
        EXPECT_THAT(run.out, HasSubstr("--- Generation ---\n" + expectedAnswer(q.folder, "hi", c.sent, 5) + "\n\n"));
    }
}

TEST(TestQwen35Test, PicturesAreReadAfterTheLoad) {
    Qwen35Folder q;
    const fs::path png = writePng(q.sandbox.root() / "p.png", 112, 56);
    const std::vector<std::string> base = {"test-qwen35", "hi", "--model-path", q.folder.string(),
                                           "--max-tokens", "2", "--temperature", "0"};
    // Each call starts from a fresh copy of the base arguments, so options from one run do not
    // leak into the next.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return pictrel_test::runInProcess(args);
    };

    const fs::path jpeg = q.sandbox.root() / "p.jpg";
    std::ofstream(jpeg, std::ios::binary) << fixtures::jpegFile(112, 56, std::vector<std::uint8_t>(112 * 56 * 3, 90));
    for (const fs::path& picture : {png, jpeg}) {
        SCOPED_TRACE(picture.filename());
        const auto analysed = with({"--image", picture.string()});
        ASSERT_EQ(analysed.status, 0) << analysed.err;
        // With a picture, the image line stands where the text-only mode line would be.
        EXPECT_THAT(analysed.out,
                    StartsWith("=== Qwen3.5 VLM Test ===\nPrompt: \"hi\"\nImage: " + picture.string() + "\n\n"));
        EXPECT_THAT(analysed.out, HasSubstr("Model loaded.\n\nImage loaded: 112x56\n--- Generation ---\n"));
    }

    // The missing second picture is refused late: the output ends after the model and the first
    // picture were loaded.
    const auto lonely = with({"--compare", "--image", png.string()});
    EXPECT_EQ(lonely.status, 64);
    EXPECT_THAT(lonely.out, EndsWith("Model loaded.\n\nImage loaded: 112x56\n"));
    EXPECT_THAT(lonely.err, HasSubstr("\nError: Comparison mode requires both --image and --image2\n"));

    const std::string missing = (q.sandbox.root() / "none.png").string();
    // The output stops right after the model is loaded, which shows that the picture is opened
    // after the load and not checked up front.
    const auto unreadable = with({"-i", missing});
    EXPECT_EQ(unreadable.status, 64);
    EXPECT_THAT(unreadable.out, EndsWith("Model loaded.\n\n"));
    EXPECT_THAT(unreadable.err, HasSubstr("\nError: Failed to load image: " + missing + "\n"));
    // The first picture is readable here, so the failure is reported for the second one by its own
    // message.
    const auto second = with({"--compare", "-i", png.string(), "--image2", missing});
    EXPECT_EQ(second.status, 64);
    EXPECT_THAT(second.err, HasSubstr("\nError: Failed to load second image: " + missing + "\n"));
}

TEST(TestQwen35Test, AComparisonPrintsTheAnswerAndItsScores) {
    Qwen35Folder q;
    const fs::path reference = writePng(q.sandbox.root() / "r.png", 64, 64);
    const fs::path generated = writePng(q.sandbox.root() / "g.png", 64, 32);
    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    std::string answer;
    duri_varu_rozirizi::FluxImageComparison scores;
    {
        // The scope ends the capture before the command runs. The answer and the scores are
        // declared outside it because the command's output is compared with them afterwards.
        fixtures::OutputCapture quiet(1);
        ASSERT_TRUE(facade.loadQwen35VLM(q.folder).has_value());
        scores = facade.compareImagesForFlux(reference, generated, [&](const std::string& piece) {
                           answer += piece;
                           return true;
                       }).value();
        facade.unloadQwen35VLM();
    }
    // The prompt has no effect in comparison mode: the expected answer was made without one.
    // Neither side sets a temperature or token limit, so both rely on the comparison's own
    // settings to give the same text.
    const auto run = pictrel_test::runInProcess({"test-qwen35", "ignored", "--model-path", q.folder.string(),
                                                 "--compare", "-i", reference.string(), "--image2",
                                                 generated.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The tower's own lines come between the heading and the answer.
    EXPECT_THAT(run.out, HasSubstr("Image loaded: 64x64\nImage 2 loaded: 64x32\n\n--- FLUX.2 Image Comparison ---\n"));
    EXPECT_THAT(run.out, HasSubstr(answer + "\n\n--- Scores ---\nScene: " + std::to_string(scores.sceneScore) +
                                   "/10 \u2014 " + scores.sceneReason + "\nStyle: " +
                                   std::to_string(scores.styleScore) + "/10 \u2014 " + scores.styleReason +
                                   "\n\nTotal time: "));
    // The command ran in this process on the same facade, so this shows that it released the model
    // when it finished.
    EXPECT_FALSE(facade.isQwen35VLMLoaded());
}

TEST(TestQwen35Test, WithoutAFolderTheVariantsCheckpointIsFetched) {
    struct Case {
        std::string variant, repo, shown;
    };
    // Variant names are case-sensitive. "4bit" selects the 4-bit repository, while "4BIT" is not
    // recognised and falls back to the 8-bit one without an error.
    for (const Case& c : {Case{"4bit", "mlx-community/Qwen3.5-4B-MLX-4bit", "Qwen3.5 4B (4-bit)"},
                          Case{"4BIT", "mlx-community/Qwen3.5-4B-MLX-8bit", "Qwen3.5 4B (8-bit)"}}) {
        SCOPED_TRACE(c.variant);
        pictrel_test::Sandbox sandbox;
        fixtures::writeQwen35VLM(sandbox.hubRoot() / c.repo);
        const auto run = pictrel_test::runInProcess(
            {"test-qwen35", "hi", "--variant", c.variant, "--max-tokens", "2", "--temperature", "0"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("Loading Qwen3.5 VLM...\nVariant: " + c.shown + "\n"));
        EXPECT_THAT(run.out, HasSubstr("[Qwen3.5] VLM loaded successfully\nModel loaded.\n"));
        const auto requests = sandbox.hub().requests();
        // Without this check the loop below would pass on an empty list. The loop then requires
        // each request to name the chosen repository, so a request for the other variant fails the
        // test.
        ASSERT_FALSE(requests.empty());
        for (const fixtures::HubRequest& request : requests) EXPECT_THAT(request.target, HasSubstr(c.repo));
    }
}

// --- vlm-test ---

const std::string kMistral4Bit = "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-4bit";

// The 4-bit Mistral repository on the stand-in, its tekken.json served at
// the tokenizer's own address instead.
void writeMistralHub(const pictrel_test::Sandbox& sandbox) {
    fixtures::MistralVLMSpec spec;
    // Makes the answer known in advance. The command samples at temperature 0.7, yet the process
    // test expects exactly "hi" and 2 generated tokens.
    spec.constantHead = fixtures::hiThenEndHead();
    const fs::path repo = sandbox.hubRoot() / kMistral4Bit;
    fixtures::writeMistralVLM(repo, spec);
    // A rename does not create parent folders, so the target folder must exist first.
    fs::create_directories(sandbox.hubRoot() / fixtures::kTekkenRepo);
    // Moved, not copied: the model repository no longer holds the file. When the process test
    // finds tekken.json in the local model folder, it must have come from the tokenizer's
    // repository.
    fs::rename(repo / "tekken.json", sandbox.hubRoot() / fixtures::kTekkenRepo / "tekken.json");
}

// The prompt is fixed to "describe", so callers must pass that same word to the command.
std::string header(const std::string& image) {
    return "VLM Direct Test (no text encoder loaded first)\nImage: " + image + "\nPrompt: describe\n\n";
}

TEST(VLMTestProcessTest, ThePictureIsAnalysedAfterADownloadAndTheFlagsFollowTheLoad) {
    pictrel_test::Sandbox sandbox;
    writeMistralHub(sandbox);
    const fs::path png = writePng(sandbox.root() / "pic.png", 112, 56);
    // A separate process guarantees that both state flags start as false, whatever earlier tests
    // loaded into this process's facade.
    const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary, {"vlm-test", png.string(), "describe"},
                                          sandbox.environment());
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_THAT(run.out, StartsWith(header(png.string()) +
                                    "[TEST] Initial state:\n  isModelLoaded: false\n  isVLMLoaded: false\n\n"
                                    "[TEST] Loading VLM directly...\n"));
    // Every progress report is a line of its own.
    const std::size_t loading = run.out.find("[TEST] Loading VLM directly...\n");
    const std::size_t loaded = run.out.find("[TEST] VLM loaded!\n");
    ASSERT_NE(loaded, std::string::npos);
    // Cuts out the lines from the loading heading up to the loaded message, so that progress is
    // counted in that stretch alone.
    std::istringstream between(run.out.substr(loading, loaded - loading));
    const std::regex report(R"(  .+ \([0-9]+%\))");
    int reports = 0;
    // The whole line must match: two leading spaces, a text and a percentage in brackets. The
    // heading fails this and adds 0; two reports printed on top of each other without a line break
    // would not be counted as two.
    for (std::string line; std::getline(between, line);) reports += std::regex_match(line, report);
    EXPECT_GE(reports, 2);
    EXPECT_THAT(run.out.substr(loaded),
                StartsWith("[TEST] VLM loaded!\n\n[TEST] State after VLM load:\n  isModelLoaded: true\n"
                           "  isVLMLoaded: true\n\n[TEST] Calling analyzeImage with I2I system prompt...\n\n"
                           "[TEST] Parameters: maxTokens=2048, temp=0.7, topP=0.95, repPenalty=1.1, "
                           "repContextSize=20\n\n[TEST] Result:\nhi\n\n[TEST] Stats:\nPrompt: "));
    const std::regex summary("\\[TEST\\] Stats:\nPrompt: [0-9]+ tokens\nGenerated: 2 tokens\nSpeed: [0-9]+\\.[0-9] "
                             "tokens/s\nTime: [0-9]+\\.[0-9]{2}s\n$");
    EXPECT_TRUE(std::regex_search(run.out, summary)) << run.out;
    EXPECT_TRUE(fs::exists(sandbox.modelsRoot() / kMistral4Bit / "tekken.json"));
}

TEST(VLMTestTest, AMissingPictureStopsBeforeAnyLoad) {
    pictrel_test::Sandbox sandbox;
    const std::string missing = (sandbox.root() / "none.png").string();
    const auto run = pictrel_test::runInProcess({"vlm-test", missing, "describe"});
    EXPECT_EQ(run.status, 1);
    // The full output is compared, so nothing may be printed about state or loading. This error
    // goes to standard output, and standard error stays empty.
    EXPECT_EQ(run.out, header(missing) + "Error: Image not found: " + missing + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(sandbox.hub().requests().empty());
    EXPECT_FALSE(DuriVaruRozirizi::shared().isVLMLoaded());
}

TEST(VLMTestTest, AFileThatIsNoPictureFailsAfterTheLoad) {
    pictrel_test::Sandbox sandbox;
    writeMistralHub(sandbox);
    const fs::path text = sandbox.root() / "notes.png";
    // The file exists and has a picture's extension, so it passes the existence check that stops
    // the test above; its content is what fails, after the model is loaded.
    std::ofstream(text) << "plain text";
    const auto run = pictrel_test::runInProcess({"vlm-test", text.string(), "describe"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("isVLMLoaded: true\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("[TEST] Result:")));
    EXPECT_EQ(run.err, "Error: Image file not found: " + text.string() + "\n");
    // Releases the model that this run loaded into the shared facade, so that the check for an
    // unloaded model in the missing-picture test holds in whatever order the tests run.
    DuriVaruRozirizi::shared().unloadModel();
}

}  // namespace vision_language_commands_test
