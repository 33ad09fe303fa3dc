#pragma once
// What the text-encoder facade's tests share: the captured lines that begin
// with a tag, and the buffer cache's limit as it stands.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "mx/memory.h"

namespace facade_test {

inline std::vector<std::string> tagged(const std::string& text, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(tag)) lines.push_back(line);
    return lines;
}

// Read by setting it and putting it back.
inline std::size_t cacheLimit() {
    const std::size_t limit = mx::set_cache_limit(0);
    mx::set_cache_limit(limit);
    return limit;
}

}  // namespace facade_test
