#pragma once
// Diagnostics of the streaming writers: the debug line that marks the start
// of an event stream, the debug log of each event payload, and the optional
// raw tool dump (VANTOR_RAW_DUMP_FILE) that records the tools a client
// offered and the model's raw text before tool-call parsing.
#include <string_view>

namespace api {

// Debug: "[http] <- 200 OK text/event-stream (<label>)".
void logHttpStreamStart(std::string_view label);
// Debug: the payload of one event under "[http] sse data".
void logHttpSseData(std::string_view payload);

// Appends "\n===VANTOR_RAW_DUMP tools=<T> raw=<R>===\n", the tools JSON and the
// raw text to the file at `path` (created 0644). Every failure is silent.
void appendRawToolDump(std::string_view path, std::string_view toolsJson, std::string_view raw);

// At debug level with VANTOR_RAW_DUMP_FILE set and a non-empty text: appendRawToolDump to that file.
void dumpRawToolText(std::string_view toolsJson, std::string_view raw);

}  // namespace api
