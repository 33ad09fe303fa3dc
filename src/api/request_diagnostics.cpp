#include "api/request_diagnostics.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/switches.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::size_t kMaxPath = 1024;

void writeOnce(int fd, std::string_view bytes) {
    if (bytes.empty()) return;
    [[maybe_unused]] auto written = ::write(fd, bytes.data(), bytes.size());
}

}  // namespace

void logHttpStreamStart(std::string_view label) {
    base::logging::debug("[http] <- 200 OK text/event-stream ({})", label);
}

void logHttpSseData(std::string_view payload) { http::logHttpBody("[http] sse data", payload); }

void appendRawToolDump(std::string_view path, std::string_view toolsJson, std::string_view raw) {
    if (path.empty() || path.size() >= kMaxPath) return;
    std::string file(path);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeOnce(fd, fmt::format("\n===VANTOR_RAW_DUMP tools={} raw={}===\n", toolsJson.size(), raw.size()));
    writeOnce(fd, toolsJson);
    writeOnce(fd, raw);
    ::close(fd);
}

void dumpRawToolText(std::string_view toolsJson, std::string_view raw) {
    if (!base::logging::enabled(base::logging::Level::debug) || raw.empty()) return;
    const std::optional<std::string>& path = base::switches().raw_dump_file;
    if (path) appendRawToolDump(*path, toolsJson, raw);
}

}  // namespace api
