// Start-up of the server, in one pass on the main thread.
#include "entry/main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>

#include "api/chat_tools.h"
#include "base/switches.h"
#include "base/text.h"
#include "entry/cli.h"
#include "entry/serve_modes.h"
#include "http/metrics.h"
#include "mx/memory.h"
#include "transformer/attention_blocks.h"
#include "base/logger.h"
#include "base/settings.h"

namespace entry {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
// Shells report a program ended by a signal as 128 plus the signal number, which makes 130 for
// SIGINT.
constexpr int kInterruptedStatus = 128 + SIGINT;

// sysconf returns -1 for a value it cannot give, which becomes "unknown" here instead of a huge
// unsigned number. Both factors are widened before they are multiplied: 1048576 pages of 16384
// bytes make 16 GiB, too much for 32 bits.
std::optional<std::uint64_t> physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void writeStdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// What the first argument chose.
struct Subcommand {
    bool given = false;            // `run` or `serve`
    // args[0] is the program, so options start at 1 without a subcommand, at 2 after `serve` and
    // at 3 after `run <model>`.
    std::size_t options_from = 1;  // index of the first option argument
    std::string run_model;         // the local folder of the `run` model
    bool chat = false;             // `run` with standard input on a terminal
    // Its presence ends the run, not its value: a status of 0 is a finished run too.
    std::optional<int> finished;   // the exit status when the subcommand ended the run
};

Subcommand finishedWith(int status) {
    Subcommand result;
    result.finished = status;
    return result;
}

// The endpoint a media model is served on, for the refusal of `run`.
std::optional<std::string_view> mediaEndpoint(model_discovery::ModelKind kind) {
    using model_discovery::ModelKind;
    switch (kind) {
        case ModelKind::image: return "/v1/images/generations";
        case ModelKind::audio: return "/v1/audio/speech (TTS) or /v1/audio/music-generations (music)";
        case ModelKind::video: return "/v1/video/generations";
        case ModelKind::three_d: return "/v1/3d/generations";
        default: return std::nullopt;
    }
}

// A failed pull has already said what went wrong: it ends the run without repeating it.
base::Result<Subcommand> endAfter(const base::Error& error) {
    if (error.name == "PullFailed") return finishedWith(1);
    return std::unexpected(error);
}

// `run`: the model is resolved or downloaded, and refused unless it chats.
base::Result<Subcommand> takeRunModel(const std::string& argument) {
    auto folder = cli::ensureModelAvailable(argument);
    if (!folder) return endAfter(folder.error());
    // Only a model recognised as something other than chat is refused. A path that cannot be
    // classified passes here and is left to the loading steps to accept or reject.
    const auto kind = model_discovery::classifyModelPath(*folder);
    if (kind && *kind != model_discovery::ModelKind::chat) {
        base::logging::err("'{}' is {} \u2014 `vantor run` starts a chat REPL, which it can't serve.", argument,
                     model_discovery::describe(*kind));
        if (const auto endpoint = mediaEndpoint(*kind)) {
            base::logging::err("serve it for API/app use instead:");
            base::logging::err("  vantor --model \"{}\" --serve", *folder);
            base::logging::err("  then POST {}", *endpoint);
        }
        return finishedWith(1);
    }
    Subcommand result;
    result.given = true;
    result.options_from = 3;
    result.run_model = std::move(*folder);
    // With input from a pipe or a file there is nobody to chat with, so `run` then only serves.
    result.chat = ::isatty(STDIN_FILENO) == 1;
    return result;
}

// Subcommand words; `pull` and `list` finish the run here.
base::Result<Subcommand> takeSubcommand(const std::vector<std::string>& args) {
    Subcommand result;
    // Needs at least two arguments, which main has checked before the call. A first word that is
    // empty or starts with a dash is no subcommand and is left to parseOptions, with the index
    // still at 1.
    const std::string& word = args[1];
    if (word.empty() || word.front() == '-') return result;
    if (word == "pull") {
        if (args.size() < 3) {
            base::logging::err("usage: vantor pull <model>");
            return finishedWith(1);
        }
        auto folder = cli::ensureModelAvailable(args[2]);
        if (!folder) return endAfter(folder.error());
        // A local path has nothing to pull: it is answered only when it holds a model.
        if (cli::isLocalPath(args[2]) && !model_discovery::classifyModelPath(*folder)) {
            base::logging::err("{} is not a model: pull takes a model name (gemma4, org/repo) or the path of a "
                               "model folder or .gguf file",
                               *folder);
            return finishedWith(1);
        }
        base::logging::info("model at {}", *folder);
        base::logging::info("run it: vantor run {}", args[2]);
        return finishedWith(0);
    }
    if (word == "list") {
        if (auto listed = cli::listModels(std::cout, hub_download::modelsRootPath(hub_download::homeFolder())); !listed) {
            return std::unexpected(listed.error());
        }
        return finishedWith(0);
    }
    if (word == "run") {
        if (args.size() < 3) {
            base::logging::err("usage: vantor run <model> [options]");
            return finishedWith(1);
        }
        return takeRunModel(args[2]);
    }
    if (word == "serve") {
        result.given = true;
        result.options_from = 2;
        return result;
    }
    base::logging::err("unknown command '{}' (expected run, pull, list, or serve)", word);
    return finishedWith(1);
}

// Publishes the option results that the rest of the process reads.
void applySettings(const CliOptions& options, const base::settings::Settings& values) {
    base::settings::install(values);
    if (values.dspark) ::setenv("VANTOR_DSV4_DSPARK", "1", 1);
    transformer::setDecodeAttnQuantOption(values.decode_attn_quant);
    api::setToolAutocorrect(values.tool_autocorrect);
    if (options.log_level) base::logging::setLevel(*options.log_level);
}

// Opens the log file of a serving process; runs on with standard error only when it cannot.
void openLogFile(const CliOptions& options) {
    std::string path;
    if (options.log_file) {
        if (*options.log_file == "off" || *options.log_file == "none") return;
        path = *options.log_file;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return;
        auto built = base::logging::defaultLogPath(home, options.port);
        if (!built) return;
        path = std::move(*built);
    }
    if (auto opened = base::logging::openFile(path); !opened) {
        base::logging::warn("could not open log file {}: {} (stderr only)", path, opened.error().name);
    }
}

// Whether something already accepts TCP connections on 127.0.0.1:port.
bool portAnswers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing can be learned, so the port counts as free and start-up goes on.
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A path given on the command line, relative to the folder the server was started in.
std::string fromWorkingFolder(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

bool isLoopbackHost(std::string_view host) {
    return host.starts_with("127.") || host == "::1" || host == "localhost";
}

// Port probe and open-network warning. Returns the exit status when the port is taken.
std::optional<int> servePreflight(const CliOptions& options) {
    // The probe comes first, so a start that is refused does not also print the warning about the
    // open network.
    if (portAnswers(options.port)) {
        base::logging::err("Port {} is already in use \u2014 another vantor instance may be running.", options.port);
        base::logging::err("Stop it first (pkill -f vantor) or use a different port (--port {}).",
                     static_cast<std::uint32_t>(options.port) + 1);
        return 1;
    }
    if (!isLoopbackHost(options.host)) {
        base::logging::warn("Listening on {}:{} \u2014 reachable by every device on the network this machine is on.",
                      options.host, options.port);
        base::logging::warn("Restrict to this machine with --host 127.0.0.1 (the default without --host and --lan-share).");
    }
    return std::nullopt;
}

}  // namespace

// Only ever lowers the limit in the end. A number in the environment wins over the size derived
// from memory, and text that is no number is treated as if nothing were set. Without a usable
// number and a known memory size the limit stays as it was.
void applyCacheLimit(const char* env_value, std::optional<std::uint64_t> memory_bytes,
                     const CacheLimitSetter& set_limit) {
    std::optional<std::uint64_t> limit;
    if (env_value != nullptr) {
        if (auto parsed = parseUnsigned(base::trim(env_value, base::kSpaceTabCrLf), std::numeric_limits<std::uint64_t>::max())) {
            // Zero means hands off: the library keeps its own limit, and the size derived from
            // memory is not applied either.
            if (*parsed == 0) return;
            limit = *parsed;
        }
    }
    if (!limit) {
        if (!memory_bytes) return;
        // One sixteenth of the memory, held between 2 and 8 GiB: 16 GiB of memory would give 1 and
        // gets 2, 64 GiB gives 4, and 192 GiB would give 12 and gets 8.
        limit = std::clamp<std::uint64_t>(*memory_bytes / 16, 2 * kGiB, 8 * kGiB);
    }
    const std::size_t previous = set_limit(*limit);
    // The old limit is known only from the return value of setting a new one. If the old one was
    // smaller, it is put back: a previous 1 GiB is not raised to 2 GiB.
    if (previous < *limit) {
        set_limit(previous);
        return;
    }
    base::logging::info("[mem] MLX buffer-pool cap {} MB (was {} MB)", *limit >> 20, previous >> 20);
}

// Folders named on the command line replace the default one. Otherwise `serve --model x` scans the
// default folder, `--model x --serve` scans nothing and serves that model alone, and `--serve`
// without a model scans the default folder.
std::vector<std::string> modelFolders(const CliOptions& options, bool serve_mode, bool subcommand,
                                      std::string_view home) {
    if (!options.model_dirs.empty()) return options.model_dirs;
    if (serve_mode && (subcommand || options.model_path.empty())) return {hub_download::modelsRootPath(home)};
    return {};
}

namespace {

// Scans the model folders and lists what was found.
model_discovery::DiscoveryResult discoverModels(const std::vector<std::string>& folders) {
    model_discovery::DiscoveryResult found = model_discovery::discoverModelsMany(folders);
    if (folders.size() == 1) {
        base::logging::info("Discovered {} model(s) under {}:", found.models.size(), folders.front());
    } else {
        base::logging::info("Discovered {} model(s) under {} folders:", found.models.size(), folders.size());
        for (const std::string& folder : folders) base::logging::info("  (scanning {})", folder);
    }
    for (const model_discovery::DiscoveredModel& model : found.models) {
        if (model.bytes_on_disk) {
            // The size is divided by 1024 three times over, so 5368709120 bytes are shown as 5.0
            // GB.
            base::logging::info("  - {} ({:.1f} GB)", model.name,
                          static_cast<double>(*model.bytes_on_disk) / static_cast<double>(kGiB));
        } else {
            base::logging::info("  - {}", model.name);
        }
    }
    return found;
}

}  // namespace

// Owns the metrics record for the whole of routeModel, which gets a plain pointer that is null
// when metrics are off. Nothing may use that pointer after routeModel has returned.
base::Result<int> handOver(const Startup& startup, std::optional<model_discovery::DiscoveryResult> discovery) {
    std::unique_ptr<metrics::Metrics> record;
    if (startup.options.metrics) record = std::make_unique<metrics::Metrics>();
    return routeModel(startup, std::move(discovery), record.get());
}

// The order of the steps matters: subcommands that finish, help and version leave before any
// process-wide setting is made, and the checks that can refuse a start come before the hand-over.
// The returned number is the exit status; an error is passed up for the caller to report.
base::Result<int> main(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        writeStdout(helpText());
        return 0;
    }
    auto subcommand = takeSubcommand(args);
    if (!subcommand) return std::unexpected(subcommand.error());
    if (subcommand->finished) return *subcommand->finished;

    CliOptions options;
    base::settings::Settings values;
    auto parsed = parseOptions(args, subcommand->options_from, options, values);
    if (!parsed) {
        base::logging::err("{}", parsed.error().text);
        return 1;
    }
    if (*parsed == OptionAction::help) {
        writeStdout(helpText());
        return 0;
    }
    if (*parsed == OptionAction::version) {
        writeStdout(versionReport());
        return 0;
    }
    applySettings(options, values);
    // Comes after applySettings so that an explicit --log-level is respected; otherwise
    // information lines would mix with the chat on the terminal.
    if (subcommand->chat && !options.log_level) base::logging::setLevel(base::logging::Level::warn);
    // Only a run that serves or answers a prompt uses the buffer pool: help,
    // version, `pull`, `list` and refused command lines neither set nor report it.
    applyCacheLimit(base::textOf(base::switches().cache_limit), physicalMemoryBytes(), mx::set_cache_limit);

    Startup startup;
    // The model of `run` replaces one given with --model.
    if (!subcommand->run_model.empty()) options.model_path = subcommand->run_model;
    options.model_path = fromWorkingFolder(options.model_path);
    startup.model_path = options.model_path;
    std::error_code missing;
    // The overload with an error code does not throw; a path that cannot be examined, for instance
    // for lack of permission, is then reported like a missing one.
    if (!startup.model_path.empty() && !std::filesystem::exists(startup.model_path, missing)) {
        base::logging::err("{} {}: no such file or folder", subcommand->run_model.empty() ? "--model" : "run",
                           startup.model_path);
        return 1;
    }
    startup.serve_mode = options.serve || subcommand->given;
    // Reads the options, so it has to stand before they are moved into startup below; after that
    // only startup.options may be used.
    startup.model_dirs = modelFolders(options, startup.serve_mode, subcommand->given, hub_download::homeFolder());
    startup.options = std::move(options);

    // Opened ahead of the model scan and the port check, so that what those two log can reach the
    // file.
    if (startup.serve_mode) openLogFile(startup.options);
    std::optional<model_discovery::DiscoveryResult> discovery;
    if (!startup.model_dirs.empty()) discovery = discoverModels(startup.model_dirs);
    if (startup.serve_mode) {
        if (auto status = servePreflight(startup.options)) {
            base::logging::closeFile();
            return *status;
        }
        if (subcommand->chat) {
            // Started before handOver, which keeps this thread until the run is over. If the chat
            // cannot start, the server still runs and only a warning is given.
            if (auto started = cli::startChatThread(startup.options.port); !started) {
                base::logging::warn("could not start chat REPL: {}", started.error().name);
            }
        }
    }
    auto result = handOver(startup, std::move(discovery));
    base::logging::closeFile();
    // Left with Ctrl-C: the status of a program the user interrupted.
    if (result && cli::chatEndedByInterrupt()) return kInterruptedStatus;
    // An error from handOver also arrives here after Ctrl-C, because the interrupt status replaces
    // only a successful result.
    return result;
}

}  // namespace entry
