// The option loop of the entry, with the number and size syntax it uses.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "entry/cli.h"
#include "engines/engine_list.h"
#include "entry/main.h"
#include "base/logger.h"
#include "base/settings.h"

namespace entry {
namespace {

// Turns command-line words into values in two records, the caller's CliOptions and the settings.
// parseOptions looks each word up in the kOptions table and calls that entry's handler, passing
// the next word as the value, or an empty one for a flag. Handlers convert text with the number
// and size parsers and write through Context. Each answers with a Step: proceed moves on to the
// next word, while help, version or an error ends the walk at once and leaves earlier writes in
// place. The host for LAN sharing is settled after the walk, because it depends on two options
// that may come in either order.
struct Magnitude {
    bool negative = false;
    std::uint64_t value = 0;
};

// Sign, digits and underscores of a decimal integer whose magnitude may reach
// `positive_limit`, or `negative_limit` after a '-'. The first fault from the
// left decides the error: InvalidCharacter, or Overflow as soon as the
// magnitude passes its limit.
base::Result<Magnitude> parseMagnitude(std::string_view text, std::uint64_t positive_limit,
                                       std::uint64_t negative_limit) {
    Magnitude result;
    // At most one sign is taken off, so "+-5" still has a '-' in front of its digits and is
    // refused in the loop below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Runs after the sign is gone, so a lone "-" counts as empty and "+_1" as starting with an
    // underscore. Underscores further in are skipped, even doubled: "1__0" reads as 10.
    if (text.empty() || text.front() == '_' || text.back() == '_') return base::fail("InvalidCharacter");
    const std::uint64_t limit = result.negative ? negative_limit : positive_limit;
    for (char c : text) {
        if (c == '_') continue;
        if (c < '0' || c > '9') return base::fail("InvalidCharacter");
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the 64-bit value never wraps. With limit 65535 and 6553
        // read so far, a next digit 5 passes (65530 / 10 = 6553), while 6 is refused (65529 / 10 =
        // 6552). The digit > limit test must come first, or limit - digit would wrap below zero.
        if (digit > limit || result.value > (limit - digit) / 10) return base::fail("Overflow");
        result.value = result.value * 10 + digit;
    }
    return result;
}

}  // namespace

// A negative limit of 0 lets "-0" through as 0 and makes "-5" an Overflow. The sign can then be
// dropped from the result, since a negative magnitude here is always zero.
base::Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max) {
    auto parsed = parseMagnitude(text, max, 0);
    if (!parsed) return std::unexpected(parsed.error());
    return parsed->value;
}

base::Result<std::int32_t> parseI32(std::string_view text) {
    // The negative side reaches one further than the positive one, so "-2147483648" is accepted
    // and "2147483648" is not.
    auto parsed = parseMagnitude(text, 2147483647ull, 2147483648ull);
    if (!parsed) return std::unexpected(parsed.error());
    // Negated in 64 bits because the magnitude 2147483648 has no positive 32-bit counterpart; the
    // result then fits exactly.
    if (parsed->negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(parsed->value));
    return static_cast<std::int32_t>(parsed->value);
}

base::Result<float> parseF32(std::string_view text) {
    // strtof skips leading white space by itself, so " 0.7" has to be turned away beforehand. The
    // cast keeps isspace defined for bytes above 127, which may be negative as plain char.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return base::fail("InvalidCharacter");
    // strtof needs a terminating null, which a string_view does not promise. `end` points into
    // this copy, so the copy must outlive the comparison below.
    std::string copy(text);
    char* end = nullptr;
    const float value = std::strtof(copy.c_str(), &end);
    // "inf" and "nan" are no sampling values.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return base::fail("InvalidCharacter");
    return value;
}

base::Result<std::uint64_t> parseSizeArg(std::string_view text) {
    if (text == "off" || text == "0") return 0;
    std::uint64_t multiplier = 1;
    // Both letters must share a case. "2Gb" matches neither form, loses only its 'b' in the
    // single-letter branch, and then fails as the number "2G".
    auto suffix = [&](std::string_view upper, std::string_view lower) {
        return text.size() >= 2 && (text.ends_with(upper) || text.ends_with(lower));
    };
    if (suffix("GB", "gb")) multiplier = 1ull << 30;
    else if (suffix("MB", "mb")) multiplier = 1ull << 20;
    else if (suffix("KB", "kb")) multiplier = 1ull << 10;
    // The single 'B' is tried only when no two-letter suffix matched, so "4KB" loses both letters
    // and not just the last. A bare "GB" leaves empty text, which parseUnsigned refuses.
    if (multiplier != 1) text.remove_suffix(2);
    else if (!text.empty() && (text.back() == 'B' || text.back() == 'b')) text.remove_suffix(1);
    auto number = parseUnsigned(text, std::numeric_limits<std::uint64_t>::max());
    // Whether the number had a wrong character or was too large, callers see the single error
    // InvalidSize.
    if (!number) return base::fail("InvalidSize");
    // Dividing the maximum avoids a product that wraps. For GB the largest number allowed is
    // 17179869183; "17179869184GB" would be exactly 2^64 and is refused. "2GB" passes and gives
    // 2147483648.
    if (*number > std::numeric_limits<std::uint64_t>::max() / multiplier) return base::fail("InvalidSize");
    return *number * multiplier;
}

namespace {

using Step = std::expected<OptionAction, OptionError>;

// Holds references, so handlers write straight into the caller's records. Both must outlive the
// option loop, and nothing is undone when a later option fails.
struct Context {
    CliOptions& options;
    base::settings::Settings& settings;
};

const Step kProceed{OptionAction::proceed};

// For a message that is already complete; the loop passes it on unchanged, so the caller of this
// helper has to name the option itself.
std::unexpected<OptionError> fatal(std::string message) {
    return std::unexpected(OptionError{OptionError::Kind::fatal, std::move(message)});
}

// `expected` says what the value should have been; the loop adds the option and the value.
std::unexpected<OptionError> numberError(std::string expected) {
    return std::unexpected(OptionError{OptionError::Kind::number, std::move(expected)});
}

// Upper bounds handed to parseUnsigned as `max`. The bound must not exceed what the target field
// can hold, because setNumber narrows without a further check.
constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// A number option whose malformed value ends the run with the parser's error.
template <class T>
Step setNumber(T& field, std::string_view value, std::uint64_t max = kU32) {
    // The field is written only after a successful parse. Wrong characters and overflow end in the
    // same message: `--port 70000` becomes "--port: expected a whole number from 0 to 65535; got
    // '70000'" once the loop has added the option and the value.
    auto parsed = parseUnsigned(value, max);
    if (!parsed) return numberError(fmt::format("a whole number from 0 to {}", max));
    field = static_cast<T>(*parsed);
    return kProceed;
}

template <class T>
Step setOptionalNumber(std::optional<T>& field, std::string_view value) {
    // Parses into a local first, so a refused value leaves the optional as it was instead of
    // engaged with zero.
    T number{};
    Step step = setNumber(number, value);
    if (step) field = number;
    return step;
}

Step setFloat(float& field, std::string_view value) {
    auto parsed = parseF32(value);
    if (!parsed) return numberError("a decimal number");
    field = *parsed;
    return kProceed;
}

// A u32 option whose malformed value is silently replaced by `fallback`.
std::uint32_t u32Or(std::string_view value, std::uint32_t fallback) {
    auto parsed = parseUnsigned(value, kU32);
    return parsed ? static_cast<std::uint32_t>(*parsed) : fallback;
}

// Builds its whole message here, hence the `option` parameter: size errors are fatal ones, which
// the loop does not complete. The doubled braces are fmt's escape for literal ones.
Step setSize(std::uint64_t& field, std::string_view option, std::string_view value) {
    auto parsed = parseSizeArg(value);
    if (!parsed) return fatal(fmt::format("{}: expected '<n>{{MB,GB,KB}}' or '0'/'off'; got '{}'", option, value));
    field = *parsed;
    return kProceed;
}

// Matches whole words exactly. "off" yields a default record and not nullopt, so a later
// `--kv-quant off` cancels an earlier `--kv-quant 4`; nullopt is kept for unknown words, which the
// handler turns into an error.
std::optional<KvQuant> kvQuantFromString(std::string_view word) {
    if (word == "off" || word == "0") return KvQuant{};
    if (word == "4") return KvQuant{KvQuantMode::affine, 4, 64};
    if (word == "8") return KvQuant{KvQuantMode::affine, 8, 64};
    if (word == "turbo2") return KvQuant{KvQuantMode::turbo2, 2, 64};
    if (word == "turbo4") return KvQuant{KvQuantMode::turbo4, 4, 64};
    return std::nullopt;
}

// An empty value counts as not given and leaves the field alone. `--lan-share ""` therefore does
// not engage lan_share, and so does not open the host to every interface.
void setText(std::optional<std::string>& field, std::string_view value) {
    if (!value.empty()) field = std::string(value);
}

using Handler = Step (*)(Context&, std::string_view value);

// `takes_value` decides whether the loop consumes the following word; a flag's handler receives an
// empty view. Handlers are plain function pointers, so the table's lambdas cannot capture and
// reach their targets only through Context.
struct Option {
    std::string_view word;
    bool takes_value;
    Handler apply;
};

// Every option word the server accepts, with what its value does.
const Option kOptions[] = {
    {"--version", false, [](Context&, std::string_view) -> Step { return OptionAction::version; }},
    {"--help", false, [](Context&, std::string_view) -> Step { return OptionAction::help; }},
    {"-h", false, [](Context&, std::string_view) -> Step { return OptionAction::help; }},
    {"--model", true, [](Context& c, std::string_view v) -> Step { c.options.model_path = v; return kProceed; }},
    {"--port", true, [](Context& c, std::string_view v) { return setNumber(c.options.port, v, kU16); }},
    {"--host", true, [](Context& c, std::string_view v) -> Step {
         c.options.host = v;
         c.options.host_given = true;
         return kProceed;
     }},
    {"--serve", false, [](Context& c, std::string_view) -> Step { c.options.serve = true; return kProceed; }},
    {"--stream", false, [](Context& c, std::string_view) -> Step { c.options.stream = true; return kProceed; }},
    {"--prompt", true, [](Context& c, std::string_view v) -> Step { c.options.prompt = std::string(v); return kProceed; }},
    {"--max-tokens", true, [](Context& c, std::string_view v) { return setNumber(c.options.max_tokens, v); }},
    {"--temp", true, [](Context& c, std::string_view v) {
         Step step = setFloat(c.options.temperature, v);
         // Tells an explicit `--temp 0` from the default 0.0, which the value alone cannot do.
         if (step) c.options.temperature_given = true;
         return step;
     }},
    {"--top-p", true, [](Context& c, std::string_view v) {
         float value = 0;
         Step step = setFloat(value, v);
         if (step) c.options.top_p = value;
         return step;
     }},
    {"--top-k", true, [](Context& c, std::string_view v) { return setOptionalNumber(c.options.top_k, v); }},
    {"--ctx-size", true, [](Context& c, std::string_view v) { return setNumber(c.options.ctx_size, v); }},
    {"--embedding-max-length", true, [](Context& c, std::string_view v) -> Step {
         // "auto" is stored as 0, so it has the same effect as the number 0.
         if (v == "auto") {
             c.settings.embedding_max_length = 0;
             return kProceed;
         }
         return setNumber(c.settings.embedding_max_length, v);
     }},
    {"--timeout", true, [](Context& c, std::string_view v) { return setNumber(c.options.timeout_secs, v); }},
    {"--no-vision", false, [](Context& c, std::string_view) -> Step {
         // The choice lives in both records, and both must be set together or their readers would
         // disagree.
         c.options.no_vision = true;
         c.settings.no_vision = true;
         return kProceed;
     }},
    {"--skip-mem-preflight", false, [](Context& c, std::string_view) -> Step { c.settings.skip_mem_preflight = true; return kProceed; }},
    {"--no-safety", false, [](Context& c, std::string_view) -> Step { c.settings.safety_on = false; return kProceed; }},
    {"--pld", false, [](Context& c, std::string_view) -> Step { c.options.pld_enabled = true; return kProceed; }},
    {"--no-tool-autocorrect", false, [](Context& c, std::string_view) -> Step { c.settings.tool_autocorrect = false; return kProceed; }},
    {"--no-pld", false, [](Context& c, std::string_view) -> Step { c.options.pld_enabled = false; return kProceed; }},
    {"--pld-draft-len", true, [](Context& c, std::string_view v) { return setNumber(c.options.pld_draft_len, v); }},
    {"--pld-key-len", true, [](Context& c, std::string_view v) { return setNumber(c.options.pld_key_len, v); }},
    {"--drafter", true, [](Context& c, std::string_view v) -> Step { c.options.drafter = std::string(v); return kProceed; }},
    {"--draft-block-size", true, [](Context& c, std::string_view v) {
         Step step = setNumber(c.options.draft_block_size, v);
         // Separates an explicit 4 from the default 4.
         if (step) c.options.draft_block_size_given = true;
         return step;
     }},
    {"--metrics", false, [](Context& c, std::string_view) -> Step { c.options.metrics = true; return kProceed; }},
    {"--api-key", true, [](Context& c, std::string_view v) -> Step { setText(c.settings.api_key, v); return kProceed; }},
    {"--lan-share", true, [](Context& c, std::string_view v) -> Step { setText(c.settings.lan_share, v); return kProceed; }},
    {"--lan-name", true, [](Context& c, std::string_view v) -> Step { setText(c.settings.lan_name, v); return kProceed; }},
    {"--lan-discover", false, [](Context& c, std::string_view) -> Step { c.settings.lan_discover = true; return kProceed; }},
    {"--no-drafter", false, [](Context& c, std::string_view) -> Step { c.options.no_drafter = true; return kProceed; }},
    {"--no-mtp", false, [](Context& c, std::string_view) -> Step { c.options.mtp_enabled = false; return kProceed; }},
    {"--mtp", false, [](Context& c, std::string_view) -> Step { c.options.mtp_forced = true; return kProceed; }},
    {"--dspark", false, [](Context& c, std::string_view) -> Step { c.settings.dspark = true; return kProceed; }},
    {"--decode-attn-quant", false, [](Context& c, std::string_view) -> Step { c.settings.decode_attn_quant = true; return kProceed; }},
    {"--no-decode-attn-quant", false, [](Context& c, std::string_view) -> Step { c.settings.decode_attn_quant = false; return kProceed; }},
    {"--mtp-depth", true, [](Context& c, std::string_view v) {
         Step step = setNumber(c.options.mtp_depth, v);
         // Brings a given depth into 1..8: 12 becomes 8 and 0 becomes 1. The adaptive value 0 thus
         // comes only from leaving the option out.
         if (step) c.options.mtp_depth = std::clamp<std::uint32_t>(c.options.mtp_depth, 1, 8);
         return step;
     }},
    {"--mtp-history-window", true, [](Context& c, std::string_view v) { return setNumber(c.settings.mtp_history_window, v, kU64); }},
    {"--reasoning-budget", true, [](Context& c, std::string_view v) -> Step {
         // Uses the signed parser because negative budgets are meaningful, -1 being the unlimited
         // default.
         auto parsed = parseI32(v);
         if (!parsed) return numberError("a whole number from -2147483648 to 2147483647");
         c.options.reasoning_budget = *parsed;
         return kProceed;
     }},
    {"--log-level", true, [](Context& c, std::string_view v) -> Step {
         // A word that is not a level is passed over without an error: log_level keeps its earlier
         // state, absent or set, and the run continues.
         if (auto level = base::logging::levelFromString(v)) c.options.log_level = level;
         return kProceed;
     }},
    {"--log-file", true, [](Context& c, std::string_view v) -> Step { c.options.log_file = std::string(v); return kProceed; }},
    {"--warmup-eager", false, [](Context& c, std::string_view) -> Step { c.options.warmup_eager = true; return kProceed; }},
    {"--no-warmup-eager", false, [](Context& c, std::string_view) -> Step { c.options.warmup_eager = false; return kProceed; }},
    {"--prefill-chunk", true, [](Context& c, std::string_view v) -> Step {
         auto parsed = parseUnsigned(v, kU64);
         // A malformed value falls back to 8192 and does not end the run. The full 64-bit range is
         // accepted, which is why u32Or is not used.
         c.settings.prefill_chunk = parsed ? *parsed : 8192;
         return kProceed;
     }},
    {"--prefill-trace", false, [](Context& c, std::string_view) -> Step { c.settings.prefill_trace = true; return kProceed; }},
    {"--prefix-cache-entries", true, [](Context& c, std::string_view v) -> Step {
         // The fallback covers only text that does not parse, such as "abc" or a number above 32
         // bits. A well-formed "0" is stored as 0. The other u32Or options below work alike, each
         // with its own fallback.
         c.settings.prefix_cache_entries = u32Or(v, 1);
         return kProceed;
     }},
    {"--prefix-cache-mem", true, [](Context& c, std::string_view v) { return setSize(c.settings.prefix_cache_mem, "--prefix-cache-mem", v); }},
    {"--prefix-cache-disk", true, [](Context& c, std::string_view v) { return setSize(c.settings.prefix_cache_disk, "--prefix-cache-disk", v); }},
    {"--tokenize-cache-entries", true, [](Context& c, std::string_view v) -> Step {
         c.settings.tokenize_cache_entries = u32Or(v, 4);
         return kProceed;
     }},
    {"--llama-cache-entries", true, [](Context& c, std::string_view v) -> Step {
         c.settings.llama_cache_entries = u32Or(v, 4);
         return kProceed;
     }},
    {"--ssm-checkpoint-stride", true, [](Context& c, std::string_view v) -> Step {
         c.settings.ssm_checkpoint_stride = u32Or(v, 128);
         return kProceed;
     }},
    {"--ssm-checkpoint-max", true, [](Context& c, std::string_view v) -> Step {
         c.settings.ssm_checkpoint_max = u32Or(v, 32);
         return kProceed;
     }},
    {"--llama-kv-quant", true, [](Context& c, std::string_view v) -> Step {
         auto quant = base::settings::llamaKvQuantFromWord(v);
         if (!quant) return fatal(fmt::format("--llama-kv-quant: expected off|q8|q4 (or 8/4), got '{}'", v));
         c.settings.llama_kv_quant = *quant;
         return kProceed;
     }},
    {"--max-concurrent", true, [](Context& c, std::string_view v) -> Step {
         c.settings.max_concurrent = u32Or(v, 1);
         return kProceed;
     }},
    {"--model-dir", true, [](Context& c, std::string_view v) -> Step {
         // Checked before adding, so the ninth folder ends the run. Equality is enough because the
         // list grows by one each time. The message spells out the 8, so it has to change together
         // with kMaxModelDirs.
         if (c.options.model_dirs.size() == kMaxModelDirs) {
             return fatal(fmt::format("--model-dir: at most 8 folders (got one more: {})", v));
         }
         c.options.model_dirs.emplace_back(v);
         return kProceed;
     }},
    {"--max-resident-models", true, [](Context& c, std::string_view v) -> Step {
         // Two different corrections: unreadable text gives 3, the default, while a readable 0 is
         // raised to 1 to keep the minimum of one resident model.
         c.options.max_resident_models = std::max<std::uint32_t>(u32Or(v, 3), 1);
         return kProceed;
     }},
    {"--max-resident-mem", true, [](Context& c, std::string_view v) -> Step {
         // Must be tested before parseSizeArg, which knows "off" but not "auto" and would refuse
         // it.
         if (v == "auto") {
             c.options.max_resident_mem = 0;
             return kProceed;
         }
         auto parsed = parseSizeArg(v);
         if (!parsed) return fatal(fmt::format("--max-resident-mem: expected '<n>{{MB,GB,KB}}' or 'auto'; got '{}'", v));
         c.options.max_resident_mem = *parsed;
         // `0` and `off` store the same 0 as "auto" but also set this flag, which is what marks
         // them as the user's own choice.
         c.options.max_resident_mem_explicit = true;
         return kProceed;
     }},
    {"--idle-evict-secs", true, [](Context& c, std::string_view v) -> Step {
         std::uint32_t secs = u32Or(v, 0);
         // Zero and unreadable text both end as nullopt, meaning no idle eviction, so an engaged
         // value is always at least 1. "90" stores 90.
         c.options.idle_evict_secs = secs == 0 ? std::nullopt : std::optional<std::uint32_t>(secs);
         return kProceed;
     }},
    {"--kv-quant", true, [](Context& c, std::string_view v) -> Step {
         auto quant = kvQuantFromString(v);
         if (!quant) return fatal(fmt::format("--kv-quant: expected one of {{off, 4, 8, turbo2, turbo4}}; got '{}'", v));
         c.options.kv_quant = *quant;
         return kProceed;
     }},
    {"--engine", true, [](Context& c, std::string_view v) -> Step {
         // Asks the engine list for its names, so both the accepted words and the error text
         // follow that list without a change here. "auto" is handled apart and clears an engine
         // chosen earlier on the line.
         const std::vector<std::string> names = engines::fileEngineNames();
         if (v == "auto") c.options.engine.reset();
         else if (std::ranges::find(names, v) != names.end()) c.options.engine = std::string(v);
         else return fatal(fmt::format("--engine: expected one of {{auto, {}}}; got '{}'", fmt::join(names, ", "), v));
         return kProceed;
     }},
    {"--ssd-streaming", false, [](Context& c, std::string_view) -> Step { c.settings.ssd_streaming = true; return kProceed; }},
    {"--ssd-streaming-cache-experts", true,
     [](Context& c, std::string_view v) -> Step { return setNumber(c.settings.ssd_streaming_cache_experts, v); }},
    {"--no-keel-mtp", false, [](Context& c, std::string_view) -> Step { c.settings.keel_mtp = false; return kProceed; }},
    {"--kv-attn-mode", true, [](Context& c, std::string_view v) -> Step {
         if (v == "dense") c.options.kv_attn_mode = KvAttnMode::dense;
         else if (v == "fused") c.options.kv_attn_mode = KvAttnMode::fused;
         else if (v == "auto") c.options.kv_attn_mode = KvAttnMode::automatic;
         else return fatal(fmt::format("--kv-attn-mode: expected 'dense', 'fused' or 'auto'; got '{}'", v));
         return kProceed;
     }},
};

// Compares whole words, so neither an abbreviation nor the joined form `--port=8080` is found; the
// value has to be a separate argument. Returns nullptr for an unknown word, otherwise a pointer
// into the static table.
const Option* findOption(std::string_view word) {
    for (const Option& option : kOptions) {
        if (option.word == word) return &option;
    }
    return nullptr;
}

}  // namespace

// The views refer to string literals in the table, so they stay valid after the returned vector is
// gone.
std::vector<std::string_view> optionWords() {
    std::vector<std::string_view> words;
    for (const Option& option : kOptions) words.push_back(option.word);
    return words;
}

std::expected<OptionAction, OptionError> parseOptions(std::span<const std::string> args, std::size_t first,
                                                      CliOptions& options, base::settings::Settings& settings) {
    Context context{options, settings};
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Lets the check below refuse a value option at the end of the line, and also tells the
        // hint whether something followed the word.
        const bool is_last = i + 1 == args.size();
        const Option* option = findOption(word);
        // A value option with nothing after it matches nothing.
        if (option == nullptr || (option->takes_value && is_last)) {
            const auto hint = cli::unparsedArgHint(cli::classifyUnparsedArg(word, is_last));
            return fatal(fmt::format("unrecognized argument '{}' \u2014 {}", word, hint));
        }
        std::string_view value;
        // Takes the next word as it is, even one that looks like an option: `--prompt --serve`
        // makes "--serve" the prompt and does not turn on serving. The increment stays in range
        // because a value option in last place was refused above.
        if (option->takes_value) value = args[++i];
        Step step = option->apply(context, value);
        // Handlers are not told which option they serve, so a number error gets its option name
        // and raw value here and leaves as a fatal one. Callers of parseOptions therefore never
        // receive Kind::number.
        if (!step && step.error().kind == OptionError::Kind::number) {
            return fatal(fmt::format("{}: expected {}; got '{}'", word, step.error().text, value));
        }
        // Help, version and fatal errors leave here, before later words are looked at: `--help
        // --bogus` gives help, while `--bogus --help` ends with the error for the unknown word.
        // The host adjustment after the loop is skipped as well.
        if (!step || *step != OptionAction::proceed) return step;
    }
    // Sharing with the LAN needs every interface; otherwise the server stays on this machine.
    if (!options.host_given && settings.lan_share) options.host = "0.0.0.0";
    // Reached only when each word was accepted, or when there were none from `first` on, in which
    // case the options keep the values they came in with, apart from the host rule above.
    return OptionAction::proceed;
}

}  // namespace entry
