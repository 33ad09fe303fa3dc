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

// Whether a model argument is a path on this machine: it begins with "/",
// "./" or "../" (or is "." or "..").
bool isLocalPath(std::string_view argument);

// The local folder of a model argument: a local path made absolute (from the
// working folder), otherwise the repository's folder under the models root,
// pulled first when it is absent or incomplete; Ctrl-C during that pull says
// what is kept and how to resume. An unknown name shows the alias list and
// ends the process with status 1. Error: PullFailed, after the pull has
// reported it.
base::Result<std::string> ensureModelAvailable(std::string_view argument);

// ---- The chat of `run` -------------------------------------------------------

enum class ChatEnd { left, interrupted };

// Where the chat talks to its user: lines are read from `in`, answers
// written to `out`; `interrupts` can be read once per Ctrl-C (-1: none come).
struct ChatTerminal {
    int in;
    std::ostream& out;
    int interrupts;
};

// Chats with the server on 127.0.0.1:port: reads lines from the terminal,
// sends the conversation to /api/chat and writes the streamed answer, its
// control characters escaped. An interrupt during an answer stops it (the
// request is closed; what came stays in the history) and the chat goes on;
// at the prompt it ends the chat. Returns how the chat ended (the user left
// or the input ended, or an interrupt); the error is the one that ended the
// chat early.
base::Result<ChatEnd> chatLoop(std::uint16_t port, const ChatTerminal& terminal);

// Starts the chat on standard input and output in a detached thread that
// waits for the server's health endpoint, takes Ctrl-C from the server's
// shutdown, and raises SIGTERM when the chat ends. Error: the name of what
// failed to start.
base::Result<void> startChatThread(std::uint16_t port);

// Whether the chat ended with a Ctrl-C at its prompt.
bool chatEndedByInterrupt();

}  // namespace cli
