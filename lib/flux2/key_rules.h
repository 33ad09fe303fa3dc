#pragma once
// Renaming tensor keys by ordered fragment replacements: each rule replaces
// every occurrence of its fragment (plain, case-sensitive text) in the
// output of the rule before.
#include <span>
#include <string>
#include <utility>

namespace key_rules {

using Rule = std::pair<const char*, const char*>;

std::string applyRules(std::string key, std::span<const Rule> rules);

}  // namespace key_rules
