#pragma once
// The vision-language models' diagnostic lines: shapes and statistics of
// the arrays between their steps, written to standard output (flushed) only
// while the VLM_DEBUG switch is on. Callers test the switch before they
// compute anything for a line, so nothing is evaluated with it off.
#include <string>
#include <string_view>

#include "mx/array.h"

namespace vision_diagnostics {

// The Mistral vision-language model's switch, asked at each use: VLM_DEBUG
// is set or the shared text-encoder profiler is on.
bool vlmDebug();

// Writes the line and flushes standard output.
void line(std::string_view text);

// Statistics over all elements, in float32 (population deviation).
struct Stats {
    float mean = 0, std = 0, min = 0, max = 0, maxAbs = 0;
};
Stats statsOf(const mx::array& values);

// The shortest decimal text that reads back as the same 32-bit float.
std::string number(float value);

// "[1, 3025, 5120]".
std::string shape(const mx::array& values);

}  // namespace vision_diagnostics
