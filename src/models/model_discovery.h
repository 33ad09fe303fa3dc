#pragma once
// Finding the models under the model roots without loading them, classifying
// a path by what it holds, and resolving GGUF paths and their sidecars.
//
// Everything here reads folder listings, file status and bounded prefixes of
// small files only; no weights are read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace model_discovery {

// One discovered model.
struct DiscoveredModel {
    std::string name;  // "repo" directly under a root, "org/repo" one level down
    std::string path;  // root without trailing slashes + "/" + name
    std::optional<std::uint64_t> bytes_on_disk;
    std::string model_type;  // config.json's model_type, "gguf", "riro_zadu" or "zedu2-klein"
};

// A model folder discovery passed over, and why (as its log line says).
struct SkippedFolder {
    std::string name;    // as a DiscoveredModel would have been named
    std::string reason;  // "config.json: number overflow parsing '1e400'"
};

// The result of one discovery run: models in result order, the folders
// passed over, and the roots as given.
struct DiscoveryResult {
    std::vector<DiscoveredModel> models;
    std::vector<std::string> roots;
    std::vector<SkippedFolder> skipped;
};

// What a path holds.
enum class ModelKind : std::uint8_t {
    chat = 0,
    image = 1,
    audio = 2,
    video = 3,
    three_d = 4,
    embedding = 5,
    drafter = 6,
    unsupported = 7,
};

// The phrase for a non-chat kind ("an image generation model", ...); empty for chat.
std::string_view describe(ModelKind kind);

// The outcome of reading one folder's configuration.
struct PeekResult {
    enum class Kind : std::uint8_t { none, ok, unsupported_type, unsupported_quant };
    Kind kind = Kind::none;
    // The model_type (ok, unsupported_type), the quantization mode, or why
    // config.json cannot be used (none; empty when the folder holds none).
    std::string text;
};

// The config.json facts the model list shows.
struct StubMeta {
    std::uint32_t vocab_size = 0;
    std::uint32_t hidden_size = 0;
    std::uint32_t num_layers = 0;
    std::uint32_t max_context = 0;
    std::uint32_t quant_bits = 0;
    bool parsed = false;
    bool has_experts = false;
    bool has_vision = false;
    bool has_tools = false;
    bool is_embedding = false;
    bool has_pooling = false;
};

// The language-model file found in one folder.
struct GgufScan {
    std::optional<std::string> file_name;
    std::uint64_t file_bytes = 0;
    bool saw_mmproj = false;
};

// ---- discovery and classification ----

// Scans the roots in the order given. A root that does not exist is passed
// over with an info line, one that cannot be scanned with a warning; the
// first root holding a name wins.
DiscoveryResult discoverModelsMany(const std::vector<std::string>& roots);

// The name discovery gives the model folder at `path` when it lies directly in
// one of the roots ("<entry>") or in an organisation folder there
// ("<org>/<entry>"); none for a path elsewhere.
std::optional<std::string> nameUnderRoots(const std::vector<std::string>& roots, std::string_view path);

// Examines the folder `parent/entry` and appends at most one record to `out`
// (a model, or a folder skipped with a message). True when the folder was
// handled as a model folder, false when it is not a model folder.
bool tryAddModel(const std::string& parent, const std::string& entry, const std::string& org,
                 const std::string& root, DiscoveryResult& out);

// The kind of model at an absolute path; none when it is not a model or cannot be told.
std::optional<ModelKind> classifyModelPath(std::string_view path);

ModelKind modelKindFromType(std::string_view model_type);
bool isSupportedModelType(std::string_view model_type);
bool isMediaModelType(std::string_view model_type);
bool isSupportedQuantMode(std::string_view mode);

// Reads the configuration of the folder `parent/entry`.
PeekResult peekConfig(const std::string& parent, const std::string& entry);
// Whether a folder is a Riro-Zadu image pack (model_index.json) or an
// mflux-layout FLUX.2 pack (transformer/ with double_stream_modulation_img).
bool peekRiroZaduIndex(const std::string& folder);
bool peekMfluxZedu2(const std::string& folder);

// The first bytes of `folder/name`, at most `limit`; none when it cannot be
// opened or a read fails. An early end of file is not a failure.
std::optional<std::string> readPrefix(const std::string& folder, std::string_view name, std::size_t limit);

StubMeta parseStubMeta(std::string_view config_json, bool has_chat_template);
bool hasChatTemplate(const std::string& folder);

// ---- GGUF paths and sidecars ----

// The language-model .gguf of a folder: the smallest non-sidecar name that is a regular file.
GgufScan scanLlmGguf(const std::string& folder);

// The .gguf file to open for a path (a .gguf file path, or a folder holding one).
// Errors: OnlyMmprojGgufFile, NoGgufFile, or the error of opening the folder.
base::Result<std::string> resolveGgufFile(std::string_view path);
// Logs the error-level line for a failed resolution.
void logResolveGgufError(std::string_view path, const base::Error& error);

bool isGgufModelPath(std::string_view path);
bool isGgufSidecarBasename(std::string_view name);
bool isMtpGgufBasename(std::string_view name);

}  // namespace model_discovery
