// The vision-language diagnostics: the switch, the encoder's and the
// projector's lines, and the Mistral model's and its loader's lines, each
// on standard output only while switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <vector>

#include "base/switches.h"
#include "encoders/flux_profiler.h"
#include "encoders/mistral_vlm.h"
#include "encoders/multimodal_projector.h"
#include "encoders/pixtral_vision_encoder.h"
#include "encoders/vision_diagnostics.h"
#include "fixtures/mistral_vlm_folder.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "vision_test_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace vision_diagnostics_test {

using mistral_vlm::MistralVLM;
using vision_test::values;

// Captures standard output while the vision encoder, the projector and the Mistral model run on
// tiny random weights, splits it into lines and compares them with the expected text, shapes and
// statistics. The encoder and the projector each have a process-wide debug setter, while the
// loader and the model follow the vlm_debug switch or the profiler. Each capture is finished
// before its lines are checked, and the setters are turned off again so that one test's output
// does not reach the next. Runs with the switches off must print nothing at all.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The population deviation, in double.
double deviation(const mx::array& x) {
    // The sums run in double so that adding many floats does not lose digits the comparisons need.
    // The divisor is the count, not the count less one: for 1 and 3 the mean is 2, the squares add
    // up to 2 and the result is 1.
    const std::vector<float> v = values(x);
    double sum = 0, squares = 0;
    for (float f : v) sum += f;
    const double mean = sum / v.size();
    for (float f : v) squares += (f - mean) * (f - mean);
    return std::sqrt(squares / v.size());
}

// The number after `key` in the line.
double numberAfter(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    EXPECT_NE(at, std::string::npos) << line;
    // EXPECT_NE does not leave the function, so a missing key must be handled here: npos plus the
    // key's length would wrap round to a small, valid index. NAN makes a later EXPECT_NEAR fail as
    // well. stod stops at the first character that is not part of the number, so "std=0.1234,
    // max_abs=" gives 0.1234.
    return at == std::string::npos ? NAN : std::stod(line.substr(at + key.size()));
}

// Copies the switches in force and changes only vlm_debug, so the other settings stay as the run
// has them. Nothing takes effect until the caller hands the record to a ScopedSwitches.
base::Switches withVisionDebug(bool on) {
    base::Switches s = base::switches();
    s.vlm_debug = on;
    return s;
}

// Reseeds the global generator at each call, so the same seed and side give an equal image each
// time; the cache checks below rely on that. The layout is batch, height, width, channels.
mx::array pixels(std::uint64_t seed, int side) {
    mx::random::seed(seed);
    return mx::random::normal({1, side, side, 3});
}

TEST(VisionDiagnostics, TheSwitchIsOnForAnyValueAndTheModelAlsoFollowsTheProfiler) {
    for (const char* value : {"", "0", "1"}) {
        // The lookup is passed in as a function, so the process environment is not touched.
        // Presence alone decides: the empty string and "0" switch the lines on just as "1" does,
        // and only a null answer leaves them off.
        const auto record = base::readSwitches([&](const char* name) {
            return std::string(name) == "VLM_DEBUG" ? value : nullptr;
        });
        EXPECT_TRUE(record.vlm_debug) << '"' << value << '"';
    }
    EXPECT_FALSE(base::readSwitches([](const char*) -> const char* { return nullptr; }).vlm_debug);

    auto& profiler = *flux_profiler::FluxProfiler::shared();
    // The profiler is shared by the whole process and, while enabled, turns the model's lines on
    // by itself. Its state is saved here and put back below, since leaving it on would disturb the
    // checks for silence in later tests.
    const bool saved = profiler.isEnabled();
    {
        // With the switch off, the answer follows the profiler from false to true within one
        // scope, so it cannot be a value remembered from the first call.
        const base::ScopedSwitches off(withVisionDebug(false));
        profiler.setEnabled(false);
        EXPECT_FALSE(vision_diagnostics::vlmDebug());
        profiler.setEnabled(true);
        EXPECT_TRUE(vision_diagnostics::vlmDebug()) << "asked at each use";
    }
    // With the profiler off again, the switch alone has to be enough.
    profiler.setEnabled(false);
    {
        const base::ScopedSwitches on(withVisionDebug(true));
        EXPECT_TRUE(vision_diagnostics::vlmDebug());
    }
    profiler.setEnabled(saved);
    // Numbers print in a short form: 0.1f gives "0.1", not the longer decimal expansion of the
    // nearest float, and small values use an exponent of at least two digits.
    EXPECT_EQ(vision_diagnostics::number(0.1f), "0.1");
    EXPECT_EQ(vision_diagnostics::number(-2.5e-7f), "-2.5e-07");
    EXPECT_EQ(vision_diagnostics::shape(mx::zeros({1, 3025, 5120})), "[1, 3025, 5120]");
}

// Hidden 32, 2 heads of 16, patch 14, image 112, and `layers` layers.
pixtral_vision_encoder::PixtralVisionConfig tinyVision(int layers) {
    // Two heads of 16 make up the hidden width of 32. The patch size is not set here and keeps the
    // config's default of 14, so a side of 112 pixels is 8 patches and the 28 used below is 2.
    pixtral_vision_encoder::PixtralVisionConfig c;
    c.hiddenSize = 32;
    c.intermediateSize = 64;
    c.numHiddenLayers = layers;
    c.numAttentionHeads = 2;
    c.headDim = 16;
    c.imageSize = 112;
    return c;
}

TEST(VisionDiagnostics, TheEncoderWritesItsStepsAndEveryFifthLayerThenAllPastTwenty) {
    // The 23 layers are numbered 0 to 22, just enough to show both rules: 0, 5, 10, 15 and 20 as
    // every fifth, then 21 and 22 one after the other.
    pixtral_vision_encoder::VisionEncoder encoder(tinyVision(23));
    const mx::array input = pixels(4, 28);
    // This flag belongs to the encoder and is separate from vlm_debug. It is cleared before the
    // first ASSERT, because a failed ASSERT leaves the test and would otherwise leave the flag on
    // for the tests that follow.
    pixtral_vision_encoder::setVisionDebug(true);
    // The 1 is the descriptor of standard output. The capture is finished before any check runs,
    // so the failure messages of those checks are not swallowed by it.
    fixtures::OutputCapture on(1);
    auto out = encoder(input);
    const auto lines = linesOf(on.finish());
    pixtral_vision_encoder::setVisionDebug(false);
    ASSERT_TRUE(out.has_value());

    const std::vector<std::string> layers = {"Layer  0", "Layer  5", "Layer 10", "Layer 15", "Layer 20", "Layer 21",
                                             "Layer 22"};
    // Two step lines and seven layer lines make nine. The exact count rules out extra layers, and
    // as an ASSERT it keeps the indexing below in range.
    ASSERT_EQ(lines.size(), 2 + layers.size());
    const std::regex step(R"(\[VisionEnc\] After (patch_conv|ln_pre): shape=\[1, [0-9, ]+\], mean=\S+, std=\S+)");
    EXPECT_TRUE(std::regex_match(lines[0], step)) << lines[0];
    // 28 pixels at 14 a patch give a 2 by 2 grid of width 32; by the next line the grid has been
    // flattened to 4 positions.
    EXPECT_TRUE(lines[0].starts_with("[VisionEnc] After patch_conv: shape=[1, 2, 2, 32]")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[VisionEnc] After ln_pre: shape=[1, 4, 32]")) << lines[1];
    // The layer lines have a fixed form with four decimals and a number padded to two places,
    // unlike the step lines above, whose statistics may take any form without spaces.
    const std::regex layer(R"(\[VisionEnc\] Layer [ 0-9]{2}: std=[0-9]+\.[0-9]{4}, max_abs=[0-9]+\.[0-9]{4})");
    for (std::size_t i = 0; i < layers.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[2 + i], layer)) << lines[2 + i];
        EXPECT_TRUE(lines[2 + i].starts_with("[VisionEnc] " + layers[i])) << lines[2 + i];
    }
    // The last layer's deviation must equal that of the returned tensor, so nothing may alter the
    // output after layer 22. Four printed decimals can be off by 0.00005 from rounding, which the
    // tolerance of 1e-4 allows.
    EXPECT_NEAR(numberAfter(lines.back(), "std="), deviation(*out), 1e-4);

    // The same encoder and input run again with the flag cleared, which shows that the flag is
    // asked at run time and not fixed when the encoder is built.
    fixtures::OutputCapture off(1);
    ASSERT_TRUE(encoder(input).has_value());
    EXPECT_EQ(off.finish(), "");
}

TEST(VisionDiagnostics, TheProjectorWritesEachStepInOrder) {
    multimodal_projector::MultiModalProjectorConfig c;
    c.visionHiddenSize = 32;
    c.textHiddenSize = 64;
    multimodal_projector::MultiModalProjector projector(c);
    mx::random::seed(8);
    // A grid of 4 by 6 patches gives 24 positions. The merger joins blocks of 2 by 2, leaving 2 by
    // 3, that is 6 positions of width 4 × 32 = 128, and its layer brings the width back to 32.
    const mx::array features = mx::random::normal({1, 4 * 6, 32});
    multimodal_projector::setProjDebug(true);
    fixtures::OutputCapture on(1);
    auto out = projector(features, 4, 6);
    const auto lines = linesOf(on.finish());
    multimodal_projector::setProjDebug(false);
    ASSERT_TRUE(out.has_value());

    const std::vector<std::string> starts = {
        "[Proj] Input: shape=[1, 24, 32], std=",
        "[Proj] After RMSNorm: std=",
        "[PatchMerger] Before merging_layer: shape=[1, 6, 128], std=",
        "[PatchMerger] After merging_layer: shape=[1, 6, 32], std=",
        "[Proj] After PatchMerger: shape=[1, 6, 32], std=",
        "[Proj] After linear1: std=",
        "[Proj] After GELU: std=",
        "[Proj] After linear2 (output): std=",
    };
    // The match is one to one by index, so an extra line fails as much as a missing one. The two
    // PatchMerger lines fall between the projector's own because the merger runs inside it.
    ASSERT_EQ(lines.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
    // The first and last lines are checked against deviations worked out here from the input and
    // the result, so the figures must describe those tensors and not some step between them.
    EXPECT_NEAR(numberAfter(lines[0], "std="), deviation(features), 1e-5);
    EXPECT_NEAR(numberAfter(lines.back(), "std="), deviation(*out), 1e-5);

    fixtures::OutputCapture off(1);
    ASSERT_TRUE(projector(features, 4, 6).has_value());
    EXPECT_EQ(off.finish(), "");
}

// Checks that `lines` holds each of `wanted` (a line's start) in this order,
// other lines between them allowed.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    // The position only moves forward, so a line that appears before its predecessor in the list
    // is never found and counts as missing.
    std::size_t at = 0;
    for (const std::string& start : wanted) {
        while (at < lines.size() && !lines[at].starts_with(start)) ++at;
        // A failed ASSERT returns from this helper only; the calling test goes on with its
        // remaining checks. It also stops before an index past the end is used.
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << start;
        // Stepping past the match means that a start listed twice, such as "[VLM] Loaded ", needs
        // two separate lines.
        ++at;
    }
}

// Holds a temporary directory with a small Mistral model written into it by the constructor. It
// must outlive each load from its path. With quantBits left at 0 the weights are written plain;
// with 4 the language model's are quantized.
struct Folder {
    fixtures::TempDir dir;
    explicit Folder(int layers, int quantBits = 0) {
        fixtures::MistralVLMSpec spec;
        spec.text.layers = layers;
        spec.text.quantBits = quantBits;
        fixtures::writeMistralVLM(dir.path(), spec);
    }
};

// What loading the folder writes with the switch on.
std::vector<std::string> loadLines(const Folder& folder) {
    // The switch is turned on before the capture starts, so the loader's very first line is
    // included.
    const base::ScopedSwitches on(withVisionDebug(true));
    fixtures::OutputCapture capture(1);
    auto model = MistralVLM::load(folder.dir.path());
    const std::string text = capture.finish();
    // The load result is checked only after the capture has ended, so its failure message is still
    // seen. The lines are returned even when the load failed, and they then show how far it got.
    EXPECT_TRUE(model.has_value()) << model.error().detail;
    return linesOf(text);
}

TEST(VisionDiagnostics, TheMistralLoaderWritesItsProgressAndMemoryLines) {
    const Folder folder(2);
    const std::vector<std::string> lines = loadLines(folder);
    const std::string path = folder.dir.path().string();
    // The starts follow the loader's steps: config, model with random weights, the two weight
    // files, detection of quantization, applying the weights, then freeing memory. The patch
    // kernel is stored as [32, 3, 14, 14], and the order [0,2,3,1] turns it into [32, 14, 14, 3],
    // the channels-last form that MLX convolutions take.
    expectInOrder(lines, {
                             "[VLM] Loading from " + path,
                             "[VLM-MEM] START: MLX=",
                             "[VLM] Loading config...",
                             "[VLM] Config loaded. Creating model...",
                             "[VLM-MEM] After config load: MLX=",
                             "[VLM] Model created.",
                             "[VLM-MEM] After model creation (random weights): MLX=",
                             "[VLM] Loading weights from 2 safetensor files...",
                             "[VLM] Loading model.safetensors...",
                             "[VLM] Loaded ",
                             "[VLM-MEM] After loading model.safetensors: MLX=",
                             "[VLM] Loading vision.safetensors...",
                             "[VLM] Loaded ",
                             "[VLM-MEM] After loading ALL safetensors (weights in dict): MLX=",
                             "[VLM] Quantization detection:",
                             "[VLM]   Vision tower quantized: false",
                             "[VLM]   Projector quantized: false",
                             "[VLM]   Language model quantized: false",
                             "[VLM] BEFORE loadWeights:",
                             "[VLM]   vision_tower.layers[0].attention.q_proj type: Linear",
                             "[VLM] Applying weights to model...",
                             "[VLM] patch_conv.weight original shape: [32, 3, 14, 14]",
                             "[VLM] Detected NCHW format, transposing [0,2,3,1]",
                             "[VLM] patch_conv.weight final shape: [32, 14, 14, 3]",
                             "[VLM] Converting ",
                             "[VLM] Sample vision tower keys from safetensors:",
                             "[VLM]   vision_tower.vision_model.",
                             "[VLM] Getting model parameters...",
                             "[VLM] Sample vision tower keys expected by model:",
                             "[VLM]   vision_tower.vision_model.",
                             "[VLM] Embedding keys in safetensors:",
                             "[VLM]   language_model.model.embed_tokens.weight: shape=[",
                             "[VLM] Embedding keys expected by model:",
                             "[VLM]   language_model.model.embed_tokens.weight: shape=[",
                             "[VLM] Unflattening parameters...",
                             "[VLM] Calling update(parameters:)...",
                             "[VLM] Calling eval(self)...",
                             "[VLM] embed_tokens.weight - shape: [",
                             "[VLM] Test embedding for token 1 (BOS): shape=[1, 64], mean=",
                             "[VLM] patch_conv.weight - shape: [32, 14, 14, 3], mean: ",
                             "[VLM] ln_pre.weight - shape: [32], mean: ",
                             "[VLM] q_proj layer type: Linear",
                             "[VLM] transformer.layers.0.attention.q_proj.weight - shape: [32, 32], mean: ",
                             "[VLM] Layer 0 q_proj.weight: shape=[32, 32], mean=",
                             "[VLM] projector.linear_1 layer type: Linear",
                             "[VLM] projector.linear_1.weight - shape: [64, 32], mean: ",
                             "[VLM] projector.norm.weight - shape: [32], mean: ",
                             "[VLM] projector.patch_merger.merging_layer.weight - shape: [32, 128], mean: ",
                             "[VLM] Weights applied successfully",
                             "[VLM-MEM] After loadWeights (weights applied): MLX=",
                             "[VLM] AFTER loadWeights:",
                             "[VLM-MEM] After clearing allWeights dictionary: MLX=",
                             "[VLM-MEM] After GPU cache clear: MLX=",
                             "[VLM] VLM loaded successfully with ",
                         });
    // The label may hold any characters but a colon, and both figures need exactly one decimal.
    // The list above checks only the starts of these lines, so the numbers are covered here.
    const std::regex memory(R"(\[VLM-MEM\] [^:]+: MLX=[0-9]+\.[0-9]MB, Process=[0-9]+\.[0-9]MB)");
    for (const std::string& line : lines)
        if (line.starts_with("[VLM-MEM]")) EXPECT_TRUE(std::regex_match(line, memory)) << line;
    // The shared start "[VLM" fits both "[VLM]" and "[VLM-MEM]". A line from the encoder or the
    // projector would fail here, as those follow their own flags and not vlm_debug.
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("[VLM")) << line;

    const base::ScopedSwitches off(withVisionDebug(false));
    fixtures::OutputCapture quiet(1);
    ASSERT_TRUE(MistralVLM::load(folder.dir.path()).has_value());
    EXPECT_EQ(quiet.finish(), "");
}

TEST(VisionDiagnostics, TheMistralLoaderNamesWhatItQuantizes) {
    // The second argument writes the language model with 4 bits. The tower and the projector stay
    // unquantized, so the first q_proj is still a Linear while the embedding has scales and
    // biases.
    const Folder folder(2, 4);
    const std::vector<std::string> lines = loadLines(folder);
    expectInOrder(lines, {
                             "[VLM]   Vision tower quantized: false",
                             "[VLM]   Projector quantized: false",
                             "[VLM]   Language model quantized: true",
                             "[VLM] Quantizing components (groupSize=64, bits=4)",
                             "[VLM] Skipping vision tower quantization (weights are bfloat16)",
                             "[VLM] Skipping projector quantization (weights are bfloat16)",
                             "[VLM] Quantizing language model...",
                             "[VLM] Quantization complete.",
                             "[VLM-MEM] After quantization (model structure quantized): MLX=",
                             "[VLM]   vision_tower.layers[0].attention.q_proj type: Linear",
                             "[VLM] embed_tokens.weight - shape: [",
                             "[VLM] embed_tokens.scales - shape: [",
                             "[VLM] embed_tokens.biases - shape: [",
                             "[VLM] embed_tokens.groupSize: 64, bits: 4",
                             "[VLM] Test embedding for token 1 (BOS): shape=[1, 64], mean=",
                             "[VLM] q_proj layer type: Linear",
                             "[VLM] VLM loaded successfully with ",
                         });
    // The ordered check lets other lines pass between the expected ones, so a line that must not
    // appear needs its own search. The tower's q_proj is a plain Linear and has no scales to
    // describe.
    for (const std::string& line : lines) EXPECT_EQ(line.find("q_proj.scales"), std::string::npos) << line;
}

TEST(VisionDiagnostics, TheMistralModelDescribesEncodingMergingAndPrefill) {
    // The tower's and the projector's own switches stay off: only the
    // model's lines are looked at here.
    pixtral_vision_encoder::setVisionDebug(false);
    multimodal_projector::setProjDebug(false);
    const Folder folder(31);
    auto loaded = MistralVLM::load(folder.dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
    MistralVLM& model = **loaded;
    // The placeholder id comes from the loaded config, so the prompts below and the expected
    // "First 5 tokens" line follow whatever the fixture wrote.
    const int image = static_cast<int>(model.config().imageTokenIndex);
    // 56² pixels: 4 × 4 patches, 4 image tokens; five image positions make
    // the count disagree.
    const mx::array ids(std::vector<std::int32_t>{1, 3, image, image, image, image, image, 7}, {1, 8});
    std::vector<std::string> lines;
    {
        const base::ScopedSwitches on(withVisionDebug(true));
        fixtures::OutputCapture capture(1);
        auto cache = model.createCache();
        // This call has to fail, but only at the merge: by then the image has been encoded and its
        // embeddings cached, which the next call depends on.
        auto logits = model(ids, pixels(1, 56), &cache);
        // The image is a new array with equal contents, made from the same seed, so a hit here
        // shows that the cache does not need the very same array.
        auto again = model.encodeImage(pixels(1, 56), true);
        // Clearing matters beyond its own line: the FLUX call further down uses the same image and
        // expects "Cached new embeddings", which a leftover entry would prevent.
        model.clearVisionCache();
        lines = linesOf(capture.finish());
        // These checks wait until the capture is finished. A count that disagrees must come back
        // as an error instead of a merge that drops or repeats features.
        ASSERT_FALSE(logits.has_value()) << "five positions for four features";
        ASSERT_TRUE(again.has_value());
    }
    // The vision lines come first, then the prompt's embeddings, then the merge, as the image is
    // encoded before the text is looked at. Token 7 is the last of eight ids, and the 16 vision
    // positions shrink to 4 through the 2 by 2 merging.
    expectInOrder(lines, {
                             "[Vision] Input pixel values shape: [1, 56, 56, 3]",
                             "[Vision] Pixel values - mean: ",
                             "[Vision] Vision encoder output shape: [1, 16, 32]",
                             "[Vision] Vision output - mean: ",
                             "[Vision] Projector output shape: [1, 4, 64]",
                             "[Vision] Projector output - mean: ",
                             "[Vision] Cached new embeddings (hash: ",
                             "[Debug] Input IDs shape: [1, 8]",
                             "[Debug] First 5 tokens: [1, 3, " + std::to_string(image) + ", " + std::to_string(image) +
                                 ", " + std::to_string(image) + "]",
                             "[Debug] Token 0 (BOS) embedding: mean=",
                             "[Debug] Token 1 ([INST]) embedding: mean=",
                             "[Debug] Token 2 (IMG) embedding: mean=",
                             "[Debug] Token 7 (last) embedding: mean=",
                             "[Merge] Text embeddings shape: [1, 8, 64]",
                             "[Merge] Image embeddings shape: [1, 4, 64]",
                             "[Merge] Text std: ",
                             "[Merge] Found 5 image token positions in input_ids",
                             "[Merge] Image features count: 4",
                             "[Merge] FATAL ERROR: Mismatch! 5 positions vs 4 features",
                             "[Merge] This indicates a bug in getNumImageTokens or projector output!",
                             "[Vision] Using cached embeddings (hash: ",
                             "[Vision] Cache cleared",
                         });
    // The list above stops at "mean: ", so this checks the whole line with all four statistics.
    // Exactly one may match, because the second encoding is answered from the cache and does not
    // run the encoder again.
    const std::regex stats(R"(\[Vision\] Vision output - mean: \S+, std: \S+, min: \S+, max: \S+)");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return std::regex_match(l, stats); }), 1);
    // The two hash lines name the same key.
    const auto hashOf = [&](const std::string& start) {
        // Gives what follows the start of the first matching line, or an empty string when there
        // is none. Two missing lines would compare equal, but the ordered check above already
        // reports that case.
        const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(start); });
        return it == lines.end() ? std::string() : it->substr(start.size());
    };
    EXPECT_EQ(hashOf("[Vision] Cached new embeddings (hash: "), hashOf("[Vision] Using cached embeddings (hash: "));

    // Four positions: the merge's result lines and the FLUX line, and no mismatch.
    const mx::array fitting(std::vector<std::int32_t>{1, 3, image, image, image, image, 7}, {1, 7});
    {
        const base::ScopedSwitches on(withVisionDebug(true));
        fixtures::OutputCapture capture(1);
        // Here the four placeholders match the four features, so the merge can finish. The
        // arguments are the image first and then the ids, the reverse of the model's call
        // operator.
        auto joined = model.extractFluxEmbeddingsWithImage(pixels(1, 56), fitting);
        lines = linesOf(capture.finish());
        ASSERT_TRUE(joined.has_value()) << joined.error().detail;
    }
    // The features replace the placeholders one for one, so the length stays at 7 and the text
    // width at 64. The width of 192 in the FLUX line is three times that.
    expectInOrder(lines, {"[Vision] Cached new embeddings (hash: ", "[Merge] Found 4 image token positions in input_ids",
                          "[Merge] Result shape: [1, 7, 64]", "[Merge] Result stats - mean: ",
                          "[VLM] FLUX I2I embeddings: shape [1, 7, 192]"});
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("[Debug]")) << "the FLUX road writes no prefill lines";
        EXPECT_EQ(line.find("Mismatch"), std::string::npos);
    }

    const base::ScopedSwitches off(withVisionDebug(false));
    fixtures::OutputCapture quiet(1);
    auto cache = model.createCache();
    // A different seed gives an image that has not been cached, so the run goes through encoding,
    // merging and prefill, and each of them has to stay silent, as does clearing the cache
    // afterwards.
    ASSERT_TRUE(model(fitting, pixels(2, 56), &cache).has_value());
    model.clearVisionCache();
    EXPECT_EQ(quiet.finish(), "");
}

}  // namespace vision_diagnostics_test
