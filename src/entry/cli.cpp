#include "entry/cli.h"

#include <cstdlib>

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

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string("/tmp");
}

std::string modelsRootPath(std::string_view home) {
    return std::string(home) + "/.vantor/models";
}

}  // namespace cli
