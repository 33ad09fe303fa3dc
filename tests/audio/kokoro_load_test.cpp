// Loading a Kokoro folder: the configuration keys and their defaults, the
// vocabulary, the files' errors, and the pronunciation tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>

#include "audio/kokoro.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "kokoro_support.h"

namespace kokoro_load_test {

using kokoro_test::Pack;

// Follows a Kokoro folder from the text of config.json to a ready engine. parseConfigFile is tried
// on its own with short JSON texts, then Engine::load on a folder that has been left whole or
// damaged in one place: a file removed or rewritten, a tensor left out or reshaped, or a
// configuration the tensors do not fit. The damage is done after the pack is written and before
// the load, and the loops build a new pack for each case, so no fault carries over. Results are
// read from the error's name and detail and from the lines captured on stderr.
kokoro::Config configOf(const std::string& text) {
    auto file = kokoro::parseConfigFile(text);
    EXPECT_TRUE(file) << text << ": " << file.error().name;
    return file ? file->config : kokoro::Config{};
}

// Compares bytes, which works only while Config is plain data. A string or vector member would be
// compared by its pointers, and padding could differ between equal records.
bool sameConfig(const kokoro::Config& a, const kokoro::Config& b) {
    return std::memcmp(&a, &b, sizeof(kokoro::Config)) == 0;
}

TEST(KokoroLoad, AVocabularyAloneGivesEveryDefault) {
    // The vocabulary is the one key a configuration cannot do without; a text without it is
    // refused further down.
    const kokoro::Config c = configOf(R"({"vocab": {"a": 1}})");
    EXPECT_TRUE(sameConfig(c, kokoro::Config{}));
    // The comparison above would still pass if a default changed, since both sides would change
    // together. The numbers from here on pin the defaults themselves.
    EXPECT_EQ(c.n_token, 178u);
    EXPECT_EQ(c.max_dur, 50u);
    EXPECT_EQ(c.plbert_hidden_size, 768u);
    EXPECT_EQ(c.plbert_max_position_embeddings, 512u);
    // The two rates and the hop below multiply to 10 * 6 * 5 = 300 samples for each F0 value.
    EXPECT_EQ(c.upsample_rates[0], 10u);
    EXPECT_EQ(c.upsample_rates[1], 6u);
    EXPECT_EQ(c.gen_istft_n_fft, 20u);
    EXPECT_EQ(c.gen_istft_hop_size, 5u);
    EXPECT_EQ(c.sample_rate, 24000u);
}

TEST(KokoroLoad, AValueThatIsNotANonNegativeIntegerKeepsItsDefault) {
    // The members are spliced into a configuration that has only an empty vocabulary. The numbers
    // are what must come out, with 50, 10, 6 and 768 for values left at their defaults.
    struct Case {
        std::string members;
        std::uint32_t maxDur, rate0, rate1, hidden;
    };
    // 40.0 is a float to the JSON parser although it is whole, and 4294967296 is one more than 32
    // bits hold. The rates are read only from a list of exactly two, so [8] and [8, 4, 2] are
    // ignored whole; within a list of two each entry stands alone, so [8, "x"] gives 8 and the
    // default 6. A hidden_size outside a plbert object is not read.
    const Case cases[] = {
        {R"("max_dur": 40.0)", 50, 10, 6, 768},
        {R"("max_dur": -3)", 50, 10, 6, 768},
        {R"("max_dur": 4294967296)", 50, 10, 6, 768},
        {R"("max_dur": 40)", 40, 10, 6, 768},
        {R"("istftnet": {"upsample_rates": [8]})", 50, 10, 6, 768},
        {R"("istftnet": {"upsample_rates": [8, "x"]})", 50, 8, 6, 768},
        {R"("istftnet": {"upsample_rates": ["x", 4]})", 50, 10, 6, 768},
        {R"("istftnet": {"upsample_rates": [8, 4, 2]})", 50, 10, 6, 768},
        {R"("istftnet": {"upsample_rates": [8, 4]})", 50, 8, 4, 768},
        {R"("plbert": {"hidden_size": 32})", 50, 10, 6, 32},
        {R"("plbert": [{"hidden_size": 32}], "hidden_size": 32)", 50, 10, 6, 768},
    };
    for (const Case& c : cases) {
        const kokoro::Config got = configOf(R"({"vocab": {}, )" + c.members + "}");
        EXPECT_EQ(got.max_dur, c.maxDur) << c.members;
        EXPECT_EQ(got.upsample_rates[0], c.rate0) << c.members;
        EXPECT_EQ(got.upsample_rates[1], c.rate1) << c.members;
        EXPECT_EQ(got.plbert_hidden_size, c.hidden) << c.members;
    }
}

TEST(KokoroLoad, VocabularyKeepsIntegerEntriesAsSixteenBits) {
    auto file = kokoro::parseConfigFile(R"({"vocab": {"a": 5, "b": "6", "c": null, "\u0259": 83, "d": 70000, "e": 2.0}})");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->vocab.ids.size(), 3u);
    EXPECT_EQ(*file->vocab.find("a"), 5);
    EXPECT_EQ(*file->vocab.find("\u0259"), 83);
    // Ids wrap to 16 bits and are not refused: 70000 - 65536 = 4464.
    EXPECT_EQ(*file->vocab.find("d"), 70000 % 65536);
    EXPECT_EQ(file->vocab.find("b"), nullptr);
    EXPECT_EQ(file->vocab.find("c"), nullptr);
}

TEST(KokoroLoad, ConfigurationErrors) {
    // Text that is valid JSON of the wrong form is told apart from text that does not parse. In
    // the last three the vocabulary is present, so the refusal comes from the number alone.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "BadKokoroConfig"},
        {"not json", "SyntaxError"},
        {R"({"n_layer": 2})", "BadKokoroConfig"},
        {R"({"vocab": []})", "BadKokoroConfig"},
        // Values the generator would divide by.
        {R"({"vocab": {}, "istftnet": {"gen_istft_hop_size": 0}})", "BadKokoroConfig"},
        {R"({"vocab": {}, "istftnet": {"gen_istft_n_fft": 1}})", "BadKokoroConfig"},
        {R"({"vocab": {}, "istftnet": {"upsample_rates": [10, 0]}})", "BadKokoroConfig"},
    };
    for (const auto& [text, error] : cases) {
        auto file = kokoro::parseConfigFile(text);
        ASSERT_FALSE(file) << text;
        EXPECT_EQ(file.error().name, error) << text;
    }
}

TEST(KokoroLoad, LoadsThePackAndLogsItsCounts) {
    Pack pack;
    // The counts are written during the load, so the capture has to be open before it.
    fixtures::OutputCapture err(2);
    auto engine = kokoro::Engine::load(pack.path());
    const std::string log = err.finish();
    ASSERT_TRUE(engine) << engine.error().name;
    // The first star opens the result, the second the pointer that owns the engine.
    const kokoro::Engine& e = **engine;
    EXPECT_EQ(e.sampleRate(), 24000u);
    EXPECT_EQ(e.model.voices.size(), 3u);
    EXPECT_EQ(e.model.vocab.ids.size(), fixtures::kokoroSymbols().size());
    EXPECT_EQ(e.model.config.plbert_hidden_size, 32u);
    EXPECT_NE(log.find("[kokoro] ready \u2014 " + std::to_string(e.model.weights.size()) + " tensors, 3 voices, 24000 Hz\n"),
              std::string::npos)
        << log;
    // hello, world, Paris, read and the from gold; kokoro from silver.
    EXPECT_NE(log.find("[kokoro-g2p] 6 pronunciations\n"), std::string::npos) << log;
    // Both tables were read, so the warning for an absent silver table must not appear.
    EXPECT_EQ(log.find("optional table"), std::string::npos) << log;
}

TEST(KokoroLoad, GoldBeatsSilverAndAnObjectGivesItsDefault) {
    Pack pack;
    auto engine = pack.load();
    ASSERT_TRUE(engine);
    const auto& g2p = engine->phonemizer;
    EXPECT_EQ(g2p.lookup("hello"), "h\u0259l\u02C8O");  // silver has h\u025Bl\u02C8O
    EXPECT_EQ(g2p.lookup("kokoro"), "k\u02C8Ok\u0259\u0279O");
    // The entry for this word is an object of tags, from which the plain lookup takes DEFAULT.
    EXPECT_EQ(g2p.lookup("read"), "\u0279\u02C8id");

    kokoro_g2p::Phonemizer table;
    // "a" has no DEFAULT, the DEFAULT of "b" is not a string and "c" is a number. These are passed
    // over and the table is still accepted, with "d" as its only entry.
    ASSERT_TRUE(table.addTable(R"({"a": {"VBD": "x"}, "b": {"DEFAULT": 3}, "c": 4, "d": {"DEFAULT": "dd", "NN": "x"}})"));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.lookup("d"), "dd");
    // A table whose root is not an object fails as a whole, unlike a bad entry inside one.
    EXPECT_EQ(table.addTable("[1]").error().name, "BadG2pTable");
    EXPECT_EQ(table.addTable("{").error().name, "SyntaxError");
}

TEST(KokoroLoad, AMissingOrBrokenSilverTableIsAWarning) {
    for (const char* silver : {"", "[\"not\", \"an object\"]"}) {
        Pack pack;
        const std::filesystem::path table = pack.dir.path() / "g2p/us_silver.json";
        // A first character of 0 marks the case where the file is removed; the other text is valid
        // JSON with the wrong kind of root.
        if (*silver == 0)
            std::filesystem::remove(table);
        else
            fixtures::writeFile(table, silver);
        fixtures::OutputCapture err(2);
        auto engine = kokoro::Engine::load(pack.path());
        const std::string log = err.finish();
        ASSERT_TRUE(engine) << engine.error().name;
        // One less than the whole pack's six: "kokoro" comes from silver alone, and the five gold
        // words remain.
        EXPECT_EQ((*engine)->phonemizer.size(), 5u);
        const std::string warning = std::string("[kokoro-g2p] optional table us_silver.json unavailable: ") +
                                    (*silver == 0 ? "FileNotFound" : "BadG2pTable") + "\n";
        EXPECT_NE(log.find(warning), std::string::npos) << log;
        EXPECT_NE(log.find("[kokoro-g2p] 5 pronunciations\n"), std::string::npos) << log;
    }
}

TEST(KokoroLoad, FailsOnEachMissingOrBrokenRequiredFile) {
    struct Case {
        std::string file, contents, error;  // empty contents: the file is removed
    };
    // A missing JSON file is reported as FileNotFound, but the safetensors files are opened
    // through MLX, so a missing one and an unreadable one both give MlxError. The gold table is
    // required, and the faults that are only a warning in silver end the load here.
    const Case cases[] = {
        {"g2p/us_gold.json", "", "FileNotFound"},
        {"g2p/us_gold.json", "[]", "BadG2pTable"},
        {"g2p/us_gold.json", "{\"a\": ", "SyntaxError"},
        {"config.json", "", "FileNotFound"},
        {"config.json", "[]", "BadKokoroConfig"},
        {"model.safetensors", "", "MlxError"},
        {"voices.safetensors", "not a safetensors file", "MlxError"},
    };
    for (const Case& c : cases) {
        Pack pack;
        const std::filesystem::path path = pack.dir.path() / c.file;
        if (c.contents.empty())
            std::filesystem::remove(path);
        else
            fixtures::writeFile(path, c.contents);
        auto engine = kokoro::Engine::load(pack.path());
        ASSERT_FALSE(engine) << c.file;
        EXPECT_EQ(engine.error().name, c.error) << c.file << " " << c.contents;
    }
}

TEST(KokoroLoad, ATensorMissingOrOfAnotherShapeFailsTheLoadNamingIt) {
    // A case uses one of two ways to fail: either omitted is set and file is empty, or file,
    // tensor and shape are set and omitted is empty.
    struct Case {
        std::string omitted;                 // left out of model.safetensors
        std::string file, tensor;            // or rewritten with another shape
        std::vector<std::int64_t> shape;
        std::string error, detail;
    };
    const std::string shapeError = "WeightShapeMismatch";
    // The first shape is the right one with its sides swapped, [16, 32] for [32, 16]. Both have
    // 512 elements, so a check of the element count alone would let it through. In the voice's
    // shape the star stands for a free number of rows, while the middle dimension of 1 must be
    // there.
    const Case cases[] = {
        {"", "model.safetensors", "bert.encoder.embedding_hidden_mapping_in.weight", {16, 32}, shapeError,
         "tensor bert.encoder.embedding_hidden_mapping_in.weight has shape [16, 32]; the layer takes [32, 16]"},
        {"", "model.safetensors", "bert.encoder.albert_layer_groups.0.albert_layers.0.ffn_output.weight", {32, 48},
         shapeError,
         "tensor bert.encoder.albert_layer_groups.0.albert_layers.0.ffn_output.weight has shape [32, 48]; the layer "
         "takes [32, 64]"},
        // The duration encoder's second LSTM reads the first one's 32 features and the 128 of the style.
        {"", "model.safetensors", "predictor.text_encoder.lstms.2.weight_ih_l0_reverse", {64, 128}, shapeError,
         "tensor predictor.text_encoder.lstms.2.weight_ih_l0_reverse has shape [64, 128]; the layer takes [64, 160]"},
        {"", "model.safetensors", "text_encoder.cnn.1.0.weight", {32, 32, 3}, shapeError,
         "tensor text_encoder.cnn.1.0.weight has shape [32, 32, 3]; the layer takes [32, 32, 5]"},
        // A decode block's width is its own; the one before the generator gives upsample_initial_channel.
        {"", "model.safetensors", "decoder.decode.1.conv2.weight", {48, 64, 3}, shapeError,
         "tensor decoder.decode.1.conv2.weight has shape [48, 64, 3]; the layer takes [64, 64, 3]"},
        {"", "model.safetensors", "decoder.decode.3.conv1.weight", {48, 82, 3}, shapeError,
         "tensor decoder.decode.3.conv1.weight has shape [48, 82, 3]; the layer takes [32, 82, 3]"},
        {"", "model.safetensors", "decoder.generator.ups.1.weight", {16, 8, 10}, shapeError,
         "tensor decoder.generator.ups.1.weight has shape [16, 8, 10]; the layer takes [16, 8, 12]"},
        // A residual block's kernel is its first convolution's.
        {"", "model.safetensors", "decoder.generator.resblocks.4.convs2.1.weight", {8, 8, 5}, shapeError,
         "tensor decoder.generator.resblocks.4.convs2.1.weight has shape [8, 8, 5]; the layer takes [8, 8, 7]"},
        {"", "voices.safetensors", "am_adam", {8, 256}, shapeError,
         "tensor am_adam has shape [8, 256]; the layer takes [*, 1, 256]"},
        {"decoder.generator.resblocks.2.alpha2.0", "", "", {}, "MissingKokoroWeight",
         "decoder.generator.resblocks.2.alpha2.0"},
        {"predictor.N.1.pool.weight", "", "", {}, "MissingKokoroWeight", "predictor.N.1.pool.weight"},
        // The last decode block upsamples.
        {"decoder.decode.3.pool.weight", "", "", {}, "MissingKokoroWeight", "decoder.decode.3.pool.weight"},
    };
    for (const Case& c : cases) {
        fixtures::KokoroPackSpec spec;
        if (!c.omitted.empty()) spec.omitted = {c.omitted};
        Pack pack(spec);
        // Rewrites the file the pack has just produced, so this must come before the load.
        if (!c.file.empty()) fixtures::reshapeSafetensors(pack.dir.path() / c.file, {{c.tensor, c.shape}});
        fixtures::OutputCapture err(2);
        auto engine = kokoro::Engine::load(pack.path());
        const std::string log = err.finish();
        ASSERT_FALSE(engine) << c.detail;
        EXPECT_EQ(engine.error().name, c.error);
        EXPECT_EQ(engine.error().detail, c.detail);
        // The ready line belongs to a load that succeeded, so a failed one must not have printed
        // it.
        EXPECT_EQ(log.find("[kokoro] ready"), std::string::npos) << log;
        const std::string line = "[kokoro] missing weight: " + c.detail + "\n";
        // Comparing two booleans checks both directions: a missing tensor must be logged by name,
        // and a wrong shape must not be logged as missing.
        EXPECT_EQ(log.find(line) != std::string::npos, c.error == "MissingKokoroWeight") << log;
    }

    // A configuration the tensors do not follow: three layers over a pack of
    // two (the third's first tensor is missing), or a width of 32 in 3 heads.
    fixtures::KokoroGeometry deeper, threeHeads;
    // The duration encoder's LSTMs have even numbers, 0 and 2 in the pack, so a third layer looks
    // for lstms.4 and stops at its first tensor.
    deeper.nLayer = 3;
    // 32 / 3 leaves a remainder of 2, so the width cannot be shared out among the heads. This
    // fails on the configuration itself, with no tensor named.
    threeHeads.albertHeads = 3;
    const std::tuple<fixtures::KokoroGeometry, std::string, std::string> configs[] = {
        {deeper, "MissingKokoroWeight", "predictor.text_encoder.lstms.4.bias_ih_l0"},
        {threeHeads, "BadKokoroConfig", "plbert's hidden_size is not a multiple of its heads"},
    };
    for (const auto& [geometry, error, detail] : configs) {
        Pack pack;
        // Only the configuration is replaced; the tensors stay those of the default geometry.
        fixtures::writeFile(pack.dir.path() / "config.json", fixtures::kokoroConfigJson(geometry));
        fixtures::OutputCapture err(2);
        auto engine = kokoro::Engine::load(pack.path());
        // Ends the capture; its text is not needed here.
        err.finish();
        ASSERT_FALSE(engine) << detail;
        EXPECT_EQ(engine.error().name, error);
        EXPECT_EQ(engine.error().detail, detail);
    }
}

TEST(KokoroLoad, AFolderPathTooLongForTheBufferFails) {
    std::string fits;
    while (fits.size() < 1012) fits += "/x";  // with "/config.json", exactly 1024 bytes
    // The folder does not exist, so FileNotFound shows that the path fitted the buffer and the
    // file was really looked for.
    EXPECT_EQ(kokoro::Engine::load(fits).error().name, "FileNotFound");
    // One byte more makes 1013 + 12 = 1025 with the file name, which fails before a file is
    // opened.
    auto engine = kokoro::Engine::load(fits + "y");
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().name, "NoSpaceLeft");
}

}  // namespace kokoro_load_test
