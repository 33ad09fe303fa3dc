// The text-encoder adapters over the shared facade: the klein checkpoint
// choice read from the hub stand-in's requests, encoding and rewriting held
// to the same facade calls made directly after the same seed, the refusals
// before loading, the dev encoder's padding, and the training interface.
#include <gtest/gtest.h>

#include <regex>

#include "encoders/duri_varu_rozirizi.h"
#include "encoders/embedding_extractor.h"
#include "encoders/text_patterns.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "pipeline/dev_text_encoder.h"
#include "pipeline/encoder_log_text.h"
#include "pipeline/klein_text_encoder.h"
#include "pipeline/zedu2_text_encoder.h"
#include "pipeline_models.h"

namespace text_encoder_adapters_test {

using pictrel_test::kQwen4B8;
using pictrel_test::kQwen4B4;
using pictrel_test::kQwen8B8;
using pictrel_test::kMistral8;
using pictrel_test::kMistral4;
namespace fs = std::filesystem;
using dev_text_encoder::DevTextEncoder;
using duri_varu_rozirizi::DuriVaruRozirizi;
using generate_parameters::GenerateParameters;
using klein_embeddings::KleinVariant;
using klein_embeddings::klein_config::Mode;
using klein_text_encoder::KleinTextEncoder;
using pictrel_test::hasLine;
using pictrel_test::logOf;
using quantization_config::MistralQuantization;
using training_text_encoder::TrainingTextEncoder;
using zedu2_text_encoder::Zedu2TextEncoder;


// The adapters work through this same instance. A test can therefore load a model through an
// adapter and ask the facade directly for the expected values, but whatever stays loaded is also
// seen by the next adapter or test.
DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

// Copies an array out as floats for exact comparison. The pointer read ignores strides, so the
// array is made contiguous first, and it is lazy, so it must be evaluated before its data exists.
std::vector<float> values(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// The last dimension of an encoding.
int width(const mx::array& a) { return a.shape().back(); }

// Empties the shared facade on both sides of each test: before, in case another test left a model
// resident, and after, so that none is passed on.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override { emptyFacade(); }
    void TearDown() override { emptyFacade(); }
    // The two model families have separate unload calls; either one alone would leave the other
    // family's model in place.
    static void emptyFacade() {
        facade().unloadModel();
        facade().unloadKleinModel();
    }

    // A checkpoint written here counts as already on disk, so an adapter's load finds it and asks
    // the hub for nothing.
    fs::path placeA(const std::string& repo) const { return sandbox_->modelsRoot() / repo; }
    // The hidden size serves as a marker. The encodings come out three times as wide, 96 for 32
    // and 192 for 64, so the width of a result tells which checkpoint produced it.
    void writeQwen3(const fs::path& folder, int hidden = 64) const {
        fixtures::writeQwen3TextEncoder(folder, pictrel_test::shortAnswerQwen3Spec(hidden));
    }
    void writeMistral(const fs::path& folder) const {
        fixtures::writeMistralTextEncoder(folder, pictrel_test::shortAnswerMistralSpec());
    }
    // A fresh home, caches folder and hub stand-in.
    void newSandbox() { sandbox_ = std::make_unique<pictrel_test::Sandbox>(); }
    // The reference belongs to the current sandbox and dangles once newSandbox() has replaced it,
    // so call this again afterwards.
    fixtures::HubServer& hub() const { return sandbox_->hub(); }
    // A checkpoint written here can be downloaded but is not on disk; loading it leaves requests
    // in the hub's record.
    fs::path hubRepo(const std::string& repo) const { return sandbox_->hubRoot() / repo; }

    // Replacing it builds the new sandbox before the old one is destroyed, so the two exist side
    // by side for a moment.
    std::unique_ptr<pictrel_test::Sandbox> sandbox_ = std::make_unique<pictrel_test::Sandbox>();
};

// Every request names the repository.
void expectOnlyRequestsFor(const fixtures::HubServer& hub, const std::string& repo) {
    const auto requests = hub.requests();
    // An empty record would pass the loop below without checking anything. The assertion returns
    // from this helper and not from the calling test, which carries on.
    ASSERT_FALSE(requests.empty()) << "nothing fetched";
    for (const fixtures::HubRequest& r : requests) EXPECT_NE(r.target.find(repo), std::string::npos) << r.target;
}

TEST(EncoderLogText, PreviewsKeepTheirDotsAndCountCharacters) {
    using encoder_log_text::quotedPreview;
    const std::string fifty(50, 'x');
    // The dots are appended even when nothing was cut, so a text of exactly 50 characters and the
    // same text with a tail give the same preview. In the two-byte case a limit of 2 keeps four
    // bytes; counting bytes would have kept one letter.
    const struct {
        std::string text;
        std::size_t limit;
        std::string want;
    } cases[] = {
        {"a red fox!", 50, "\"a red fox!...\""},  // 10 characters, all shown
        {"", 50, "\"...\""},
        {fifty, 50, "\"" + fifty + "...\""},
        {fifty + "tail", 50, "\"" + fifty + "...\""},
        {std::string(120, 'y'), 100, "\"" + std::string(100, 'y') + "...\""},
        // Characters, not bytes: two-byte letters stay whole.
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\"\xc3\xa9\xc3\xa9...\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quotedPreview(c.text, c.limit), c.want) << c.text;
    // The percentage is cut and not rounded: 0.4999 is 49.99 percent and prints as 49, where
    // rounding would give 50.
    EXPECT_EQ(encoder_log_text::downloadLine("VLM Download: ", 0.4999, "a.safetensors"),
              "VLM Download: 49% - a.safetensors");
    EXPECT_EQ(encoder_log_text::downloadLine("Download: ", 1.0, "done"), "Download: 100% - done");
}

// One klein load in a fresh sandbox: what is on disk and on the hub, the
// found-checkpoint line expected (empty: none), the repository fetched
// (empty: nothing requested) and the conditioning width that shows which
// checkpoint was loaded.
struct ChoiceCase {
    KleinVariant variant;
    MistralQuantization quantization;
    std::vector<std::pair<std::string, int>> onDisk, onHub;  // repository, hidden size
    std::string foundLine;
    std::string fetched;
    // Three times the hidden size of the checkpoint that should win. Cases with two candidates
    // give them different sizes, so that a wrong choice shows.
    int width;
};

class KleinChoiceTest : public AdapterTest {
protected:
    void run(const ChoiceCase& c) {
        // A test calls run() more than once, and checkpoints written or downloaded for one case
        // must not be found by the next.
        newSandbox();
        for (const auto& [repo, hidden] : c.onDisk) writeQwen3(placeA(repo), hidden);
        for (const auto& [repo, hidden] : c.onHub) writeQwen3(hubRepo(repo), hidden);
        KleinTextEncoder encoder(c.variant, c.quantization);
        base::Result<void> loaded;
        // The load runs inside the capture, and its outcome is checked afterwards, when the log is
        // already in hand.
        const auto log = logOf([&] { loaded = encoder.load(); }, zedu2_debug::Level::info);
        ASSERT_TRUE(loaded) << loaded.error().detail;
        const std::string opening = "[Zedu2] Loading Klein text encoder (" +
                                    std::string(klein_embeddings::displayName(c.variant)) + ", " +
                                    std::string(c.quantization.displayName()) + ")...";
        pictrel_test::expectInOrder(log, {opening, "[Zedu2] Klein text encoder loaded successfully"});
        // Counted as well as matched, so that a case expecting no such line fails if any
        // checkpoint is reported as found.
        EXPECT_EQ(pictrel_test::countContaining(log, "Found existing Qwen3 model"), c.foundLine.empty() ? 0u : 1u);
        if (!c.foundLine.empty()) EXPECT_TRUE(hasLine(log, c.foundLine)) << c.foundLine;
        const std::regex progress(R"(\[Zedu2\] Download: \d{1,3}% - .+)");
        // Counts the lines that have the full progress form: one to three digits, a percent sign
        // and some text after the dash.
        const auto downloads = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.starts_with("[Zedu2] Download: ") && std::regex_match(line, progress);
        });
        // Any line mentioning a download that lacks that form makes the two counts differ.
        EXPECT_EQ(pictrel_test::countContaining(log, "Download: "), static_cast<std::size_t>(downloads));
        // A load from disk also reports 100%, but with this fixed text, which is what separates it
        // from the last line of a real download.
        const bool alreadyThere = hasLine(log, "[Zedu2] Download: 100% - Qwen3 model already downloaded");
        if (c.fetched.empty()) {
            EXPECT_TRUE(hub().requests().empty());
            EXPECT_TRUE(alreadyThere);
        } else {
            expectOnlyRequestsFor(hub(), c.fetched);
            EXPECT_FALSE(alreadyThere);
            EXPECT_GT(downloads, 1) << "progress lines";
        }
        // The log only tells what the adapter says it chose; the width of a real encoding shows
        // which model is in the facade.
        auto encoded = encoder.encode("a red fox", false);
        ASSERT_TRUE(encoded) << encoded.error().detail;
        EXPECT_EQ(encoded->shape(), (mx::Shape{1, 512, c.width}));
        // The facade is not renewed with the sandbox, so the model has to go before the next case
        // loads its own.
        encoder.unload();
        EXPECT_FALSE(encoder.isLoaded());
    }
};

// A checkpoint on disk wins whatever the quantization asks, 8-bit first.
TEST_F(KleinChoiceTest, TheCheckpointOnDiskWins) {
    // Four bits are asked for, but the 8-bit checkpoint is there and is used: hidden size 32 gives
    // 96.
    run({KleinVariant::klein9B, MistralQuantization::mlx4bit, {{kQwen8B8, 32}}, {},
         "[Zedu2] Found existing Qwen3 model: Qwen3 8B (8-bit)", "", 96});
    // With both present, 96 stands for the 8-bit checkpoint of size 32; the 4-bit one of size 64
    // would give 192.
    run({KleinVariant::klein4B, MistralQuantization::mlx4bit, {{kQwen4B8, 32}, {kQwen4B4, 64}}, {},
         "[Zedu2] Found existing Qwen3 model: Qwen3 4B (8-bit)", "", 96});
}

// With none on disk the quantization picks the checkpoint to download.
TEST_F(KleinChoiceTest, WithNoneOnDiskTheQuantizationPicks) {
    // Both checkpoints are on the hub here. Six bits fetch the 4-bit one, of size 32 and so width
    // 96, while bf16 below fetches the 8-bit one, of size 64 and width 192.
    run({KleinVariant::klein4B, MistralQuantization::mlx6bit, {}, {{kQwen4B4, 32}, {kQwen4B8, 64}}, "", kQwen4B4, 96});
    run({KleinVariant::klein4B, MistralQuantization::bf16, {}, {{kQwen4B4, 32}, {kQwen4B8, 64}}, "", kQwen4B8, 192});
}

TEST_F(AdapterTest, KleinFromAFolderConsultsNeitherDiskNorHub) {
    // A decoy that load() without a path would pick. It would encode to 192 where the folder's
    // model gives 96.
    writeQwen3(placeA(kQwen4B8), 64);
    fixtures::TempDir folder;
    writeQwen3(folder.path(), 32);
    KleinTextEncoder encoder(KleinVariant::klein4B, MistralQuantization::mlx8bit);
    base::Result<void> loaded;
    const auto log = logOf([&] { loaded = encoder.load(folder.path()); }, zedu2_debug::Level::info);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    EXPECT_EQ(pictrel_test::countContaining(log, "Found existing"), 0u);
    EXPECT_TRUE(hub().requests().empty());
    EXPECT_EQ(width(encoder.encode("a red fox", false).value()), 96) << "the folder's model, not the one on disk";

    // A folder that is not there fails with the facade's error, logged as nothing more.
    encoder.unload();
    std::optional<base::Error> error;
    // The failing load is captured too, so that the log can be searched for a success line that
    // must not be there.
    const auto failed = logOf([&] { error = encoder.load(folder.path() / "missing").error(); },
                              zedu2_debug::Level::info);
    EXPECT_EQ(error->detail, "Invalid input: Model path does not exist: " + (folder.path() / "missing").string());
    EXPECT_FALSE(hasLine(failed, "[Zedu2] Klein text encoder loaded successfully"));
}

// Encoding equals the facade's extraction; rewriting equals the facade's
// chat of the same messages after the same seed, trimmed.
TEST_F(AdapterTest, KleinEncodesAndRewritesAsTheFacadeDoes) {
    writeQwen3(placeA(kQwen4B8), 64);
    KleinTextEncoder encoder(KleinVariant::klein4B, MistralQuantization::mlx8bit);
    ASSERT_TRUE(encoder.load());
    const std::string prompt = "a red fox in the snow";
    std::optional<klein_text_encoder::Encoding> plain;
    const auto log = logOf([&] { plain = encoder.encodeWithPrompt(prompt, false).value(); }, zedu2_debug::Level::info);
    EXPECT_EQ(plain->usedPrompt, prompt);
    EXPECT_EQ(plain->embeddings.shape(), (mx::Shape{1, 512, 192}));
    // The facade is given the length of 512 that the adapter uses by itself. The values are
    // compared exactly, without a tolerance.
    EXPECT_EQ(values(plain->embeddings), values(facade().extractKleinEmbeddings(prompt, 512).value()));
    // The whole log is compared, so one additional info line would fail the test.
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] Encoding prompt: \"a red fox in the snow...\"",
                                             "[Zedu2] Embeddings shape: [1, 512, 192]"}));

    // A seed whose rewrite is not empty, as the facade gives it.
    std::string direct;
    std::uint64_t seed = 0;
    // The step runs once more after the seed that worked, so the loop ends one past it: if seed 3
    // gives the first text that is not empty, seed is 4 on leaving and seed - 1 repeats the run.
    // The body runs at least once, so the subtraction cannot wrap.
    for (; seed < 20 && direct.empty(); ++seed) {
        mx::random::seed(seed);
        direct = text_patterns::trimmed(
            facade()
                .chatQwen3(klein_embeddings::klein_config::buildMessages(prompt, Mode::upsamplingT2I),
                           GenerateParameters::balanced, false)
                .value()
                .text);
    }
    ASSERT_FALSE(direct.empty());
    // Sampling draws from the global random state, so the adapter repeats the direct chat's text
    // only when it starts from the same seed.
    mx::random::seed(seed - 1);
    std::optional<klein_text_encoder::Encoding> rewritten;
    const auto upsampled =
        logOf([&] { rewritten = encoder.encodeWithPrompt(prompt, true).value(); }, zedu2_debug::Level::info);
    EXPECT_EQ(rewritten->usedPrompt, direct);
    EXPECT_EQ(values(rewritten->embeddings), values(facade().extractKleinEmbeddings(direct, 512).value()));
    pictrel_test::expectInOrder(upsampled, {"[Zedu2] Upsampling prompt: \"a red fox in the snow...\"",
                                            "[Zedu2] Enhanced prompt: " + encoder_log_text::quotedPreview(direct, 100),
                                            "[Zedu2] Encoding prompt: " + encoder_log_text::quotedPreview(direct),
                                            "[Zedu2] Embeddings shape: [1, 512, 192]"});
    // The rewrite above has moved the random state on, so it is set back before the third run.
    mx::random::seed(seed - 1);
    EXPECT_EQ(encoder.upsamplePrompt(prompt).value(), direct);

    // The text follows from the variant and quantization, not from the loaded weights: it names
    // 7680 although this small model encodes to 192.
    EXPECT_EQ(encoder.modelInfo(),
              "Klein Text Encoder:\n  Variant: Klein 4B\n  Quantization: 8-bit\n  Memory: ~5GB\n  Output dimension: 7680");
}

// Before a load each adapter fails with its own text and reaches no
// extraction, also when the facade holds the other family's model.
TEST_F(AdapterTest, EncodersRefuseBeforeTheirModelIsLoaded) {
    KleinTextEncoder klein(KleinVariant::klein9B, MistralQuantization::mlx8bit);
    Zedu2TextEncoder mistral(MistralQuantization::mlx8bit);
    DevTextEncoder dev(MistralQuantization::mlx4bit);
    const std::string kleinText = "Model component not loaded: Klein text encoder not loaded";
    const std::string mistralText = "Model component not loaded: Text encoder not loaded";
    const std::string devText = "Model component not loaded: Dev text encoder not loaded";
    // The list of pairs is complete before the loop starts, so all ten calls are made first and
    // their errors are compared afterwards.
    const auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        for (const auto& [error, want] : std::vector<std::pair<base::Error, std::string>>{
                 {klein.encode("a", false).error(), kleinText},
                 {klein.encodeWithPrompt("a", true).error(), kleinText},
                 {klein.upsamplePrompt("a").error(), kleinText},
                 {klein.encodeForTraining("a").error(), kleinText},
                 {mistral.encode("a", false).error(), mistralText},
                 {mistral.encodeWithPrompt("a", true).error(), mistralText},
                 {mistral.upsamplePrompt("a").error(), mistralText},
                 {mistral.encodeBatch({"a", "b"}, false).error(), mistralText},
                 {dev.encode("a").error(), devText},
                 {dev.encodeForTraining("a").error(), devText}}) {
            EXPECT_EQ(error.name, "modelNotLoaded");
            EXPECT_EQ(error.detail, want);
        }
    };
    // The refusal has to come before the first info line, or "Encoding prompt" would be logged for
    // a prompt that is never encoded.
    const auto log = logOf([&] { check("nothing loaded"); }, zedu2_debug::Level::info);
    EXPECT_TRUE(log.empty()) << "nothing logged before the check: " << log.size() << " lines";
    EXPECT_EQ(klein.modelInfo(), "Model not loaded");
    EXPECT_EQ(mistral.modelInfo(), "Model not loaded");
    EXPECT_EQ(dev.modelInfo(), "Model not loaded");
    // No model is loaded at this point, so this error shows that the empty list is refused ahead
    // of the model check.
    EXPECT_EQ(mistral.encodeBatch({}, false).error().detail, "Invalid configuration: Empty prompt list");

    // A klein model does not make the Mistral encoders ready, nor the other way round.
    fixtures::TempDir qwen3;
    writeQwen3(qwen3.path());
    // Loaded through the facade and not through an adapter, since what is tested is how the
    // adapters read the shared state.
    ASSERT_TRUE(facade().loadKleinModel(KleinVariant::klein4B, qwen3.path()));
    EXPECT_EQ(mistral.encode("a", false).error().detail, mistralText);
    EXPECT_EQ(dev.encode("a").error().detail, devText);
    // Taken out before Mistral goes in, so that the klein adapter is then refused with no klein
    // model resident.
    facade().unloadKleinModel();
    fixtures::TempDir folder;
    writeMistral(folder.path());
    ASSERT_TRUE(facade().loadModel(folder.path()));
    EXPECT_EQ(klein.encode("a", false).error().detail, kleinText);
    // This adapter never had load() called, yet it now describes its model: it goes by what the
    // facade holds. The 4-bit label is the quantization it was constructed with.
    EXPECT_EQ(dev.modelInfo(),
              "Dev Text Encoder:\n  Model: Mistral Small 3.2 (24B)\n  Quantization: 4-bit\n  Memory: ~14GB\n"
              "  Output dimension: 15360\n  Layers extracted: [10, 20, 30]");
}

TEST(AdapterMemory, EstimatesFollowVariantAndQuantization) {
    const MistralQuantization q[] = {MistralQuantization::bf16, MistralQuantization::mlx8bit,
                                     MistralQuantization::mlx6bit, MistralQuantization::mlx4bit};
    // The columns follow the order of q. For klein, 6-bit and 4-bit share a figure, in keeping
    // with both using the 4-bit checkpoint; Mistral has a figure of its own for each.
    const int klein4B[] = {10, 5, 3, 3}, klein9B[] = {18, 10, 6, 6}, mistral[] = {48, 25, 19, 14};
    for (int i = 0; i < 4; ++i) {
        // The adapters are temporaries that load nothing, so the estimate can be asked for before
        // deciding on a load.
        EXPECT_EQ(KleinTextEncoder(KleinVariant::klein4B, q[i]).estimatedMemoryGB(), klein4B[i]) << i;
        EXPECT_EQ(KleinTextEncoder(KleinVariant::klein9B, q[i]).estimatedMemoryGB(), klein9B[i]) << i;
        EXPECT_EQ(Zedu2TextEncoder(q[i]).estimatedMemoryGB(), mistral[i]) << i;
        EXPECT_EQ(DevTextEncoder(q[i]).estimatedMemoryGB(), mistral[i]) << i;
    }
}

// The Mistral adapter: its checkpoint found or fetched, encoding and
// rewriting as the facade does them, and batches.
TEST_F(AdapterTest, MistralEncodesRewritesAndBatchesAsTheFacadeDoes) {
    writeMistral(placeA(kMistral8));
    Zedu2TextEncoder encoder(MistralQuantization::mlx8bit);
    base::Result<void> loaded;
    auto log = logOf([&] { loaded = encoder.load(); }, zedu2_debug::Level::info);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    EXPECT_TRUE(hub().requests().empty());
    pictrel_test::expectInOrder(
        log, {"[Zedu2] Loading Mistral text encoder (8-bit)...", "[Zedu2] Mistral text encoder loaded successfully"});
    EXPECT_EQ(encoder.modelInfo(), "Mistral Text Encoder:\n  Quantization: 8-bit\n  Memory: ~25GB");

    const std::vector<std::string> prompts = {"a red fox", "ten chars!", "a lighthouse at dusk"};
    const auto plain = encoder.encodeWithPrompt(prompts[1], false).value();
    EXPECT_EQ(plain.usedPrompt, prompts[1]);
    EXPECT_EQ(values(plain.embeddings), values(facade().extractFluxEmbeddings(prompts[1], 512).value()));

    // Each prompt of a batch is rewritten on its own, in order, from one seed.
    const auto rewrite = [](const std::string& p) {
        // Sets no seed itself, so each call carries on from the random state the last one left.
        // The caller seeds once and has to keep the prompts in order.
        return text_patterns::trimmed(
            facade()
                .chat(embedding_extractor::flux_config::buildMessages(p, Mode::upsamplingT2I),
                      GenerateParameters::balanced, false)
                .value()
                .text);
    };
    mx::random::seed(5);
    std::vector<float> want;
    std::vector<std::string> rewrites;
    for (const std::string& p : prompts) {
        rewrites.push_back(rewrite(p));
        const auto one = values(facade().extractFluxEmbeddings(rewrites.back(), 512).value());
        // The batch is the first dimension, so its values are the single encodings one after
        // another. Each takes 512 * 192 = 98304 floats; the second prompt starts at index 98304
        // and the three together hold 294912.
        want.insert(want.end(), one.begin(), one.end());
    }
    // Equal rewrites would hide a batch that mixed up its order or rewrote one prompt for all.
    EXPECT_NE(rewrites[0], rewrites[1]);
    // Back to the seed used for the expected values. The batch then has to draw its samples in the
    // same order, prompt by prompt, to give the same texts.
    mx::random::seed(5);
    std::optional<mx::array> batch;
    log = logOf([&] { batch = encoder.encodeBatch(prompts, true).value(); }, zedu2_debug::Level::info);
    EXPECT_EQ(batch->shape(), (mx::Shape{3, 512, 192}));
    EXPECT_EQ(values(*batch), want);
    EXPECT_EQ(pictrel_test::countContaining(log, "] Upsampling prompt: "), 3u);
    // The middle prompt is the one checked, as its rewrite depends on the random state left by the
    // first.
    pictrel_test::expectInOrder(log, {"[Zedu2] Upsampling prompt: \"ten chars!...\"",
                                      "[Zedu2] Enhanced prompt: " + encoder_log_text::quotedPreview(rewrites[1], 100)});

    // Without rewriting the batch holds the plain encodings.
    const auto unchanged = values(encoder.encodeBatch(prompts, false).value());
    std::vector<float> plainWant;
    for (const std::string& p : prompts) {
        const auto one = values(facade().extractFluxEmbeddings(p, 512).value());
        plainWant.insert(plainWant.end(), one.begin(), one.end());
    }
    EXPECT_EQ(unchanged, plainWant);

    encoder.unload();
    EXPECT_FALSE(facade().isModelLoaded());
}

TEST_F(AdapterTest, MistralFetchesTheCheckpointOfItsQuantization) {
    // Only the 4-bit repository is put on the hub, and nothing is on disk, so the load has to ask
    // for exactly this one.
    writeMistral(hubRepo(kMistral4));
    Zedu2TextEncoder encoder(MistralQuantization::mlx4bit);
    base::Result<void> loaded;
    const auto log = logOf([&] { loaded = encoder.load(); }, zedu2_debug::Level::info);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    expectOnlyRequestsFor(hub(), kMistral4);
    EXPECT_GT(pictrel_test::countContaining(log, "[Zedu2] Download: "), 0u);
    EXPECT_TRUE(encoder.isLoaded());

    // A refused download reaches the caller as the facade's error.
    encoder.unload();
    // The first load left its download in the old sandbox. Without a fresh one the checkpoint
    // could be found on disk and the hub never asked.
    newSandbox();
    // The files are present on the hub, so it is the forced status that makes the load fail and
    // not a missing repository.
    writeMistral(hubRepo(kMistral4));
    hub().forceStatus(kMistral4, 403);
    const auto refused = encoder.load();
    ASSERT_FALSE(refused);
    EXPECT_FALSE(encoder.isLoaded());
    EXPECT_FALSE(refused.error().detail.empty());
}

// The dev encoder cuts to 512 token rows or pads with exact zeros.
TEST_F(AdapterTest, DevPadsOrCutsTheMfluxEmbeddingsTo512Rows) {
    fixtures::TempDir folder;
    writeMistral(folder.path());
    DevTextEncoder encoder(MistralQuantization::mlx8bit);
    ASSERT_TRUE(encoder.load(folder.path()));
    // Captions of n words; the facade's unpadded length of each.
    const auto caption = [](int words) {
        std::string text = "fox";
        for (int i = 1; i < words; ++i) text += " fox";
        return text;
    };
    const auto length = [](const std::string& text) { return facade().extractMfluxEmbeddings(text).value().shape()[1]; };
    // The token counts are measured and not assumed: the one-word caption gives the fixed part
    // together with the first word, and the second word gives the growth.
    const int base = length(caption(1));
    const int perWord = length(caption(2)) - base;
    ASSERT_GT(perWord, 0);
    // With 4 rows for one word and one more for each further word, this asks for 1 + 508 = 509
    // words and so 4 + 508 = 512 rows. If the division leaves a remainder the caption falls short,
    // and the assertion below stops the test.
    const std::string exact = caption(1 + (512 - base) / perWord);
    ASSERT_EQ(length(exact), 512) << "a caption of exactly 512 tokens";
    // One caption below the limit, one exactly on it and one above, so that padding, neither, and
    // cutting are each gone through.
    for (const std::string& text : {std::string("a red fox"), exact, caption(700)}) {
        const auto raw = facade().extractMfluxEmbeddings(text).value();
        const int rows = raw.shape()[1];
        const int dim = raw.shape()[2];
        std::optional<mx::array> encoded;
        const auto log = logOf([&] { encoded = encoder.encode(text).value(); }, zedu2_debug::Level::info);
        ASSERT_EQ(encoded->shape(), (mx::Shape{1, 512, dim})) << rows;
        EXPECT_EQ(log.back(), "[Zedu2] Embeddings shape: [1, 512, 192]");
        const auto got = values(*encoded), want = values(raw);
        // How many floats must match the unpadded encoding. Ten rows of 192 keep 1920 and leave
        // 96384 that must be zero; from 512 rows on, all 98304 are kept and the zero check below
        // has an empty range.
        const std::size_t kept = static_cast<std::size_t>(std::min(rows, 512)) * dim;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + kept, want.begin())) << rows;
        EXPECT_TRUE(std::all_of(got.begin() + kept, got.end(), [](float v) { return v == 0.0f; })) << rows;
        // If the last real value were itself zero, the start of the padding could not be told from
        // the end of the text.
        if (rows < 512)
            EXPECT_NE(want.back(), 0.0f) << "the last real row is not zero";
    }
    // Makes sure the first and last captions really lie on either side of the limit, or the loop
    // would not have covered both padding and cutting.
    EXPECT_LT(length("a red fox"), 512);
    EXPECT_GT(length(caption(700)), 512);
}

// Training reaches both encoders through the interface alone.
TEST_F(AdapterTest, TrainingEncodersThroughTheInterface) {
    writeQwen3(placeA(kQwen8B8), 32);
    writeMistral(placeA(kMistral8));
    // The width beside each encoder also tells the two apart in the loop: 96 is klein and 192 is
    // dev.
    std::vector<std::pair<std::unique_ptr<TrainingTextEncoder>, int>> encoders;
    encoders.emplace_back(std::make_unique<KleinTextEncoder>(KleinVariant::klein9B, MistralQuantization::mlx8bit), 96);
    encoders.emplace_back(std::make_unique<DevTextEncoder>(MistralQuantization::mlx8bit), 192);
    for (auto& [encoder, dim] : encoders) {
        SCOPED_TRACE(dim);
        EXPECT_EQ(encoder->maxSequenceLength(), 512);
        // The same figures as in the estimates test: 10 for klein 9B and 25 for Mistral, both at
        // 8-bit.
        EXPECT_EQ(encoder->estimatedMemoryGB(), dim == 96 ? 10 : 25);
        EXPECT_FALSE(encoder->isLoaded());
        EXPECT_EQ(encoder->encodeForTraining("a red fox").error().name, "modelNotLoaded");
        // Called without a folder, so both encoders have to find the checkpoints placed on disk
        // above.
        ASSERT_TRUE(encoder->load());
        EXPECT_TRUE(encoder->isLoaded());
        const auto first = encoder->encodeForTraining("a red fox").value();
        EXPECT_EQ(first.shape(), (mx::Shape{1, 512, dim}));
        // No sampling on this road: the same caption gives the same values.
        mx::random::seed(99);
        EXPECT_EQ(values(encoder->encodeForTraining("a red fox").value()), values(first));
        encoder->unload();
        EXPECT_FALSE(encoder->isLoaded());
        EXPECT_EQ(encoder->encodeForTraining("a red fox").error().name, "modelNotLoaded");
        // An unloaded encoder can be loaded again, and the second load must give the same values
        // as the first.
        ASSERT_TRUE(encoder->load());
        EXPECT_EQ(values(encoder->encodeForTraining("a red fox").value()), values(first));
        encoder->unload();
    }
    // Checked once at the end, this covers all four loads: none of them went to the hub.
    EXPECT_TRUE(hub().requests().empty());
}

}  // namespace text_encoder_adapters_test
