// The option loop, number syntax and size syntax, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "entry/cli.h"
#include "entry/main.h"
#include "base/logger.h"
#include "base/settings.h"

namespace options_test {

// Bundles what one parseOptions run leaves behind. Options and settings are separate targets
// filled by reference, so a test can inspect either one together with the outcome, which holds an
// action on success or an error on failure.
struct Parsed {
    entry::CliOptions options;
    base::settings::Settings settings;
    std::expected<entry::OptionAction, entry::OptionError> outcome;
};

// Builds an argument vector the way main would receive it: a program name goes in slot 0 and
// parsing starts at index 1, so callers list just the options. An empty list therefore exercises
// the defaults.
Parsed parse(std::initializer_list<std::string> words) {
    std::vector<std::string> args{"vantor"};
    args.insert(args.end(), words);
    // The proceed value is a placeholder that the next statement overwrites. Options and settings
    // start from their own default member values, so no state carries over between calls.
    Parsed result{{}, {}, entry::OptionAction::proceed};
    result.outcome = entry::parseOptions(args, 1, result.options, result.settings);
    return result;
}

// The message of a fatal option error, or "" when parsing did not fail that way.
std::string fatalMessage(const Parsed& parsed) {
    // The success test has to come first, because error() may be read only when the expected holds
    // no value. Success and non-fatal errors both give "", so a case that expects a message fails
    // for either.
    if (parsed.outcome || parsed.outcome.error().kind != entry::OptionError::Kind::fatal) return "";
    return parsed.outcome.error().text;
}

// Runs parseSizeArg over a table. Units are powers of 1024, so "2GB" is 2 * 1024^3 = 2147483648
// and "1_024KB" is 1024 * 1024 = 1048576. A unit may be all upper or all lower case but not mixed,
// a bare number counts bytes, and "off" is accepted in lower case alone.
TEST(SizeSyntax, UnitsAndInvalidForms) {
    struct Case {
        std::string text;
        // An empty optional marks a text that must be refused. It is distinct from 0, which "off",
        // "0" and "0GB" legitimately produce.
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"2GB", 2147483648ull}, {"512mb", 536870912ull}, {"64KB", 65536}, {"100B", 100}, {"100b", 100},
        {"100", 100},           {"off", 0},               {"0", 0},        {"0GB", 0},     {"1_024KB", 1048576},
        {"+4kb", 4096},         {"2Gb", std::nullopt},    {"GB", std::nullopt}, {"B", std::nullopt},
        {"", std::nullopt},     {"2 GB", std::nullopt},   {"-1MB", std::nullopt}, {"OFF", std::nullopt},
        {"2TB", std::nullopt},  {"_2GB", std::nullopt},
        // 2^64 - 1 kilobytes would wrap: refused rather than silently wrong.
        {"18446744073709551615KB", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        auto parsed = entry::parseSizeArg(c.text);
        if (c.bytes) {
            // ASSERT rather than EXPECT, since the next line dereferences the result. A failure
            // here ends the whole test, so later rows are not checked.
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, *c.bytes) << c.text;
        } else {
            // error() may be read only once the result is known to hold no value, so this check
            // guards the line after it.
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().name, "InvalidSize") << c.text;
        }
    }
}

// Covers the three number parsers by value and by error name. Unsigned input allows a leading sign
// and underscores between digits, but not at either end. "-0" is accepted as 0, while "-1" reports
// Overflow because it falls below the range, not because the sign is illegal.
TEST(NumberSyntax, UnsignedSignsUnderscoresAndErrors) {
    struct Case {
        std::string text;
        // The upper bound passed to parseUnsigned, inclusive: with 65535, "65535" parses and
        // "65536" is Overflow.
        std::uint64_t max;
        std::string expected;  // the value, or the error name
    };
    // In the last rows, "99999999x" exceeds 65535 by its fifth digit, before the x is reached, so
    // Overflow wins. "-5x" is already below zero at the 5, whereas "-0x" is still in range when
    // the x arrives and so reports InvalidCharacter.
    const Case cases[] = {
        {"8080", 65535, "8080"},          {"+12", 65535, "12"},            {"1_000", 65535, "1000"},
        {"-0", 65535, "0"},               {"65535", 65535, "65535"},       {"65536", 65535, "Overflow"},
        {"-1", 65535, "Overflow"},        {"abc", 65535, "InvalidCharacter"}, {"", 65535, "InvalidCharacter"},
        {"_1", 65535, "InvalidCharacter"}, {"1_", 65535, "InvalidCharacter"}, {"+", 65535, "InvalidCharacter"},
        {"0x10", 65535, "InvalidCharacter"}, {" 1", 65535, "InvalidCharacter"},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"18446744073709551616", std::numeric_limits<std::uint64_t>::max(), "Overflow"},
        // The first fault from the left decides.
        {"99999999x", 65535, "Overflow"},        {"x99999999", 65535, "InvalidCharacter"},
        {"-5x", 65535, "Overflow"},              {"-0x", 65535, "InvalidCharacter"},
    };
    for (const Case& c : cases) {
        auto parsed = entry::parseUnsigned(c.text, c.max);
        // Success and failure are folded into one string, so a single column can hold either the
        // number or the error name. No error name is numeric, so the two cannot be confused.
        EXPECT_EQ(parsed ? std::to_string(*parsed) : parsed.error().name, c.expected) << c.text;
    }
    // The signed range is lopsided: -2147483648 fits in 32 bits but +2147483648 does not. The four
    // checks sit on or just past those limits.
    EXPECT_EQ(*entry::parseI32("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(*entry::parseI32("-1"), -1);
    EXPECT_EQ(entry::parseI32("2147483648").error().name, "Overflow");
    EXPECT_EQ(entry::parseI32("-2147483649").error().name, "Overflow");
    EXPECT_FLOAT_EQ(*entry::parseF32("0.7"), 0.7f);
    EXPECT_EQ(entry::parseF32("0.7x").error().name, "InvalidCharacter");
    EXPECT_EQ(entry::parseF32("").error().name, "InvalidCharacter");
    EXPECT_EQ(entry::parseF32("nan").error().name, "InvalidCharacter");
    // 1e60 is well formed but far above the largest float, about 3.4e38. Unlike the integer
    // parsers, parseF32 reports this as InvalidCharacter, the same name it gives "nan" and
    // trailing text.
    EXPECT_EQ(entry::parseF32("1e60").error().name, "InvalidCharacter");
}

// Pins the values in force when no option is given. The port and token limit are also printed in
// the help text that HelpText checks, so changing either default means updating both tests and the
// text.
TEST(Options, DefaultsBeforeAnyOption) {
    Parsed p = parse({});
    ASSERT_TRUE(p.outcome);
    EXPECT_EQ(p.options.host, "127.0.0.1");
    EXPECT_FALSE(p.options.host_given);
    EXPECT_EQ(p.options.port, 11234);
    EXPECT_EQ(p.options.max_tokens, 100u);
    EXPECT_EQ(p.options.timeout_secs, 300u);
    // -1 is the value behind the default that the help text describes as unlimited.
    EXPECT_EQ(p.options.reasoning_budget, -1);
    EXPECT_EQ(p.options.max_resident_models, 3u);
    EXPECT_EQ(p.options.kv_attn_mode, entry::KvAttnMode::automatic);
    EXPECT_EQ(p.settings.prefix_cache_entries, 32u);
    // 2 GiB in bytes, the same number that "2GB" yields in SizeSyntax.
    EXPECT_EQ(p.settings.prefix_cache_mem, 2147483648ull);
    EXPECT_EQ(p.settings.ssm_checkpoint_stride, 256u);
    EXPECT_EQ(p.settings.prefill_chunk, 8192u);
    EXPECT_TRUE(p.settings.safety_on);
    EXPECT_TRUE(p.settings.keel_mtp);
}

// Sharing with the LAN opens every interface unless --host says otherwise.
TEST(Options, LanShareWidensTheDefaultBindOnly) {
    EXPECT_EQ(parse({"--lan-share", "all"}).options.host, "0.0.0.0");
    // The explicit host equals the default, so comparing values could not tell them apart. What
    // counts is that --host was given.
    EXPECT_EQ(parse({"--lan-share", "all", "--host", "127.0.0.1"}).options.host, "127.0.0.1");
    // Same options in the opposite order: the later --lan-share must not overwrite a host already
    // chosen.
    EXPECT_EQ(parse({"--host", "127.0.0.1", "--lan-share", "all"}).options.host, "127.0.0.1");
    // An empty share value counts as not sharing, so the bind address stays on loopback. Discovery
    // alone, on the next line, does not widen it either.
    EXPECT_EQ(parse({"--lan-share", ""}).options.host, "127.0.0.1");
    EXPECT_EQ(parse({"--lan-discover"}).options.host, "127.0.0.1");
}

// One long command line checks how options combine. A repeated scalar such as --port keeps its
// last value, while --model-dir appends in order. Values may begin with a dash: "-1" and
// "-starts-with-dash" are consumed by the option before them instead of being read as flags.
TEST(Options, ValuesRepeatsAndAccumulation) {
    Parsed p = parse({"--port", "8080", "--port", "9090", "--model-dir", "a", "--model-dir", "b", "--model", "m",
                      "--host", "0.0.0.0", "--temp", "0.5", "--top-k", "40", "--top-p", "0.9", "--no-vision",
                      "--api-key", "sk-1", "--lan-share", "all", "--embedding-max-length", "auto", "--dspark",
                      "--no-decode-attn-quant", "--mtp-history-window", "18446744073709551615", "--reasoning-budget",
                      "-1", "--prompt", "-starts-with-dash", "--draft-block-size", "6", "--no-safety",
                      "--no-tool-autocorrect", "--no-keel-mtp", "--no-warmup-eager", "--no-pld", "--log-level", "debug"});
    // Must hold before the next line dereferences the outcome, and it stops the test before a
    // failed parse produces a string of misleading mismatches.
    ASSERT_TRUE(p.outcome);
    ASSERT_EQ(*p.outcome, entry::OptionAction::proceed);
    EXPECT_EQ(p.options.port, 9090);
    EXPECT_EQ(p.options.model_dirs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.options.model_path, "m");
    EXPECT_TRUE(p.options.host_given);
    EXPECT_TRUE(p.options.temperature_given);
    EXPECT_FLOAT_EQ(p.options.temperature, 0.5f);
    EXPECT_EQ(p.options.top_k, 40u);
    // top_p may be unset; value_or turns that into 0, which fails the comparison cleanly instead
    // of reading an empty optional.
    EXPECT_FLOAT_EQ(p.options.top_p.value_or(0), 0.9f);
    // One flag feeds both targets, so --no-vision is checked in options here and in settings on
    // the next line.
    EXPECT_TRUE(p.options.no_vision);
    EXPECT_TRUE(p.settings.no_vision);
    EXPECT_EQ(p.settings.api_key, "sk-1");
    EXPECT_EQ(p.settings.lan_share, "all");
    // "auto" is stored as 0, not as a separate state.
    EXPECT_EQ(p.settings.embedding_max_length, 0u);
    EXPECT_TRUE(p.settings.dspark);
    EXPECT_EQ(p.settings.decode_attn_quant, false);
    EXPECT_EQ(p.settings.mtp_history_window, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(p.options.prompt, "-starts-with-dash");
    EXPECT_TRUE(p.options.draft_block_size_given);
    EXPECT_EQ(p.options.draft_block_size, 6u);
    EXPECT_FALSE(p.settings.safety_on);
    EXPECT_FALSE(p.settings.tool_autocorrect);
    EXPECT_FALSE(p.settings.keel_mtp);
    EXPECT_FALSE(p.options.warmup_eager);
    EXPECT_FALSE(p.options.pld_enabled);
    EXPECT_EQ(p.options.log_level, base::logging::Level::debug);
}

// These options never stop startup over a bad value, unlike --port or --top-k, which are fatal in
// NumberErrorsAndStopWordsInOrder. Out-of-range numbers are clamped and malformed ones are
// replaced by a fixed fallback.
TEST(Options, ClampsAndSilentFallbacks) {
    // The depth is held to 1 through 8: 0 rises to 1, 20 drops to 8, and 5 passes unchanged.
    EXPECT_EQ(parse({"--mtp-depth", "0"}).options.mtp_depth, 1u);
    EXPECT_EQ(parse({"--mtp-depth", "20"}).options.mtp_depth, 8u);
    EXPECT_EQ(parse({"--mtp-depth", "5"}).options.mtp_depth, 5u);
    EXPECT_EQ(parse({"--max-resident-models", "0"}).options.max_resident_models, 1u);
    EXPECT_EQ(parse({"--max-resident-models", "x"}).options.max_resident_models, 3u);
    // The fallback for a malformed number need not be the default: here it is 1 while the default
    // is 32, and for --ssm-checkpoint-stride it is 128 against 256. A well-formed 0 is kept as 0.
    EXPECT_EQ(parse({"--prefix-cache-entries", "x"}).settings.prefix_cache_entries, 1u);
    EXPECT_EQ(parse({"--prefix-cache-entries", "0"}).settings.prefix_cache_entries, 0u);
    EXPECT_EQ(parse({"--ssm-checkpoint-stride", "x"}).settings.ssm_checkpoint_stride, 128u);
    EXPECT_EQ(parse({"--ssm-checkpoint-max", "x"}).settings.ssm_checkpoint_max, 32u);
    EXPECT_EQ(parse({"--tokenize-cache-entries", "-3"}).settings.tokenize_cache_entries, 4u);
    EXPECT_EQ(parse({"--llama-cache-entries", "x"}).settings.llama_cache_entries, 4u);
    EXPECT_EQ(parse({"--max-concurrent", "x"}).settings.max_concurrent, 1u);
    EXPECT_EQ(parse({"--max-concurrent", "4"}).settings.max_concurrent, 4u);
    EXPECT_EQ(parse({"--prefill-chunk", "x"}).settings.prefill_chunk, 8192u);
    EXPECT_EQ(parse({"--prefill-chunk", "512"}).settings.prefill_chunk, 512u);
    // Zero and malformed text both leave the timeout unset, so a reader of this field sees either
    // no value or a positive one.
    EXPECT_EQ(parse({"--idle-evict-secs", "0"}).options.idle_evict_secs, std::nullopt);
    EXPECT_EQ(parse({"--idle-evict-secs", "x"}).options.idle_evict_secs, std::nullopt);
    EXPECT_EQ(parse({"--idle-evict-secs", "600"}).options.idle_evict_secs, 600u);
    // Unknown and wrongly cased level words leave the level alone, without an error.
    Parsed level = parse({"--log-level", "INFO"});
    EXPECT_TRUE(level.outcome);
    EXPECT_EQ(level.options.log_level, std::nullopt);
    // Empty texts leave their settings unset.
    Parsed empty = parse({"--api-key", "", "--lan-share", "", "--lan-name", ""});
    EXPECT_EQ(empty.settings.api_key, std::nullopt);
    EXPECT_EQ(empty.settings.lan_share, std::nullopt);
    EXPECT_EQ(empty.settings.lan_name, std::nullopt);
}

// The amount alone cannot distinguish "auto" from a given "0", since both are 0, so a separate
// explicit flag records the difference.
TEST(Options, ResidentMemoryAutoAndExplicit) {
    Parsed zero = parse({"--max-resident-mem", "0"});
    EXPECT_TRUE(zero.options.max_resident_mem_explicit);
    EXPECT_EQ(zero.options.max_resident_mem, 0u);
    Parsed automatic = parse({"--max-resident-mem", "auto"});
    EXPECT_FALSE(automatic.options.max_resident_mem_explicit);
    Parsed size_then_auto = parse({"--max-resident-mem", "8GB", "--max-resident-mem", "auto"});
    // A later "auto" resets the amount to 0 but leaves the flag raised by the earlier size, so the
    // pair ends up identical to an explicit "0".
    EXPECT_TRUE(size_then_auto.options.max_resident_mem_explicit);
    EXPECT_EQ(size_then_auto.options.max_resident_mem, 0u);
    // 8 * 2^30 = 8589934592 bytes. The ull suffix matters, because the shifted result does not fit
    // in a 32-bit int.
    EXPECT_EQ(parse({"--max-resident-mem", "8GB"}).options.max_resident_mem, 8ull << 30);
}

// Checks how words map to engine and quantization choices. A plain "4" selects affine mode with 4
// bits in groups of 64, while 2 bits is reachable only as "turbo2"; a bare "2" is refused in
// FatalMessages.
TEST(Options, QuantizationAndEngineWords) {
    entry::KvQuant four = parse({"--kv-quant", "4"}).options.kv_quant;
    EXPECT_EQ(four.mode, entry::KvQuantMode::affine);
    EXPECT_EQ(four.bits, 4);
    EXPECT_EQ(four.group_size, 64u);
    entry::KvQuant turbo = parse({"--kv-quant", "turbo2"}).options.kv_quant;
    EXPECT_EQ(turbo.mode, entry::KvQuantMode::turbo2);
    EXPECT_EQ(turbo.bits, 2);
    // "0" means off, and a later value replaces the earlier 8-bit choice entirely.
    EXPECT_EQ(parse({"--kv-quant", "8", "--kv-quant", "0"}).options.kv_quant.mode, entry::KvQuantMode::off);
    EXPECT_EQ(parse({"--llama-kv-quant", "Q8_0"}).settings.llama_kv_quant, base::settings::LlamaKvQuant::q8_0);
    EXPECT_EQ(parse({"--llama-kv-quant", "4"}).settings.llama_kv_quant, base::settings::LlamaKvQuant::q4_0);
    // F16 is accepted but selects the library default rather than a quantized type. The upper-case
    // "Q8_0" above likewise shows that these names are not limited to lower case.
    EXPECT_EQ(parse({"--llama-kv-quant", "F16"}).settings.llama_kv_quant, base::settings::LlamaKvQuant::library_default);
    EXPECT_EQ(parse({"--engine", "keel"}).options.engine, "keel");
    // "auto" is stored as no engine at all, so it also cancels an engine named earlier on the
    // line.
    EXPECT_EQ(parse({"--engine", "llama", "--engine", "auto"}).options.engine, std::nullopt);
    EXPECT_EQ(parse({"--kv-attn-mode", "fused"}).options.kv_attn_mode, entry::KvAttnMode::fused);
}

// Compares complete messages character for character, so any rewording must be repeated here. For
// unrecognized arguments the hint depends on form and position: "--bogus" in last place is told it
// may lack a value, but "--bogus" followed by "--serve" gets the plain pointer to --help.
TEST(Options, FatalMessages) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--prefix-cache-mem", "2Gb"}, "--prefix-cache-mem: expected '<n>{MB,GB,KB}' or '0'/'off'; got '2Gb'"},
        {{"--prefix-cache-disk", "lots"}, "--prefix-cache-disk: expected '<n>{MB,GB,KB}' or '0'/'off'; got 'lots'"},
        {{"--max-resident-mem", "big"}, "--max-resident-mem: expected '<n>{MB,GB,KB}' or 'auto'; got 'big'"},
        {{"--llama-kv-quant", "q5"}, "--llama-kv-quant: expected off|q8|q4 (or 8/4), got 'q5'"},
        {{"--engine", "mlx"}, "--engine: expected one of {auto, keel, llama}; got 'mlx'"},
        {{"--kv-quant", "2"}, "--kv-quant: expected one of {off, 4, 8, turbo2, turbo4}; got '2'"},
        {{"--kv-attn-mode", "sparse"}, "--kv-attn-mode: expected 'dense', 'fused' or 'auto'; got 'sparse'"},
        {{"--serve", "--port"},
         "unrecognized argument '--port' \u2014 this flag expects a value after it, or it is misspelled"},
        {{"--port=8080", "--serve"},
         "unrecognized argument '--port=8080' \u2014 flags take their value as a separate argument "
         "(--model <path>, not --model=<path>)"},
        {{"--model", "x", "y"}, "unrecognized argument 'y' \u2014 see --help for the flag list"},
        {{"--bogus", "--serve"}, "unrecognized argument '--bogus' \u2014 see --help for the flag list"},
        {{"--bogus"}, "unrecognized argument '--bogus' \u2014 this flag expects a value after it, or it is misspelled"},
        {{""}, "unrecognized argument '' \u2014 see --help for the flag list"},
        // Options never abbreviate and never cluster.
        {{"--por", "1"}, "unrecognized argument '--por' \u2014 see --help for the flag list"},
    };
    for (const Case& c : cases) {
        // The vector is assembled by hand because parse takes an initializer_list, which cannot be
        // built from a vector at run time.
        std::vector<std::string> args{"vantor"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Parsed p{{}, {}, entry::OptionAction::proceed};
        p.outcome = entry::parseOptions(args, 1, p.options, p.settings);
        // front() labels the failing row, so each case needs at least one argument.
        EXPECT_EQ(fatalMessage(p), c.message) << c.args.front();
    }
    std::vector<std::string> dirs{"vantor"};
    // Nine folders are passed against a limit of eight: d1 to d8 are accepted, and the message
    // names d9, the first that does not fit.
    for (int i = 1; i <= 9; ++i) {
        dirs.push_back("--model-dir");
        dirs.push_back("d" + std::to_string(i));
    }
    Parsed p{{}, {}, entry::OptionAction::proceed};
    p.outcome = entry::parseOptions(dirs, 1, p.options, p.settings);
    EXPECT_EQ(fatalMessage(p), "--model-dir: at most 8 folders (got one more: d9)");
}

// A malformed number names its option, the values it takes and what was given.
TEST(Options, NumberErrorsAndStopWordsInOrder) {
    struct Case {
        // Holding an initializer_list works because each one is brace-initialized directly inside
        // the cases array, which extends the life of its strings to that of the array. Copying a
        // Case elsewhere would copy just a view of them.
        std::initializer_list<std::string> args;
        const char* message;
    };
    // "abc" and "65536" fail for different reasons in parseUnsigned, yet both give the same
    // wording, as the message states the accepted range and not the error name. The first row also
    // shows that the bad port ends parsing before --help is reached. An empty string counts as a
    // supplied value and is quoted as ''.
    const Case cases[] = {
        {{"--port", "abc", "--help"}, "--port: expected a whole number from 0 to 65535; got 'abc'"},
        {{"--port", "65536"}, "--port: expected a whole number from 0 to 65535; got '65536'"},
        {{"--max-tokens", "-5"}, "--max-tokens: expected a whole number from 0 to 4294967295; got '-5'"},
        {{"--temp", "warm"}, "--temp: expected a decimal number; got 'warm'"},
        {{"--top-p", "nan"}, "--top-p: expected a decimal number; got 'nan'"},
        {{"--reasoning-budget", "2147483648"},
         "--reasoning-budget: expected a whole number from -2147483648 to 2147483647; got '2147483648'"},
        {{"--ssd-streaming-cache-experts", "many"},
         "--ssd-streaming-cache-experts: expected a whole number from 0 to 4294967295; got 'many'"},
        {{"--embedding-max-length", "long"},
         "--embedding-max-length: expected a whole number from 0 to 4294967295; got 'long'"},
        {{"--mtp-history-window", "x"},
         "--mtp-history-window: expected a whole number from 0 to 18446744073709551615; got 'x'"},
        {{"--top-k", ""}, "--top-k: expected a whole number from 0 to 4294967295; got ''"},
    };
    for (const Case& c : cases) EXPECT_EQ(fatalMessage(parse(c.args)), c.message) << *c.args.begin();
    // --help and --version act where the loop reaches them; later arguments are never looked at.
    EXPECT_EQ(parse({"--serve", "--help", "--bogus"}).outcome, entry::OptionAction::help);
    EXPECT_EQ(parse({"-h"}).outcome, entry::OptionAction::help);
    // "--port abc" would be fatal by itself; getting version back proves that parsing stopped
    // first.
    EXPECT_EQ(parse({"--version", "--port", "abc"}).outcome, entry::OptionAction::version);
}

// Isolates the choice of hint used in the unrecognized-argument messages. An equals sign in a
// dashed word wins whatever the boolean is; otherwise the boolean separates missing_value from
// other. Words without leading dashes, including the empty one, are other even when it is true.
TEST(Cli, UnparsedArgumentKinds) {
    EXPECT_EQ(cli::classifyUnparsedArg("--model=x", false), cli::UnparsedArg::joined_value);
    EXPECT_EQ(cli::classifyUnparsedArg("--model=x", true), cli::UnparsedArg::joined_value);
    EXPECT_EQ(cli::classifyUnparsedArg("--port", true), cli::UnparsedArg::missing_value);
    EXPECT_EQ(cli::classifyUnparsedArg("--port", false), cli::UnparsedArg::other);
    EXPECT_EQ(cli::classifyUnparsedArg("a=b", true), cli::UnparsedArg::other);
    EXPECT_EQ(cli::classifyUnparsedArg("", true), cli::UnparsedArg::other);
}

TEST(HelpText, ShapeAndFixedEntries) {
    const std::string help(entry::helpText());
    ASSERT_FALSE(help.empty());
    // The splitting loop below relies on this final newline: each find must succeed for start to
    // move past the current line.
    EXPECT_EQ(help.back(), '\n');
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < help.size();) {
        const std::size_t end = help.find('\n', start);
        lines.push_back(help.substr(start, end - start));
        start = end + 1;
    }
    // Adding or removing a line of help text means changing this count. It also guarantees that
    // front() and back() have something to read.
    ASSERT_EQ(lines.size(), 256u);
    EXPECT_EQ(lines.front(), "vantor \u2014 MLX inference server for Apple Silicon");
    EXPECT_EQ(lines.back(), "  --help              Show this help");
    for (const char* fixed : {"  --port <n>          Bind port (default: 11234)",
                              "  --max-tokens <n>    Max tokens to generate (default: 100)",
                              "  --pld-draft-len <n> Max draft tokens per PLD step (default: 5).",
                              "  --pld-key-len <n>   N-gram match key length for PLD (default: 3).",
                              "  --no-pld            Force-disable Prompt Lookup Decoding.",
                              "  --no-vision         Disable vision encoder (saves memory)",
                              "  --reasoning-budget <n>  Max thinking tokens per request (default: unlimited)",
                              "  --log-level <lvl>   Log level: error, warn, info, debug (default: info)",
                              "  --version           Print version and exit"}) {
        // Matches whole lines, so column spacing and final punctuation count as well as the
        // wording.
        EXPECT_NE(std::find(lines.begin(), lines.end(), fixed), lines.end()) << fixed;
    }
    // The option entries, in their order.
    std::vector<std::string> entries;
    for (const std::string& line : lines) {
        // Takes lines indented by exactly two spaces before the dashes, so deeper-indented
        // continuation lines are skipped. For "  --port <n>" the next space is at index 8, giving
        // 8 - 2 = 6 characters: "--port".
        if (line.starts_with("  --")) entries.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    const std::vector<std::string> expected = {
        "--model", "--serve", "--host", "--port", "--ctx-size", "--embedding-max-length", "--prompt", "--stream",
        "--max-tokens", "--temp", "--top-p", "--top-k", "--timeout", "--reasoning-budget", "--no-vision",
        "--no-safety", "--skip-mem-preflight", "--pld", "--no-pld", "--pld-draft-len", "--pld-key-len", "--drafter",
        "--draft-block-size", "--no-drafter", "--no-mtp", "--mtp", "--dspark", "--decode-attn-quant", "--mtp-depth",
        "--mtp-history-window", "--kv-quant", "--kv-attn-mode", "--prefill-chunk", "--prefix-cache-entries",
        "--prefix-cache-mem", "--prefix-cache-disk", "--ssm-checkpoint-stride", "--ssm-checkpoint-max",
        "--tokenize-cache-entries", "--llama-cache-entries", "--engine", "--ssd-streaming", "--ssd-streaming-cache-experts", "--no-keel-mtp",
        "--model-dir", "--max-resident-models", "--max-resident-mem", "--idle-evict-secs", "--metrics",
        "--no-tool-autocorrect", "--api-key", "--lan-share", "--lan-discover", "--lan-name", "--log-level",
        "--log-file", "--version", "--help"};
    // Comparing the full vectors catches a missing, extra, duplicated or moved entry, so a new
    // documented option must be added to the list at its place in the text.
    EXPECT_EQ(entries, expected);
}

}  // namespace options_test
