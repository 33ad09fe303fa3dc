#include "base/float_text.h"

#include <charconv>
#include <cmath>

namespace float_text {

std::string floatText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const float magnitude = std::fabs(value);
    const bool fixed = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 1e16f);
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   fixed ? std::chars_format::fixed : std::chars_format::scientific).ptr;
    std::string text(buffer, end);
    if (fixed && text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace float_text
