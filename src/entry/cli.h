#pragma once
// The model commands of the command line: where downloaded models live, how
// a model argument resolves to a model-hub repository (short names from the
// alias table, "org/repo" ids, hub addresses), the `list` table, downloads
// from the hub through the external curl program, and the interactive chat
// of `run`; plus the hint for an argument the option parser did not know.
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

// ASCII letters compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The home folder: HOME, or "/tmp" when it is unset.
std::string homeFolder();

// "{home}/.vantor/models": where pulled models are stored, one folder per organisation.
std::string modelsRootPath(std::string_view home);

// "{home}/.vantor/models/{repo_id}".
std::string modelDestPath(std::string_view home, std::string_view repo_id);

// ---- Model names -----------------------------------------------------------

// A model argument resolved to a hub repository; `file` names the one file
// wanted from it, empty when the whole repository is meant.
struct ModelRef {
    std::string repo_id;
    std::string file;
};

struct AliasRow {
    std::string_view family;
    std::string_view tag;
    std::string_view repo_id;
    std::string_view file;
    bool is_default;
};

// The built-in short names, searched in order.
const std::vector<AliasRow>& aliasTable();

// Resolves "org/repo[:tag]", a hub address before it, or a short name
// ("gemma4", "gemma4:e2b", "gemma4:latest"). A repository id that is not
// two segments of the hub's id alphabet (letters, digits, '-', '_', '.';
// no "." or ".." segment) is not found, so it never reaches a URL or a path.
std::optional<ModelRef> resolveShortName(std::string_view argument);

// Whether `repo_id` is "org/repo" in the hub's id alphabet.
bool isValidRepoId(std::string_view repo_id);

// Logs the alias list at error level (always shown).
void printKnownAliases();

// ---- Installed models ------------------------------------------------------

// Whether a folder holds a model: a config.json, a .gguf file (links
// followed) or an image-model pack.
bool isModelDir(const std::string& folder);

// Whether a downloaded model folder is complete: an absolute path with no
// ".partial" file in it or one level down, and a .gguf file or both a
// config.json and a .safetensors file.
bool modelPresent(const std::string& folder);

// "{gb}.{tenth} GB", "{mb} MB" or "{kb} KB", truncated.
std::string sizeText(std::uint64_t bytes);

// One `list` row for the model folder "{root}/{name}". Error: WriteFailed.
base::Result<void> printModelRow(std::ostream& out, std::string_view root, std::string_view name);

// The `list` table of the models under `root`. Error: WriteFailed.
base::Result<void> listModels(std::ostream& out, const std::string& root);

// ---- Downloads -------------------------------------------------------------

// Receives each progress line of a pull, without its newline.
using Reporter = std::function<void(std::string_view line)>;

// The hub's base address: HF_ENDPOINT when set, else the hub's https address.
std::string hubBaseUrl();

// Logs a progress line at info level.
void stderrReport(std::string_view line);

// Whether a file of the repository's listing is downloaded for `ref`.
bool wantedFile(const ModelRef& ref, std::string_view path);

// Runs curl over `url` and returns what it wrote. Error: FetchFailed.
base::Result<std::string> curlFetch(const std::string& url);

// Downloads the wanted files of `ref` into `folder`, resuming ".partial"
// files. `interactive` lets curl draw its progress bar on standard error.
// Error: PullFailed (after its report line).
base::Result<void> pullRepo(const ModelRef& ref, const std::string& folder, const Reporter& report,
                            bool interactive);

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
