// `vantor serve` over a models folder of damaged model folders, each loaded
// by id: a number no double holds (and NaN, -0, a denormal, a 10 MB number)
// in each file of the folder the server reads, and broken weights and
// configurations. Each folder that cannot be served answers with a reason
// that names the file, the log says the same, and the server keeps serving
// the folder that is whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "process_support.h"

namespace damaged_folders_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using namespace entry_test;

struct Damage {
    std::string folder;
    std::function<void(const fs::path&)> apply;
    std::vector<std::string> answer;  // each in the 500 body and the log; none when the folder loads
    std::string log;                  // a further line the log holds, if any
};

// The JSON file with the value at `pointer` replaced by the raw text `raw`.
void setRaw(const fs::path& file, const std::string& pointer, const std::string& raw) {
    Json doc = Json::parse(fixtures::readFile(file));
    doc[Json::json_pointer(pointer)] = "@raw@";
    std::string text = doc.dump();
    fixtures::writeFile(file, text.replace(text.find("\"@raw@\""), 7, raw));
}

// The safetensors file with its header text rewritten by `edit`; the data stays as it was.
void editHeader(const fs::path& file, const std::function<std::string(const std::string&)>& edit) {
    const std::string bytes = fixtures::readFile(file);
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    const std::string header = edit(bytes.substr(8, length));
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    fixtures::writeFile(file, out + header + bytes.substr(8 + length));
}

// The header with the value at `pointer` (under the first tensor named `tensor`) replaced by `raw`.
std::function<std::string(const std::string&)> headerRaw(const std::string& pointer, const std::string& raw) {
    return [=](const std::string& header) {
        Json doc = Json::parse(header);
        doc[Json::json_pointer(pointer)] = "@raw@";
        std::string text = doc.dump();
        return text.replace(text.find("\"@raw@\""), 7, raw);
    };
}

std::string statusAndBody(const std::string& reply) {
    const auto end = reply.find("\r\n");
    const auto body = reply.find("\r\n\r\n");
    if (end == std::string::npos || body == std::string::npos) return reply;
    return reply.substr(0, end) + " " + reply.substr(body + 4);
}

// Serves the folders under one models folder, asks each by id for a short
// chat, and checks its answer and the log; the whole folder "good" answers
// last.
void serveAndAsk(const std::vector<Damage>& damages) {
    fixtures::TempDir dir;
    const fs::path root = dir / "models";
    fixtures::writeDenseModel(root / "good", fixtures::tinyLlamaSpec());
    for (const Damage& d : damages) {
        fs::copy(root / "good", root / d.folder, fs::copy_options::recursive);
        d.apply(root / d.folder);
    }
    std::map<std::string, std::string> answers;
    const std::string port = freePort();
    auto ask = [&](std::uint16_t number, const std::string& id) {
        return statusAndBody(httpPostJson(
            number, "/v1/chat/completions",
            R"({"model":")" + id + R"(","messages":[{"role":"user","content":"hi"}],"max_tokens":2})"));
    };
    WhileServing serving{static_cast<std::uint16_t>(std::stoi(port)), [&] {
                             for (const Damage& d : damages) answers[d.folder] = ask(std::stoi(port), d.folder);
                             answers["good"] = ask(std::stoi(port), "good");
                         }};
    Outcome run = runVantor({"serve", "--model-dir", root.string(), "--port", port, "--host", "127.0.0.1",
                             "--log-file", "off"},
                            {}, serving);
    ASSERT_TRUE(run.listened) << run.err;
    EXPECT_EQ(run.status, 0) << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.folder);
        const std::string& answer = answers[d.folder];
        if (!d.log.empty()) EXPECT_THAT(run.err, HasSubstr(d.log));
        if (d.answer.empty()) {
            EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << answer.substr(0, 300);
            continue;
        }
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 500")) << answer.substr(0, 300);
        EXPECT_THAT(answer, HasSubstr("\"Model load failed: ")) << answer.substr(0, 300);
        for (const std::string& part : d.answer) {
            EXPECT_THAT(answer, HasSubstr(part)) << answer.substr(0, 300);
            EXPECT_THAT(run.err, HasSubstr(part));
        }
    }
    EXPECT_THAT(answers["good"], ::testing::StartsWith("HTTP/1.1 200")) << answers["good"].substr(0, 300);
}

// The texts of a reason: the file and what the parser said of the value.
std::vector<std::string> refused(const std::string& file, const std::string& raw) {
    if (raw == "NaN") return {file + ": line 1, column ", "syntax error while parsing value - invalid literal"};
    return {file + ": number overflow parsing '" + raw.substr(0, 5)};
}

TEST(DamagedFolders, EdgeNumbersInEachFileAreNamedWithTheFile) {
    struct Value {
        std::string tag, raw;
        bool fits;  // a double holds it
    };
    const std::vector<Value> values = {{"overflow", "1e400", false},
                                       {"nan", "NaN", false},
                                       {"minus-zero", "-0", true},
                                       {"denormal", "1e-400", true},
                                       {"ten-megabytes", std::string(10'000'000, '9'), false}};
    std::vector<Damage> damages;
    for (const Value& v : values) {
        const std::string raw = v.raw;
        // config.json: discovery passes over the folder (a 10 MB number makes it too large to peek at).
        damages.push_back({"config-" + v.tag, [raw](const fs::path& f) { setRaw(f / "config.json", "/rms_norm_eps", raw); },
                           v.fits ? std::vector<std::string>{}
                           : v.tag == "ten-megabytes" ? std::vector<std::string>{"config.json: larger than 4 MiB"}
                                                      : refused("config.json", raw),
                           v.fits ? "" : "[discovery] skip config-" + v.tag + ": config.json"});
        damages.push_back({"chat-" + v.tag,
                           [raw](const fs::path& f) { setRaw(f / "tokenizer_config.json", "/model_max_length", raw); },
                           v.fits ? std::vector<std::string>{} : refused("tokenizer_config.json", raw), ""});
        damages.push_back({"tokenizer-" + v.tag,
                           [raw](const fs::path& f) { setRaw(f / "tokenizer.json", "/truncation", raw); },
                           v.fits ? std::vector<std::string>{} : refused("tokenizer.json", raw), ""});
        // An optional companion that cannot be read is passed over, and the log says why.
        damages.push_back({"generation-" + v.tag,
                           [raw](const fs::path& f) {
                               fixtures::writeFile(f / "generation_config.json", R"({"temperature":0.5})");
                               setRaw(f / "generation_config.json", "/temperature", raw);
                           },
                           {},
                           v.fits                        ? ""
                           : v.tag == "ten-megabytes" ? "generation-" + v.tag + "/generation_config.json: StreamTooLong"
                                                         : "generation-" + v.tag + "/generation_config.json: "});
        // The safetensors header: an offset must be an unsigned integer.
        damages.push_back(
            {"weights-" + v.tag,
             [raw](const fs::path& f) {
                 editHeader(f / "model.safetensors", headerRaw("/model.norm.weight/data_offsets/1", raw));
             },
             v.fits ? std::vector<std::string>{"model.safetensors: tensor 'model.norm.weight': data_offsets is not a "
                                               "pair of offsets"}
                    : refused("model.safetensors: header", raw),
             ""});
    }
    serveAndAsk(damages);
}

// Weights and configurations broken the ways a bad download or a careless
// edit breaks them: the answer and the log name the file and what is wrong.
TEST(DamagedFolders, LoadFailuresNameTheFileAndTheReason) {
    auto cutWeights = [](const fs::path& f) {
        const std::string bytes = fixtures::readFile(f / "model.safetensors");
        fixtures::writeFile(f / "model.safetensors", bytes.substr(0, bytes.size() - 4096));
    };
    auto headerLength = [](const fs::path& f) {
        std::string bytes = fixtures::readFile(f / "model.safetensors");
        bytes.replace(0, 8, std::string("\xff\xff\xff\x00\x00\x00\x00\x00", 8));
        fixtures::writeFile(f / "model.safetensors", bytes);
    };
    auto dropTensor = [](const fs::path& f) {
        editHeader(f / "model.safetensors", [](const std::string& header) {
            Json doc = Json::parse(header);
            doc.erase("model.norm.weight");
            return doc.dump();
        });
    };
    auto hugeConfig = [](const fs::path& f) {
        fs::resize_file(f / "config.json", 100'000'000);  // the text, then 100 MB of zero bytes
    };
    const std::vector<Damage> damages = {
        {"cut-weights", cutWeights, {"model.safetensors: tensor '", "data runs past the end of the file (offsets "}, ""},
        {"header-length", headerLength, {"MlxError: InvalidSafetensors: model.safetensors: header length 16777215 exceeds the file"}, ""},
        {"bad-dtype", [](const fs::path& f) { editHeader(f / "model.safetensors", headerRaw("/model.norm.weight/dtype", "\"F7\"")); },
         {"model.safetensors: tensor 'model.norm.weight': unsupported dtype F7"}, ""},
        {"missing-weight", dropTensor, {"MissingWeight: ", "model.norm.weight"}, ""},
        {"no-weights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, {"NoWeightFiles: "}, ""},
        {"string-width", [](const fs::path& f) { setRaw(f / "config.json", "/hidden_size", "\"64\""); },
         {"InvalidConfig: config.json: ", "hidden_size", "must be a non-negative integer below 2^32"}, ""},
        {"seven-bits", [](const fs::path& f) { setRaw(f / "config.json", "/quantization", R"({"bits":7,"group_size":64})"); },
         {"UnsupportedQuantBits: config.json: 7-bit affine quantization"}, ""},
        {"huge-config", hugeConfig, {"config.json: larger than 4 MiB"},
         "[discovery] skip huge-config: config.json: larger than 4 MiB"},
    };
    serveAndAsk(damages);
}

}  // namespace damaged_folders_test
