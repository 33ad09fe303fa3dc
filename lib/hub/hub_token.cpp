/*
 * Reads and sets the hub token in the process environment, the only place it is kept.
 */
#include "hub/hub_token.h"

#include <cstdlib>

namespace hub_token {

namespace {

constexpr const char* kVariable = "HF_TOKEN";

}  // namespace

std::optional<std::string> variable() {
    const char* token = std::getenv(kVariable);
    if (token == nullptr) return std::nullopt;
    return std::string(token);
}

std::optional<std::string> fromEnvironment() {
    auto token = variable();
    if (token && token->empty()) return std::nullopt;
    return token;
}

// A given option wins even when empty, so an empty one hides the variable.
std::optional<std::string> optionOrVariable(const std::optional<std::string>& option) {
    return option ? option : variable();
}

// Changes the environment of the whole process, so no other thread should be reading it meanwhile.
void exportToken(const std::string& token) { ::setenv(kVariable, token.c_str(), 1); }

}  // namespace hub_token
