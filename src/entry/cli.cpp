#include "entry/cli.h"

#include "base/logger.h"

namespace cli {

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

void printKnownAliases() {
    base::logging::err("known short names (or use any HuggingFace 'org/repo'):");
    for (const hub_download::AliasRow& row : hub_download::aliasTable()) {
        if (row.is_default) {
            base::logging::err("  {} (= {}:{}) -> {}", row.family, row.family, row.tag, row.repo_id);
        } else {
            base::logging::err("  {}:{} -> {}", row.family, row.tag, row.repo_id);
        }
    }
}

}  // namespace cli
