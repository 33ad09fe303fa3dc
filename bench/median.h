#pragma once
// The median of a bench's rounds (0 for none): the middle value, or the
// mean of the two middle ones for an even count.
#include <algorithm>
#include <vector>

namespace benchsupport {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace benchsupport
