#pragma once
// The server's entry: start-up in one pass on the main thread (subcommand,
// options, buffer-pool cache limit, log file, serve pre-flight), then the
// hand-over to the path that serves or answers.
//
// The process's int main (vantor.cpp) copies the arguments and calls
// entry::main; its result becomes the exit status.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/settings.h"
#include "models/model_discovery.h"

namespace entry {

inline constexpr std::string_view kVersion = "26.8.6";
inline constexpr std::size_t kMaxModelDirs = 8;

enum class KvQuantMode : std::uint8_t { off = 0, affine = 1, turbo2 = 2, turbo4 = 3 };

struct KvQuant {
    KvQuantMode mode = KvQuantMode::off;
    std::uint8_t bits = 0;
    std::uint32_t group_size = 0;
};

enum class KvAttnMode : std::uint8_t { dense = 0, fused = 1, automatic = 2 };

// The option values the entry keeps for its own decisions and later copies
// into the records of the serve and one-shot paths.
struct CliOptions {
    std::string model_path;                      // --model (a `run` model replaces it)
    std::string host = "127.0.0.1";              // --host; every interface with --lan-share
    bool host_given = false;
    std::uint16_t port = 11234;                  // --port
    bool serve = false;                          // --serve
    bool stream = false;                         // --stream
    std::optional<std::string> prompt;           // --prompt
    std::uint32_t max_tokens = 100;              // --max-tokens
    float temperature = 0.0f;                    // --temp
    bool temperature_given = false;
    std::optional<float> top_p;                  // --top-p
    std::optional<std::uint32_t> top_k;          // --top-k
    std::uint32_t ctx_size = 0;                  // --ctx-size, 0 = the model's maximum
    std::uint32_t timeout_secs = 300;            // --timeout, stall timeout, 0 = none
    bool no_vision = false;                      // --no-vision
    bool pld_enabled = true;                     // --pld, --no-pld
    std::uint32_t pld_draft_len = 5;             // --pld-draft-len
    std::uint32_t pld_key_len = 3;               // --pld-key-len
    std::optional<std::string> drafter;          // --drafter
    std::uint32_t draft_block_size = 4;          // --draft-block-size
    bool draft_block_size_given = false;
    bool no_drafter = false;                     // --no-drafter
    bool metrics = false;                        // --metrics
    bool mtp_enabled = true;                     // --no-mtp
    bool mtp_forced = false;                     // --mtp
    std::uint32_t mtp_depth = 0;                 // --mtp-depth, 0 = adaptive, else 1..8
    std::int32_t reasoning_budget = -1;          // --reasoning-budget, -1 = unlimited
    std::optional<base::logging::Level> log_level;     // --log-level (present = given)
    std::optional<std::string> log_file;         // --log-file (path, "off" or "none")
    bool warmup_eager = true;                    // --warmup-eager, --no-warmup-eager
    std::vector<std::string> model_dirs;         // --model-dir, at most 8
    std::uint32_t max_resident_models = 3;       // --max-resident-models, at least 1
    std::uint64_t max_resident_mem = 0;          // --max-resident-mem, bytes
    bool max_resident_mem_explicit = false;
    std::optional<std::uint32_t> idle_evict_secs;  // --idle-evict-secs, none = off
    KvQuant kv_quant;                            // --kv-quant
    std::optional<std::string> engine;           // --engine: the engine's name, none = auto
    KvAttnMode kv_attn_mode = KvAttnMode::automatic;  // --kv-attn-mode
};

// ---- Number and size syntax ------------------------------------------------

// Decimal integers: an optional leading '+' (or '-' for a zero unsigned value),
// underscores between digits ignored. Errors: InvalidCharacter, Overflow.
base::Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max);
base::Result<std::int32_t> parseI32(std::string_view text);
// Decimal 32-bit float; "inf", "nan" and values out of range are refused. Error: InvalidCharacter.
base::Result<float> parseF32(std::string_view text);

// Byte sizes: "off" or "0" is 0; a number with an optional suffix GB/gb, MB/mb,
// KB/kb (powers of 1024) or B/b ("2GB", "512mb", "4096B"). Error: InvalidSize,
// also for a product that does not fit 64 bits.
base::Result<std::uint64_t> parseSizeArg(std::string_view text);

// ---- The option loop ---------------------------------------------------------

enum class OptionAction { proceed, help, version };

struct OptionError {
    enum class Kind {
        fatal,   // `text` is the message to log at error level; exit status 1
        number,  // from an option's handler: `text` is what a number value should be; the loop
                 // turns it into the fatal "{option}: expected {text}; got '{value}'"
    };
    Kind kind;
    std::string text;
};

// Runs the option loop over args[first..] (args[0] is the program name),
// filling the options and the process-wide settings record. --help, -h and
// --version stop the loop the moment it reaches them.
std::expected<OptionAction, OptionError> parseOptions(std::span<const std::string> args, std::size_t first,
                                                      CliOptions& options, base::settings::Settings& settings);

// Every option word the loop accepts, in the order of its table.
std::vector<std::string_view> optionWords();

// The help text (249 lines) and the eight-line version report, both for standard output.
std::string_view helpText();
std::string versionReport();

// ---- Start-up ------------------------------------------------------------------

// Sets the process-wide buffer-pool cache limit: VANTOR_CACHE_LIMIT in bytes
// (0 sets none), else memory/16 clamped to 2..8 GiB, never raising a smaller
// limit already in place. `set_limit` sets a limit and returns the previous one.
using CacheLimitSetter = std::function<std::size_t(std::size_t)>;
void applyCacheLimit(const char* env_value, std::optional<std::uint64_t> memory_bytes,
                     const CacheLimitSetter& set_limit);

// What start-up decided, handed to the path that serves the model.
struct Startup {
    CliOptions options;
    std::string model_path;               // the `run` model or --model
    bool serve_mode = false;              // --serve or a subcommand
    std::vector<std::string> model_dirs;  // the folders to scan for models
};

// The folders to scan for models: the --model-dir folders when any were
// given; otherwise the models root under `home` in serve mode when a
// subcommand was used or no model path was given; otherwise none.
std::vector<std::string> modelFolders(const CliOptions& options, bool serve_mode, bool subcommand,
                                      std::string_view home);

// Creates the metrics record with --metrics and hands over to the serving or
// answering path for the model's kind, with what the scan of the model folders
// found. Returns the exit status, or the error that ended the run.
base::Result<int> handOver(const Startup& startup, std::optional<model_discovery::DiscoveryResult> discovery);

// The whole run: returns the exit status for conditions that end the process
// after their own message (help and version give 0, start-up refusals 1, a
// chat of `run` left with Ctrl-C 130), or
// the error whose name the process entry reports as "error: {name}" (status 1).
base::Result<int> main(const std::vector<std::string>& args);

}  // namespace entry
