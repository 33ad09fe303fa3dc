#include "hub/curl_transport.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "hub/curl_process.h"
#include "hub/hub_endpoint.h"

namespace curl_transport {

namespace {

using curl_process::StreamUse;
using hub_transport::FileTransfer;

constexpr std::size_t kFetchLimit = 67'108'864;
constexpr std::size_t kStatusLimit = 4096;  // curl's "-w" report of a transfer
constexpr int kWatchIntervalMs = 20;
constexpr int kCurlFileTooLarge = 63;  // curl's status for a size over --max-filesize

// What curl writes after a transfer ("-w"), one field a line: the status of
// the last response (000 when none came), the headers the client reads, and
// curl's error text.
constexpr std::string_view kReportFields[] = {"content-range", "content-length", "accept-ranges", "x-error-code",
                                              "x-error-message"};
constexpr std::string_view kReportFormat =
    "%{http_code}\n%header{content-range}\n%header{content-length}\n%header{accept-ranges}\n%header{x-error-code}\n"
    "%header{x-error-message}\n%{errormsg}";

// How one curl run ended.
struct CurlRun {
    hub_transport::AnswerHead head;
    std::string curl_message;
    int exit_status = -1;  // -1 when curl did not exit on its own
};

void readReport(std::string_view text, CurlRun& run) {
    const auto field = [&text] {
        const auto newline = text.find('\n');
        const std::string_view value = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        return value;
    };
    const std::string_view status = field();
    std::from_chars(status.data(), status.data() + status.size(), run.head.status);
    for (std::string_view name : kReportFields) run.head.take(name, field());
    run.curl_message = field();
}

// What went wrong when no answer came whole, as curl told it.
std::string curlFailure(const CurlRun& run) {
    // curl's text may name a host that a redirect of the hub gave.
    const auto message = base::logging::escaped(run.curl_message);
    if (run.head.status == 0 && !run.curl_message.empty()) {
        return fmt::format("cannot reach {} ({})", hub_endpoint::baseAddress(), message);
    }
    if (!run.curl_message.empty()) return fmt::format("{} (curl status {})", message, run.exit_status);
    if (run.exit_status < 0) return "curl was stopped before it finished";
    return fmt::format("curl ended with status {}", run.exit_status);
}

base::Error notStarted() {
    return base::Error{"transportError", "could not start curl (is it installed and on the PATH?)"};
}

curl_process::CurlCommand command(const std::optional<std::string>& token) {
    auto command = curl_process::curlBaseArgs();
    if (token) curl_process::addBearerHeader(command, *token);
    return command;
}

// Reads both pipes of the child until they close; false when one passes the limit.
bool collectOutput(curl_process::Child& child, std::string& out, std::string& err) {
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
            if (sinks[i]->size() > kFetchLimit) return false;
        }
    }
    return true;
}

std::uint64_t fileSize(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

// Reads curl's report from its standard output until curl closes it. With a
// watch, the file is looked at as it grows from `initial` bytes, and curl is
// stopped once the watch says so. True when curl was stopped so.
bool watchTransfer(const curl_process::Child& child, const std::filesystem::path& path, std::uint64_t initial,
                   const hub_transport::TransferWatch& watch, std::string& report) {
    pollfd pipe{child.out, POLLIN, 0};
    char buffer[4096];
    for (;;) {
        const int ready = ::poll(&pipe, 1, watch ? kWatchIntervalMs : -1);
        if (ready > 0) {
            const ssize_t got = ::read(child.out, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            if (report.size() < kStatusLimit)
                report.append(buffer, std::min(static_cast<std::size_t>(got), kStatusLimit - report.size()));
        } else if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (!watch) continue;
        FileTransfer growing;
        growing.bytes = fileSize(path);
        growing.received = growing.bytes > initial ? growing.bytes - initial : 0;
        if (!watch(growing)) {
            ::kill(child.pid, SIGKILL);
            return true;
        }
    }
}

}  // namespace

base::Result<hub_transport::Response> CurlTransport::get(const std::string& url,
                                                         const std::optional<std::string>& token) const {
    auto run_command = command(token);
    run_command.args.insert(run_command.args.end(), {"-s", "-w", "%{stderr}" + std::string(kReportFormat), url});
    auto child = curl_process::spawnProcess(run_command, StreamUse::null, StreamUse::pipe, StreamUse::pipe);
    if (!child) return std::unexpected(notStarted());
    std::string out, err;
    const bool collected = collectOutput(*child, out, err);
    if (!collected) ::kill(child->pid, SIGKILL);
    CurlRun run;
    run.exit_status = curl_process::waitProcess(*child);
    readReport(err, run);
    if (!collected) return base::fail("transportError", "the reply is larger than 64 MiB");
    if (run.exit_status != 0 && run.head.status < 400) return base::fail("transportError", curlFailure(run));
    return hub_transport::Response{run.head.status, std::move(out), run.head.error_code, run.head.hub_message};
}

base::Result<FileTransfer> CurlTransport::continueFile(const std::string& url, const std::optional<std::string>& token,
                                                       const std::filesystem::path& path, std::uint64_t size_limit,
                                                       const hub_transport::TransferWatch& watch) {
    auto run_command = command(token);
    run_command.args.insert(run_command.args.end(),
                            {"--create-dirs", "-C", "-", "-o", path.string(), show_progress_ ? "--progress-bar" : "-sS",
                             "-w", std::string(kReportFormat)});
    if (size_limit != 0) run_command.args.insert(run_command.args.end(), {"--max-filesize", std::to_string(size_limit)});
    run_command.args.push_back(url);
    const std::uint64_t initial = fileSize(path);
    auto child = curl_process::spawnProcess(run_command, StreamUse::null, StreamUse::pipe,
                                            show_progress_ ? StreamUse::inherit : StreamUse::null);
    if (!child) return std::unexpected(notStarted());
    std::string report;
    const bool stopped = watchTransfer(*child, path, initial, watch, report);
    CurlRun run;
    readReport(report, run);
    run.exit_status = curl_process::waitProcess(*child);
    FileTransfer transfer;
    hub_transport::takeAnswer(transfer, run.head);
    transfer.bytes = fileSize(path);
    transfer.received = transfer.bytes > initial ? transfer.bytes - initial : 0;
    if (stopped) {
        transfer.failure = base::Error{base::errors::kTransferCancelled, "The transfer was stopped"};
    } else if (run.exit_status != 0 && run.head.status < 400) {
        // curl also measures a refusal's body against the limit: only a file's own answer counts.
        transfer.failure = run.exit_status == kCurlFileTooLarge
                               ? base::Error{"fileTooLarge", "the answer is larger than the limit"}
                               : base::Error{"transportError", curlFailure(run)};
    }
    return transfer;
}

}  // namespace curl_transport
