#pragma once
// What the diagnostic commands write besides whole lines: streamed text as
// it arrives, the one-line download progress they rewrite in place, and
// figures with one decimal.
#include <string>

namespace diagnostic_output {

// Writes the text with no line end and flushes standard output.
void writeRaw(const std::string& text);

// "\r  [37%] message", left open for the next report to overwrite.
void reportProgress(double fraction, const std::string& message);

// "%.1f".
std::string oneDecimal(double value);

}  // namespace diagnostic_output
