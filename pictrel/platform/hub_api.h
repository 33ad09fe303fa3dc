#pragma once
// The image program's side of the model-hub client (lib/hub): repository
// listings and file transfers with the downloads' texts, the snapshot
// download of a repository into a local folder, and where the hub's own cache
// keeps a repository.
//
// A token travels only as "Authorization: Bearer <token>" on requests to the
// hub's address (libcurl drops the header when a redirect leaves that host);
// it never goes into an address, a message or a command line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/http_session.h"

namespace hub_api {

// A file of a repository listing: its path from the repository root and the
// size the hub gives for it.
struct RepoFile {
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha256;  // a large file's digest, when the listing gives it
};

enum class Listing { direct, recursive };

// The files of a repository folder ("" for the root) on the main revision:
// those directly inside it, or every one below it. Answers 401 and 403 fail
// with the texts users see; any other status than 200 with "HTTP <status>";
// a body that is no JSON array of objects with "Invalid JSON response".
// Entries of another type than "file", or without a string path, are skipped.
base::Result<std::vector<RepoFile>> listFiles(http_session::HttpSession& session, const std::string& repoId,
                                              const std::string& folder, Listing listing,
                                              const std::optional<std::string>& token);

// How one file transfer ended.
struct FileFetch {
    std::optional<base::Error> error;      // none: the file lies at its destination
    hub_transport::FileTransfer transfer;  // the last request's record
    bool partialKept = false;              // after an error: the partial file stays for a later run
};

// Fetches a repository file into `destination` by way of `partial`, as
// file_fetch's restartOnce rule says: a partial file that holds bytes is
// continued with a byte range, and moved to the destination once whole; one
// that proves no prefix of the file (a 416 of another size, a 206 from
// elsewhere) is fetched again from the start, once; after a failure it is
// kept only when a later run can continue it. With the size the listing
// gives, a file is moved into place only at that size: an answer that ends
// short of it leaves the partial for the next run to continue, and one that
// passes it is stopped and its partial removed. An answer that holds no body
// of the file fails with "Failed to download <path>".
FileFetch fetchFile(http_session::HttpSession& session, const std::string& repoId, const RepoFile& file,
                    const std::filesystem::path& destination, const std::filesystem::path& partial,
                    const std::optional<std::string>& token, const hub_transport::TransferWatch& watch = {});

// Where the hub's own cache keeps the revisions of a repository:
// ~/.cache/huggingface/hub/models--<org>--<repo>/snapshots. Only read.
std::filesystem::path hubCacheSnapshots(const std::string& repoId);
// The revision there whose folder name sorts last; none when there is none
// or the folder cannot be listed.
std::optional<std::filesystem::path> lastHubCacheSnapshot(const std::string& repoId);

// A snapshot download's progress, counted in files: `fraction` adds the
// share of the file in transfer to the files completed.
struct SnapshotProgress {
    double fraction = 0;
    std::int64_t completed = 0;
    std::int64_t total = 0;
};
using SnapshotProgressHandler = std::function<void(const SnapshotProgress&)>;

class HubApi {
public:
    // Repositories are stored at modelsFolder / <org> / <repo>.
    explicit HubApi(std::filesystem::path modelsFolder) : models_folder_(std::move(modelsFolder)) {}

    const std::filesystem::path& modelsFolder() const { return models_folder_; }

    // The files of the repository's main revision whose paths match one of
    // the globs (fnmatch, "*" crossing "/"), each fetched to <folder>/<path>;
    // returns the folder. The token is $HF_TOKEN, read for each request. A
    // file whose size equals the listing's is kept without a request; others
    // arrive as "<path>.incomplete", continued when one is there and not
    // longer than the file. A repository id or a listed path that would leave
    // the folder fails before anything is written.
    base::Result<std::filesystem::path> snapshot(const std::string& repoId, const std::vector<std::string>& globs,
                                                 const SnapshotProgressHandler& progress = {}) const;

private:
    std::filesystem::path models_folder_;
};

}  // namespace hub_api
