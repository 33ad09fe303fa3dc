#include "platform/byte_count.h"

#include <algorithm>
#include <cstdio>

namespace byte_count {

std::string formatSize(std::int64_t bytes) {
    const bool gigabytes = bytes >= 1'000'000'000 || bytes <= -1'000'000'000;
    const double value = static_cast<double>(bytes) / (gigabytes ? 1e9 : 1e6);
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.*f", gigabytes ? 2 : 1, value);
    std::string text = digits;
    // Trailing fractional zeros are dropped ("1 MB", "1.5 GB").
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    if (text == "-0") text = "0";
    // Thousands are grouped with commas.
    const std::size_t digits_start = text[0] == '-' ? 1 : 0;
    for (std::size_t end = std::min(text.find('.'), text.size()); end > digits_start + 3; end -= 3) {
        text.insert(end - 3, ",");
    }
    return text + (gigabytes ? " GB" : " MB");
}

std::string readableSize(double bytes) {
    char text[32];
    if (bytes < 1e3) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1e6) {
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    } else if (bytes < 1e9) {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
    }
    return text;
}

}  // namespace byte_count
