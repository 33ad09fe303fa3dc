/*
 * Builds the pieces of JSON that the Ollama answers share and matches Ollama model names to
 * registry names. A model summary becomes a TagEntry in tagEntryOf, and writeTagModel and
 * writeDetails turn that entry into text. The writers append to a string the caller owns, so an
 * object is put together in order and without a JSON tree. No function keeps state between calls.
 */
#include "compat/ollama_json.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/json_string.h"
#include "base/text.h"

namespace ollama {

namespace {

using base::containsIgnoringCase;
using base::equalsIgnoringCase;

std::string_view lastSegment(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The one candidate the test accepts; none when no candidate or several do.
template <class Accepts>
std::optional<std::size_t> onlyMatch(std::span<const std::string_view> candidates, Accepts accepts) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!accepts(candidates[i])) continue;
        // A second hit ends the search, so an ambiguous name picks nothing instead of whichever
        // model is listed first.
        if (found) return std::nullopt;
        found = i;
    }
    return found;
}

// Milliseconds since the epoch of config.json in an absolute model folder; 0 when unreadable.
std::int64_t configModifiedMs(const std::string& folder) {
    // A relative path would be looked up against the working directory, and an empty one would
    // name /config.json at the root; both count as unknown.
    if (folder.empty() || folder.front() != '/') return 0;
    struct stat status {};
    if (::stat((folder + "/config.json").c_str(), &status) != 0) return 0;
    const std::int64_t ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return ns / 1'000'000;
}

}  // namespace

void writeJsonStringBody(std::string& out, std::string_view text) { base::appendJsonEscaped(out, text); }

void writeJsonString(std::string& out, std::string_view text) { base::appendJsonString(out, text); }

void writeTaggedName(std::string& out, std::string_view name) {
    out += '"';
    writeJsonStringBody(out, name);
    out += ":latest\"";
}

std::string_view quantizationLevelOf(std::string_view name) {
    // The order decides when a name holds several of the words: "m-4bit-q8" gives "4bit".
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"4bit", "4bit"}, {"8bit", "8bit"}, {"bf16", "BF16"}, {"nvfp4", "NVFP4"}, {"q4", "Q4"}, {"q8", "Q8"}};
    for (const auto& [word, level] : kWords)
        if (containsIgnoringCase(name, word)) return level;
    return {};
}

TagEntry tagEntryOf(const http::ModelSummary& model) {
    TagEntry entry;
    entry.name = model.name;
    // The media architecture goes before the configuration's model type, and arch serves only when
    // neither exists.
    entry.family = model.media ? model.media->architecture : model.config ? model.config->modelType : model.arch;
    if (entry.family.empty()) entry.family = "unknown";
    const bool gguf = model.ggufFiles || (model.path.size() >= 5 && model.path.ends_with(".gguf")) ||
                      model.arch == "gguf";
    entry.format = gguf ? "gguf" : "safetensors";
    // A time of 0 is later printed as 1970-01-01T00:00:00.000Z.
    entry.modifiedMs = gguf ? 0 : configModifiedMs(model.path);
    entry.sizeBytes = model.bytesOnDisk.value_or(0);
    entry.quantizationLevel = quantizationLevelOf(model.name);
    return entry;
}

void writeDetails(std::string& out, const TagEntry& entry) {
    out += "{\"parent_model\":\"\",\"format\":";
    writeJsonString(out, entry.format);
    out += ",\"family\":";
    writeJsonString(out, entry.family);
    out += ",\"families\":[";
    writeJsonString(out, entry.family);
    out += "],\"parameter_size\":";
    writeJsonString(out, entry.parameterSize);
    out += ",\"quantization_level\":";
    writeJsonString(out, entry.quantizationLevel);
    out += '}';
}

void writeTagModel(std::string& out, const TagEntry& entry, std::uint64_t residentBytes, bool running) {
    out += "{\"name\":";
    writeTaggedName(out, entry.name);
    out += ",\"model\":";
    writeTaggedName(out, entry.name);
    out += ",\"modified_at\":";
    writeJsonString(out, formatIso8601(entry.modifiedMs));
    // The digest is the hash of the registry name, so it stays the same from call to call and
    // needs no model file to be read.
    out += fmt::format(",\"size\":{},\"digest\":\"{}\",\"details\":", entry.sizeBytes, sha256Hex(entry.name));
    writeDetails(out, entry);
    if (running) out += fmt::format(",\"expires_at\":\"9999-01-01T00:00:00.000Z\",\"size_vram\":{}", residentBytes);
    out += '}';
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return base::hexOf({digest, size});
}

std::string formatIso8601(std::int64_t ms) {
    if (ms < 0) ms = 0;
    constexpr std::int64_t kDayMs = 86'400'000;
    std::int64_t days = ms / kDayMs;
    const std::int64_t rest = ms % kDayMs;
    // Days to a proleptic Gregorian date, counted in 400-year eras from 0000-03-01.
    days += 719'468;
    // The clamp of ms keeps days positive, so plain truncating division finds the era. 2000-02-29
    // is day 11016, which becomes 730484 here: era 4, day 146096, the last day of that era.
    const std::int64_t era = days / 146'097;
    const std::int64_t dayOfEra = days - era * 146'097;
    // Years begin on 1 March, which puts the leap day at the very end of a year. Day 146096 gives
    // (146096 - 100 + 4 - 1) / 365 = 399, and then day 365 of that year.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 365 gives 1827 / 153 = 11, then day 365 - 337 + 1 = 29 and
    // month 2; January and February belong to the next calendar year, hence 399 + 1600 + 1 = 2000.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, rest / 3'600'000,
                       rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
}

std::optional<std::size_t> resolveName(std::string_view name, std::span<const std::string_view> candidates) {
    // A colon followed by a slash is no tag: "org/m:8b" becomes "org/m", but "host:5000/m" stays
    // whole.
    if (const auto colon = name.rfind(':');
        colon != std::string_view::npos && name.find('/', colon) == std::string_view::npos)
        name = name.substr(0, colon);
    if (name.empty()) return std::nullopt;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i] == name) return i;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (equalsIgnoringCase(candidates[i], name)) return i;
    // Segments hold no slash, so a name with one can match only as a whole or by containment. Of
    // "a/Qwen3-8B" and "b/Qwen3-8B-4bit", the name "qwen3-8b" picks the first here, although both
    // contain it.
    const auto sameSegment = [&](std::string_view c) { return equalsIgnoringCase(lastSegment(c), name); };
    if (auto bySegment = onlyMatch(candidates, sameSegment)) return bySegment;
    return onlyMatch(candidates, [&](std::string_view c) { return containsIgnoringCase(c, name); });
}

std::string resolveRegistryName(std::string_view name, std::span<const http::ModelSummary> models) {
    std::vector<std::string_view> candidates;
    // Filled from the front, so an index into the candidates is also the index into models.
    for (std::size_t i = 0; i < models.size() && i < kResolveCandidates; ++i) candidates.push_back(models[i].name);
    const auto chosen = resolveName(name, candidates);
    return chosen ? models[*chosen].name : std::string();
}

}  // namespace ollama
