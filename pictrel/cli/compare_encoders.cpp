/*
 * Runs one prompt through two text encoders in turn and measures how far apart their embeddings
 * lie. The options are first checked and turned into a plan; then each encoder is loaded into the
 * shared facade, its embedding is evaluated and measured, and the encoder is unloaded before the
 * next one is loaded. Both embeddings must have the same shape before they are compared. The
 * statistics and the comparison feed a boxed summary on the console and, at the very end, a report
 * file. Between those two outputs one pipeline renders an image from each embedding, unless only
 * embeddings are wanted.
 */
#include "cli/compare_encoders.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/console_output.h"
#include "base/float_text.h"
#include "base/utf8.h"
#include "cli/diagnostic_output.h"
#include "cli/generation_steps.h"
#include "core/save_image.h"
#include "encoders/duri_varu_rozirizi.h"
#include "flux2/quantization_config.h"
#include "hub/hub_token.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace compare_encoders {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using console_output::printLine;
using duri_varu_rozirizi::DuriVaruRozirizi;
using klein_embeddings::KleinVariant;
using text_encoder_model_registry::Qwen3VLVariant;
using zedu2_config::Zedu2Model;

// Both extractions get this same limit; with different values the token counts, and so the shapes,
// could differ and the comparison would be refused.
constexpr int kMaxLength = 512;
// Added to the product of the norms, so that an all-zero vector gives 0 / 1e-8 = 0 and not 0 / 0.
constexpr float kEpsilon = 1e-8f;
constexpr std::size_t kBoxPromptCharacters = 40;
constexpr std::size_t kBoxHeadingWidth = 49;
// The border character takes three bytes in UTF-8, so the line is built by appending a string
// fifty times; the fill constructor of std::string repeats a single char.
const std::string kBoxBorder = [] {
    std::string line;
    for (int i = 0; i < 50; ++i) line += "═";
    return line;
}();

// The format must hold exactly one floating-point conversion. The buffer is ample for the formats
// used here: the most negative float under "%.6f" takes 47 characters.
std::string fixed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Joins the dimensions in order, so {1, 512, 7680} becomes "[1, 512, 7680]" and an empty shape
// "[]".
std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Forces the evaluation of the array, which must hold a single element; the reductions below meet
// this by reducing over everything first.
float scalar(const mx::array& a) { return a.item<float>(); }

// Cosine similarity of two arrays taken as single vectors.
float cosine(const mx::array& a, const mx::array& b) {
    // Both arrays need the same shape, because the products are taken element by element. For (3,
    // 4) and (4, 3) the dot product is 24 and the norms multiply to 25, which gives about 0.96.
    const auto dot = mx::sum(mx::multiply(a, b));
    const auto norms = mx::multiply(mx::sqrt(mx::sum(mx::square(a))), mx::sqrt(mx::sum(mx::square(b))));
    return scalar(mx::divide(dot, mx::add(norms, mx::array(kEpsilon))));
}

// [1, L, W] as float32 rows [L, W].
mx::array rows(const mx::array& embedding) { return mx::squeeze(mx::astype(embedding, mx::float32), 0); }

// The first `count` characters of the text (UTF-8 sequences, a broken byte
// counting as one).
std::string firstCharacters(const std::string& text, std::size_t count) {
    // Here `at` counts bytes and `seen` counts characters. With "héllo" and a count of 2, h moves
    // `at` to 1 and é to 3, so the cut falls after the whole é. The minimum step of 1 keeps the
    // loop moving where no valid sequence starts.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen)
        at += std::max<std::size_t>(1, base::utf8SequenceAt(text, at));
    return text.substr(0, at);
}

// "║ " + heading, padded to the box's inner width, and the right bar.
std::string boxHeading(const std::string& heading) {
    // The width is measured in bytes, which equals the columns shown as long as the heading is
    // ASCII. "Qwen3-4B (standard):" has 20 characters, 21 with the leading space, and gets 28 more
    // spaces. A longer heading is not cut.
    std::string line = " " + heading;
    if (line.size() < kBoxHeadingWidth) line.append(kBoxHeadingWidth - line.size(), ' ');
    return "║" + line + "║";
}

// Gives every value the same number of decimals, for the console; the report file uses the
// shortest form below instead.
std::string joined(const std::vector<float>& values, const char* format) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + fixed(format, values[i]);
    return text;
}

std::string joinedShortest(const std::vector<float>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + float_text::floatText(values[i]);
    return text;
}

// "2025-03-01T14:05:09Z".
std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The reentrant call fills the caller's struct and does not use the C library's shared one.
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Takes the heading from the caller and leaves the label inside the statistics unused, so the
// caller decides how the encoder is described.
std::vector<std::string> statsReportLines(const EmbeddingStats& s, const std::string& heading) {
    using float_text::floatText;
    return {heading,
            "  Shape: " + shapeText(s.shape),
            "  Mean: " + floatText(s.mean) + "  Std: " + floatText(s.std),
            "  Min: " + floatText(s.min) + "  Max: " + floatText(s.max),
            "  L2 norm/token: " + floatText(s.l2NormPerToken)};
}

// Replaces the file whole: written beside it, then renamed over it.
base::Result<void> writeAtomically(const std::string& path, const std::string& text) {
    // The temporary file sits in the same directory, so the rename stays within one file system
    // and a reader of the path finds either the old text or the whole new one.
    const std::string temporary = path + ".partial";
    {
        // The inner block closes the stream before the rename, so the file is complete and no
        // longer held open when it takes its final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // This one test also covers a failed open and a failed write: either leaves the stream in
        // a failed state, which flush does not clear.
        if (!out.flush()) return base::fail("fileWriteError", "Cannot write " + path);
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        // The leftover is removed on a best-effort basis: the removal overwrites `error`, but the
        // returned message no longer depends on it.
        fs::remove(temporary, error);
        return base::fail("fileWriteError", "Cannot write " + path);
    }
    return {};
}

// Measured on the steady clock, so a change of the system time during a long run does not distort
// the result.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What a run compares, from its options.
struct Plan {
    // The same model size in two types: `klein` selects the encoders, `model` the image pipeline.
    // The two must be set together.
    KleinVariant klein;
    Zedu2Model model;
    std::string standardName;
    std::string vlName;
    // Empty when no variant was asked for; the choice is then left to the loader, and `vlName`
    // holds the family name without a quantization.
    std::optional<Qwen3VLVariant> vlVariant;
};

// Looks at the options alone and loads nothing, so a bad model or variant is reported before the
// output directory is created or any weights are read.
command::Expected<Plan> plan(const std::string& model, const std::optional<std::string>& vlVariant) {
    const bool four = model == "klein-4b";
    if (!four && model != "klein-9b")
        return std::unexpected(command::ValidationError{"Invalid model: " + model + ". Use klein-4b or klein-9b"});
    Plan p{four ? KleinVariant::klein4B : KleinVariant::klein9B, four ? Zedu2Model::klein4B : Zedu2Model::klein9B,
           four ? "Qwen3-4B" : "Qwen3-8B", four ? "Qwen3-VL-4B" : "Qwen3-VL-8B", std::nullopt};
    if (!vlVariant) return p;
    // The option leaves out the prefix that the registry's raw values carry: "vl-4b-8bit" is
    // looked up as "qwen3vl-4b-8bit".
    p.vlVariant = text_encoder_model_registry::fromRawValue<Qwen3VLVariant>("qwen3" + *vlVariant);
    if (!p.vlVariant)
        return std::unexpected(command::ValidationError{"Invalid VL variant: " + *vlVariant +
                                                        ". Use vl-4b-8bit, vl-4b-4bit, vl-8b-8bit, vl-8b-4bit"});
    // The embeddings of the two sizes differ in width and cannot be compared.
    if (text_encoder_model_registry::kleinVariant(*p.vlVariant) != p.klein)
        return std::unexpected(command::ValidationError{
            "VL variant " + *vlVariant + " does not match --model " + model +
            (four ? ". Use vl-4b-8bit or vl-4b-4bit" : ". Use vl-8b-8bit or vl-8b-4bit")});
    // Replaces the family name set above by that of the exact variant, which then appears in the
    // console headings, the summary and the report.
    p.vlName = std::string(text_encoder_model_registry::facts(*p.vlVariant).displayName);
    return p;
}

// Encodes the prompt with the loaded encoder, prints its statistics and the
// time since `start`, then releases the encoder.
base::Result<std::pair<mx::array, EmbeddingStats>> encodeAndRelease(const base::Result<mx::array>& extracted,
                                                                     const std::string& label,
                                                                     Clock::time_point start) {
    // The extraction has already run as an argument of the call, so its error is passed on here,
    // before the embedding is touched.
    if (!extracted) return std::unexpected(extracted.error());
    mx::array embedding = *extracted;
    // Arrays are computed lazily, so the embedding is forced here while the encoder's weights are
    // still loaded. Without this the result could keep those weights alive through its pending
    // graph after the unload.
    embedding.eval();
    auto stats = computeStats(embedding, label);
    // The callers start their clock before loading the model, so this figure covers loading,
    // extraction and the statistics as well as the encoding itself.
    printLine("  Encoding time: " + fixed("%.1f", secondsSince(start)) + "s");
    DuriVaruRozirizi::shared().unloadKleinModel();
    // Clearing the cache comes after the unload, since only buffers that have already been
    // released can be handed back. This makes room for the next encoder or the image pipeline.
    mx::clear_cache();
    return std::pair{embedding, std::move(stats)};
}

}  // namespace

EmbeddingStats computeStats(const mx::array& embedding, const std::string& label) {
    // Converted to float32 first, so the sums are not taken in the narrower type the encoder may
    // return; the shape is still read from the original array.
    const auto flat = mx::reshape(mx::astype(embedding, mx::float32), {-1});
    EmbeddingStats s;
    s.label = label;
    s.shape = embedding.shape();
    const auto mean = mx::mean(flat);
    s.mean = scalar(mean);
    // Divides by the number of values and not by one less: for 1 and 3 the mean is 2 and the
    // result is 1.
    s.std = scalar(mx::sqrt(mx::mean(mx::square(mx::subtract(flat, mean)))));
    s.min = scalar(mx::min(flat));
    s.max = scalar(mx::max(flat));
    // Summing over axis 1 leaves one squared norm per token, and the mean is taken after the root.
    // Rows (3, 4) and (0, 0) have norms 5 and 0, so the result is 2.5.
    s.l2NormPerToken = scalar(mx::mean(mx::sqrt(mx::sum(mx::square(rows(embedding)), 1))));
    printLine("  " + label + ":");
    printLine("    Shape: " + shapeText(s.shape));
    printLine("    Mean: " + fixed("%.6f", s.mean) + "  Std: " + fixed("%.6f", s.std));
    printLine("    Min: " + fixed("%.6f", s.min) + "  Max: " + fixed("%.6f", s.max));
    printLine("    L2 norm/token: " + fixed("%.4f", s.l2NormPerToken));
    return s;
}

// The shapes must already be equal, which run() checks before calling. The row form serves the
// column blocks below, the flat form the global figures.
EmbeddingComparison compareEmbeddings(const mx::array& standard, const mx::array& vl) {
    const auto s = rows(standard);
    const auto v = rows(vl);
    const auto a = mx::reshape(s, {-1});
    const auto b = mx::reshape(v, {-1});
    EmbeddingComparison c;
    c.cosineSimilarity = cosine(a, b);
    c.mae = scalar(mx::mean(mx::abs(mx::subtract(a, b))));
    const int tokens = s.shape()[0];
    // The width is split into three equal blocks: for W = 12 each has 4 columns, namely 0-3, 4-7
    // and 8-11. If W were not a multiple of 3, the columns left over would count in the global
    // figures but in no block.
    const int block = s.shape()[1] / 3;
    for (int k = 0; k < 3; ++k) {
        const auto columns = [&](const mx::array& x) {
            // The end of a slice is exclusive, so neighbouring blocks share no column. All tokens
            // are kept, and the block is flattened into one vector for cosine().
            return mx::reshape(mx::slice(x, {0, k * block}, {tokens, k * block + block}), {-1});
        };
        c.perLayerCosine.push_back(cosine(columns(s), columns(v)));
    }
    printLine("  Cosine similarity (global): " + fixed("%.6f", c.cosineSimilarity));
    printLine("  MAE: " + fixed("%.6f", c.mae));
    printLine("  Per-layer cosine [9, 18, 27]: " + joined(c.perLayerCosine, "%.4f"));
    return c;
}

// Returns the lines without printing them. The number formats match those of the console output
// above, and the prompt is shortened by characters so that no UTF-8 sequence is split.
std::vector<std::string> CompareEncoders::reportBox(const EmbeddingStats& standard, const EmbeddingStats& vl,
                                                    const EmbeddingComparison& comparison) const {
    const auto statistics = [](const EmbeddingStats& s) {
        return "║   Mean=" + fixed("%.6f", s.mean) + " Std=" + fixed("%.6f", s.std) + " L2=" +
               fixed("%.4f", s.l2NormPerToken);
    };
    return {"╔" + kBoxBorder + "╗",
            boxHeading("      Encoder Comparison Report"),
            "╠" + kBoxBorder + "╣",
            "║ Prompt: \"" + firstCharacters(prompt, kBoxPromptCharacters) + "\"",
            "╠" + kBoxBorder + "╣",
            boxHeading(standard.label + " (standard):"),
            statistics(standard),
            boxHeading(vl.label + " (vision-language):"),
            statistics(vl),
            "╠" + kBoxBorder + "╣",
            "║ Cosine similarity: " + fixed("%.6f", comparison.cosineSimilarity),
            "║ MAE: " + fixed("%.6f", comparison.mae),
            "║ Per-layer cosine [9,18,27]: " + joined(comparison.perLayerCosine, "%.4f"),
            "╚" + kBoxBorder + "╝"};
}

// Unlike the box, the report keeps the whole prompt and records the seed, size and steps, so the
// run can be repeated from it. It reads the clock, so two calls with equal arguments can give
// different text.
std::string CompareEncoders::buildReport(const EmbeddingStats& standard, const EmbeddingStats& vl,
                                         const EmbeddingComparison& comparison) const {
    std::vector<std::string> lines = {"=== Text Encoder Comparison Report ===",
                                      "Date: " + utcNow(),
                                      "Prompt: \"" + prompt + "\"",
                                      "Seed: " + std::to_string(seed),
                                      "Size: " + std::to_string(width) + "x" + std::to_string(height),
                                      "Steps: " + std::to_string(steps),
                                      ""};
    for (auto& line : statsReportLines(standard, standard.label + " (standard):")) lines.push_back(std::move(line));
    lines.push_back("");
    for (auto& line : statsReportLines(vl, vl.label + " (vision-language):")) lines.push_back(std::move(line));
    lines.insert(lines.end(), {"", "Comparison:",
                               "  Cosine similarity (global): " + float_text::floatText(comparison.cosineSimilarity),
                               "  MAE: " + float_text::floatText(comparison.mae),
                               "  Per-layer cosine [layer 9, 18, 27]: " + joinedShortest(comparison.perLayerCosine)});
    // This run wrote no images to name.
    if (!embeddingsOnly)
        lines.insert(lines.end(), {"", "Images:", "  Standard: standard_qwen3.png", "  VL:       vl_qwen3vl.png"});
    std::string text;
    // The line break goes between lines, so the text does not end with one.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// Both images get the same prompt, seed, size, steps and guidance from the fields, so the
// embedding is the one input that differs between the two requests.
command::Outcome CompareEncoders::renderImage(zedu2_pipeline::Zedu2Pipeline& pipeline, const Render& render) const {
    printLine();
    printLine(std::string("--- Step ") + render.step + ": Generating image with " + render.encoded->second.label +
              " embeddings ---");
    zedu2_pipeline::GenerationRequest request;
    request.prompt = prompt;
    request.height = height;
    request.width = width;
    request.steps = steps;
    request.guidance = guidance;
    request.seed = seed;
    request.precomputedEmbeddings = render.encoded->first;
    request.onProgress = [](int step, int total) {
        // The carriage return makes each step overwrite the one before; the empty printLine after
        // the generation ends that line before the path is shown.
        diagnostic_output::writeRaw("\r  Step " + std::to_string(step) + "/" + std::to_string(total));
    };
    const auto image = pipeline.generateTextToImage(request);
    if (!image) return std::unexpected(image.error());
    printLine();
    // The file name brings its own leading slash, so the two parts are simply joined.
    const std::string path = outputDir + render.fileName;
    if (auto saved = save_image::saveImage(*image, path); !saved) return std::unexpected(saved.error());
    printLine("  Saved: " + path);
    return {};
}

void CompareEncoders::declare(CLI::App& app) {
    // Replaces the library's default help flag, which also claims -h; that letter is needed for
    // the height below, and registering it twice would be refused.
    app.set_help_flag("--help", "Print this help message and exit");
    app.add_option("prompt", prompt, "Text prompt for comparison")->required();
    app.add_option("--model", model, "Model variant: klein-4b, klein-9b");
    app.add_option("--seed", seed, "Random seed for reproducible generation")->check(generation_steps::unsignedValue());
    app.add_option("-w,--width", width, "Image width");
    app.add_option("-h,--height", height, "Image height");
    app.add_option("-s,--steps", steps, "Denoising steps (default: 4 for Klein)");
    app.add_option("-g,--guidance", guidance, "Guidance scale");
    app.add_option("--output-dir", outputDir, "Output directory for comparison results");
    app.add_option("--transformer-quant", transformerQuant, "Transformer quantization: bf16, qint8, int4");
    // The optional fields stay empty unless their option is given, and run() tells "not given"
    // from a value by that.
    app.add_option("--vl-model-path", vlModelPath, "Local path to Qwen3-VL model (if not set, auto-downloads)");
    app.add_option("--vl-variant", vlVariant,
                   "Qwen3-VL variant: vl-4b-8bit, vl-4b-4bit, vl-8b-8bit, vl-8b-4bit (auto-detected if not set)");
    app.add_option("--hf-token", hfToken, "HuggingFace token for gated models");
    app.add_flag("--embeddings-only", embeddingsOnly, "Skip image generation (embeddings comparison only)");
}

command::Outcome CompareEncoders::run() {
    const auto start = Clock::now();
    const auto p = plan(model, vlVariant);
    if (!p) return std::unexpected(p.error());
    std::error_code error;
    // Creates missing parent directories too and reports no error if the directory already exists.
    // Doing it now makes an unusable path fail before the long encoding work.
    fs::create_directories(outputDir, error);
    if (error) return std::unexpected(base::Error{"fileWriteError", "Cannot create " + outputDir + ": " + error.message()});

    printLine("=== Text Encoder Comparison: " + p->standardName + " vs " + p->vlName + " ===");
    printLine("Prompt: \"" + prompt + "\"");
    printLine("Seed: " + std::to_string(seed));
    printLine("Size: " + std::to_string(width) + "x" + std::to_string(height));
    printLine("Steps: " + std::to_string(steps));
    if (vlModelPath) printLine("VL model path: " + *vlModelPath);
    if (p->vlVariant) printLine("VL variant: " + p->vlName);
    printLine();
    const std::optional<std::string> token = hub_token::optionOrVariable(hfToken);

    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    printLine("--- Step 1: Loading " + p->standardName + " (standard) ---");
    // Started before the load, so that the time printed by encodeAndRelease includes it; it is
    // restarted for the second encoder.
    auto timer = Clock::now();
    if (auto loaded = facade.loadKleinModel(p->klein, std::nullopt); !loaded) return std::unexpected(loaded.error());
    // The returned pair outlives the encoder: the embedding has been evaluated, and its statistics
    // are reused for the box and the report without being computed again.
    const auto standard = encodeAndRelease(facade.extractKleinEmbeddings(prompt, kMaxLength), p->standardName, timer);
    if (!standard) return std::unexpected(standard.error());

    printLine();
    printLine("--- Step 2: Loading " + p->vlName + " (vision-language) ---");
    timer = Clock::now();
    // A local path takes precedence in loading; --vl-variant then supplies no more than the
    // displayed name, after plan() has checked it.
    if (vlModelPath) {
        if (auto loaded = facade.loadKleinVLModel(p->klein, *vlModelPath); !loaded) return std::unexpected(loaded.error());
    } else {
        auto loaded = facade.loadKleinVLModel(p->klein, p->vlVariant, token, diagnostic_output::progressReporter());
        if (!loaded) return std::unexpected(loaded.error());
        printLine();
    }
    const auto vl = encodeAndRelease(facade.extractKleinVLEmbeddings(prompt, kMaxLength), p->vlName, timer);
    if (!vl) return std::unexpected(vl.error());
    // The plan can check a named variant but not what a local path contains, so a model of the
    // wrong size shows up here. The comparison takes its block bounds from the first embedding and
    // relies on this check.
    if (standard->first.shape() != vl->first.shape())
        return std::unexpected(base::Error{
            "invalidInput", "Cannot compare embeddings of different shapes: " + p->standardName + " " +
                                shapeText(standard->first.shape()) + ", " + p->vlName + " " +
                                shapeText(vl->first.shape()) + " (use a Qwen3-VL model of the --model size)"});

    printLine();
    printLine("--- Step 3: Comparing embeddings ---");
    const auto comparison = compareEmbeddings(standard->first, vl->first);
    printLine();
    for (const std::string& line : reportBox(standard->second, vl->second, comparison)) printLine(line);

    if (!embeddingsOnly) {
        const auto quantization = quantization_config::TransformerQuantization::fromRawValue(transformerQuant);
        if (!quantization)
            return std::unexpected(command::ValidationError{"Invalid transformer quantization: " + transformerQuant});
        // Built once and after both encoders are released, so the two images share the same loaded
        // pipeline and the encoders do not take up memory beside it.
        auto pipeline = generation_steps::makePipeline(
            p->model, {quantization_config::MistralQuantization::mlx8bit, *quantization}, token);
        // The pointers refer to `standard` and `vl`, which live until run() returns. The first
        // failed image ends the run, so the second is not tried.
        for (const Render& render : {Render{"4a", &*standard, "/standard_qwen3.png"}, Render{"4b", &*vl, "/vl_qwen3vl.png"}}) {
            if (auto rendered = renderImage(*pipeline, render); !rendered) return rendered;
        }
    }

    // Written last: if rendering fails, this run leaves no report, and a report that exists names
    // images that were saved.
    const std::string reportPath = outputDir + "/report.txt";
    if (auto written = writeAtomically(reportPath, buildReport(standard->second, vl->second, comparison)); !written)
        return std::unexpected(written.error());
    printLine();
    printLine("Report saved: " + reportPath);
    printLine("Total time: " + fixed("%.1f", secondsSince(start)) + "s");
    return {};
}

}  // namespace compare_encoders
