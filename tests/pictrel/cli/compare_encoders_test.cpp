// `pictrel compare-encoders`: the statistics and the comparison against a
// plain reference, the box and the report, the refusals before anything is
// made, an embeddings-only run of the real binary on the tiny Qwen3 and
// Qwen3-VL folders, and full runs rendering both images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "base/console_output.h"
#include "cli/compare_encoders.h"
#include "cli/diagnostic_output.h"
#include "fixtures/output_capture.h"
#include "generation_world.h"
#include "mx/random.h"

namespace compare_encoders_test {

namespace fs = std::filesystem;
using compare_encoders::CompareEncoders;
using compare_encoders::EmbeddingComparison;
using compare_encoders::EmbeddingStats;
using pictrel_test::GenerationWorld;
using pictrel_test::occurrences;
using pictrel_test::pilDescription;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The cast to float32 lets a bfloat16 array be read through data<float>() too, and loses nothing,
// since float32 holds every bfloat16 value. The array has to be evaluated before its buffer is
// read.
std::vector<float> valuesOf(const mx::array& a) {
    auto f = mx::astype(a, mx::float32);
    f.eval();
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Sums in double, so the reference's own rounding stays far below the 1e-5 the tests allow. The
// 1e-8 keeps the divisor above zero: two all-zero vectors give 0 / 1e-8 = 0 instead of NaN. `b`
// must be at least as long as `a`.
double cosineOf(const std::vector<double>& a, const std::vector<double>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    return dot / (std::sqrt(na) * std::sqrt(nb) + 1e-8);
}

// Columns [from, from + width) of every row of a [tokens, w] matrix.
std::vector<double> columns(const std::vector<float>& m, int tokens, int w, int from, int width) {
    // The result runs row by row, so two matrices cut with the same arguments line up value for
    // value in cosineOf. With w = 7, from = 2 and width = 2, row 1 contributes m[9] and m[10].
    std::vector<double> out;
    for (int t = 0; t < tokens; ++t)
        for (int c = from; c < from + width; ++c) out.push_back(m[t * w + c]);
    return out;
}

// computeStats prints its figures as well as returning them. Capturing descriptor 1 keeps that
// text out of the test log, and finish() ends the capture before the caller's expectations run.
EmbeddingStats quietStats(const mx::array& e) {
    fixtures::OutputCapture quiet(1);
    auto stats = compare_encoders::computeStats(e, "x");
    quiet.finish();
    return stats;
}

EmbeddingComparison quietComparison(const mx::array& a, const mx::array& b) {
    fixtures::OutputCapture quiet(1);
    auto comparison = compare_encoders::compareEmbeddings(a, b);
    quiet.finish();
    return comparison;
}

// Each figure is worked out again with plain loops in double and compared with what the command's
// functions return. The tolerances cover float32 arithmetic; the minimum, the maximum and the
// error of an array against itself must match exactly.
TEST(CompareEncodersTest, StatisticsAndComparisonsMatchAPlainReference) {
    // Widths that three divides and that it does not (the last column then
    // belongs to no block), in bfloat16 and float32.
    for (const auto& [tokens, width, dtype] : std::vector<std::tuple<int, int, mx::Dtype>>{
             {1, 3, mx::float32}, {5, 7, mx::float32}, {9, 24, mx::bfloat16}}) {
        SCOPED_TRACE(std::to_string(tokens) + "x" + std::to_string(width));
        // The fixed keys, 1 here and 2 for `v`, give the same two different arrays on every run.
        // The cast to `dtype` comes before valuesOf reads them, so for bfloat16 the reference
        // starts from the same rounded values as the code under test.
        const auto s = mx::astype(mx::random::normal({1, tokens, width}, mx::float32, 0.5f, 2.0f, mx::random::key(1)), dtype);
        const auto v = mx::astype(mx::random::normal({1, tokens, width}, mx::float32, 0.0f, 1.0f, mx::random::key(2)), dtype);
        const auto sv = valuesOf(s), vv = valuesOf(v);
        double sum = 0, squares = 0, rows = 0, absolute = 0;
        for (float x : sv) sum += x;
        // The mean has to be complete before the next loop can sum the squared distances from it.
        const double mean = sum / sv.size();
        for (float x : sv) squares += (x - mean) * (x - mean);
        for (int t = 0; t < tokens; ++t) {
            double row = 0;
            // The cast to double comes before the product, so the squares are not rounded to
            // float32. Each token gets its own norm, and the expected figure is the average of
            // these norms, not the norm of the whole matrix.
            for (int c = 0; c < width; ++c) row += double(sv[t * width + c]) * sv[t * width + c];
            rows += std::sqrt(row);
        }
        for (std::size_t i = 0; i < sv.size(); ++i) absolute += std::abs(double(sv[i]) - vv[i]);

        const auto stats = quietStats(s);
        EXPECT_THAT(stats.shape, ElementsAre(1, tokens, width));
        EXPECT_NEAR(stats.mean, mean, 1e-5);
        EXPECT_NEAR(stats.std, std::sqrt(squares / sv.size()), 1e-5) << "the population deviation";
        // Exact equality holds here because a minimum or maximum is one of the input values, with
        // no arithmetic done on it.
        EXPECT_EQ(stats.min, *std::min_element(sv.begin(), sv.end()));
        EXPECT_EQ(stats.max, *std::max_element(sv.begin(), sv.end()));
        EXPECT_NEAR(stats.l2NormPerToken, rows / tokens, 1e-4);

        const auto c = quietComparison(s, v);
        EXPECT_NEAR(c.cosineSimilarity, cosineOf({sv.begin(), sv.end()}, {vv.begin(), vv.end()}), 1e-5);
        EXPECT_NEAR(c.mae, absolute / sv.size(), 1e-5);
        // Fatal on a wrong size, because the loop below indexes three entries.
        ASSERT_EQ(c.perLayerCosine.size(), 3u);
        // Integer division sets the block width: 3 gives 1, 24 gives 8, and 7 gives 2, so the
        // blocks are columns 0-1, 2-3 and 4-5 while column 6 counts only in the global figures.
        const int block = width / 3;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(c.perLayerCosine[k],
                        cosineOf(columns(sv, tokens, width, k * block, block), columns(vv, tokens, width, k * block, block)),
                        1e-5);

        // Against itself every difference is exactly zero, so the error can be tested for
        // equality. The cosines still go through square roots and a division, so they only come
        // close to 1.
        const auto same = quietComparison(s, s);
        EXPECT_THAT(same.cosineSimilarity, FloatNear(1.0f, 1e-5f));
        EXPECT_EQ(same.mae, 0.0f);
        EXPECT_THAT(same.perLayerCosine, ElementsAre(FloatNear(1.0f, 1e-5f), FloatNear(1.0f, 1e-5f), FloatNear(1.0f, 1e-5f)));
    }
    // With all-zero input both norms are 0, and a plain quotient would be 0 / 0. The comparison
    // must return 0 here, not NaN, which would fail the equality.
    const auto zeros = mx::zeros({1, 2, 6}, mx::float32);
    EXPECT_EQ(quietComparison(zeros, zeros).cosineSimilarity, 0.0f);
}

// Off a terminal, as here, the first report of a download is a whole line.
TEST(CompareEncodersTest, DownloadProgressShowsTheWholePercentage) {
    if (console_output::isTerminal()) GTEST_SKIP() << "standard output is a terminal";
    const double nan = std::nan("");
    // The percentage is cut, not rounded: 0.755 is 75.5 percent and shows as 75. NaN, infinity and
    // 1e300 have no integer they could be converted to, so they show as a question mark.
    for (const auto& [fraction, shown] : std::vector<std::pair<double, std::string>>{
             {0.755, "75"}, {0.0, "0"}, {1.0, "100"}, {nan, "?"}, {INFINITY, "?"}, {1e300, "?"}}) {
        fixtures::OutputCapture out(1);
        // A new reporter for each case makes every call a first report, whatever the case before
        // it printed.
        diagnostic_output::progressReporter()(fraction, "Downloading");
        EXPECT_EQ(out.finish(), "  [" + shown + "%] Downloading\n") << fraction;
    }
}

// The figures can be checked by hand. The mean is 21 / 6 = 3.5, the squared distances add up to
// 17.5, and sqrt(17.5 / 6) = 1.707825. The row norms are sqrt(14) = 3.7417 and sqrt(77) = 8.7750,
// which average 6.2583. The width of 3 makes each block a single column of positive values, so its
// cosine is 1.
TEST(CompareEncodersTest, StatisticsPrintFiveLines) {
    const auto e = mx::array(std::vector<float>{1, 2, 3, 4, 5, 6}, {1, 2, 3});
    fixtures::OutputCapture out(1);
    compare_encoders::computeStats(e, "Qwen3-4B");
    compare_encoders::compareEmbeddings(e, e);
    EXPECT_EQ(out.finish(),
              "  Qwen3-4B:\n    Shape: [1, 2, 3]\n    Mean: 3.500000  Std: 1.707825\n    Min: 1.000000  Max: 6.000000\n"
              "    L2 norm/token: 6.2583\n  Cosine similarity (global): 1.000000\n  MAE: 0.000000\n"
              "  Per-layer cosine [9, 18, 27]: 1.0000, 1.0000, 1.0000\n");
}

TEST(CompareEncodersTest, TheBoxAndTheReportNameTheEncoders) {
    CompareEncoders command;
    command.prompt = "a lighthouse on a cliff above a stormy sea at dusk, ölfarben";
    // The values are positional: label, shape, mean, deviation, minimum, maximum, norm per token.
    // The minimum and maximum appear only in the report, not in the box.
    const EmbeddingStats standard{"Qwen3-4B", {1, 512, 192}, 0.1f, 1.0f, -3.25f, 2.5f, 13.0f};
    const EmbeddingStats vl{"Qwen3-VL 4B (4-bit)", {1, 512, 192}, -0.0125f, 0.75f, -1.0f, 1.0f, 7.5f};
    const EmbeddingComparison comparison{0.875f, 0.3f, {1.0f, 0.5f, 0.25f}};
    const auto box = command.reportBox(standard, vl, comparison);
    EXPECT_THAT(box, ElementsAre("╔══════════════════════════════════════════════════╗",
                                 "║       Encoder Comparison Report                 ║",
                                 "╠══════════════════════════════════════════════════╣",
                                 "║ Prompt: \"a lighthouse on a cliff above a stormy s\"",
                                 "╠══════════════════════════════════════════════════╣",
                                 "║ Qwen3-4B (standard):                            ║",
                                 "║   Mean=0.100000 Std=1.000000 L2=13.0000",
                                 "║ Qwen3-VL 4B (4-bit) (vision-language):          ║",
                                 "║   Mean=-0.012500 Std=0.750000 L2=7.5000",
                                 "╠══════════════════════════════════════════════════╣",
                                 "║ Cosine similarity: 0.875000", "║ MAE: 0.300000",
                                 "║ Per-layer cosine [9,18,27]: 1.0000, 0.5000, 0.2500",
                                 "╚══════════════════════════════════════════════════╝"));
    // A cut that falls on a two-byte character keeps it whole.
    command.prompt = std::string(39, 'a') + "ölfarben";
    // The 39 letters and the two bytes of "ö" make 40 characters but 41 bytes, so a cut after 40
    // bytes would leave half a character. Entry 3 of the box is the prompt line.
    EXPECT_EQ(command.reportBox(standard, vl, comparison)[3], "║ Prompt: \"" + std::string(39, 'a') + "ö\"");

    command.prompt = "a cat";
    command.seed = 7;
    command.width = 64;
    command.height = 48;
    command.steps = 2;
    // Unlike the box, which prints a fixed number of decimals, the report writes each float in its
    // shortest form: 0.1f is "0.1", not "0.100000", and a whole number keeps one decimal, as in
    // "13.0".
    const std::string body =
        "Prompt: \"a cat\"\nSeed: 7\nSize: 64x48\nSteps: 2\n\nQwen3-4B (standard):\n  Shape: [1, 512, 192]\n"
        "  Mean: 0.1  Std: 1.0\n  Min: -3.25  Max: 2.5\n  L2 norm/token: 13.0\n\nQwen3-VL 4B (4-bit) (vision-language):\n"
        "  Shape: [1, 512, 192]\n  Mean: -0.0125  Std: 0.75\n  Min: -1.0  Max: 1.0\n  L2 norm/token: 7.5\n\n"
        "Comparison:\n  Cosine similarity (global): 0.875\n  MAE: 0.3\n  Per-layer cosine [layer 9, 18, 27]: 1.0, 0.5, 0.25";
    // The time changes from run to run, so only its form is checked. The EndsWith below starts at
    // the closing "Z", which ties the body to the date line with nothing in between.
    const std::regex dated("=== Text Encoder Comparison Report ===\nDate: 20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z\n");
    const std::string images = "\n\nImages:\n  Standard: standard_qwen3.png\n  VL:       vl_qwen3vl.png";
    std::string report = command.buildReport(standard, vl, comparison);
    EXPECT_TRUE(std::regex_search(report, dated)) << report;
    EXPECT_THAT(report, EndsWith("Z\n" + body + images));
    // With embeddingsOnly set, the report stops after the per-layer cosines, without the image
    // names and without a final newline.
    command.embeddingsOnly = true;
    report = command.buildReport(standard, vl, comparison);
    EXPECT_THAT(report, EndsWith("Z\n" + body));
}

TEST(CompareEncodersTest, BadModelsAndVariantsAreRefusedBeforeAFolderIsMade) {
    pictrel_test::Sandbox sandbox;
    // Only the path is built here. The test never creates the folder, so finding it after a run
    // would mean the command made it before checking its options.
    const fs::path dir = sandbox.root() / "cmp";
    // The first case shows that model names are case-sensitive. The third gives no --model and is
    // measured against klein-4b, the default. The last two variants are valid names and fail only
    // because their size differs from the model's.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--model", "Klein-4b"}, "Invalid model: Klein-4b. Use klein-4b or klein-9b"},
        {{"--vl-variant", "qwen3vl-4b-8bit"},
         "Invalid VL variant: qwen3vl-4b-8bit. Use vl-4b-8bit, vl-4b-4bit, vl-8b-8bit, vl-8b-4bit"},
        {{"--vl-variant", "vl-8b-8bit"}, "VL variant vl-8b-8bit does not match --model klein-4b. Use vl-4b-8bit or vl-4b-4bit"},
        {{"--model", "klein-9b", "--vl-variant", "vl-4b-4bit"},
         "VL variant vl-4b-4bit does not match --model klein-9b. Use vl-8b-8bit or vl-8b-4bit"},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<std::string> args = {"compare-encoders", "a cat", "--output-dir", dir.string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = pictrel_test::runInProcess(args);
        // Bad arguments end with status 64 and the usage text. The empty standard output shows
        // that the refusal comes before even the heading is printed.
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith("Error: " + message + "\nUsage: pictrel compare-encoders <prompt>"));
        EXPECT_FALSE(fs::exists(dir));
    }
}

// The tiny klein-4b Qwen3 where the facade looks for it and a Qwen3-VL folder.
struct Encoders {
    // The spec of the vision-language encoder can be replaced, so a test can write one whose
    // embeddings have another width. The standard encoder goes under the models root because the
    // runs pass no path for it, while `folder` is handed over with --vl-model-path.
    explicit Encoders(const pictrel_test::Sandbox& sandbox, fixtures::Qwen3EncoderSpec vl = fixtures::teQwen3VLSpec())
        : folder(sandbox.root() / "vl") {
        fixtures::writeQwen3TextEncoder(sandbox.modelsRoot() / "lmstudio-community/Qwen3-4B-MLX-8bit",
                                        fixtures::teQwen3Q8Spec());
        fixtures::writeQwen3TextEncoder(folder, vl);
    }
    fs::path folder;
};

// The value of "<key>: <number>" in the text.
float valueAfter(const std::string& text, const std::string& key, std::size_t from = 0) {
    // The key must end right where the number begins, and it may span lines to pick one section's
    // figure out of several with the same label. A missing key fails the test without stopping it
    // and returns NAN, which keeps substr from being called with a position that does not exist.
    const auto at = text.find(key, from);
    EXPECT_NE(at, std::string::npos) << key;
    return at == std::string::npos ? NAN : std::stof(text.substr(at + key.size()));
}

TEST(CompareEncodersProcessTest, AnEmbeddingsOnlyRunComparesTheTwoEncoders) {
    pictrel_test::Sandbox sandbox;
    const Encoders encoders(sandbox);
    const fs::path dir = sandbox.root() / "cmp";
    const std::string prompt = "a lighthouse on a cliff above a stormy sea at dusk";
    // The quantization "bogus" is there on purpose: an embeddings-only run builds no image
    // pipeline, so it must succeed with a value that makes a rendering run fail.
    const auto run = fixtures::runProcess(pictrel_test::kPictrelBinary,
                                          {"compare-encoders", prompt, "--embeddings-only", "--vl-model-path",
                                           encoders.folder.string(), "-w", "64", "-h", "64", "--output-dir",
                                           dir.string(), "--transformer-quant", "bogus"},
                                          sandbox.environment());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("=== Text Encoder Comparison: Qwen3-4B vs Qwen3-VL-4B ===\nPrompt: \"" + prompt +
                                    "\"\nSeed: 42\nSize: 64x64\nSteps: 4\nVL model path: " + encoders.folder.string() +
                                    "\n\n--- Step 1: Loading Qwen3-4B (standard) ---\n"));
    EXPECT_THAT(run.out, HasSubstr("\n\n--- Step 2: Loading Qwen3-VL-4B (vision-language) ---\n"));
    // The encoders' figures are not known in advance, so the pattern fixes only the labels, the
    // shape and the number of decimals.
    const std::regex stats("  Qwen3-VL-4B:\n    Shape: \\[1, 512, 192\\]\n    Mean: -?[0-9]+\\.[0-9]{6}  Std: [0-9]+\\.[0-9]{6}\n"
                           "    Min: -?[0-9]+\\.[0-9]{6}  Max: -?[0-9]+\\.[0-9]{6}\n    L2 norm/token: [0-9]+\\.[0-9]{4}\n"
                           "  Encoding time: [0-9]+\\.[0-9]s\n");
    EXPECT_TRUE(std::regex_search(run.out, stats)) << run.out;
    EXPECT_EQ(occurrences(run.out, "\n  Encoding time: "), 2u);
    // The cosines may carry a minus sign, but the MAE may not, being an average of absolute
    // differences.
    const std::regex comparison("\n--- Step 3: Comparing embeddings ---\n  Cosine similarity \\(global\\): -?[0-9.]+\n"
                                "  MAE: [0-9.]+\n  Per-layer cosine \\[9, 18, 27\\]: -?[0-9.]+, -?[0-9.]+, -?[0-9.]+\n\n╔");
    EXPECT_TRUE(std::regex_search(run.out, comparison)) << run.out;
    EXPECT_THAT(run.out, HasSubstr("║ Prompt: \"" + prompt.substr(0, 40) + "\"\n"));
    EXPECT_THAT(run.out, HasSubstr("╝\n\nReport saved: " + dir.string() + "/report.txt\nTotal time: "));
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nTotal time: [0-9]+\\.[0-9]s\n$")));

    // The report holds the same figures in their shortest form, and no images.
    const std::string report = fixtures::readFile((dir / "report.txt").string());
    EXPECT_THAT(report, HasSubstr("Prompt: \"" + prompt + "\"\n"));
    EXPECT_THAT(report, Not(HasSubstr("Images:")));
    // Both encoders print a "Mean: " line, the standard one first, so the search for the second
    // has to start at the vision-language heading.
    const auto vlAt = run.out.find("  Qwen3-VL-4B:");
    char shown[32];
    // The report's short form is read back as a float and printed with six decimals, which must
    // give the console's text again: "0.1" would become "0.100000".
    std::snprintf(shown, sizeof shown, "%.6f", valueAfter(report, "Qwen3-VL-4B (vision-language):\n  Shape: [1, 512, 192]\n  Mean: "));
    EXPECT_EQ(shown, run.out.substr(run.out.find("Mean: ", vlAt) + 6, std::string(shown).size()));
    std::snprintf(shown, sizeof shown, "%.6f", valueAfter(report, "MAE: "));
    EXPECT_THAT(run.out, HasSubstr("  MAE: " + std::string(shown) + "\n"));
    // The report was read from this folder above, so a count of one leaves no room for an image.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "report.txt alone";
}

// The tiny transformer and autoencoder, the two encoders, and the arguments
// of a run rendering 64 × 48 images in two steps into <root>/cmp.
struct Renders {
    // Members are initialised in the order they are declared, and each relies on those before it:
    // the encoders are written into the world's sandbox, and `args` copies both folder paths.
    // Moving `args` up would read paths that do not exist yet.
    GenerationWorld world;
    Encoders encoders{world.sandbox()};
    fs::path dir = world.root() / "cmp";
    std::vector<std::string> args = {"compare-encoders", "a cat", "--vl-model-path", encoders.folder.string(),
                                     "-w", "64", "-h", "48", "-s", "2", "--output-dir", dir.string()};
    Renders() { world.pipelineWorld().writeComponents(pictrel_test::TransformerVariant::klein4B_8bit); }
};

TEST(CompareEncodersTest, ABadQuantizationFailsAfterTheBoxWithNothingWritten) {
    Renders r;
    r.args.insert(r.args.end(), {"--transformer-quant", "bogus"});
    const auto run = pictrel_test::runInProcess(r.args);
    // This is the status of a usage error, yet it comes late: the output already ends with the
    // bottom edge of the box, so both encoders have run and been compared by then.
    EXPECT_EQ(run.status, 64);
    EXPECT_THAT(run.out, EndsWith("╝\n"));
    EXPECT_THAT(run.err, HasSubstr("\nError: Invalid transformer quantization: bogus\nUsage: "));
    // is_empty throws when the path is missing, so this also shows that the folder was made. Not
    // even the report is left in it.
    EXPECT_TRUE(fs::is_empty(r.dir));
}

TEST(CompareEncodersTest, AFullRunRendersBothImagesThroughOnePipeline) {
    Renders r;
    const fs::path& dir = r.dir;
    const auto run = pictrel_test::runInProcess(r.args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto a = run.out.find("\n\n--- Step 4a: Generating image with Qwen3-4B embeddings ---\n");
    const auto b = run.out.find("\n\n--- Step 4b: Generating image with Qwen3-VL-4B embeddings ---\n");
    // The slices below need this order, because b - a is unsigned and would wrap around if the
    // headings were swapped.
    ASSERT_LT(a, b);
    // The pipeline's log lines follow the open progress text.
    for (const std::string& step : {run.out.substr(a, b - a), run.out.substr(b)}) {
        // Each progress text starts with a carriage return, so on a terminal it overwrites the one
        // before. The total of 2 comes from "-s 2", and both images must count through it.
        EXPECT_THAT(step, HasSubstr("\r  Step 1/2"));
        EXPECT_THAT(step, HasSubstr("\r  Step 2/2"));
    }
    // The first slice stops where the newlines of the 4b heading begin, so it ends in the bare
    // file name.
    EXPECT_THAT(run.out.substr(a, b - a), EndsWith("\n\n  Saved: " + dir.string() + "/standard_qwen3.png"));
    EXPECT_THAT(run.out.substr(b), HasSubstr("\n\n  Saved: " + dir.string() + "/vl_qwen3vl.png\n\nReport saved: "));
    EXPECT_EQ(occurrences(run.out, "Loading transformer for"), 1u) << "one pipeline";
    // Width and height differ, so a swap of the two anywhere on the way to the file would show up
    // here.
    EXPECT_EQ(pilDescription(dir / "standard_qwen3.png"), "PNG 64x48 RGB");
    EXPECT_EQ(pilDescription(dir / "vl_qwen3vl.png"), "PNG 64x48 RGB");
    // Both images come from the same prompt and settings and differ only in their embeddings.
    // Equal files would mean that one encoder's output had been used twice.
    EXPECT_NE(fixtures::readFile((dir / "standard_qwen3.png").string()), fixtures::readFile((dir / "vl_qwen3vl.png").string()));
    EXPECT_THAT(fixtures::readFile((dir / "report.txt").string()), EndsWith("\n\nImages:\n  Standard: standard_qwen3.png\n  VL:       vl_qwen3vl.png"));
}

TEST(CompareEncodersTest, AVLModelOfTheOtherSizeFailsNamingBothShapes) {
    pictrel_test::Sandbox sandbox;
    auto wide = fixtures::teQwen3VLSpec();
    // The embeddings are three times as wide as the hidden size, so 96 gives 288 columns against
    // the standard encoder's 192.
    wide.hidden = 96;
    const Encoders encoders(sandbox, wide);
    const fs::path dir = sandbox.root() / "cmp";
    const auto run = pictrel_test::runInProcess(
        {"compare-encoders", "a cat", "--vl-model-path", encoders.folder.string(), "--output-dir", dir.string()});
    // The arguments are valid, so this is status 1 and not 64: the mismatch shows only once both
    // encoders have produced their embeddings. It is reported before the Step 3 heading, and the
    // output folder exists by then but stays empty.
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, EndsWith("\nError: Cannot compare embeddings of different shapes: Qwen3-4B [1, 512, 192], "
                                  "Qwen3-VL-4B [1, 512, 288] (use a Qwen3-VL model of the --model size)\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Step 3")));
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace compare_encoders_test
