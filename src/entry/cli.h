#pragma once
// Command-line helpers shared by the entry and the model commands: where
// downloaded models live and how an unrecognised argument is explained.
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Which hint an argument the option parser did not recognise gets.
enum class UnparsedArg : std::uint8_t {
    joined_value = 0,   // a flag written with '=' (--model=<path>)
    missing_value = 1,  // a flag at the very end that lacks its value, or a misspelled flag
    other = 2,          // anything else: a stray word, an empty argument
};

UnparsedArg classifyUnparsedArg(std::string_view argument, bool is_last);

// The hint text shown after "unrecognized argument '{argument}' — ".
std::string_view unparsedArgHint(UnparsedArg kind);

// The home folder: HOME, or "/tmp" when it is unset.
std::string homeFolder();

// "{home}/.vantor/models": where pulled models are stored, one folder per organisation.
std::string modelsRootPath(std::string_view home);

}  // namespace cli
