#pragma once
// Running the external curl program for hub downloads and the chat of `run`: started by name
// from the search path with an argument vector (never through a shell), its
// three standard streams each on the null device, inherited or piped.
//
// A secret header (the hub token, the server's API key) never goes on curl's
// command line: it is written to a private file that curl reads with
// "-H @file" and that is removed when the HeaderFile goes away.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace curl_process {

// A 0600 file in TMPDIR (or /tmp) holding one header line, removed on destruction.
class HeaderFile {
public:
    // Error: HeaderFileFailed.
    static base::Result<HeaderFile> create(std::string_view header);
    HeaderFile(HeaderFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    HeaderFile& operator=(HeaderFile&&) = delete;
    ~HeaderFile();
    // The argument for curl's -H: "@{path}".
    std::string argument() const { return "@" + path_; }

private:
    explicit HeaderFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// The curl arguments every hub request starts with, and the token file they
// refer to when HF_TOKEN is set; the file must outlive the curl run.
struct CurlCommand {
    std::vector<std::string> args;
    std::optional<HeaderFile> auth;
};

// "curl", "-fL", "--retry", "3", "--retry-delay", "2", and "-H", "@file"
// with "Authorization: Bearer {HF_TOKEN}" when the token is set.
base::Result<CurlCommand> curlBaseArgs();

// Adds "-H @file" carrying "Authorization: Bearer {token}" to the command.
base::Result<void> addBearerHeader(CurlCommand& command, std::string_view token);

enum class StreamUse { null, inherit, pipe };

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input when piped
    int out = -1;  // read end of its standard output when piped
    int err = -1;  // read end of its standard error when piped
};

// Starts args[0] found on the search path. Error: SpawnFailed.
base::Result<Child> spawnProcess(const std::vector<std::string>& args, StreamUse in, StreamUse out, StreamUse err);

// Writes all bytes to a pipe or file; false on a failed write.
bool writeAll(int fd, std::string_view bytes);

// Closes the pipes still open and waits for the child; its exit status, or
// -1 when it did not exit normally.
int waitProcess(Child& child);

}  // namespace curl_process
