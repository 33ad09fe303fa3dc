#pragma once
// The small pieces of the Ollama dialect: its JSON string writer, the model
// objects of /api/tags and /api/ps with their details and digest, the ISO 8601
// time text, whether a chat template can think, and how an Ollama model name
// ("qwen3:latest") finds a registry name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/server_backend.h"

namespace ollama {

// Appends the escaped body of a JSON string (no quotes): \\ \" \n \r \t, other
// control bytes as \u00xx; every byte from 0x20 up is copied unchanged.
void writeJsonStringBody(std::string& out, std::string_view text);
// Appends the text as a JSON string, quotes included.
void writeJsonString(std::string& out, std::string_view text);
// Appends the name as a JSON string with ":latest" always added inside the quotes.
void writeTaggedName(std::string& out, std::string_view name);

// What the model lists say of one registry model.
struct TagEntry {
    std::string name;
    std::uint64_t sizeBytes = 0;
    std::int64_t modifiedMs = 0;  // 0 when unknown
    std::string family;
    std::string format;           // "gguf" or "safetensors"
    std::string parameterSize;    // always empty
    std::string quantizationLevel;
};

TagEntry tagEntryOf(const http::ModelSummary& model);
// "4bit", "8bit", "BF16", "NVFP4", "Q4", "Q8" or empty: the first word found in the name, ignoring case.
std::string_view quantizationLevelOf(std::string_view name);

// {"parent_model":"","format":…,"family":…,"families":[…],"parameter_size":…,"quantization_level":…}
void writeDetails(std::string& out, const TagEntry& entry);
// One model object of the lists; `running` adds the expiry and the resident size (/api/ps).
void writeTagModel(std::string& out, const TagEntry& entry, std::uint64_t residentBytes, bool running);

// The SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; negative times count as 0.
std::string formatIso8601(std::int64_t ms);

// The candidate an Ollama model name picks: its tag (":…" with no '/' after
// it) dropped, then exact, case-insensitive, the one last path segment, the
// one containing it. None when nothing or several match at the last two steps.
std::optional<std::size_t> resolveName(std::string_view name, std::span<const std::string_view> candidates);

// Only the first this many registry names take part in name resolution.
inline constexpr std::size_t kResolveCandidates = 128;

// The registry name an Ollama model name resolves to among the first 128
// models of the list; empty when none.
std::string resolveRegistryName(std::string_view name, std::span<const http::ModelSummary> models);

}  // namespace ollama
