/*
 * Turns speech and music request bodies into WAV answers. Both handlers read and check the body
 * first, so a bad field gets a 400 while a status can still be sent; once a stream's head is out,
 * failures travel as events. For speech, a reference recording becomes samples, then a speaker
 * embedding, which guides the generation of codes that are decoded to samples and packed as WAV
 * bytes. A warm_only request ends at the embedding.
 */
#include "media/speech_music_jobs.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/tts_speaker.h"
#include "base/base64.h"
#include "base/logger.h"
#include "base/range_refusal.h"
#include "base/switches.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/gen_sse.h"
#include "media/result_writer.h"
#include "media/wav.h"
#include "tokenizer/tokenizer.h"

namespace gen {

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The 400 text of a recording outside the samples a reference voice may hold.
std::string recordingRefusal(std::string_view count) {
    // The count arrives as text because callers pass on an error's detail, so the detail of a
    // too-long or too-short error must hold just the sample count.
    return base::rangeRefusal("ref_audio", tts::kShortestRecording, wav::kMaxInputSamples, count,
                              "samples of 24 kHz audio");
}

// The 400 text of a reference whose WAV header the reader refused before
// reading a sample (its channels, rate or length); none for the other
// failures, which the Part degrades to the plain voice.
std::optional<std::string> headerRefusal(const base::Error& error) {
    // Errors are told apart by name. If the WAV reader renamed one of these two, a speech request
    // would quietly go on in the plain voice where it is now refused.
    if (error.name == "BadWavHeader") return "ref_audio's WAV header is unusable: " + error.detail;
    if (error.name == "AudioTooLong") return recordingRefusal(error.detail);
    return std::nullopt;
}

// Has the voice prepare a recording's embedding without speaking. Speech can fall back to the
// plain voice when the reference does not decode, but here the reference is the whole job, so the
// same input is answered with a 400.
base::Result<void> warmOnly(http::Conn& conn, std::string_view body, TtsVoice& voice) {
    if (!voice.hasSpeakerEncoder()) return sendError(conn, 400, "this model has no speaker encoder; nothing to warm");
    auto raw = extractJsonString(body, "ref_audio");
    // A missing key and an empty string both end as empty text and share one refusal.
    const std::string text = raw ? jsonUnescape(*raw) : std::string();
    if (text.empty()) return sendError(conn, 400, "warm_only requires ref_audio");
    auto bytes = base64DecodeAlloc(text);
    if (!bytes) return sendError(conn, 400, "ref_audio is not valid base64");
    auto samples = decodeWavToF32(*bytes);
    if (!samples) return sendError(conn, 400, headerRefusal(samples.error()).value_or("ref_audio is not a decodable WAV"));
    auto computed = voice.warmSpeaker(*samples);
    // A recording that is too short is the client's to correct, so it gets a 400 with the
    // permitted range; other embedding failures are logged by name and answered with a 500.
    if (!computed && computed.error().name == "RefAudioTooShort")
        return sendError(conn, 400, recordingRefusal(computed.error().detail));
    if (!computed) {
        base::logging::err("[audio] warm_only failed: {}", computed.error().name);
        return sendError(conn, 500, "speaker embedding failed");
    }
    base::logging::info("[audio] warm_only: speaker embedding {}", *computed ? "cached" : "already cached");
    // True from warmSpeaker means this call did the work, reported as a "miss"; false means the
    // embedding was already there, a "hit".
    return sendBytesJson(conn, *computed ? R"({"warmed":true,"cache":"miss"})" : R"({"warmed":true,"cache":"hit"})");
}

}  // namespace

SpeechVoices ttsVoices() { return {.names = {std::string(kTtsVoice)}, .defaultVoice = std::string(kTtsVoice)}; }

// Only the text, the options and a refused WAV header make this fail. A reference that is absent,
// empty, not base64 or otherwise undecodable leaves the reference unset, and the request goes on
// in the plain voice.
std::expected<TtsSpeechRequest, std::string> readTtsSpeechRequest(std::string_view body, bool hasSpeakerEncoder) {
    auto text = speechInput(body);
    if (!text) return std::unexpected(std::move(text.error()));
    auto options = readSpeechOptions(body, ttsVoices());
    if (!options) return std::unexpected(std::move(options.error()));
    TtsSpeechRequest request{std::move(*text), std::move(*options), std::nullopt};
    auto raw = extractJsonString(body, "ref_audio");
    if (!raw || raw->empty()) return request;
    const auto start = Clock::now();
    auto bytes = base64DecodeAlloc(jsonUnescape(*raw));
    if (!bytes) {
        base::logging::warn("[audio] ref_audio base64 decode failed: {} \u2014 plain voice", bytes.error().name);
        return request;
    }
    auto samples = decodeWavToF32(*bytes);
    if (!samples) {
        // This comes before the encoder test below, so an unusable header or an overlong recording
        // is refused even for a model that would ignore the reference.
        if (auto refused = headerRefusal(samples.error())) return std::unexpected(std::move(*refused));
        base::logging::warn("[audio] ref_audio WAV decode failed: {} \u2014 plain voice", samples.error().name);
        return request;
    }
    if (!hasSpeakerEncoder) {
        base::logging::warn("[audio] model has no speaker encoder \u2014 ignoring ref_audio");
        return request;
    }
    // The sample count is logged before the move below takes the samples away.
    base::logging::info("[audio] ref decode {} ms; reference voice: {} samples \u2192 cloning", msSince(start),
                        samples->size());
    request.reference = std::move(*samples);
    return request;
}

namespace {

// im_start assistant newline, the text, im_end newline im_start assistant newline.
std::vector<std::uint32_t> speechPrompt(const TtsMarkers& m, const std::vector<std::uint32_t>& text) {
    // The text sits inside a closed assistant turn, and a second assistant turn is left open at
    // the end for generation to continue. The markers add eight tokens, so a text of 10 tokens
    // gives a prompt of 18.
    std::vector<std::uint32_t> prompt{m.imStart, m.assistant, m.newline};
    prompt.insert(prompt.end(), text.begin(), text.end());
    prompt.insert(prompt.end(), {m.imEnd, m.newline, m.imStart, m.assistant, m.newline});
    return prompt;
}

// Steps 6 to 10 of speech: the WAV of the text, in the reference voice when one is given.
base::Result<std::string> synthesize(AudioEngine& engine, const std::string& text,
                                     const std::optional<std::vector<float>>& reference, ProgressHooks& hooks) {
    TtsVoice& voice = *engine.voice;
    const std::vector<std::uint32_t> prompt = speechPrompt(voice.markers(), engine.tokenizer->encode(text));
    std::optional<mx::array> speaker;
    if (reference) {
        hooks.progress("Encoding reference voice", 0, 0);
        // The switch chooses which call supplies the embedding. Failures of both leave the same
        // way, and handleTtsSpeech later sorts them by error name.
        auto embedded = base::switches().tts_speaker_cache ? voice.resolveSpeakerEmbedding(*reference)
                                                           : voice.embedSpeaker(*reference);
        if (!embedded) return std::unexpected(embedded.error());
        speaker = std::move(*embedded);
    }
    const auto start = Clock::now();
    // A null speaker stands for the plain voice. Otherwise the pointer refers to the local
    // optional, which must stay unchanged until the call returns.
    auto codes = voice.generateCodes(prompt, hooks, speaker ? &*speaker : nullptr);
    if (!codes) return std::unexpected(codes.error());
    const long long generateMs = msSince(start);
    std::vector<float> samples;
    const auto decodeStart = Clock::now();
    // Zero frames is not an error: decoding is skipped and the WAV is encoded from an empty sample
    // list.
    if (codes->frames > 0) {
        hooks.progress("Decoding audio", 0, 0);
        auto decoded = voice.decodeCodes(*codes);
        if (!decoded) return std::unexpected(decoded.error());
        samples = std::move(*decoded);
    }
    base::logging::info("[tts] generate {} ms ({} frames), codec decode {} ms", generateMs, codes->frames,
                        msSince(decodeStart));
    // The rate comes from the voice that decoded the codes, so the WAV header agrees with the
    // samples.
    std::string wavBytes = wav::encodePcm16Mono(samples, voice.sampleRate());
    base::logging::info("[audio] -> {} WAV bytes", wavBytes.size());
    return wavBytes;
}

}  // namespace

// The engine must hold both a voice and a tokenizer, as they are dereferenced without a check.
base::Result<void> handleTtsSpeech(http::Conn& conn, std::string_view body, AudioEngine& engine) {
    // Tested before the speech fields are read, so a warming request needs no text to speak.
    if (bodyWantsTrue(body, "warm_only")) return warmOnly(conn, body, *engine.voice);
    auto request = readTtsSpeechRequest(body, engine.voice->hasSpeakerEncoder());
    if (!request) return sendError(conn, 400, request.error());
    const std::string& text = request->text;
    const auto& reference = request->reference;

    const bool stream = bodyWantsTrue(body, "stream");
    base::logging::info("[audio] synthesizing {} chars stream={} clone={}", text.size(), stream,
                        reference.has_value());
    gen_sse::StreamCtx hooks(conn, stream);
    // The head goes out before synthesis because the hooks passed to it share this connection. If
    // that write fails, the handler returns before any synthesis starts.
    if (stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;
    auto wavBytes = synthesize(engine, text, reference, hooks);
    if (!wavBytes) {
        base::logging::err("[audio] synthesis failed: {}", wavBytes.error().name);
        // The request reader does not test for a minimum length, so a short recording surfaces
        // only here. It is the client's input, hence 400 rather than 500; on a stream no status
        // can follow the head, and the message alone goes out as an event.
        const bool shortReference = wavBytes.error().name == "RefAudioTooShort";
        const std::string message = shortReference ? recordingRefusal(wavBytes.error().detail) : "synthesis failed";
        if (!stream) return sendError(conn, shortReference ? 400 : 500, message);
        gen_sse::sendError(conn, message);
        // The event has already reported the failure, so the handler itself returns success.
        return {};
    }
    return sendSpeech(conn, *wavBytes, request->options.format, stream);
}

// Fields are checked in order and the first bad one decides the message. The prompt must be
// present and still non-empty after unescaping; lyrics, language, key, time signature, bpm and
// seed may be left out.
std::expected<MusicRequest, std::string> readMusicRequest(std::string_view body) {
    MusicRequest request;
    auto prompt = extractJsonString(body, "prompt");
    if (!prompt) return std::unexpected("missing 'prompt' (style/genre/mood description)");
    request.prompt = jsonUnescape(*prompt);
    if (request.prompt.empty()) return std::unexpected("empty 'prompt'");
    if (auto lyrics = extractJsonString(body, "lyrics")) request.lyrics = jsonUnescape(*lyrics);
    auto language = extractJsonString(body, "vocal_language");
    // "en" stands in only for a missing key; a language given as an empty string stays empty.
    request.vocalLanguage = language ? jsonUnescape(*language) : "en";
    request.keyScale = std::string(extractJsonString(body, "keyscale").value_or(""));
    request.timeSignature = std::string(extractJsonString(body, "timesignature").value_or(""));
    // Two layers come back: the outer one fails for a value out of range, the inner one is empty
    // when the key is absent. So 301 is refused, 120 is stored, and a missing bpm leaves the
    // request's field as it was.
    auto bpm = optionalCountField(body, "bpm", 30, 300);
    if (!bpm) return std::unexpected("'bpm' must be in [30,300]");
    if (*bpm) request.bpm = static_cast<std::uint32_t>(**bpm);
    // The check and the message below use the same kMusicDuration, so changing its limits changes
    // both together.
    auto duration = countField(body, kMusicDuration);
    if (!duration)
        return std::unexpected(fmt::format("'{}' must be in [{},{}]", kMusicDuration.key, kMusicDuration.least,
                                           kMusicDuration.most));
    request.durationSeconds = static_cast<std::uint32_t>(*duration);
    // A fixed default means that requests without a seed all run with the same one.
    request.seed = extractJsonInt(body, "seed").value_or(42);
    return request;
}

// Follows the order of the speech handler: check, send the head, generate, answer. Here no
// generation failure is put down to the client, so each becomes a 500 or an event with one fixed
// text, and the error's name goes only to the log.
base::Result<void> handleMusic(http::Conn& conn, std::string_view body, AudioEngine& engine) {
    auto read = readMusicRequest(body);
    if (!read) return sendError(conn, 400, read.error());
    const MusicRequest& request = *read;

    const bool stream = bodyWantsTrue(body, "stream");
    base::logging::info("[music] generating {}s seed={} lyrics={}ch stream={}", request.durationSeconds, request.seed,
                        request.lyrics.size(), stream);
    gen_sse::StreamCtx hooks(conn, stream);
    if (stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;
    // Both the music generator and the aceStep it works on must be present in the engine, since
    // they are dereferenced unchecked.
    auto wavBytes = engine.music->generateWav(*engine.aceStep, request, hooks);
    if (!wavBytes) {
        base::logging::err("[music] generation failed: {}", wavBytes.error().name);
        if (!stream) return sendError(conn, 500, "music generation failed");
        gen_sse::sendError(conn, "music generation failed");
        return {};
    }
    base::logging::info("[music] -> {} WAV bytes", wavBytes->size());
    // The flag must be the one that decided on the head above: with it set, sendWav writes an
    // event instead of a second HTTP head.
    return sendWav(conn, *wavBytes, stream);
}

}  // namespace gen
