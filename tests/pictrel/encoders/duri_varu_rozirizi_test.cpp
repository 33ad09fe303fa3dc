// The text-encoder facade: its slots and their readiness, the klein loads
// from folders and through the hub stand-in with their console steps, the
// Mistral tokenizer alone, the entry points' refusals, the exports, and the
// parsing of image-comparison answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "encoder_models.h"
#include "facade_test_support.h"
#include "encoders/duri_varu_rozirizi.h"
#include "fixtures/mistral_text_encoder.h"
#include "fixtures/output_capture.h"
#include "fixtures/text_encoder_hub.h"
#include "mx/memory.h"
#include "pictrel/sandbox.h"

namespace duri_varu_rozirizi_test {

namespace fs = std::filesystem;
using duri_varu_rozirizi::DuriVaruRozirizi;
using duri_varu_rozirizi::FluxImageComparison;
using encoder_test::WrittenEncoder;
using facade_test::cacheLimit;
using facade_test::tagged;
using generate_parameters::GenerateParameters;
using klein_embeddings::KleinVariant;
using text_encoder_memory_config::TextEncoderMemoryConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test reaches the one process-wide facade through this accessor, so whatever one test loads
// would still be there for the next unless the fixture empties it.
DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

// A fixture spec with two layers, for the loads that extract nothing.
fixtures::Qwen3EncoderSpec shallow(fixtures::Qwen3EncoderSpec spec) {
    // The spec arrives by value, so the caller's copy keeps its layer count. Two layers still run
    // generation, as the failed-tokenizer test does, but tests that extract embeddings pass the
    // unshortened spec.
    spec.layers = 2;
    return spec;
}

// Starts from the greedy preset and changes the length cap alone. Tests that compare the tokens of
// two runs depend on the choice being repeatable.
GenerateParameters greedy(int maxTokens) {
    GenerateParameters p = GenerateParameters::greedy;
    p.maxTokens = maxTokens;
    return p;
}

// Empties the shared facade on both sides of a test: before it, so that leftovers from another
// suite in the same process cannot satisfy a readiness check, and after it, so that no model stays
// in memory.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override { emptyEverySlot(); }
    void TearDown() override { emptyEverySlot(); }
    // Both calls are needed. unloadModel leaves the Qwen3 generator and the Qwen3-VL slot filled,
    // and unloadKleinModel clears those two.
    static void emptyEverySlot() {
        facade().unloadModel();
        facade().unloadKleinModel();
    }
};

// Walks the slots through one long sequence: empty, Qwen3 loaded, Qwen3-VL beside it, unloadModel,
// then unloadKleinModel. The order matters, since each block checks what the step before it left
// standing.
TEST_F(FacadeTest, SlotsFillAndEmptyByTheirOwnRules) {
    const WrittenEncoder qwen3(fixtures::teQwen3Spec());
    const WrittenEncoder vl(fixtures::teQwen3VLSpec());
    EXPECT_EQ(facade().kleinEmbeddingDimension(), std::nullopt);
    // Lowers the limit to 1,048,576 bytes first, so that the 512 MB seen after the load must have
    // been set by the load and not left over from an earlier test.
    mx::set_cache_limit(1 << 20);

    fixtures::OutputCapture out(1);
    ASSERT_TRUE(facade().loadKleinModel(KleinVariant::klein4B, qwen3.folder()).has_value());
    const std::string printed = out.finish();
    const std::string path = qwen3.folder().string();
    // ElementsAre demands these lines in this order with none between them. The closing bracket in
    // the tag keeps "[Klein-VL]" lines out of the match.
    EXPECT_THAT(tagged(printed, "[Klein]"),
                ElementsAre("[Klein] Loading Qwen3 model for Klein 4B", "[Klein] Model path: " + path,
                            "[Klein] config.json exists: true", "[Klein] tokenizer.json exists: true",
                            "[Klein] Loading model weights...", "[Klein] Model weights loaded successfully",
                            "[Klein] GPU cache limit set to 512 MB",
                            "[Klein] Memory optimization enabled (aggressive: eval every 4 layers + cache clear)",
                            "[Klein] Loading tokenizer from local path...", "[Klein] Tokenizer loaded successfully",
                            "[Klein] Extractor and generator created",
                            "[Klein] Klein model loaded successfully for Klein 4B"));
    // 512 × 1024 × 1024 = 536870912, the figure behind the "512 MB" in the printed line.
    EXPECT_EQ(cacheLimit(), 536870912u);
    EXPECT_EQ(facade().kleinQwen3Model()->model().memoryConfig, TextEncoderMemoryConfig::aggressive);
    EXPECT_TRUE(facade().isKleinLoaded());
    EXPECT_TRUE(facade().isQwen3GenerationAvailable());
    // The dimension reported here is 7680, while the tiny fixture really yields 3 × 64 = 192
    // values per token two checks further down. The reported figure is therefore not measured from
    // the loaded weights.
    EXPECT_EQ(facade().kleinEmbeddingDimension(), 7680);
    const auto embedded = facade().extractKleinEmbeddings("a cat", 16);
    ASSERT_TRUE(embedded.has_value());
    // One prompt, 16 positions as the second argument asked although "a cat" is far shorter, and
    // three hidden states of 64 values joined to 192 per position.
    EXPECT_EQ(embedded->shape(), (mx::Shape{1, 16, 3 * 64}));

    // The Qwen3-VL tower loads beside it; the later load names the variant.
    mx::set_cache_limit(1 << 20);
    ASSERT_TRUE(facade().loadKleinVLModel(KleinVariant::klein9B, vl.folder()).has_value());
    // The limit was put back to 1 MiB just before this load, so the value shows that the Qwen3-VL
    // load raises it by itself and does not merely inherit the earlier setting.
    EXPECT_EQ(cacheLimit(), 536870912u);
    EXPECT_EQ(facade().kleinQwen3VLModel()->model().memoryConfig, TextEncoderMemoryConfig::aggressive);
    EXPECT_TRUE(facade().isKleinLoaded());
    EXPECT_TRUE(facade().isKleinVLLoaded());
    EXPECT_EQ(facade().kleinVariant(), KleinVariant::klein9B);
    // The variant now reads klein9B, yet the dimension is still the 7680 seen after the Klein 4B
    // load: loading the Qwen3-VL tower does not disturb it.
    EXPECT_EQ(facade().kleinEmbeddingDimension(), 7680);
    EXPECT_TRUE(facade().extractKleinVLEmbeddings("a cat", 16).has_value());

    // unloadModel keeps the Qwen3 generator and the Qwen3-VL slot.
    facade().unloadModel();
    // Embedding readiness, dimension and variant go together here, while generation stays
    // available. Code that asks isKleinLoaded before generating would therefore refuse a generator
    // that still works.
    EXPECT_FALSE(facade().isKleinLoaded());
    EXPECT_EQ(facade().kleinEmbeddingDimension(), std::nullopt);
    EXPECT_EQ(facade().kleinVariant(), std::nullopt);
    EXPECT_TRUE(facade().isQwen3GenerationAvailable());
    EXPECT_TRUE(facade().isKleinVLLoaded());
    const auto answered = facade().generateQwen3("hi", greedy(3));
    ASSERT_TRUE(answered.has_value());
    // Reaching the full cap of three means that the fixture's seeded weights pick no end id in the
    // first three steps. A change to the fixture's weights could shorten this answer.
    EXPECT_EQ(answered->generatedTokens, 3);
    EXPECT_EQ(facade().extractKleinEmbeddings("a cat").error().name, "kleinNotLoaded");

    // Clears what unloadModel left, after which the text entries fail with kleinNotLoaded.
    facade().unloadKleinModel();
    EXPECT_FALSE(facade().isQwen3GenerationAvailable());
    EXPECT_FALSE(facade().isKleinVLLoaded());
    EXPECT_EQ(facade().generateQwen3("hi", greedy(3)).error().detail,
              "Klein model not loaded. Call loadKleinModel() first for Klein embeddings.");
    // The message list is empty, yet the error is about the model: the slot is checked before the
    // messages matter.
    EXPECT_EQ(facade().chatQwen3({}, greedy(3), false).error().name, "kleinNotLoaded");
    EXPECT_EQ(facade().getKleinTokenIds("hi").error().name, "kleinNotLoaded");
    // The Qwen3-VL entries answer with the "Invalid input:" wording and not with the
    // kleinNotLoaded text that the Qwen3 entries use, so a caller cannot tell both cases apart by
    // one error name.
    for (const auto& failed : {facade().generateQwen3VL("hi", greedy(3)).error(),
                               facade().extractKleinVLEmbeddings("hi").error()})
        EXPECT_EQ(failed.detail, "Invalid input: Klein VL model not loaded");
}

// Both loaders print what they are about to do before they look at the folder, so a failed load
// still leaves a trace of the variant and path it was given.
TEST_F(FacadeTest, MissingFoldersFailAfterTheirOpeningLines) {
    const std::string missing = (fs::temp_directory_path() / "no-such-qwen3-folder").string();
    fixtures::OutputCapture out(1);
    const auto klein = facade().loadKleinModel(KleinVariant::klein9B, missing);
    const auto kleinVL = facade().loadKleinVLModel(KleinVariant::klein4B, missing);
    const std::string printed = out.finish();
    for (const auto& failed : {klein, kleinVL}) {
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().name, "invalidInput");
        EXPECT_EQ(failed.error().detail, "Invalid input: Model path does not exist: " + missing);
    }
    // The tag has no closing bracket so that it catches "[Klein]" and "[Klein-VL]" alike. The
    // Qwen3 loader adds an ERROR line of its own; the Qwen3-VL loader reports the missing path
    // through the returned error alone. Neither gets as far as the "config.json exists" step.
    EXPECT_THAT(tagged(printed, "[Klein"),
                ElementsAre("[Klein] Loading Qwen3 model for Klein 9B", "[Klein] Model path: " + missing,
                            "[Klein] ERROR: Path does not exist: " + missing,
                            "[Klein-VL] Loading Qwen3-VL model for Klein 4B", "[Klein-VL] Model path: " + missing));
}

// Pins the order of a Klein load: the model slot is replaced first, then the tokenizer is read,
// and the generator and variant follow after that. A failure in the middle leaves a mix of old and
// new, which this test describes piece by piece.
TEST_F(FacadeTest, AFailedTokenizerLoadLeavesTheNewModelBesideTheOldTokenizer) {
    const WrittenEncoder first(shallow(fixtures::teQwen3Spec()));
    fixtures::Qwen3EncoderSpec other = shallow(fixtures::teQwen3Spec());
    // Another seed gives the second checkpoint different weights, so a generator that had switched
    // models would be likely to answer with different tokens.
    other.seed = 21;
    const WrittenEncoder second(other);
    // A lone opening brace is not valid JSON, so the tokenizer fails to parse while the weights
    // beside it still load. That places the failure after the model step.
    fixtures::writeFile(second.folder() / "tokenizer.json", "{");
    fixtures::OutputCapture out(1);
    ASSERT_TRUE(facade().loadKleinModel(KleinVariant::klein4B, first.folder()).has_value());
    const auto before = facade().generateQwen3("hi", greedy(4));
    const auto firstModel = facade().kleinQwen3Model();

    const auto failed = facade().loadKleinModel(KleinVariant::klein9B, second.folder());
    out.finish();
    ASSERT_FALSE(failed.has_value());
    // The model slot already holds the second checkpoint, although the load as a whole failed.
    EXPECT_NE(facade().kleinQwen3Model(), firstModel);
    EXPECT_TRUE(facade().isKleinLoaded());
    // The failed call asked for klein9B, but the variant is recorded late in the load and so still
    // names the last one that succeeded.
    EXPECT_EQ(facade().kleinVariant(), KleinVariant::klein4B);
    EXPECT_EQ(facade().kleinEmbeddingDimension(), 7680);
    // The generator still runs the first model with its tokenizer.
    const auto after = facade().generateQwen3("hi", greedy(4));
    ASSERT_TRUE(before.has_value() && after.has_value());
    // Greedy answers from before and after the failure match token for token, which ties the
    // generator to the first model even though kleinQwen3Model now returns another.
    EXPECT_EQ(after->tokens, before->tokens);
}

// The Mistral slot has two parts, tokenizer and weights. With the first alone, encode and decode
// work and everything that needs the model refuses.
TEST_F(FacadeTest, TheMistralTokenizerAloneEncodesButRunsNothing) {
    const std::string notLoaded = "Model not loaded. Call loadModel() first.";
    EXPECT_EQ(facade().encode("hi").error().detail, notLoaded);
    EXPECT_EQ(facade().decode({1}).error().detail, notLoaded);

    fixtures::TempDir dir;
    fixtures::writeFile(dir / "tekken.json", fixtures::tekkenJson(fixtures::teMistralTekken()));
    facade().loadTokenizerOnly(dir.path());
    const auto ids = facade().encode("a red fox", false);
    ASSERT_TRUE(ids.has_value());
    EXPECT_FALSE(ids->empty());
    // Decoding gives back exactly the text that went in, so no marker id slipped into the encoding
    // that was asked for with false.
    EXPECT_EQ(facade().decode(*ids).value(), "a red fox");
    EXPECT_FALSE(facade().isModelLoaded());
    EXPECT_EQ(facade().config(), std::nullopt);
    const GenerateParameters p = greedy(2);
    // The entries differ in what they return but share one refusal. Even getFluxTokenIds, which
    // yields nothing but ids, waits for the model and is not content with a tokenizer.
    for (const base::Error& failed : {
             facade().extractEmbeddings("a", hidden_states_config::HiddenStatesConfig::mfluxDefault).error(),
             facade().extractMfluxEmbeddings("a").error(), facade().extractFluxEmbeddings("a").error(),
             facade().getFluxTokenIds("a").error(), facade().generate("a", p).error(),
             facade().chat({{{"role", "user"}, {"content", "a"}}}, p, false).error(),
             facade().generateStream("a", p).error()}) {
        EXPECT_EQ(failed.name, "modelNotLoaded");
        EXPECT_EQ(failed.detail, notLoaded);
    }

    // A folder whose tokenizer would be the placeholder is refused before
    // its weights are read, and the tokenizer loaded before stays.
    fixtures::TempDir bare;
    const auto refused = facade().loadModel(bare.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "invalidInput");
    EXPECT_THAT(refused.error().detail, HasSubstr(bare.path().string()));
    // The ids came from the earlier tokenizer, so decoding them again shows that the refused load
    // did not swap it out.
    EXPECT_EQ(facade().decode(*ids).value(), "a red fox");
    // With a tokenizer but no weights the model's error comes back.
    const auto noWeights = facade().loadModel(dir.path());
    ASSERT_FALSE(noWeights.has_value());
    // This folder holds tekken.json, so the load passes the tokenizer check that stopped the bare
    // folder and fails later, on the weights. The differing error name tells the two stages apart.
    EXPECT_NE(noWeights.error().name, "invalidInput");
    EXPECT_FALSE(facade().isModelLoaded());
}

// The export is static and works on a plain array, so no slot has to be filled. One small array is
// written in each format and read back by independent means.
TEST_F(FacadeTest, ExportsHoldTheValuesInEachFormat) {
    fixtures::TempDir dir;
    // arange leaves out its end, so this holds 1 to 6. Sides of 1, 2 and 3 are all different,
    // which makes a swapped axis visible in the shape.
    const mx::array values = mx::reshape(mx::arange(1, 7, mx::float32), {1, 2, 3});
    using embedding_extractor::ExportFormat;
    ASSERT_TRUE(DuriVaruRozirizi::exportEmbeddings(values, dir / "e.bin", ExportFormat::binary).has_value());
    ASSERT_TRUE(DuriVaruRozirizi::exportEmbeddings(values, dir / "e.npy", ExportFormat::numpy).has_value());
    ASSERT_TRUE(DuriVaruRozirizi::exportEmbeddings(values, dir / "e.json", ExportFormat::json).has_value());
    // Six values of four bytes each make 24 bytes, so the binary form carries no header and no
    // shape; a reader must know the shape from elsewhere.
    EXPECT_EQ(fs::file_size(dir / "e.bin"), 24u);
    const std::string bytes = fixtures::readFile(dir / "e.bin");
    std::vector<float> raw(6);
    std::memcpy(raw.data(), bytes.data(), 24);
    EXPECT_EQ(raw, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // NumPy itself judges the file. The script exits with 0 when shape, float32 type and row order
    // all match and with 1 otherwise; a load error also ends in a nonzero status.
    const std::string check =
        "/usr/bin/python3 -c \"import numpy, sys; a = numpy.load(sys.argv[1]); "
        "sys.exit(0 if a.shape == (1, 2, 3) and a.dtype == numpy.float32 and a.ravel().tolist() == [1, 2, 3, 4, 5, 6] "
        "else 1)\" " + (dir / "e.npy").string();
    EXPECT_EQ(std::system(check.c_str()), 0) << check << " (python3-numpy installed?)";
    const nlohmann::json json = nlohmann::json::parse(fixtures::readFile(dir / "e.json"));
    // JSON keeps the values as one flat list in row order and puts the shape beside them, so
    // nesting has to be rebuilt by the reader.
    EXPECT_EQ(json.at("shape"), nlohmann::json({1, 2, 3}));
    EXPECT_EQ(json.at("values"), nlohmann::json({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    // The parent folder does not exist, and the export reports failure instead of creating it.
    EXPECT_FALSE(DuriVaruRozirizi::exportEmbeddings(values, dir / "missing" / "e.bin", ExportFormat::binary));
}

// The same facade with the hub stand-in and a private home and caches folder.
class FacadeHubTest : public FacadeTest {
protected:
    // As a member it is built before SetUp and destroyed after TearDown, so the facade is emptied
    // while the sandbox folders still stand.
    pictrel_test::Sandbox sandbox;
    // Where a repository lives on disk once fetched. The slash in "owner/name" makes two nested
    // folders below the models root.
    fs::path placeA(const std::string& repo) const { return sandbox.modelsRoot() / repo; }
};

// Follows a secret through a whole download: it must reach the hub in one header and show up
// nowhere else, neither in request targets and other headers nor in console output and progress
// messages.
TEST_F(FacadeHubTest, Klein9BAsksForThe8BitCheckpointAndTheTokenStaysInItsHeader) {
    const std::string repo = "lmstudio-community/Qwen3-8B-MLX-8bit";
    // Another 8B checkpoint on disk changes nothing.
    fixtures::writeQwen3TextEncoder(placeA("lmstudio-community/Qwen3-8B-MLX-4bit"), shallow(fixtures::teQwen3Spec()));
    // This copy lies on the hub's side, not in the models folder, so the load has to fetch it. The
    // 4-bit one above is already in place and would be found if the loader accepted substitutes.
    fixtures::writeQwen3TextEncoder(sandbox.hubRoot() / repo, shallow(fixtures::teQwen3Spec()));
    sandbox.hub().requireToken(repo, "t0k");
    pictrel_test::Reports reports;
    fixtures::OutputCapture out(1);
    const auto loaded = facade().loadKleinModel(KleinVariant::klein9B, std::nullopt, "t0k", reports.callback());
    const std::string printed = out.finish();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
    EXPECT_TRUE(facade().isKleinLoaded());
    EXPECT_EQ(facade().kleinVariant(), KleinVariant::klein9B);
    const std::vector<std::string> steps = tagged(printed, "[Klein]");
    // Guards the three index reads below, which would run past the end if the load had printed
    // less.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "[Klein] Loading variant: qwen3_8B_8bit, repoId: " + repo);
    EXPECT_EQ(steps[1], "[Klein] Model path resolved: " + placeA(repo).string());
    EXPECT_EQ(steps[2], "[Klein] Loading Qwen3 model for Klein 9B");
    const auto requests = sandbox.hub().requests();
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(requests.empty());
    for (const fixtures::HubRequest& request : requests) {
        EXPECT_THAT(request.target, HasSubstr(repo));
        EXPECT_EQ(request.target.find("t0k"), std::string::npos);
        // at() throws when the header is missing, so a request without authorization fails the
        // test as surely as one with the wrong value.
        EXPECT_EQ(request.headers.at("authorization"), "Bearer t0k") << request.target;
        for (const auto& [name, value] : request.headers)
            if (name != "authorization") EXPECT_EQ(value.find("t0k"), std::string::npos) << name;
    }
    EXPECT_EQ(printed.find("t0k"), std::string::npos);
    EXPECT_FALSE(reports.seen.empty());
    for (const pictrel_test::Report& r : reports.seen) EXPECT_EQ(r.message.find("t0k"), std::string::npos);
}

// The Qwen3-VL load chooses differently from the Qwen3 one above: a 4-bit checkpoint already on
// disk is good enough, and the 8-bit one is fetched when the disk has none.
TEST_F(FacadeHubTest, KleinVLTakesTheCheckpointOnDiskElseFetchesThe8BitOne) {
    const std::string fourBit = "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-4bit";
    const std::string eightBit = "lmstudio-community/Qwen3-VL-4B-Instruct-MLX-8bit";
    fixtures::writeQwen3TextEncoder(placeA(fourBit), shallow(fixtures::teQwen3VLSpec()));
    fixtures::writeQwen3TextEncoder(sandbox.hubRoot() / eightBit, shallow(fixtures::teQwen3VLSpec()));

    fixtures::OutputCapture out(1);
    ASSERT_TRUE(facade().loadKleinVLModel(KleinVariant::klein4B, std::nullopt).has_value());
    const std::string fromDisk = out.finish();
    // No request at all, so a checkpoint on disk is used without asking the hub even for a
    // listing.
    EXPECT_TRUE(sandbox.hub().requests().empty());
    EXPECT_THAT(tagged(fromDisk, "[Klein-VL] Loading variant"),
                ElementsAre("[Klein-VL] Loading variant: qwen3VL_4B_4bit, repoId: " + fourBit));
    EXPECT_TRUE(facade().isKleinVLLoaded());

    // The slot is emptied first so that the readiness check at the end speaks for the second load,
    // and the 4-bit folder is removed so that this load has to go to the hub.
    facade().unloadKleinModel();
    fs::remove_all(placeA(fourBit));
    fixtures::OutputCapture again(1);
    ASSERT_TRUE(facade().loadKleinVLModel(KleinVariant::klein4B, std::nullopt).has_value());
    const std::string fetched = again.finish();
    EXPECT_FALSE(sandbox.hub().requests().empty());
    EXPECT_THAT(tagged(fetched, "[Klein-VL] Model path resolved"),
                ElementsAre("[Klein-VL] Model path resolved: " + placeA(eightBit).string()));
    EXPECT_TRUE(facade().isKleinVLLoaded());
}

TEST_F(FacadeHubTest, AMistralCheckpointFetchedByVariantFillsTheTextSlot) {
    const std::string repo = "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
    fixtures::writeMistralTextEncoder(sandbox.hubRoot() / repo, fixtures::teMistralSpec());
    fixtures::OutputCapture out(1);
    const auto loaded = facade().loadModel(text_encoder_model_registry::ModelVariant::mlx8bit);
    out.finish();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().detail;
    EXPECT_TRUE(facade().isModelLoaded());
    ASSERT_TRUE(facade().config().has_value());
    // The width comes from the fixture's own configuration. It explains the embeddings below: 3 ×
    // 64 = 192 values for each of the 8 positions asked for.
    EXPECT_EQ(facade().config()->hiddenSize, 64);
    const auto embedded = facade().extractFluxEmbeddings("a red fox", 8);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().detail;
    EXPECT_EQ(embedded->shape(), (mx::Shape{1, 8, 3 * 64}));
    EXPECT_EQ(facade().getFluxTokenIds("a red fox", 8).value().size(), 8u);
    const auto answered = facade().generate("a red fox", greedy(2));
    ASSERT_TRUE(answered.has_value());
    // An upper bound and not an exact count, since an end id may stop the answer before the cap.
    EXPECT_LE(answered->generatedTokens, 2);

    facade().unloadModel();
    EXPECT_FALSE(facade().isModelLoaded());
    EXPECT_EQ(facade().config(), std::nullopt);
    EXPECT_EQ(facade().generate("a", greedy(2)).error().name, "modelNotLoaded");
}

TEST_F(FacadeHubTest, TheListingsShowEveryCheckpointAndWhatIsOnDisk) {
    // Parentheses are needed here: with braces the compiler would choose the list of characters
    // and build the two-character text "F=" instead of seventy equals signs.
    const std::string rule(70, '=');
    // Builds the whole expected listing. An empty path stands for nothing on disk; otherwise the
    // 8-bit row alone changes to "Downloaded" and gains a path line.
    const auto mistralListing = [&](const fs::path& eightBitFolder) {
        std::string text = "\nAvailable Mistral Small 3.2 Models:\n" + rule + "\n";
        const struct {
            const char *name, *id, *repo, *size;
        } rows[] = {
            {"Mistral Small 3.2 (BF16)", "mistral-small-3.2-bf16", "mistralai/Mistral-Small-3.2-24B-Instruct-2506", "~48GB"},
            {"Mistral Small 3.2 (8-bit)", "mistral-small-3.2-8bit",
             "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit", "~25GB"},
            {"Mistral Small 3.2 (6-bit)", "mistral-small-3.2-6bit",
             "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-6bit", "~19GB"},
            {"Mistral Small 3.2 (4-bit)", "mistral-small-3.2-4bit",
             "lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-4bit", "~14GB"},
        };
        for (const auto& row : rows) {
            text += "\n  " + std::string(row.name) + "\n  ID: " + row.id + "\n  Repo: " + row.repo + "\n  Size: " +
                    row.size + "\n";
            const bool present = !eightBitFolder.empty() && std::string(row.id) == "mistral-small-3.2-8bit";
            text += present ? "  Status: Downloaded\n  Path: " + eightBitFolder.string() + "\n"
                            : "  Status: Not downloaded\n";
        }
        return text + "\n" + rule + "\n";
    };
    const auto listing = [] {
        fixtures::OutputCapture out(1);
        facade().printAvailableModels();
        return out.finish();
    };
    EXPECT_EQ(listing(), mistralListing({}));
    const fs::path eightBit = placeA("lmstudio-community/Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit");
    fixtures::writeTextEncoderFolder(eightBit, 1);
    // The folder appeared between two listings of the same facade, so the status is looked up at
    // each printing and not remembered.
    EXPECT_EQ(listing(), mistralListing(eightBit));

    fixtures::OutputCapture out(1);
    text_encoder_model_registry::TextEncoderModelRegistry::shared().printAvailableQwen3Models();
    EXPECT_EQ(out.finish(), "\nAvailable Qwen3 Models (for FLUX.2 Klein):\n" + rule +
                                "\n\n  Qwen3 4B (8-bit)\n  ID: qwen3-4b-8bit\n  Repo: lmstudio-community/Qwen3-4B-MLX-8bit\n"
                                "  Size: ~4GB\n  For: Klein 4B\n"
                                "\n  Qwen3 4B (4-bit)\n  ID: qwen3-4b-4bit\n  Repo: lmstudio-community/Qwen3-4B-MLX-4bit\n"
                                "  Size: ~2GB\n  For: Klein 4B\n"
                                "\n  Qwen3 8B (8-bit)\n  ID: qwen3-8b-8bit\n  Repo: lmstudio-community/Qwen3-8B-MLX-8bit\n"
                                "  Size: ~8GB\n  For: Klein 9B\n"
                                "\n  Qwen3 8B (4-bit)\n  ID: qwen3-8b-4bit\n  Repo: lmstudio-community/Qwen3-8B-MLX-4bit\n"
                                "  Size: ~4GB\n  For: Klein 9B\n"
                                "\n" + rule + "\n");
}

TEST(FacadeComparison, AnswersBecomeScoresAndReasons) {
    // A score of -1 means that none was found, and an empty reason likewise, so a real score of 0
    // stays distinguishable from a missing one.
    struct Case {
        const char* what;
        std::string answer;
        std::int64_t scene, style;
        std::string sceneReason, styleReason;
    };
    const std::string json =
        R"({"scene_score": 8, "scene_reason": "same two dogs, same park", "style_score": 6, "style_reason": "warmer light"})";
    // The rows show two stages. A well-formed object is read as JSON and keeps commas in its
    // reasons. If that fails, patterns search the text: "same two dogs, same park" is cut to "same
    // two dogs", the quoted "8" still gives 8, and 8.5 gives 8. Scores are not limited to ten, so
    // 12 stays 12. A number too large for 64 bits counts as not found.
    const std::vector<Case> cases = {
        {"the JSON answer", "Here: " + json + " done", 8, 6, "same two dogs, same park", "warmer light"},
        {"no scene_score: the patterns, commas cut reasons",
         R"({"scene_reason": "same two dogs, same park", "style_score": 6, "style_reason": "warmer light"})", -1, 6,
         "same two dogs", "warmer light"},
        {"free text", "Scene: 7/10. The subjects match.\nStyle: 5 / 10. The palette differs.", 7, 5,
         "The subjects match.", ""},
        {"no clamping", R"({"scene_score": 12, "style_score": 11})", 12, 11, "", ""},
        {"a quoted score is the wrong type", R"({"scene_score": "8", "style_score": 6})", 8, 6, "", ""},
        {"a fractional score is the wrong type", R"({"scene_score": 8.5, "scene_reason": "ok"})", 8, -1, "ok", ""},
        {"a closing brace before the opening one", "} scene 4/10. Fine. {", 4, -1, "Fine. {", ""},
        {"nothing found", "I cannot compare these.", -1, -1, "", ""},
        {"a number beyond 64 bits", "scene 99999999999999999999/10", -1, -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FluxImageComparison got = DuriVaruRozirizi::parseComparisonForEvaluation(c.answer);
        EXPECT_EQ(got.sceneScore, c.scene);
        EXPECT_EQ(got.styleScore, c.style);
        EXPECT_EQ(got.sceneReason, c.sceneReason);
        EXPECT_EQ(got.styleReason, c.styleReason);
        // The answer is kept whole, including prose around the JSON, so a caller can still look at
        // a reply whose scores came out as -1.
        EXPECT_EQ(got.rawResponse, c.answer);
    }
}

TEST(FacadeComparison, TheSystemPromptsAreWhole) {
    // The lengths count bytes, so an edit to either prompt that changes its length fails here and
    // has to be made in both places.
    EXPECT_EQ(DuriVaruRozirizi::fluxImageDescriptionSystemPrompt.size(), 1094u);
    EXPECT_EQ(DuriVaruRozirizi::fluxImageComparisonSystemPrompt.size(), 744u);
    // The four keys asked for at the end of the prompt are the ones the parser looks for; renaming
    // one here without the other would turn scores into -1.
    EXPECT_TRUE(DuriVaruRozirizi::fluxImageComparisonSystemPrompt.ends_with(
        R"({"scene_score": N, "scene_reason": "brief explanation", "style_score": N, "style_reason": "brief explanation"})"));
    EXPECT_EQ(DuriVaruRozirizi::version, "0.1.0");
}

}  // namespace duri_varu_rozirizi_test
