#pragma once
// Running the external curl program for the server's hub pulls and the chat of `run`: started by name
// from the search path with an argument vector (never through a shell), its
// three standard streams each on the null device, inherited or piped.
//
// A secret header (the hub token, the server's API key) never goes on curl's
// command line nor into a file: curl reads it with "-H @/dev/fd/3" from a
// pipe that is filled and closed before curl starts, so nothing holding it
// is left behind however curl or this process ends.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace curl_process {

// A curl command line, and the secret header lines (each ending in '\n')
// that curl reads from its descriptor 3; none when empty.
struct CurlCommand {
    std::vector<std::string> args;
    std::string secret_headers;
    // In a process group of its own, curl never gets the terminal's Ctrl-C:
    // the caller decides what an interrupt stops.
    bool own_process_group = false;
};

// "curl", "-fL", "--retry", "3", "--retry-delay", "2": how every hub
// request starts.
CurlCommand curlBaseArgs();

// Adds the secret header "Authorization: Bearer {token}" to the command.
void addBearerHeader(CurlCommand& command, std::string_view token);

enum class StreamUse { null, inherit, pipe };

struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its standard input when piped
    int out = -1;  // read end of its standard output when piped
    int err = -1;  // read end of its standard error when piped
};

// Starts the command's args[0] found on the search path, with its secret
// headers on descriptor 3. Error: SpawnFailed.
base::Result<Child> spawnProcess(const CurlCommand& command, StreamUse in, StreamUse out, StreamUse err);

// Writes all bytes to a pipe or file; false on a failed write.
bool writeAll(int fd, std::string_view bytes);

// Closes the pipes still open and waits for the child; its exit status, or
// -1 when it did not exit normally.
int waitProcess(Child& child);

}  // namespace curl_process
