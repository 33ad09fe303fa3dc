/*
 * Turns a speech request into audio: the text is normalised so that digits and symbols become
 * words, the words become phonemes, and the synthesised samples are packed as 16-bit WAV. Each
 * word takes the first method that works: the dictionary, a known stem plus its suffix, spelling
 * out an acronym, then letter rules. The text helpers append to one shared output string, and some
 * look at what it already holds to decide on spacing. All request fields, including whether the
 * phonemes can be spoken, are checked before a stream's head goes out.
 */
#include "media/kokoro_speech.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "audio/kokoro_synthesis.h"
#include "base/logger.h"
#include "base/text.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/gen_sse.h"
#include "media/result_writer.h"
#include "media/speech_options.h"
#include "media/wav.h"

namespace gen {
namespace {

constexpr std::string_view kDefaultVoice = "af_heart";

// These tests cover ASCII only and ignore the locale, so the bytes of a multi-byte UTF-8 character
// match none of them.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

// ---- normalisation ----

// Writes the number starting at text[at] (digits and commas, then "." and
// digits as " point" and digit words) and moves `at` past it; false (and
// nothing written, `at` past the run) when the run does not read.
bool writeNumber(std::string_view text, std::size_t& at, std::string& out) {
    const std::size_t start = at;
    while (at < text.size() && (isDigit(text[at]) || text[at] == ',')) ++at;
    auto value = kokoro_g2p::parseGrouped(text.substr(start, at - start));
    if (!value) return false;
    // Parts the number from a letter just before it, so "B12" does not fuse into one word. The
    // test near the end does the same for a letter that follows, as in "5kg".
    if (!out.empty() && isLetter(out.back())) out += ' ';
    kokoro_g2p::appendNumberWords(out, *value);
    // A "." belongs to the number only when a digit follows, so the full stop after "page 12." is
    // left to the caller. "3.14" adds " point one four" to the words for 3.
    if (at + 1 < text.size() && text[at] == '.' && isDigit(text[at + 1])) {
        out += " point";
        for (++at; at < text.size() && isDigit(text[at]); ++at) {
            out += ' ';
            out += kDigitWords[static_cast<std::size_t>(text[at] - '0')];
        }
    }
    if (at < text.size() && isLetter(text[at])) out += ' ';
    return true;
}

// The words carry a space on both sides so that "R&D" becomes "R and D". Doubled spaces that
// result are skipped by phonemizeKokoro.
std::optional<std::string_view> symbolWord(char c) {
    switch (c) {
        case '#': return " number ";
        case '%': return " percent ";
        case '&': return " and ";
        case '+': return " plus ";
        case '=': return " equals ";
        case '@': return " at ";
        case '\t':
        case '\n':
        case '\r': return " ";
        default: return std::nullopt;
    }
}

// ---- phonemisation ----

struct Rule {
    std::string_view letters, sound;
};
// The first match wins. No group here begins with another one, but a new group that extends an
// existing one must stand before it.
constexpr std::array<Rule, 20> kGroups = {{{"sch", "sk"}, {"tch", "\u02A7"}, {"ch", "\u02A7"}, {"sh", "\u0283"},
                                           {"th", "\u03B8"},  {"ph", "f"},       {"wh", "w"},  {"ck", "k"},
                                           {"ng", "\u014B"},  {"qu", "kw"},      {"oo", "u"},  {"ee", "i"},
                                           {"ea", "i"},       {"ou", "a\u028A"}, {"ow", "a\u028A"},
                                           {"ai", "e\u026A"}, {"ay", "e\u026A"}, {"oa", "o\u028A"},
                                           {"oi", "\u0254\u026A"}, {"oy", "\u0254\u026A"}}};
// Indexed by letter minus 'a', so the 26 entries must stay in alphabetical order.
constexpr std::array<std::string_view, 26> kLetterSounds = {
    "\u00E6", "b", "k", "d", "\u025B", "f", "\u0261", "h", "\u026A", "\u02A4", "k", "l", "m",
    "n",      "\u0251", "p", "k", "\u0279", "s", "t", "\u028C", "v", "w", "ks", "i", "z"};

struct LetterName {
    // `name` is looked up in the dictionary first, and `phonemes` is used when it has no entry.
    std::string_view name, phonemes;
};
// Indexed by capital letter minus 'A', so the order matters here too.
constexpr std::array<LetterName, 26> kLetterNames = {{
    {"ay", "\u02C8e\u026A"},       {"bee", "b\u02C8i"},        {"see", "s\u02C8i"},
    {"dee", "d\u02C8i"},           {"ee", "\u02C8i"},          {"ef", "\u02C8\u025Bf"},
    {"gee", "\u02A4\u02C8i"},      {"aitch", "\u02C8e\u026A\u02A7"}, {"eye", "\u02C8a\u026A"},
    {"jay", "\u02A4\u02C8e\u026A"}, {"kay", "k\u02C8e\u026A"}, {"el", "\u02C8\u025Bl"},
    {"em", "\u02C8\u025Bm"},       {"en", "\u02C8\u025Bn"},    {"oh", "\u02C8o\u028A"},
    {"pee", "p\u02C8i"},           {"cue", "kj\u02C8u"},       {"ar", "\u02C8\u0251\u0279"},
    {"ess", "\u02C8\u025Bs"},      {"tee", "t\u02C8i"},        {"you", "j\u02C8u"},
    {"vee", "v\u02C8i"},           {"double-u", "d\u02C8\u028Cb\u0259lj\u02C8u"},
    {"ex", "\u02C8\u025Bks"},      {"why", "w\u02C8a\u026A"},  {"zee", "z\u02C8i"},
}};

// The last phoneme character of a pronunciation, stress and length marks skipped.
std::string_view lastSound(std::string_view phonemes) {
    std::size_t end = phonemes.size();
    while (end > 0) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character, since
        // most of these symbols take two bytes. For "siː" the length mark is passed over and "i"
        // is returned.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(phonemes[start]) & 0xC0) == 0x80) --start;
        const std::string_view c = phonemes.substr(start, end - start);
        if (c != "\u02C8" && c != "\u02CC" && c != "\u02D0") return c;
        end = start;
    }
    return {};
}

bool oneOf(std::string_view c, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

bool voiceless(std::string_view c) {
    return oneOf(c, {"p", "t", "k", "f", "\u03B8", "s", "\u0283", "\u02A7", "h"});
}

std::string_view suffixSound(std::string_view suffix, std::string_view stemPhonemes) {
    const std::string_view last = lastSound(stemPhonemes);
    if (suffix == "ing") return "\u026A\u014B";
    if (suffix == "ly") return "li";
    // After t or d the ending is a syllable of its own ("wanted"), after another voiceless sound
    // it is "t" ("walked"), otherwise "d" ("played"). A stem with no sound falls into the last
    // case.
    if (suffix == "ed" || suffix == "d") return oneOf(last, {"t", "d"}) ? "\u026Ad" : voiceless(last) ? "t" : "d";
    // What remains are the endings in s: "boxes" gets a syllable, "cats" an s and "dogs" a z.
    if (oneOf(last, {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"})) return "\u026Az";
    return voiceless(last) ? "s" : "z";
}

// A known stem with the sound of its suffix.
bool appendSuffixed(const kokoro_g2p::Phonemizer& g2p, std::string_view word, std::string& out) {
    const std::string lower = base::asciiLower(word);
    // Longer endings stand before the shorter ones they contain: "'s", "ies" and "es" before "s",
    // and "ed" before "d". An ending whose stem is unknown falls through to the next: "movies"
    // fails as "movy" but can still succeed under "es" as "movi" plus "e".
    for (std::string_view suffix : {"'s", "ing", "ies", "es", "ed", "ly", "s", "d"}) {
        // At least two characters must be left for the stem.
        if (lower.size() < suffix.size() + 2 || !std::string_view(lower).ends_with(suffix)) continue;
        std::string stem = lower.substr(0, lower.size() - suffix.size());
        if (suffix == "ies") stem += 'y';
        auto found = g2p.lookupCased(stem);
        // Restores a silent e that the suffix removed: "making" gives "mak", then "make".
        if (!found && suffix != "ies") found = g2p.lookupCased(stem + "e");
        if (!found) continue;
        // Nothing is appended until a stem is found, so a false result leaves `out` as it was.
        out += *found;
        out += suffixSound(suffix, *found);
        return true;
    }
    return false;
}

// "NBA" passes; "A" has too few capitals and "NBAs" has a small letter.
bool isAcronym(std::string_view word) {
    const auto upper = std::count_if(word.begin(), word.end(), isUpper);
    return word.size() >= 2 && upper >= 2 && std::none_of(word.begin(), word.end(), isLower);
}

void appendSpelled(const kokoro_g2p::Phonemizer& g2p, std::string_view word, std::string& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Digits, hyphens and apostrophes inside the word are passed over without a sound.
        if (!isUpper(word[i])) continue;
        if (i > 0) out += ' ';
        const LetterName& letter = kLetterNames[static_cast<std::size_t>(word[i] - 'A')];
        out += g2p.lookupCased(letter.name).value_or(letter.phonemes);
    }
}

void appendLetterToSound(std::string_view word, std::string& out) {
    const std::string lower = base::asciiLower(word);
    const std::string_view w = lower;
    // Each round consumes a whole group or a single character. "shock" is read as "sh", "o", "ck"
    // and gives "ʃɑk"; characters other than letters add nothing.
    for (std::size_t at = 0; at < w.size();) {
        const auto group = std::find_if(kGroups.begin(), kGroups.end(),
                                        [&](const Rule& r) { return w.substr(at).starts_with(r.letters); });
        if (group != kGroups.end()) {
            out += group->sound;
            at += group->letters.size();
            continue;
        }
        if (isLower(w[at])) out += kLetterSounds[static_cast<std::size_t>(w[at] - 'a')];
        ++at;
    }
}

void appendWord(const kokoro_g2p::Phonemizer& g2p, std::string_view word, std::string& out) {
    // Asked first, so an acronym the dictionary knows is spoken its way and not spelled out.
    if (auto found = g2p.lookupCased(word)) {
        out += *found;
        return;
    }
    if (appendSuffixed(g2p, word, out)) return;
    if (isAcronym(word)) return appendSpelled(g2p, word, out);
    appendLetterToSound(word, out);
}

bool startsWord(char c) { return isLetter(c) || isDigit(c) || c == '\''; }
// A hyphen may continue a word but not begin one: "well-known" is looked up whole, while a dash
// standing alone is copied as punctuation.
bool inWord(char c) { return startsWord(c) || c == '-'; }

void putLe(std::string& out, std::uint32_t value, int bytes) {
    // Lowest byte first, as WAV requires: 0x1234 is written as 0x34, 0x12.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

SpeechVoices kokoroVoices(const kokoro::Engine& engine) {
    SpeechVoices voices{.names = {}, .defaultVoice = std::string(kDefaultVoice), .blends = true, .rateControl = true};
    for (const auto& [name, style] : engine.model.voices.map) voices.names.push_back(name);
    // Sorted so that the list does not depend on the order in which the map yields its entries.
    std::sort(voices.names.begin(), voices.names.end());
    return voices;
}

std::string normalizeKokoroText(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (isDigit(c)) {
            // The result can be ignored because `at` has moved past the digits either way, so the
            // loop advances; a run that does not read adds nothing.
            writeNumber(text, at, out);
            continue;
        }
        if (c == '$') {
            ++at;
            // The currency word moves behind the amount, so "$5" becomes "five dollars". A "$"
            // with no readable number after it becomes the bare word.
            if (at < text.size() && isDigit(text[at]) && writeNumber(text, at, out))
                out += " dollars";
            else
                out += " dollars ";
            continue;
        }
        if (auto word = symbolWord(c))
            out += *word;
        else
            out += c;
        ++at;
    }
    return out;
}

std::string phonemizeKokoro(const kokoro_g2p::Phonemizer& phonemizer, std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == ' ') {
            ++at;
            continue;
        }
        // Punctuation is added without a space and so stays attached to the word before it. Other
        // UTF-8 characters also pass here, byte by byte, and arrive whole.
        if (!startsWord(c)) {
            out += c;
            ++at;
            continue;
        }
        // Whatever starts a word may also stand inside one, so at least one character is taken and
        // the outer loop moves on.
        std::size_t end = at;
        while (end < text.size() && inWord(text[end])) ++end;
        if (!out.empty()) out += ' ';
        appendWord(phonemizer, text.substr(at, end - at), out);
        at = end;
    }
    return out;
}

std::string kokoroWav(std::span<const float> samples, std::uint32_t sampleRate) {
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(2 * samples.size());
    std::string out = wav::pcm16Header(1, sampleRate, dataBytes);
    for (float x : samples) {
        // NaN and infinities become silence. std::clamp would let NaN through, and converting that
        // to an integer is undefined.
        const float clamped = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
        // Full scale is 32767 in both directions, so -1.0 gives -32767, and 0.5 gives 16383 after
        // truncation. The unsigned cast keeps the two's complement bits for putLe.
        putLe(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(clamped * 32767.0f)), 2);
    }
    return out;
}

std::expected<KokoroRequest, std::string> readKokoroRequest(std::string_view body, const kokoro::Engine& engine) {
    if (bodyWantsTrue(body, "warm_only")) return std::unexpected("this model does not support voice cloning; nothing to warm");
    auto input = speechInput(body);
    if (!input) return std::unexpected(std::move(input.error()));
    KokoroRequest r;
    r.text = std::move(*input);
    // An empty "ref_audio" counts as not sent.
    if (auto ref = extractJsonString(body, "ref_audio"); ref && !jsonUnescape(*ref).empty())
        return std::unexpected(
            "this model does not support voice cloning; use 'voice' to pick or blend a built-in voice");
    auto options = readSpeechOptions(body, kokoroVoices(engine));
    if (!options) return std::unexpected(std::move(options.error()));
    r.voice = std::move(options->voice);
    r.speed = options->speed;
    r.format = options->format;
    // Negative seeds become 0 before the cast, which would otherwise wrap them to huge values.
    r.seed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, extractJsonSignedInt(body, "seed").value_or(0)));
    r.phonemes = phonemizeKokoro(engine.phonemizer, normalizeKokoroText(r.text));
    base::logging::debug("[kokoro] \"{}\" \u2192 {}", r.text, r.phonemes);
    // Only the outcome is used here, since synthesis starts again from the phonemes. Checking now
    // lets unspeakable input be answered with a 400 before a stream begins.
    if (auto speakable = kokoro::speakableTokens(engine.model, r.phonemes); !speakable)
        return std::unexpected(std::move(speakable.error().detail));
    return r;
}

base::Result<void> handleKokoroSpeech(http::Conn& conn, std::string_view body, const kokoro::Engine& engine) {
    auto request = readKokoroRequest(body, engine);
    if (!request) return sendError(conn, 400, request.error());
    const KokoroRequest& r = *request;
    const bool stream = bodyWantsTrue(body, "stream");
    base::logging::info("[kokoro] {} chars voice={} speed={} stream={}", r.text.size(), r.voice, r.speed, stream);
    if (stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;

    auto samples = kokoro::synthesizeTraced(engine.model, r.phonemes, r.voice, r.seed, r.speed);
    if (!samples) {
        base::logging::err("[kokoro] synthesis failed: {}", samples.error().name);
        const std::string& name = samples.error().name;
        // These two names put the fault in the input, so the client gets 400 and the detail. Other
        // failures give 500 with a fixed text, and a stream carries the same message as an event.
        const bool refused = name == "KokoroInputTooLong" || name == "EmptyKokoroInput";
        const std::string_view message = refused ? std::string_view(samples.error().detail) : "synthesis failed";
        if (!stream) return sendError(conn, refused ? 400 : 500, message);
        gen_sse::sendError(conn, message);
        return {};
    }
    const std::string wavBytes = kokoroWav(*samples, engine.sampleRate());
    base::logging::info("[kokoro] -> {} WAV bytes", wavBytes.size());
    return sendSpeech(conn, wavBytes, r.format, stream);
}

base::Result<void> handleKokoroSpeechJob(http::Conn& conn, std::string_view body, model_registry::LoadedModel& entry) {
    // The cast yields null both for an empty pointer and for an engine of another type, so one
    // test covers the two. The `audio` member itself must already be set.
    const auto* engine = dynamic_cast<const kokoro::Engine*>(entry.media_engines.audio->kokoro.get());
    if (engine == nullptr) return sendError(conn, 501, "speech generation is not available in this server build");
    return handleKokoroSpeech(conn, body, *engine);
}

}  // namespace gen
