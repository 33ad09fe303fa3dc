#include "entry/cli.h"

#include <cstdlib>

#include "base/logger.h"

namespace cli {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The hub's own names for itself that may stand before a repository id.
std::string_view stripHubPrefix(std::string_view argument) {
    const std::string configured = hubBaseUrl() + "/";
    for (std::string_view prefix : {std::string_view("hf.co/"), std::string_view("huggingface.co/"),
                                    std::string_view("https://huggingface.co/"), std::string_view(configured)}) {
        if (startsWithIgnoringCase(argument, prefix)) return argument.substr(prefix.size());
    }
    return argument;
}

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool isValidIdSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
        if (!isIdCharacter(c)) return false;
    }
    return true;
}

std::optional<ModelRef> lookUpAlias(std::string_view argument) {
    std::string_view family = argument, tag;
    if (const auto colon = argument.rfind(':'); colon != std::string_view::npos) {
        family = argument.substr(0, colon);
        tag = argument.substr(colon + 1);
    }
    if (tag == "latest") tag = {};
    for (const AliasRow& row : aliasTable()) {
        if (!equalsIgnoringCase(row.family, family)) continue;
        if (tag.empty() ? row.is_default : equalsIgnoringCase(row.tag, tag)) {
            return ModelRef{std::string(row.repo_id), std::string(row.file)};
        }
    }
    return std::nullopt;
}

}  // namespace

UnparsedArg classifyUnparsedArg(std::string_view argument, bool is_last) {
    if (argument.empty() || argument.front() != '-') return UnparsedArg::other;
    if (argument.find('=') != std::string_view::npos) return UnparsedArg::joined_value;
    return is_last ? UnparsedArg::missing_value : UnparsedArg::other;
}

std::string_view unparsedArgHint(UnparsedArg kind) {
    switch (kind) {
        case UnparsedArg::joined_value:
            return "flags take their value as a separate argument (--model <path>, not --model=<path>)";
        case UnparsedArg::missing_value:
            return "this flag expects a value after it, or it is misspelled";
        case UnparsedArg::other:
            break;
    }
    return "see --help for the flag list";
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string("/tmp");
}

std::string modelsRootPath(std::string_view home) {
    return std::string(home) + "/.vantor/models";
}

}  // namespace cli

namespace cli {

std::string modelDestPath(std::string_view home, std::string_view repo_id) {
    return modelsRootPath(home) + "/" + std::string(repo_id);
}

const std::vector<AliasRow>& aliasTable() {
    static const std::vector<AliasRow> rows = {
        {"gemma4", "e2b", "mlx-community/gemma-4-e2b-it-4bit", "", false},
        {"gemma4", "e2b-8bit", "mlx-community/gemma-4-e2b-it-8bit", "", false},
        {"gemma4", "e4b", "mlx-community/gemma-4-e4b-it-4bit", "", true},
        {"gemma4", "e4b-8bit", "mlx-community/gemma-4-e4b-it-8bit", "", false},
        {"gemma4", "12b", "mlx-community/gemma-4-12b-it-4bit", "", false},
        {"gemma4", "12b-8bit", "mlx-community/gemma-4-12b-it-8bit", "", false},
        {"gemma4", "26b", "mlx-community/gemma-4-26b-a4b-it-4bit", "", false},
        {"gemma4", "26b-8bit", "mlx-community/gemma-4-26b-a4b-it-8bit", "", false},
        {"gemma4", "31b", "mlx-community/gemma-4-31b-it-4bit", "", false},
        {"gemma4", "31b-8bit", "mlx-community/gemma-4-31b-it-8bit", "", false},
        {"gemma3", "12b", "mlx-community/gemma-3-12b-it-4bit", "", true},
        {"qwen3.6", "27b", "mtp-community/Qwen3.6-27B-MTP-MLX-4bit", "", true},
        {"qwen3.5", "0.8b", "mlx-community/Qwen3.5-0.8B-MLX-4bit", "", true},
        {"deepseek-v4", "flash", "dsv4-community/DeepSeek-V4-Flash-GGUF", "DeepSeek-V4-Flash-Q2_K_XL.gguf", true},
        {"hy3", "295b", "mlx-community/Hy3-oQ2e", "", true},
        {"bge-small", "en", "mlx-community/bge-small-en-v1.5-8bit", "", true},
    };
    return rows;
}

bool isValidRepoId(std::string_view repo_id) {
    const auto slash = repo_id.find('/');
    if (slash == std::string_view::npos) return false;
    return isValidIdSegment(repo_id.substr(0, slash)) && isValidIdSegment(repo_id.substr(slash + 1));
}

std::optional<ModelRef> resolveShortName(std::string_view argument) {
    const std::string_view rest = stripHubPrefix(argument);
    std::string_view base = rest;
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos &&
                                            rest.find('/', colon) == std::string_view::npos) {
        base = rest.substr(0, colon);
    }
    if (base.empty()) return std::nullopt;
    if (base.find('/') != std::string_view::npos) {
        if (!isValidRepoId(base)) return std::nullopt;
        return ModelRef{std::string(base), {}};
    }
    return lookUpAlias(argument);
}

void printKnownAliases() {
    base::logging::err("known short names (or use any HuggingFace 'org/repo'):");
    for (const AliasRow& row : aliasTable()) {
        if (row.is_default) {
            base::logging::err("  {} (= {}:{}) -> {}", row.family, row.family, row.tag, row.repo_id);
        } else {
            base::logging::err("  {}:{} -> {}", row.family, row.tag, row.repo_id);
        }
    }
}

}  // namespace cli
