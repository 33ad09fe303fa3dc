#pragma once
// Quantized weights decoded by plain loops, for tests that check the
// quantized products against a reference of their own.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace mx_test {

// A quantization mode, its bits and group size.
struct Mode {
    std::string name;
    int bits;
    int group;
};

// The value of an E4M3 code (sign, 4 exponent bits, 3 mantissa bits).
inline double e4m3(int c) {
    int e = (c >> 3) & 15, f = c & 7;
    double v = e == 0 ? std::ldexp(f, -9) : std::ldexp(1.0 + f / 8.0, e - 7);
    return c & 128 ? -v : v;
}

// The scale of each group as a float, for the microscaling codes too.
inline double group_scale(const Mode& m, double stored) {
    if (m.name == "mxfp4" || m.name == "mxfp8") return std::ldexp(1.0, static_cast<int>(stored) - 127);
    if (m.name == "nvfp4") return e4m3(static_cast<int>(stored));
    return stored;
}

// The weight [rows, cols] a quantized matrix stands for, decoded from its
// packed codes and group parameters by plain loops.
inline std::vector<double> plain_weights(const std::vector<mx::array>& q, const Mode& m, int rows, int cols) {
    const auto words = values(q[0]), scales = values(q[1]);
    const auto biases = q.size() == 3 ? values(q[2]) : std::vector<double>{};
    const int per_row = cols * m.bits / 32, groups = cols / m.group;
    const double e2m1[8] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
    std::vector<double> w(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int bit = c * m.bits, word = r * per_row + bit / 32;
            std::uint64_t stream = static_cast<std::uint64_t>(words[word]);
            if (bit % 32 + m.bits > 32) stream |= static_cast<std::uint64_t>(words[word + 1]) << 32;
            const int code = static_cast<int>((stream >> (bit % 32)) & ((1u << m.bits) - 1u));
            const int g = r * groups + c / m.group;
            const double scale = group_scale(m, scales[g]);
            double v;
            if (m.name == "affine") v = code * scale + biases[g];
            else if (m.name == "mxfp8") v = e4m3(code) * scale;
            else v = (code & 8 ? -e2m1[code & 7] : e2m1[code & 7]) * scale;
            w[static_cast<std::size_t>(r) * cols + c] = v;
        }
    return w;
}

}  // namespace mx_test
