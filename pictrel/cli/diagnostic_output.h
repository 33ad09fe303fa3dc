#pragma once
// What the diagnostic commands write besides whole lines: streamed text as
// it arrives, download progress, and
// figures with one decimal.
#include <functional>
#include <string>

#include "encoders/generate_parameters.h"

namespace diagnostic_output {

// Writes the text with no line end and flushes standard output.
void writeRaw(const std::string& text);

// A download's progress reporter: "  [37%] message" ("[?%]" for a fraction
// that is not a number) as one console progress line, rewritten on a
// terminal, a line per tenth elsewhere.
std::function<void(double fraction, const std::string& message)> progressReporter();

// "%.1f".
std::string oneDecimal(double value);

// "--- Stats ---", then the prompt and generated token counts, the time and
// the speed of a generation, a line each.
void printStats(const generate_parameters::GenerationResult& result);

}  // namespace diagnostic_output
