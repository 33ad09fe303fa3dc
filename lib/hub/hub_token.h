#pragma once
// The hub token: $HF_TOKEN, read here alone. It travels only as
// "Authorization: Bearer <token>" on requests to the hub; it never goes into
// an address, a message, a log line or a command line.
#include <optional>
#include <string>

namespace hub_token {

// $HF_TOKEN as it is set, an empty value included; none when unset.
std::optional<std::string> variable();

// $HF_TOKEN when it is set and not empty.
std::optional<std::string> fromEnvironment();

// The --hf-token option when given, else $HF_TOKEN when set (an empty value
// counts in both).
std::optional<std::string> optionOrVariable(const std::optional<std::string>& option);

// Makes `token` the process's $HF_TOKEN, replacing an inherited one, for the
// downloads that later read it from there.
void exportToken(const std::string& token);

}  // namespace hub_token
