#pragma once
// Reading a training dataset folder into captioned samples, and checking a
// folder before training. Two layouts, chosen by the caption extension: a
// caption file of the same stem beside each picture ("txt"), or one
// "metadata.jsonl" with an object per line ("jsonl" or "json"). Captions get
// the trigger word in place of "[trigger]", "[TRIGGER]" and "{trigger}",
// double spaces halved and their ends trimmed.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/captioned_sample.h"

namespace caption_parser {

// "png", "jpg", "jpeg", "webp", "bmp", "tiff": compared lower-cased.
bool hasImageExtension(const std::filesystem::path& file);

// One JSON line: its "file_name", the processed caption of the first string
// among "prompt", "caption" and "text", and the other keys as text.
struct ParsedCaption {
    std::string filename;
    std::string caption;
    std::optional<std::map<std::string, std::string>> metadata;
};

struct DatasetValidationResult {
    std::int64_t imageCount = 0;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    // No errors and at least one image.
    bool isValid() const { return errors.empty() && imageCount > 0; }
    // "Dataset Validation:", the image count, errors, warnings and the
    // status line, joined by line feeds.
    std::string summary() const;
};

// Errors carry the names invalidJSON, missingField, unsupportedFormat,
// metadataFileNotFound and invalidEncoding with their descriptions as
// detail; file reads fail with "fileReadError", JSON syntax with
// "decodingError", a folder that cannot be listed with "fileSystemError".
class CaptionParser {
public:
    explicit CaptionParser(std::optional<std::string> triggerWord) : triggerWord_(std::move(triggerWord)) {}

    const std::optional<std::string>& triggerWord() const { return triggerWord_; }

    // The samples of the folder in listing order (sidecar) or file order
    // (JSON Lines); pictures without a caption file and lines that do not
    // parse are skipped with a log line.
    base::Result<std::vector<captioned_sample::CaptionedSample>> parseDataset(const std::filesystem::path& folder,
                                                                                 std::string_view extension) const;
    // The whole UTF-8 file, trimmed and processed.
    base::Result<std::string> parseTextFile(const std::filesystem::path& file) const;
    base::Result<ParsedCaption> parseJSONLine(std::string_view line) const;
    // Never fails: problems are listed as errors and warnings.
    DatasetValidationResult validateDataset(const std::filesystem::path& folder, std::string_view extension) const;

private:
    std::string processedCaption(std::string caption) const;
    base::Result<std::vector<captioned_sample::CaptionedSample>> parseSidecars(const std::filesystem::path& folder) const;
    base::Result<std::vector<captioned_sample::CaptionedSample>> parseJSONLines(const std::filesystem::path& folder) const;

    std::optional<std::string> triggerWord_;
};

}  // namespace caption_parser
