#pragma once
// The console form of a 32-bit float: the shortest decimal text that reads
// back as the same value, always with a fractional part ("1.0", "2000.0",
// "0.18215"); very small or large magnitudes in exponent form ("1e-06").
#include <string>

namespace float_text {

std::string floatText(float value);

}  // namespace float_text
