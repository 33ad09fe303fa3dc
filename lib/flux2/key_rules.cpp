/*
 * Renames a key by plain find and replace, passing one string through the rules in turn.
 */
#include "flux2/key_rules.h"

namespace key_rules {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Resuming past the inserted text lets "a" become "aa" without looping.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string applyRules(std::string key, std::span<const Rule> rules) {
    for (const auto& [from, to] : rules) key = replaceAll(std::move(key), from, to);
    return key;
}

}  // namespace key_rules
