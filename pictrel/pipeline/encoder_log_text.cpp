#include "pipeline/encoder_log_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace encoder_log_text {

std::string quotedPreview(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < limit; ++count)
        end += std::max<std::size_t>(base::utf8SequenceAt(text, end), 1);
    return "\"" + std::string(text.substr(0, end)) + "...\"";
}

std::string downloadLine(std::string_view prefix, double fraction, std::string_view message) {
    return std::string(prefix) + std::to_string(static_cast<int>(fraction * 100)) + "% - " + std::string(message);
}

}  // namespace encoder_log_text
