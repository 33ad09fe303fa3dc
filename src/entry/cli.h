#pragma once
// The model commands of the command line: the alias list, the `list` table,
// fetching the model of `pull` and `run` through the hub downloader, and the
// interactive chat of `run`; plus the hint for an argument the option parser
// did not know.
//
//   auto folder = cli::ensureModelAvailable("gemma4");  // pulls when absent
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/hub_download.h"

namespace cli {

// Which hint an argument the option parser did not recognise gets.
enum class UnparsedArg : std::uint8_t {
    joined_value = 0,   // a flag written with '=' (--model=<path>)
    missing_value = 1,  // a flag at the very end that lacks its value, or a misspelled flag
    other = 2,          // anything else: a stray word, an empty argument
};

UnparsedArg classifyUnparsedArg(std::string_view argument, bool is_last);

// The hint text shown after "unrecognized argument '{argument}' — ".
std::string_view unparsedArgHint(UnparsedArg kind);

// Logs the alias list at error level (always shown).
void printKnownAliases();

// ---- Installed models ------------------------------------------------------

// Whether a folder holds a model: a config.json, a .gguf file (links
// followed) or an image-model pack.
bool isModelDir(const std::string& folder);

// "{gb}.{tenth} GB", "{mb} MB" or "{kb} KB", truncated.
std::string sizeText(std::uint64_t bytes);

// One `list` row for the model folder "{root}/{name}". Error: WriteFailed.
base::Result<void> printModelRow(std::ostream& out, std::string_view root, std::string_view name);

// The `list` table of the models under `root`. Error: WriteFailed.
base::Result<void> listModels(std::ostream& out, const std::string& root);

// ---- Downloads -------------------------------------------------------------

// Logs a progress line at info level.
void stderrReport(std::string_view line);

// The local folder of a model argument: a path beginning with '/' as it is,
// otherwise the repository's folder under the models root, pulled first when
// it is absent or incomplete. An unknown name shows the alias list and ends
// the process with status 1. Error: PullFailed.
base::Result<std::string> ensureModelAvailable(std::string_view argument);

// ---- The chat of `run` -------------------------------------------------------

// Chats with the server on 127.0.0.1:port: waits for its health endpoint,
// then reads lines from `in`, sends the conversation to /api/chat and writes
// the streamed answer to `out`. Returns when the user leaves or `in` ends;
// the error is the one that ended the chat early.
base::Result<void> chatLoop(std::uint16_t port, std::istream& in, std::ostream& out);

// Starts the chat on standard input and output in a detached thread that
// raises SIGTERM when the chat ends. Error: the name of what failed to start.
base::Result<void> startChatThread(std::uint16_t port);

}  // namespace cli
