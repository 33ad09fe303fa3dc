#pragma once
// What the diagnostic commands write besides whole lines: streamed text as
// it arrives, the one-line download progress they rewrite in place, and
// figures with one decimal.
#include <string>

#include "encoders/generate_parameters.h"

namespace diagnostic_output {

// Writes the text with no line end and flushes standard output.
void writeRaw(const std::string& text);

// "\r  [37%] message", left open for the next report to overwrite ("[?%]"
// for a fraction that is not a number).
void reportProgress(double fraction, const std::string& message);

// "%.1f".
std::string oneDecimal(double value);

// "--- Stats ---", then the prompt and generated token counts, the time and
// the speed of a generation, a line each.
void printStats(const generate_parameters::GenerationResult& result);

}  // namespace diagnostic_output
