#include "core/caption_parser.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "core/caption_text.h"
#include "flux2/zedu2_debug.h"
#include "platform/folder_listing.h"

namespace caption_parser {
namespace {

using captioned_sample::CaptionedSample;
using zedu2_debug::Zedu2Debug;

// The extension without its dot, lower-cased.
std::string extensionOf(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return base::asciiLower(extension.empty() ? extension : extension.substr(1));
}

std::unexpected<base::Error> parserError(const char* name, std::string description) {
    return base::fail(name, std::move(description));
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

base::Result<std::string> readUtf8File(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::fail("fileReadError", "The file " + file.string() + " couldn't be opened");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    if (!base::isValidUtf8(text))
        return base::fail("fileReadError", "The file " + file.string() + " couldn't be read as UTF-8 text");
    return text;
}

// The folder's entries without hidden ones, in listing order.
base::Result<std::vector<std::string>> visibleEntries(const std::filesystem::path& folder) {
    auto names = folder_listing::listEntryNames(folder);
    if (!names) return names;
    std::erase_if(*names, [](const std::string& name) { return name.starts_with('.'); });
    return names;
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::filesystem::path captionFileOf(const std::filesystem::path& folder, const std::string& image) {
    return folder / std::filesystem::path(image).replace_extension("txt");
}

// Lines split at CR and LF, blank ones (spaces and tabs only) dropped.
std::vector<std::string_view> nonBlankLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A metadata value as text: strings as they are, numbers in their JSON
// form, booleans as 1 and 0; none for null, arrays and objects.
std::optional<std::string> metadataText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

}  // namespace

bool hasImageExtension(const std::filesystem::path& file) {
    static constexpr std::array<std::string_view, 6> kExtensions{"png", "jpg", "jpeg", "webp", "bmp", "tiff"};
    const std::string extension = extensionOf(file);
    return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

std::string CaptionParser::processedCaption(std::string caption) const {
    if (triggerWord_) {
        for (std::string_view placeholder : {"[trigger]", "[TRIGGER]", "{trigger}"})
            replaceAll(caption, placeholder, *triggerWord_);
    }
    replaceAll(caption, "  ", " ");
    return caption_text::trimmed(caption);
}

base::Result<std::string> CaptionParser::parseTextFile(const std::filesystem::path& file) const {
    auto text = readUtf8File(file);
    if (!text) return text;
    return processedCaption(caption_text::trimmed(*text));
}

base::Result<ParsedCaption> CaptionParser::parseJSONLine(std::string_view line) const {
    if (!base::isValidUtf8(line)) return parserError("invalidEncoding", "Invalid text encoding (expected UTF-8)");
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || json.is_primitive())
        return base::fail("decodingError", "The data couldn't be read because it isn't in the correct format.");
    if (!json.is_object())
        return parserError("invalidJSON", "Invalid JSON line: " + caption_text::characterPrefix(line, 50) + "...");
    const auto fileName = json.find("file_name");
    if (fileName == json.end() || !fileName->is_string())
        return parserError("missingField", "Missing required field: file_name");
    std::optional<std::string> caption;
    for (const char* key : {"prompt", "caption", "text"}) {
        const auto value = json.find(key);
        if (value != json.end() && value->is_string()) {
            caption = value->get<std::string>();
            break;
        }
    }
    if (!caption) return parserError("missingField", "Missing required field: prompt/caption/text");
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : json.items()) {
        if (key == "file_name" || key == "prompt" || key == "caption" || key == "text") continue;
        if (auto text = metadataText(value)) metadata[key] = std::move(*text);
    }
    ParsedCaption parsed{fileName->get<std::string>(), processedCaption(std::move(*caption)), std::nullopt};
    if (!metadata.empty()) parsed.metadata = std::move(metadata);
    return parsed;
}

base::Result<std::vector<CaptionedSample>> CaptionParser::parseDataset(const std::filesystem::path& folder,
                                                                       std::string_view extension) const {
    const std::string format = base::asciiLower(extension);
    if (format == "txt") return parseSidecars(folder);
    if (format == "jsonl" || format == "json") return parseJSONLines(folder);
    return parserError("unsupportedFormat", "Unsupported caption format: " + std::string(extension));
}

base::Result<std::vector<CaptionedSample>> CaptionParser::parseSidecars(const std::filesystem::path& folder) const {
    auto entries = visibleEntries(folder);
    if (!entries) return std::unexpected(entries.error());
    std::vector<CaptionedSample> samples;
    for (const std::string& name : *entries) {
        if (!hasImageExtension(name)) continue;
        const std::filesystem::path captionFile = captionFileOf(folder, name);
        if (!fileExists(captionFile)) {
            Zedu2Debug::info("[CaptionParser] Warning: No caption for " + name);
            continue;
        }
        auto caption = parseTextFile(captionFile);
        if (!caption) return std::unexpected(caption.error());
        samples.push_back({name, std::move(*caption)});
    }
    return samples;
}

base::Result<std::vector<CaptionedSample>> CaptionParser::parseJSONLines(const std::filesystem::path& folder) const {
    const std::filesystem::path metadataFile = folder / "metadata.jsonl";
    if (!fileExists(metadataFile))
        return parserError("metadataFileNotFound", "metadata.jsonl not found at: " + metadataFile.string());
    auto text = readUtf8File(metadataFile);
    if (!text) return std::unexpected(text.error());
    std::vector<CaptionedSample> samples;
    const std::vector<std::string_view> lines = nonBlankLines(*text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto parsed = parseJSONLine(lines[i]);
        if (!parsed) {
            Zedu2Debug::info("[CaptionParser] Warning: Failed to parse line " + std::to_string(i + 1) + ": " +
                             parsed.error().detail);
            continue;
        }
        samples.push_back({std::move(parsed->filename), std::move(parsed->caption)});
    }
    return samples;
}

DatasetValidationResult CaptionParser::validateDataset(const std::filesystem::path& folder,
                                                       std::string_view extension) const {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return {0, {"Dataset directory not found: " + folder.string()}, {}};
    auto entries = visibleEntries(folder);
    if (!entries) return {0, {"Failed to read dataset directory: " + entries.error().detail}, {}};

    DatasetValidationResult result;
    std::int64_t captions = 0;
    const bool sidecars = base::asciiLower(extension) == "txt";
    for (const std::string& name : *entries) {
        if (!hasImageExtension(name)) continue;
        ++result.imageCount;
        if (!sidecars) continue;
        if (fileExists(captionFileOf(folder, name))) {
            ++captions;
        } else {
            result.warnings.push_back("Missing caption: " + name);
        }
    }
    if (!sidecars) {
        if (!fileExists(folder / "metadata.jsonl")) {
            result.errors.push_back("metadata.jsonl not found");
        } else {
            auto samples = parseJSONLines(folder);
            if (!samples) return {0, {"Failed to read dataset directory: " + samples.error().detail}, {}};
            captions = static_cast<std::int64_t>(samples->size());
        }
    }
    if (result.imageCount < 5)
        result.warnings.push_back("Very small dataset (" + std::to_string(result.imageCount) +
                                  " images). Recommend at least 10-15 images.");
    if (result.imageCount != captions)
        result.warnings.push_back(std::to_string(result.imageCount) + " images but " + std::to_string(captions) +
                                  " captions");
    return result;
}

std::string DatasetValidationResult::summary() const {
    std::string text = "Dataset Validation:\n  Images: " + std::to_string(imageCount);
    if (!errors.empty()) {
        text += "\n  Errors:";
        for (const std::string& error : errors) text += "\n    - " + error;
    }
    if (!warnings.empty()) {
        text += "\n  Warnings:";
        for (const std::string& warning : warnings) text += "\n    - " + warning;
    }
    return text + (isValid() ? "\n  Status: Valid" : "\n  Status: Invalid");
}

}  // namespace caption_parser
