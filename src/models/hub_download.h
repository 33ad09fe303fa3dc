#pragma once
// Downloads from the model hub, shared by the command line (`pull`, `run`)
// and the server's pull endpoint: where downloaded models live, how a model
// name resolves to a hub repository (short names from the alias table,
// "org/repo" ids, hub addresses), when a download is complete, and the pull
// itself through the external curl program (lib/hub's curl transport).
//
//   auto ref = hub_download::resolveShortName("gemma4");
//   auto folder = hub_download::modelDestPath(hub_download::homeFolder(), ref->repo_id);
//   if (!hub_download::modelPresent(folder)) hub_download::pullRepo(*ref, folder, report, false);
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hub_download {

// The home folder: HOME, or "/tmp" when it is unset.
std::string homeFolder();

// "{home}/.vantor/models": where pulled models are stored, one folder per organisation.
std::string modelsRootPath(std::string_view home);

// "{home}/.vantor/models/{repo_id}".
std::string modelDestPath(std::string_view home, std::string_view repo_id);

// ---- Model names -----------------------------------------------------------

// A model name resolved to a hub repository; `file` names the one file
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
// two segments of the hub's id alphabet (hub_endpoint::isRepositoryId) is
// not found, so it never reaches a URL or a path.
std::optional<ModelRef> resolveShortName(std::string_view name);

// Whether a downloaded model folder is complete: an absolute path with no
// ".partial" file in it or one level down, and a .gguf file or both a
// config.json and a .safetensors file.
bool modelPresent(const std::string& folder);

// ---- Downloads -------------------------------------------------------------

// Receives each progress line of a pull, without its newline.
using Reporter = std::function<void(std::string_view line)>;

// Whether a file of the repository's listing is downloaded for `ref`.
bool wantedFile(const ModelRef& ref, std::string_view path);

// Runs curl over `url` (with the hub token, when set) and returns what it
// wrote. Error: FetchFailed, its detail what curl and the server said.
base::Result<std::string> curlFetch(const std::string& url);

// Downloads the wanted files of `ref` into `folder`, resuming ".partial"
// files. `interactive` lets curl draw its progress bar on standard error;
// otherwise nothing of curl is shown. Error: PullFailed after its report
// line ("error: {detail}"); the detail says what failed and why, as curl and
// the hub told it ("could not list org/x: HTTP 404: no such repository …",
// "… cannot reach {hub address} (…)").
base::Result<void> pullRepo(const ModelRef& ref, const std::string& folder, const Reporter& report,
                            bool interactive);

}  // namespace hub_download
