#include "hub/curl_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace curl_process {

namespace {

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

constexpr int kHeaderFd = 3;

// Where one standard stream of the child goes; `pipe_fds` is filled for a pipe.
bool planStream(posix_spawn_file_actions_t& actions, int target, StreamUse use, bool child_reads,
                int (&pipe_fds)[2]) {
    switch (use) {
        case StreamUse::inherit: return true;
        case StreamUse::null:
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY,
                                                    0) == 0;
        case StreamUse::pipe:
            if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
            return posix_spawn_file_actions_adddup2(&actions, pipe_fds[child_reads ? 0 : 1], target) == 0;
    }
    return false;
}

// The read end of a pipe that holds `lines` and whose write end is closed
// already, or -1. Lines that do not fit the pipe's buffer fail rather than block.
int filledPipe(std::string_view lines) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const bool written = ::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0 && writeAll(fds[1], lines);
    ::close(fds[1]);
    if (!written) closeIfOpen(fds[0]);
    return fds[0];
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void addBearerHeader(CurlCommand& command, std::string_view token) {
    if (command.secret_headers.empty())
        command.args.insert(command.args.end(), {"-H", "@/dev/fd/" + std::to_string(kHeaderFd)});
    command.secret_headers += "Authorization: Bearer " + std::string(token) + "\n";
}

CurlCommand curlBaseArgs() {
    CurlCommand command;
    command.args = {"curl", "-fL", "--retry", "3", "--retry-delay", "2"};
    return command;
}

base::Result<Child> spawnProcess(const CurlCommand& command, StreamUse in, StreamUse out, StreamUse err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int headers = -1;
    bool planned = planStream(actions, 0, in, true, in_pipe) && planStream(actions, 1, out, false, out_pipe) &&
                   planStream(actions, 2, err, false, err_pipe);
    // After the three streams, so that none of their pipe ends is overwritten.
    if (planned && !command.secret_headers.empty()) {
        headers = filledPipe(command.secret_headers);
        planned = headers >= 0 && posix_spawn_file_actions_adddup2(&actions, headers, kHeaderFd) == 0;
    }
    std::vector<char*> argv;
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (command.own_process_group) {
        planned = planned && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
                  posix_spawnattr_setpgroup(&attributes, 0) == 0;
    }
    Child child;
    const bool started =
        planned && ::posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends belong to the child alone.
    closeIfOpen(in_pipe[0]);
    closeIfOpen(out_pipe[1]);
    closeIfOpen(err_pipe[1]);
    closeIfOpen(headers);
    child.in = in_pipe[1];
    child.out = out_pipe[0];
    child.err = err_pipe[0];
    if (!started) {
        closeIfOpen(child.in);
        closeIfOpen(child.out);
        closeIfOpen(child.err);
        return base::fail("SpawnFailed");
    }
    return child;
}

int waitProcess(Child& child) {
    closeIfOpen(child.in);
    closeIfOpen(child.out);
    closeIfOpen(child.err);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace curl_process
