// A seeded fuzz of the JSON readers the server reaches from a model folder's
// files: mutated documents (numbers no double holds, values of the wrong
// type, deep nestings, cut texts, changed bytes) never throw out of a reader,
// and a document the parser refuses gives an error that names its file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "chat/chat_config.h"
#include "fixtures/dense_model.h"
#include "fixtures/drafter_models.h"
#include "fixtures/json_mutations.h"
#include "fixtures/temp_dir.h"
#include "generate/dflash.h"
#include "generate/drafter.h"
#include "generate/mtp.h"
#include "media/h3_video.h"
#include "media/mesh_engine.h"
#include "media/modality.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "mx/io.h"
#include "tokenizer/tokenizer.h"

namespace json_fuzz_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr std::uint64_t kSeed = 112;
constexpr std::size_t kMutations = 250;

// Reads the folder holding the text; returns the reader's failure text, none when it took the text.
using Reader = std::function<std::optional<std::string>(const fs::path& folder, const std::string& text)>;

// Drops the value and keeps only the error text, so readers with different result types all fit
// the one Reader signature.
template <class T>
std::optional<std::string> failureOf(const base::Result<T>& result) {
    if (result) return std::nullopt;
    return result.error().text();
}

// One seed document and the reader its mutations go through. The name only labels failures, so two
// cases may share a file, as the flat and nested config.json do.
struct FileCase {
    std::string name;
    fs::path file;  // the file of the folder the reader reads, and names when it refuses it
    Json seed;      // the document mutated
    Reader read;
    bool refuses = true;  // a document the parser refuses fails the reader (else it is passed over)
};

Json readJson(const fs::path& path) { return Json::parse(fixtures::readFile(path)); }

// A safetensors file of one 2x2 f32 tensor whose header is `header`.
std::string safetensorsWith(const std::string& header) {
    // The format opens with the header length as eight little-endian bytes: a 300-byte header
    // (0x12C) gives 2C 01 and six zeros. Widening to 64 bits keeps the shift by 56 defined.
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(header.size()) >> (8 * i)) & 0xFF);
    // The 16 zero bytes are the tensor data, four floats of four bytes, matching data_offsets {0,
    // 16} in the seed header.
    return out + header + std::string(16, '\0');
}

// Runs every mutation of the case through its reader; the folder's file is
// written with each text and holds what it held before afterwards.
void fuzz(const FileCase& c, const fs::path& folder, std::uint64_t seed) {
    const fs::path path = folder / c.file;
    const bool existed = fs::exists(path);
    const std::string pristine = fixtures::readFile(path);
    const std::vector<std::string> texts = fixtures::jsonMutations(c.seed, seed, kMutations);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        SCOPED_TRACE(c.name + " mutation " + std::to_string(i) + ": " + text.substr(0, 200));
        fixtures::writeFile(path, text);
        std::optional<std::string> failure;
        // If the reader throws, failure stays empty, so a refused document then also fails the
        // ASSERT below.
        EXPECT_NO_THROW(failure = c.read(folder, text));
        // Json::accept decides what counts as refused. Text it accepts may still be turned down by
        // the reader, for a wrong type say, and either outcome passes.
        if (c.refuses && !Json::accept(text)) {
            ASSERT_TRUE(failure.has_value()) << "a document the parser refuses was taken";
            // Only the last path component is looked for, so for drafter/config.json a message
            // containing "config.json" is enough.
            EXPECT_THAT(*failure, HasSubstr(c.file.filename().string()));
        }
    }
    // The cases share one folder, and a later one may read this file as an intact neighbour: the
    // generation_config.json and 1_Pooling cases run parseConfig on the folder, config.json
    // included.
    if (existed) fixtures::writeFile(path, pristine);
    else fs::remove(path);
}

TEST(JsonFuzz, FolderFilesNeverThrowAndRefusalsNameTheFile) {
    fixtures::TempDir dir;
    const fs::path folder = dir / "m";
    fixtures::writeDenseModel(folder, fixtures::tinyLlamaSpec());
    fixtures::writeDflashDrafter(folder / "drafter", fixtures::DflashDrafterSpec{});

    Json richConfig = readJson(folder / "config.json");
    // The nested copy repeats the top-level keys, so a mutation can damage either level while the
    // other still holds good values.
    richConfig["text_config"] = readJson(folder / "config.json");
    richConfig["quantization"] = {{"bits", 4}, {"group_size", 64}, {"mode", "affine"}};
    richConfig["vision_config"] = {{"hidden_size", 32}, {"num_hidden_layers", 1}};
    richConfig["rope_parameters"] = {{"full_attention", {{"rope_theta", 1e6}, {"rope_type", "proportional"}}}};
    richConfig["layer_types"] = {"full_attention", "sliding_attention"};
    richConfig["eos_token_id"] = {1, 2};
    richConfig["sliding_window"] = 4;
    richConfig["pooling_mode"] = "mean";

    Json chatConfig = readJson(folder / "tokenizer_config.json");
    // Covers the list form of chat_template, with named entries, and below it the object form of
    // bos_token; both settings can also be plain strings.
    chatConfig["chat_template"] = Json::array({{{"name", "tool_use"}, {"template", "a"}}, {{"name", "default"}, {"template", "b"}}});
    chatConfig["bos_token"] = {{"content", "<s>"}};

    // Runs several readers on the same config. Only parseConfig's failure is returned for the
    // refusal check; the results of the first four calls are dropped, so those are tested just for
    // not throwing.
    auto configReaders = [](const fs::path& f, const std::string& text) -> std::optional<std::string> {
        model_discovery::parseStubMeta(text, true);
        model_discovery::classifyModelPath(f.string());
        gen::peekModelType(f.string());
        gen::detectModality(f.string());
        // peekConfig takes the parent folder and the entry name separately, here the temp
        // directory and "m".
        const model_discovery::PeekResult peek = model_discovery::peekConfig(f.parent_path().string(), f.filename().string());
        auto parsed = model::parseConfig(f.string());
        if (!Json::accept(text)) {
            // The peek reports its error in its own text field, which fuzz never sees, so it is
            // checked here.
            EXPECT_THAT(peek.text, HasSubstr("config.json"));
        }
        return failureOf(parsed);
    };
    // Ignores the text because fuzz has already written it into the folder.
    auto parseFolder = [](const fs::path& f, const std::string&) { return failureOf(model::parseConfig(f.string())); };

    const std::vector<FileCase> cases = {
        {"config.json", "config.json", readJson(folder / "config.json"), configReaders},
        {"config.json (nested)", "config.json", richConfig, configReaders},
        {"tokenizer_config.json", "tokenizer_config.json", chatConfig,
         [](const fs::path& f, const std::string&) { return failureOf(chat::loadChatConfig(f.string())); }},
        {"tokenizer.json", "tokenizer.json", readJson(folder / "tokenizer.json"),
         [](const fs::path&, const std::string& text) { return failureOf(tokenizer::parseTokenizerContent(text)); }},
        {"generation_config.json", "generation_config.json", Json{{"temperature", 0.7}, {"top_p", 0.9}, {"top_k", 20}},
         parseFolder, false},
        {"1_Pooling/config.json", "1_Pooling/config.json", Json{{"pooling_mode_mean_tokens", true}}, parseFolder, false},
        {"model.safetensors", "probe.safetensors",
         Json{{"__metadata__", {{"format", "pt"}}}, {"w", {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}}}},
         [](const fs::path& f, const std::string& text) {
             // Replaces the bare JSON that fuzz wrote with a framed file whose length prefix
             // matches the mutated header, so a length mismatch does not hide the header parsing.
             // The name must equal the case's file, which fuzz removes afterwards.
             fixtures::writeFile(f / "probe.safetensors", safetensorsWith(text));
             return failureOf(mx::load_safetensors((f / "probe.safetensors").string()));
         }},
        {"model.safetensors.index.json", "model.safetensors.index.json",
         Json{{"metadata", {{"total_size", 16}}},
              {"weight_map", {{"mtp.fc.weight", "mtp.safetensors"}, {"model.norm.weight", "model.safetensors"}}}},
         [](const fs::path&, const std::string& text) {
             // The result is dropped and no failure is reported, so the case sets refuses to false
             // and checks only that nothing is thrown.
             mtp::mtpShardsFromIndexJson(text);
             return std::nullopt;
         },
         false},
        {"drafter config.json", "drafter/config.json", fixtures::dflashConfigJson(fixtures::DflashDrafterSpec{}),
         [](const fs::path& f, const std::string&) {
             dflash::probeIsDflash((f / "drafter").string());
             return failureOf(dflash::loadDflashQuant((f / "drafter").string(), 0));
         }},
        {"media config.json", "media.json",
         Json{{"model_type", "hunyuan3d"}, {"tasks", {"ref2va"}}, {"num_inference_steps", 5}, {"guidance_scale", 5.0}},
         [](const fs::path&, const std::string& text) {
             gen::h3ConfigDeclaresRef2va(text);
             // With exceptions turned off, bad text gives a discarded value instead of a throw
             // from this parse, which would be counted against the readers. readHy3dConfig then
             // sees only documents that parsed, whatever their root type.
             const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
             if (!parsed.is_discarded()) gen::readHy3dConfig(parsed);
             return std::nullopt;
         },
         false},
    };
    // Each case gets its own seed, 112 for the first and 121 for the tenth. Inserting a case
    // shifts the seeds of those after it, and so their mutations.
    for (std::size_t i = 0; i < cases.size(); ++i) fuzz(cases[i], folder, kSeed + i);
}

}  // namespace json_fuzz_test
