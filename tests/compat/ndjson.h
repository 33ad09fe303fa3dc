#pragma once
// The lines of an NDJSON body, each parsed (discarded when it is no JSON).
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace compattest {

inline std::vector<nlohmann::json> ndjsonLines(std::string_view body) {
    std::vector<nlohmann::json> lines;
    while (!body.empty()) {
        const auto newline = body.find('\n');
        lines.push_back(nlohmann::json::parse(body.substr(0, newline), nullptr, false));
        if (newline == std::string_view::npos) break;
        body.remove_prefix(newline + 1);
    }
    return lines;
}

}  // namespace compattest
