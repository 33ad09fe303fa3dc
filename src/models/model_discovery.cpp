/*
 * Decides which folders under the model roots hold a usable model, and what a given path is, from
 * names, file sizes and bounded reads. Discovery hands the entries of a root to tryAddModel, whose
 * answer controls the walk: true ends work on that entry, false lets the walk treat it as an
 * organisation folder and look one level deeper. Within a folder a language-model GGUF is tried
 * first, then config.json or one of two pack layouts through peekConfig, and classifyModelPath
 * keeps the same order. Results travel in the DiscoveryResult passed by reference; there is no
 * mutable global state.
 */
#include "models/model_discovery.h"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/json_read.h"
#include "base/logger.h"
#include "models/families.h"
#include "models/files.h"

namespace model_discovery {

using Json = nlohmann::json;

namespace {

// Upper bounds for reads into memory. The reason text in peekConfig spells out "4 MiB", so it has
// to change together with the first limit.
constexpr std::size_t kConfigPeekLimit = 4 * 1024 * 1024;
constexpr std::size_t kIndexPeekLimit = 1024 * 1024;
constexpr std::size_t kTokenizerConfigLimit = 8 * 1024 * 1024;

// Maps A to Z alone and ignores the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because the loop indexes text by positions of prefix. An empty prefix
// matches any text.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
    return true;
}

// Tries the prefix test at each start position that leaves room for the whole word, so "My-MTP-x"
// holds "-mtp-" from position 2.
bool containsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (startsWithNoCase(text.substr(i), word)) return true;
    return false;
}

// Case matters here, unlike in the sidecar word tests: "model.GGUF" is not taken as a GGUF name.
bool isGgufName(std::string_view name) { return name.ends_with(".gguf"); }

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Folder entries worth a look: folders and links with a name not starting with ".".
bool isCandidate(const files::DirEntry& entry) {
    // Links are let through without knowing where they lead; a link that cannot be listed as a
    // folder is turned away later by tryAddModel. The empty test must precede the look at name[0].
    return (entry.kind == files::EntryKind::directory || entry.kind == files::EntryKind::symlink) && !entry.name.empty() &&
           entry.name[0] != '.';
}

// Sum of the sizes of the regular ".safetensors" files directly in a folder.
std::optional<std::uint64_t> countSafetensors(const std::string& folder) {
    auto entries = files::listDir(folder);
    if (!entries) return std::nullopt;
    // Stays none until a file has been sized, so "no weights here" differs from "weights of zero
    // bytes". Sizes 3 and 5 take it from none to 3 to 8.
    std::optional<std::uint64_t> total;
    for (const auto& entry : *entries) {
        if (entry.kind != files::EntryKind::file && entry.kind != files::EntryKind::symlink) continue;
        if (!entry.name.ends_with(".safetensors")) continue;
        if (auto size = files::regularFileSize(files::join(folder, entry.name))) total = total.value_or(0) + *size;
    }
    return total;
}

// Subfolders are summed only when the top level has no sized weight file, so a pack with weights
// in both places reports the top level alone. The search goes one level down and, unlike the file
// count, does not follow linked folders.
std::optional<std::uint64_t> countWeights(const std::string& folder) {
    if (auto top = countSafetensors(folder)) return top;
    auto entries = files::listDir(folder);
    if (!entries) return std::nullopt;
    std::optional<std::uint64_t> total;
    for (const auto& entry : *entries) {
        if (entry.kind != files::EntryKind::directory || entry.name.empty() || entry.name[0] == '.') continue;
        if (auto sub = countSafetensors(files::join(folder, entry.name))) total = total.value_or(0) + *sub;
    }
    return total;
}

// The file a media pack of this type needs beside its config.json, if any.
std::string_view requiredMediaFile(std::string_view model_type) {
    if (model_type == "AudioVideo") return "connector.safetensors";
    if (model_type == "minimax_h3") return "transformer.safetensors";
    return {};
}

// Plain byte order, so "Zeta" sorts before "alpha".
bool nameLess(const DiscoveredModel& a, const DiscoveredModel& b) { return a.name < b.name; }

}  // namespace

// ---- type tables ----

bool isMediaModelType(std::string_view t) {
    // The first four words are prefixes and the list holds whole words: "krea2" matches, "kokoro2"
    // does not.
    return t.starts_with("pictrel") || t.starts_with("krea") || t.starts_with("riro_zadu") || t.starts_with("hunyuan3d") ||
           oneOf(t, {"rirozadu", "qwen3_tts", "acestep", "kokoro", "AudioVideo", "minimax_h3"});
}

bool isSupportedModelType(std::string_view t) { return model::familyForWord(t) != nullptr || isMediaModelType(t); }


// Exact, case-sensitive words. The skip message in tryAddModel repeats this list and has to be
// kept in step with it.
bool isSupportedQuantMode(std::string_view mode) { return oneOf(mode, {"affine", "nvfp4", "mxfp4", "mxfp8"}); }

// The order of the tests decides overlaps: "krea_assistant" is a drafter, not an image model,
// because the suffix is tested before the media prefixes.
ModelKind modelKindFromType(std::string_view t) {
    if (model::isEncoderWord(t)) return ModelKind::embedding;
    if (t.ends_with("_assistant")) return ModelKind::drafter;
    if (t.starts_with("pictrel") || t.starts_with("krea") || t.starts_with("riro_zadu") || t == "rirozadu")
        return ModelKind::image;
    if (oneOf(t, {"qwen3_tts", "acestep", "kokoro"})) return ModelKind::audio;
    if (oneOf(t, {"AudioVideo", "minimax_h3"})) return ModelKind::video;
    if (t.starts_with("hunyuan3d")) return ModelKind::three_d;
    if (t == "gguf") return ModelKind::chat;
    // All media types have been answered above, so what is still supported here is a language
    // family. A type added to isMediaModelType without a branch above would come out as chat.
    return isSupportedModelType(t) ? ModelKind::chat : ModelKind::unsupported;
}

std::string_view describe(ModelKind kind) {
    switch (kind) {
        case ModelKind::chat: return "";
        case ModelKind::image: return "an image generation model";
        case ModelKind::audio: return "an audio generation model";
        case ModelKind::video: return "a video generation model";
        case ModelKind::three_d: return "a 3D generation model";
        case ModelKind::embedding: return "an embedding encoder (use /v1/embeddings)";
        case ModelKind::drafter:
            return "a speculative-decoding drafter sidecar, not a standalone model (load it via --drafter beside a "
                   "Gemma 4 target)";
        case ModelKind::unsupported: return "an architecture vantor does not support";
    }
    // Reached only for a value outside the enumerators, such as one cast from a number.
    return "";
}

// ---- peeks ----

std::optional<std::string> readPrefix(const std::string& folder, std::string_view name, std::size_t limit) {
    // The error is dropped, so callers cannot tell a missing file from a failed read.
    auto bytes = files::readPrefix(files::join(folder, name), limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The version key counts whatever its value; the class name is consulted only when that key is
// absent. Any failure to read or parse means "not such a pack".
bool peekRiroZaduIndex(const std::string& folder) {
    auto bytes = files::readWhole(files::join(folder, "model_index.json"), kIndexPeekLimit);
    if (!bytes) return false;
    // The last argument turns parse exceptions off; bad JSON then yields a discarded value, which
    // the next line tests.
    Json root = Json::parse(*bytes, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return false;
    if (root.contains("_riro_zadu_version")) return true;
    auto it = root.find("_class_name");
    return it != root.end() && it->is_string() && it->get<std::string>() == "RiroZaduPipeline";
}

// Looks for the marker as raw text, without parsing, since a prefix may end in the middle of the
// JSON. A marker beyond the first 1 MiB is not seen.
bool peekMfluxZedu2(const std::string& folder) {
    static constexpr std::string_view kMarker = "double_stream_modulation_img";
    std::string transformer = files::join(folder, "transformer");
    if (!files::isDirectory(transformer)) return false;
    auto index = readPrefix(transformer, "model.safetensors.index.json", kIndexPeekLimit);
    // A non-empty index settles the answer by itself, even when it lacks the marker. The weight
    // files are examined only when the index is missing, unreadable or empty.
    if (index && !index->empty()) return index->find(kMarker) != std::string::npos;
    auto entries = files::listDir(transformer);
    if (!entries) return false;
    for (const auto& entry : *entries) {
        if (entry.kind != files::EntryKind::file && entry.kind != files::EntryKind::symlink) continue;
        if (!entry.name.ends_with(".safetensors")) continue;
        auto head = readPrefix(transformer, entry.name, kIndexPeekLimit);
        // A safetensors file starts with an 8-byte header length followed by a JSON header with
        // the tensor names. Nine bytes is the least that leaves any header text to search after
        // those eight.
        if (!head || head->size() < 9) continue;
        // Returns on the first file long enough, in listing order, whatever the outcome; later
        // shards are not opened.
        return std::string_view(*head).substr(8).find(kMarker) != std::string_view::npos;
    }
    return false;
}

// Turns a folder into one verdict plus text, whose meaning depends on the kind. Kind none with
// empty text means there is nothing to read here; none with text means a config.json exists in
// some form but cannot be used.
PeekResult peekConfig(const std::string& parent, const std::string& entry) {
    std::string folder = files::join(parent, entry);
    if (!files::isDirectory(folder)) return {};
    auto bytes = files::readWhole(files::join(folder, "config.json"), kConfigPeekLimit);
    // The first three errors end the matter before the pack probes, so an oversized config.json is
    // reported even beside a valid model_index.json. Other errors, above all a missing file, give
    // the two layouts without a usable config.json their chance.
    if (!bytes) {
        const std::string& why = bytes.error().name;
        if (why == base::errors::kStreamTooLong) return {PeekResult::Kind::none, "config.json: larger than 4 MiB"};
        if (why == base::errors::kReadFailed) return {PeekResult::Kind::none, "config.json: the file cannot be read"};
        if (why == "IsDir" || why == "NotRegularFile") return {PeekResult::Kind::none, "config.json is not a regular file"};
        if (peekRiroZaduIndex(folder)) return {PeekResult::Kind::ok, "riro_zadu"};
        if (peekMfluxZedu2(folder)) return {PeekResult::Kind::ok, "zedu2-klein"};
        // Must follow the two probes, otherwise packs that have no config.json would be reported
        // as empty folders.
        if (why == base::errors::kFileNotFound) return {};
        return {PeekResult::Kind::none, "config.json: " + why};
    }
    auto parsed = base::parseJson(*bytes, "config.json");
    if (!parsed) return {PeekResult::Kind::none, parsed.error().detail};
    const Json& root = *parsed;
    if (!root.is_object()) return {PeekResult::Kind::none, "config.json: the top level is not an object"};
    auto type = root.find("model_type");
    if (type == root.end() || !type->is_string()) return {PeekResult::Kind::none, "config.json: no \"model_type\" string"};
    std::string model_type = type->get<std::string>();
    // The type word is handed back rather than a message, because classifyModelPath still derives
    // a kind from it.
    if (!isSupportedModelType(model_type)) return {PeekResult::Kind::unsupported_type, model_type};
    // Media types leave before the quantization check, so an unknown mode in a media pack does not
    // reject it.
    if (isMediaModelType(model_type)) return {PeekResult::Kind::ok, model_type};
    // Only a string mode outside the list rejects the model. A missing block, a block that is not
    // an object, or a mode of another type passes.
    auto quant = root.find("quantization");
    if (quant != root.end() && quant->is_object()) {
        auto mode = quant->find("mode");
        if (mode != quant->end() && mode->is_string() && !isSupportedQuantMode(mode->get<std::string>()))
            return {PeekResult::Kind::unsupported_quant, mode->get<std::string>()};
    }
    return {PeekResult::Kind::ok, model_type};
}

// A template file counts even at zero bytes, since the test is whether a size was obtained.
// Otherwise the quoted key is searched as text in tokenizer_config.json, at any depth and with any
// value.
bool hasChatTemplate(const std::string& folder) {
    if (files::regularFileSize(files::join(folder, "chat_template.jinja"))) return true;
    auto bytes = files::readWhole(files::join(folder, "tokenizer_config.json"), kTokenizerConfigLimit);
    return bytes && bytes->find("\"chat_template\"") != std::string::npos;
}

// Reads what it can and leaves the rest at zero or false. Callers tell unusable JSON from a config
// lacking these fields by `parsed`, which is set only at the end.
StubMeta parseStubMeta(std::string_view config_json, bool has_chat_template) {
    StubMeta meta;
    Json root = Json::parse(config_json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return meta;
    // Points into `root`, so it is valid only while `root` lives and is not changed.
    const Json* nested = nullptr;
    if (auto it = root.find("text_config"); it != root.end() && it->is_object()) nested = &*it;
    // Zero stands for absent, negative, or not an integer: -1, "32" and 4096.0 all give 0. The
    // unsigned and signed forms are read separately because the JSON library stores them as
    // different number types.
    auto positive = [](const Json& object, std::string_view key) -> std::uint32_t {
        auto it = object.find(key);
        if (it == object.end() || !it->is_number_integer()) return 0;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0 ? static_cast<std::uint32_t>(it->get<std::uint64_t>()) : 0;
        return it->get<std::int64_t>() > 0 ? static_cast<std::uint32_t>(it->get<std::int64_t>()) : 0;
    };
    // The text_config value wins when it is positive; a zero there falls through to the top level.
    // With 0 nested and 32000 at the top, the result is 32000.
    auto lookup = [&](std::string_view key) -> std::uint32_t {
        if (nested)
            if (std::uint32_t v = positive(*nested, key)) return v;
        return positive(root, key);
    };
    meta.vocab_size = lookup("vocab_size");
    meta.hidden_size = lookup("hidden_size");
    meta.num_layers = lookup("num_hidden_layers");
    meta.max_context = lookup("max_position_embeddings");
    // Taken from the top level alone, without the text_config lookup used for the sizes.
    if (auto quant = root.find("quantization"); quant != root.end() && quant->is_object())
        meta.quant_bits = positive(*quant, "bits");
    meta.has_experts = lookup("num_experts") != 0 || lookup("num_local_experts") != 0 || lookup("n_routed_experts") != 0;
    std::string model_type;
    if (auto type = root.find("model_type"); type != root.end() && type->is_string()) model_type = type->get<std::string>();
    // The mere presence of vision_config counts, except for types ending in "_text".
    meta.has_vision = root.contains("vision_config") && !model_type.ends_with("_text");
    bool bidirectional = false;
    auto boolOf = [](const Json& object, std::string_view key) -> std::optional<bool> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    // Here a nested false is an answer, unlike a nested zero in `lookup`: false in text_config
    // beats true at the top level. The top level is asked only when the nested object has no
    // boolean.
    if (auto b = nested ? boolOf(*nested, "use_bidirectional_attention") : std::nullopt) bidirectional = *b;
    else if (auto top = boolOf(root, "use_bidirectional_attention")) bidirectional = *top;
    // Must be settled before the next lines: being an embedding model rules out tools and implies
    // pooling.
    meta.is_embedding = model::isEncoderWord(model_type) || bidirectional;
    meta.has_tools = has_chat_template && !meta.is_embedding;
    auto pooling = root.find("pooling_mode");
    meta.has_pooling = meta.is_embedding || (pooling != root.end() && pooling->is_string());
    meta.parsed = true;
    return meta;
}

// ---- discovery ----

bool tryAddModel(const std::string& parent, const std::string& entry, const std::string& org, const std::string& root,
                 DiscoveryResult& out) {
    std::string folder = files::join(parent, entry);
    // The listing serves only as a test that the entry can be opened as a folder; a link to a file
    // ends here.
    if (!files::listDir(folder)) return false;

    DiscoveredModel model;
    model.name = org.empty() ? entry : org + "/" + entry;
    // Returns true because a skipped folder is still a model folder, which keeps discovery from
    // searching it as an organisation. It captures `model` by reference, so the name has to be set
    // before the first call.
    auto skip = [&](std::string reason) {
        base::logging::info("[discovery] skip {}: {}", entry, reason);
        out.skipped.push_back({model.name, std::move(reason)});
        return true;
    };
    // A GGUF file takes precedence over any config.json beside it. The size reported is that of
    // the chosen file, not the sum over the folder.
    GgufScan gguf = scanLlmGguf(folder);
    if (gguf.file_name) {
        model.model_type = "gguf";
        model.bytes_on_disk = gguf.file_bytes;
    } else {
        bool has_config = files::regularFileSize(files::join(folder, "config.json")).has_value();
        // This false is what makes organisation folders work. Going straight to peekConfig would
        // record them as skipped for having no config.json, and their members would never be
        // visited.
        if (!has_config && !peekRiroZaduIndex(folder) && !peekMfluxZedu2(folder)) return false;
        PeekResult peek = peekConfig(parent, entry);
        switch (peek.kind) {
            case PeekResult::Kind::unsupported_type: return skip(fmt::format("unsupported model_type '{}'", peek.text));
            case PeekResult::Kind::unsupported_quant:
                return skip(fmt::format("unsupported quantization mode '{}' (supported: affine, nvfp4, mxfp4, mxfp8)",
                                        peek.text));
            case PeekResult::Kind::none: return skip(peek.text.empty() ? "no config.json" : peek.text);
            case PeekResult::Kind::ok: break;
        }
        // A "minimax_h3" folder lacking its file is skipped as "minimax_h3 without
        // transformer.safetensors (incomplete media pack)". Types that need no extra file give an
        // empty view and pass.
        std::string_view needed = requiredMediaFile(peek.text);
        if (!needed.empty() && !files::regularFileSize(files::join(folder, needed)))
            return skip(fmt::format("{} without {} (incomplete media pack)", peek.text, needed));
        // The text may be moved now that the checks are done; `needed` views a literal, not this
        // string.
        model.model_type = std::move(peek.text);
        model.bytes_on_disk = countWeights(folder);
    }
    // Built from the root and the full name rather than from `folder`: root "/m/", org "a" and
    // entry "b" give "/m/a/b".
    model.path = std::string(files::stripTrailingSlashes(root)) + "/" + model.name;
    out.models.push_back(std::move(model));
    return true;
}

DiscoveryResult discoverModelsMany(const std::vector<std::string>& roots) {
    DiscoveryResult result;
    result.roots = roots;
    for (const std::string& root : roots) {
        auto entries = files::listDir(root);
        if (!entries) {
            // No folder yet is no failure: the default root is made by the first pull.
            if (entries.error().name == base::errors::kFileNotFound)
                base::logging::info("no models yet under {} (no such folder)", root);
            else
                base::logging::warn("--model-dir scan failed ({}): {}", root, entries.error().describe());
            continue;
        }
        // Collected per root so that sorting stays inside one root; the final list keeps the roots
        // in the given order, with names sorted within each.
        DiscoveryResult found;
        for (const auto& entry : *entries) {
            if (!isCandidate(entry)) continue;
            // True covers skipped folders too, so nothing below a broken model folder is searched.
            if (tryAddModel(root, entry.name, "", root, found)) continue;
            std::string org_folder = files::join(root, entry.name);
            auto members = files::listDir(org_folder);
            if (!members) continue;
            // The result is ignored: a member that is no model folder is dropped, which limits the
            // walk to two levels.
            for (const auto& member : *members)
                if (isCandidate(member)) tryAddModel(org_folder, member.name, entry.name, root, found);
        }
        // Skips keep their listing order and are not checked for duplicates across roots.
        for (auto& folder : found.skipped) result.skipped.push_back(std::move(folder));
        std::sort(found.models.begin(), found.models.end(), nameLess);
        for (auto& model : found.models) {
            // Compares with accepted models only. A folder skipped in an earlier root does not
            // block a good one of the same name in a later root.
            bool duplicate = std::any_of(result.models.begin(), result.models.end(),
                                         [&](const DiscoveredModel& m) { return m.name == model.name; });
            if (duplicate) {
                base::logging::warn("[discovery] {}: already found in an earlier --model-dir, skipping {}", model.name,
                              model.path);
                continue;
            }
            result.models.push_back(std::move(model));
        }
    }
    return result;
}

// Works on the text of the paths alone: links and ".." are not resolved, and the folder need not
// exist.
std::optional<std::string> nameUnderRoots(const std::vector<std::string>& roots, std::string_view path) {
    const std::string_view folder = files::stripTrailingSlashes(path);
    for (const std::string& root : roots) {
        const std::string_view base = files::stripTrailingSlashes(root);
        // The length test guarantees at least one character after the separator and keeps the
        // index in range. The separator test stops root "/m" from claiming "/models/x".
        if (base.empty() || folder.size() <= base.size() + 1 || !folder.starts_with(base) || folder[base.size()] != '/')
            continue;
        const std::string_view rest = folder.substr(base.size() + 1);
        const std::size_t slash = rest.find('/');
        const bool oneLevel = slash == std::string_view::npos;
        // Accepts exactly one inner slash with text on both sides: "org/repo" has its slash at 3
        // and passes, "a/b/c" fails. After a failure later roots are still tried, so with roots
        // "/m" and "/m/a/b" the path "/m/a/b/c" is named "c".
        const bool twoLevels = !oneLevel && slash > 0 && slash + 1 < rest.size() &&
                               rest.find('/', slash + 1) == std::string_view::npos;
        if (oneLevel || twoLevels) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<ModelKind> classifyModelPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    // Same precedence as in tryAddModel, so a folder with both a GGUF file and a config.json is
    // classed the same way by both.
    if (isGgufModelPath(path)) return ModelKind::chat;
    std::string_view stripped = files::stripTrailingSlashes(path);
    std::size_t slash = stripped.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string parent(stripped.substr(0, slash));
    std::string last(stripped.substr(slash + 1));
    // The path is split because peekConfig takes parent and entry apart. A folder directly under
    // "/" leaves an empty parent and gives none.
    if (parent.empty() || last.empty() || !files::isDirectory(parent)) return std::nullopt;
    PeekResult peek = peekConfig(parent, last);
    switch (peek.kind) {
        case PeekResult::Kind::ok:
        // An unsupported type can still have a kind: a word ending in "_assistant" is a drafter
        // here even when tryAddModel would skip its folder as unsupported.
        case PeekResult::Kind::unsupported_type: return modelKindFromType(peek.text);
        case PeekResult::Kind::unsupported_quant: return ModelKind::unsupported;
        case PeekResult::Kind::none: return std::nullopt;
    }
    return std::nullopt;
}

// ---- GGUF paths and sidecars ----

bool isMtpGgufBasename(std::string_view name) {
    if (!isGgufName(name)) return false;
    // The leading dash and the closing dash or dot keep the word whole: "model-MTP.gguf" matches,
    // "mtp-model.gguf" does not.
    for (std::string_view word : {"-mtp-", "-mtp.", "-dspark-", "-dspark."})
        if (containsNoCase(name, word)) return true;
    return false;
}

bool isGgufSidecarBasename(std::string_view name) {
    if (!isGgufName(name)) return false;
    // "mmproj" counts only at the start of the name, "tokenizer" anywhere in it.
    return startsWithNoCase(name, "mmproj") || containsNoCase(name, "tokenizer") || isMtpGgufBasename(name);
}

GgufScan scanLlmGguf(const std::string& folder) {
    GgufScan scan;
    auto entries = files::listDir(folder);
    // A folder that cannot be listed looks the same as one without GGUF files; a caller that needs
    // the error has to list the folder itself.
    if (!entries) return scan;
    for (const auto& entry : *entries) {
        if (!isGgufName(entry.name)) continue;
        if (isGgufSidecarBasename(entry.name)) {
            // Remembered so that resolveGgufFile can tell a folder of projection files from one
            // with no GGUF file to offer.
            if (startsWithNoCase(entry.name, "mmproj")) scan.saw_mmproj = true;
            continue;
        }
        auto size = files::regularFileSize(files::join(folder, entry.name));
        // Drops names without a regular file behind them, such as a folder called "x.gguf", before
        // they can win the comparison.
        if (!size) continue;
        // Keeping the smallest name makes the choice independent of listing order: "m-Q4.gguf"
        // beats "m-Q8.gguf" whichever comes first.
        if (!scan.file_name || entry.name < *scan.file_name) {
            scan.file_name = entry.name;
            scan.file_bytes = *size;
        }
    }
    return scan;
}

base::Result<std::string> resolveGgufFile(std::string_view path) {
    // A path with the .gguf ending is judged by its name and returned as given, without a look at
    // the disk; a missing file shows up when the caller opens it.
    if (isGgufName(path)) {
        if (startsWithNoCase(files::lastComponent(path), "mmproj")) return base::fail(base::errors::kOnlyMmprojGgufFile);
        return std::string(path);
    }
    std::string folder(path);
    // Listed here first because scanLlmGguf swallows the error, which would otherwise surface as
    // "no GGUF file".
    if (auto listing = files::listDir(folder); !listing) return std::unexpected(listing.error());
    GgufScan scan = scanLlmGguf(folder);
    if (!scan.file_name) return base::fail(scan.saw_mmproj ? base::errors::kOnlyMmprojGgufFile : base::errors::kNoGgufFile);
    return std::string(files::stripTrailingSlashes(path)) + "/" + *scan.file_name;
}

void logResolveGgufError(std::string_view path, const base::Error& error) {
    // One error name covers two situations, a projection file named directly and a folder holding
    // nothing better. The ending of the path tells them apart and selects the advice.
    if (error.name == base::errors::kOnlyMmprojGgufFile && isGgufName(path)) {
        base::logging::err(
            "'{}' is an mmproj sidecar (CLIP vision/audio encoder), not an LLM. Point at the language-model .gguf "
            "(typically the same directory, e.g. `*-Q4_K_M.gguf`).",
            path);
    } else if (error.name == base::errors::kOnlyMmprojGgufFile) {
        base::logging::err(
            "'{}' contains only mmproj sidecars (multimodal projection / CLIP encoders). Download or move the matching "
            "language-model .gguf (e.g. `*-Q4_K_M.gguf`) into this directory.",
            path);
    } else if (error.name == base::errors::kNoGgufFile) {
        base::logging::err("'{}' contains no .gguf files.", path);
    } else {
        base::logging::err("resolveGgufFile('{}'): {}", path, error.describe());
    }
}

// A path with the .gguf ending is accepted by name alone, while a folder is scanned and needs a
// regular language-model file. Relative paths are refused in both cases.
bool isGgufModelPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (isGgufName(path)) return true;
    return scanLlmGguf(std::string(path)).file_name.has_value();
}

}  // namespace model_discovery
