/*
 * Works out from a folder's files which media kind it holds. peekModelType finds a word,
 * modalityFromType maps it to a modality, and detectModality chains the two and then asks for a
 * weight file where the word needs one. Read and parse failures on the way count as no answer
 * rather than as errors. Beside that chain stand the stub CPU state built for a modality and the
 * config.json test, which the mesh engine's paint search also uses.
 */
#include "media/modality.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"
#include "chat/chat_config.h"
#include "models/files.h"
#include "models/model.h"
#include "models/model_discovery.h"
#include "tokenizer/tokenizer.h"

namespace gen {

namespace {

constexpr std::size_t kConfigLimit = 4 * 1024 * 1024;
constexpr std::size_t kIndexLimit = 1024 * 1024;
constexpr std::size_t kPathLimit = 1024;

// Folds a failed read, malformed JSON and a value that is no object into none, so callers can use
// find on the result without checking again.
std::optional<nlohmann::json> readJsonObject(const std::string& path, std::size_t limit) {
    auto text = base::readFileLimited(path, limit);
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

bool opensForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

std::optional<std::string> peekModelType(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return std::nullopt;
    // A config.json without a string "model_type" is not final: the search goes on to
    // model_index.json and then to the folder layout. A string found here ends it, even one that
    // names no media kind.
    if (auto config = readJsonObject(files::join(folder, "config.json"), kConfigLimit)) {
        auto type = config->find("model_type");
        if (type != config->end() && type->is_string()) return type->get<std::string>();
    }
    if (auto index = readJsonObject(files::join(folder, "model_index.json"), kIndexLimit)) {
        auto cls = index->find("_class_name");
        // Either mark is enough: the version key with any value, or the exact class name.
        if (index->contains("_riro_zadu_version") ||
            (cls != index->end() && cls->is_string() && *cls == "RiroZaduPipeline"))
            return "riro_zadu";
    }
    if (model_discovery::peekMfluxZedu2(folder)) return "zedu2-klein";
    return std::nullopt;
}

std::optional<Modality> modalityFromType(std::string_view word) {
    if (word.empty()) return std::nullopt;
    switch (model_discovery::modelKindFromType(word)) {
        case model_discovery::ModelKind::image: return Modality::image;
        case model_discovery::ModelKind::audio: return Modality::audio;
        case model_discovery::ModelKind::video: return Modality::video;
        case model_discovery::ModelKind::three_d: return Modality::mesh;
        default: return std::nullopt;
    }
}

std::optional<Modality> detectModality(const std::string& folder) {
    auto word = peekModelType(folder);
    if (!word) return std::nullopt;
    auto modality = modalityFromType(*word);
    if (!modality) return std::nullopt;
    // Two words carry a required file; with any other word the open test is skipped and the
    // modality is returned as it stands.
    std::string_view needed = *word == "AudioVideo"   ? "connector.safetensors"
                              : *word == "minimax_h3" ? "transformer.safetensors"
                                                      : "";
    if (needed.empty() || opensForReading(files::join(folder, needed))) return modality;
    base::logging::warn("[gen] {} at {} is missing {}; not treating it as a media model", *word, folder, needed);
    return std::nullopt;
}

std::string_view architectureWord(Modality modality) {
    switch (modality) {
        case Modality::image: return "pictrel";
        case Modality::audio: return "qwen3_tts";
        case Modality::video: return "AudioVideo";
        case Modality::mesh: break;
    }
    // Mesh breaks out of the switch to this return, so the function gives a word on every path.
    return "hunyuan3d_2_1";
}

scheduler::CpuState buildStubCpuState(Modality modality) {
    scheduler::CpuState cpu;
    // Each pointer gets a fresh default-built object instead of staying null, so code holding the
    // state can dereference it. Only the model type is filled in.
    cpu.config = std::make_shared<model::ModelConfig>();
    cpu.config->model_type = std::string(architectureWord(modality));
    cpu.tokenizer = std::make_shared<tokenizer::Tokenizer>();
    cpu.templates = std::make_shared<chat::ChatConfig>();
    return cpu;
}

bool dirHasConfig(std::string_view folder) {
    if (folder.empty() || folder.front() != '/') return false;
    std::string path = files::join(folder, "config.json");
    // The limit is held against the joined path with the file name, so a folder path of 1,015
    // bytes is already refused.
    if (path.size() >= kPathLimit) return false;
    return opensForReading(path);
}

}  // namespace gen
