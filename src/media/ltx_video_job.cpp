/*
 * Carries one LTX video request from its JSON body to its answer. handleVideoLtx reads the fields
 * and inputs first, while a refusal can still be sent as a plain HTTP status, then opens the event
 * stream if asked, lets runPipeline produce the frames and passes them to answer. The pipeline
 * functions get an LtxRun that only borrows the request, inputs, options and prompt contexts, so
 * these must outlive the call. On a staged engine the order of loads matters: the prompt is
 * encoded before the transformer is brought back.
 */
#include "media/ltx_video_job.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/error_names.h"
#include "base/json_string.h"
#include "base/logger.h"
#include "base/switches.h"
#include "http/server_gates.h"
#include "media/body_scan.h"
#include "media/gen_sse.h"
#include "media/result_writer.h"
#include "mx/memory.h"
#include "video/ltx_audio.h"
#include "video/ltx_engine.h"
#include "video/ltx_text.h"

namespace gen {

namespace {

base::Result<void> writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return base::fail("FileCreateFailed", path);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check flushes the buffer, so a disk that fills up on the last bytes is
    // reported as WriteFailed too.
    file.close();
    if (!file) return base::fail("WriteFailed", path);
    return {};
}

// Staged one-stage runs: the prompt contexts from the cache, or encoded with
// the transformer released and the connector released after.
base::Result<CachedEmbeds> stagedPromptContexts(LtxVideoEngine& engine, const LtxVideoRequest& r, const LtxInputs& in,
                                                ProgressHooks& hooks) {
    // Decides whether the negative prompt is encoded at all. The flag is also part of the cache
    // key and of the lookup, so contexts stored without negatives are not taken for a run that
    // needs them.
    const bool negatives = ltx_video::needsNegativePrompt(r.video.cfg_scale, r.audio.cfg_scale);
    const std::optional<std::string>& folder = base::switches().ltx_embed_cache;
    std::string key;
    if (folder) {
        key = embedCacheKeyHex(in.promptTokens, negatives, engine.config.model_v25);
        // The lookup comes before any unloading: on a hit nothing is released here, and the later
        // stagedEnsureTransformer call follows directly.
        if (auto hit = tryLoadCachedEmbeds(*folder, key, negatives)) {
            base::logging::info("[video][staged] embed cache HIT \u2014 encode phase skipped");
            return std::move(*hit);
        }
    }
    // The transformer goes before the connector is loaded, so that the two are not held together
    // while encoding. runPipeline brings it back once the contexts are ready.
    engine.stagedUnloadTransformer();
    if (auto connector = engine.stagedEnsureConnector(); !connector) return std::unexpected(connector.error());
    mx::reset_peak_memory();
    hooks.progress("Encoding prompt", 0, r.steps);
    auto positive =
        ltx_video::encodeTextLtx(engine.connector, engine.config.model_v25, engine.gemmaDir, in.promptTokens);
    if (!positive) return std::unexpected(positive.error());
    // Arrays are lazy, so the contexts are computed here, while the connector is still loaded.
    // Left pending, the work would run after the unload below and keep the weights it refers to
    // alive.
    mx::eval({positive->video, positive->audio});
    CachedEmbeds embeds{positive->video, positive->audio, std::nullopt, std::nullopt};
    if (negatives) {
        auto negative =
            ltx_video::encodeTextLtx(engine.connector, engine.config.model_v25, engine.gemmaDir, in.negativeTokens);
        if (!negative) return std::unexpected(negative.error());
        mx::eval({negative->video, negative->audio});
        embeds.negativeVideo = negative->video;
        embeds.negativeAudio = negative->audio;
    }
    logStagedPeak("encode phase");
    engine.stagedUnloadConnector();
    // Only a complete set is stored, since a failed encode has returned earlier. The key was built
    // under the same folder condition, so it is filled whenever it is used here.
    if (folder) saveCachedEmbeds(*folder, key, embeds);
    return embeds;
}

// The engine's model record with the request's fields written in (fields
// read only now come from the body here).
ltx_video::LtxConfig oneStageOptions(std::string_view body, const LtxVideoEngine& engine, const LtxVideoRequest& r,
                                     const LtxInputs& in) {
    // Works on a copy, so one request's seed or sampler does not leak into the next. Fields the
    // request leaves out mostly keep the engine's own values.
    ltx_video::LtxConfig o = engine.config;
    o.seed = r.seed;
    if (r.checkpointPath) o.checkpoint_path = r.checkpointPath;
    o.resume_step = r.resumeStep;
    o.checkpoint_every = r.checkpointEvery;
    o.source_phase_id = in.sourcePhaseId;
    o.source_phase_scale = in.sourcePhaseScale;
    // NaN needs its own branch because std::clamp hands it back unchanged. An absent field gives
    // 0, NaN gives 1, and 1.7 is clamped to 1.
    if (auto eta = extractJsonFloat(body, "sampler_eta"))
        o.sampler_eta = std::isnan(*eta) ? 1.0f : static_cast<float>(std::clamp(*eta, 0.0, 1.0));
    else
        o.sampler_eta = 0.0f;
    if (r.stream) {
        // Zero is kept as sent, while negative and large values both become 64: -1 and 500 give
        // 64, 10 stays 10. Without streaming, the preview settings stay as the engine has them.
        const std::int64_t every = extractJsonSignedInt(body, "preview_every").value_or(0);
        o.preview_every = (every >= 64 || every < 0) ? 64u : static_cast<std::uint32_t>(every);
        o.preview_frames = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(extractJsonSignedInt(body, "preview_frames").value_or(4), 1, 128));
    }
    if (auto sampler = extractJsonString(body, "sampler"); sampler && *sampler == "er_sde") o.use_er_sde = true;
    // The clamp runs on the 64-bit value before narrowing. 257 becomes 3, whereas a direct cast to
    // eight bits would have wrapped it to 1.
    if (auto stage = extractJsonSignedInt(body, "sampler_max_stage"))
        o.sampler_max_stage = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*stage, 1, 3));
    if (engine.blockStreaming)
        o.stream_path =
            engine.packDir + (engine.distilled ? "/transformer-distilled.safetensors" : "/transformer-dev.safetensors");
    return o;
}

// The pipeline's frames, or its error.
base::Result<ltx_video::VideoFrames> runPipeline(std::string_view body, LtxVideoEngine& engine, const LtxRuns& runs,
                                                 const LtxVideoRequest& r, const LtxInputs& in, ProgressHooks& hooks) {
    const auto& s = base::switches();
    // Two-stage runs get no ready-made contexts and encode the prompt themselves, so a staged
    // engine must have its connector loaded first. The transformer and upsampler follow, and a
    // failed load ends the run before the pipeline starts.
    if (r.pipeline != LtxPipeline::oneStage) {
        if (engine.staged)
            if (auto connector = engine.stagedEnsureConnector(); !connector) return std::unexpected(connector.error());
        if (auto dev = engine.ensureTransformer(false); !dev) return std::unexpected(dev.error());
        if (auto up = engine.ensureUpsampler(); !up) return std::unexpected(up.error());
        ltx_video::LtxConfig options = engine.config;
        options.seed = r.seed;
        const LtxRun run{r, in, options, nullptr, 1.0f, s.ltx_tiled_decode};
        // Calling an empty std::function would throw, so a pipeline that was not supplied is
        // turned into an ordinary error.
        if (!runs.twoStage) return base::fail("PipelineUnavailable", "two-stage");
        return runs.twoStage(engine, run, hooks);
    }
    // Declared outside the staged branch because the run keeps a pointer into it. It stays empty
    // on an engine that is not staged, and the null pointer then tells the run to encode the
    // prompt.
    std::optional<CachedEmbeds> embeds;
    if (engine.staged) {
        auto contexts = stagedPromptContexts(engine, r, in, hooks);
        if (!contexts) return std::unexpected(contexts.error());
        embeds = std::move(*contexts);
        // Restarts the peak measurement so that the figure logged after the run covers the
        // transformer load, denoising and decoding, without the encode phase.
        mx::reset_peak_memory();
        if (auto dit = engine.stagedEnsureTransformer(); !dit) return std::unexpected(dit.error());
    }
    const ltx_video::LtxConfig options = oneStageOptions(body, engine, r, in);
    const double strength = extractJsonFloat(body, "first_frame_strength").value_or(1.0);
    const LtxRun run{r,
                     in,
                     options,
                     embeds ? &*embeds : nullptr,
                     std::isnan(strength) ? 1.0f : static_cast<float>(std::clamp(strength, 0.0, 1.0)),
                     s.ltx_tiled_decode};
    if (!runs.oneStage) return base::fail("PipelineUnavailable", "one-stage");
    auto frames = runs.oneStage(engine, run, hooks);
    if (engine.staged) logStagedPeak("denoise+decode phase");
    return frames;
}

// The soundtrack of the answer, if any.
std::optional<Soundtrack> answerSoundtrack(std::string_view body, const LtxVideoEngine& engine, const LtxInputs& in,
                                           const ltx_video::VideoFrames& frames, double fps) {
    bool generated = false;
    // An explicit generated_audio field wins, even when it is false. Without it, a lip-dub strip
    // selects the generated track, and other requests prefer their own soundtrack.
    if (valueAfterKey(body, "generated_audio"))
        generated = bodyWantsTrue(body, "generated_audio");
    else
        generated = in.lipdubStrip.has_value();
    if (generated || base::switches().ltx_debug_genaudio) {
        base::logging::info("[video] returning the GENERATED soundtrack (lip-dub product), not the input passthrough");
        generated = true;
    }
    if (!generated && in.inputAudio) {
        Soundtrack track = passthroughSoundtrack(*in.inputAudio, frames.frames, fps);
        base::logging::info("[video] -> original audio passthrough {} samples {}ch {}Hz",
                            track.channels ? track.samples.size() / track.channels : 0, track.channels,
                            track.sampleRate);
        return track;
    }
    // Reached when the generated track is wanted or the request brought none. With no audio
    // decoder or no audio latent the clip is answered without sound, and the input track is not
    // used as a substitute.
    if (!engine.audio || !frames.audio) return std::nullopt;
    auto decoded = ltx_audio::decodeAudio(*engine.audio, *frames.audio);
    if (!decoded) {
        // A failed audio decode costs only the sound: the finished frames are still returned.
        base::logging::warn("[video] audio decode failed: error.{} \u2014 video stays silent", decoded.error().name);
        return std::nullopt;
    }
    base::logging::info("[video] -> audio {} samples {}ch {}Hz ({} pcm bytes)", decoded->frames, decoded->channels,
                        decoded->sampleRate, decoded->samples.size() * 2);
    return Soundtrack{std::move(decoded->samples), decoded->sampleRate, static_cast<std::uint16_t>(decoded->channels)};
}

// Writes the answer of a finished run.
base::Result<void> answer(http::Conn& conn, std::string_view body, const LtxVideoEngine& engine,
                          const LtxVideoRequest& r, const LtxInputs& in, const ltx_video::VideoFrames& frames) {
    base::logging::info("[video] -> {}f {}x{} ({} rgb bytes)", frames.frames, frames.height, frames.width,
                        frames.rgb.size());
    logStagedPeak("request");
    // The temporal upscale doubles the frame rate, so a 24 fps request is answered at 48. The
    // soundtrack is cut with this same rate, which keeps its length in step with the frames.
    const double fps = static_cast<double>(r.frameRate) * (r.temporal ? 2.0 : 1.0);
    const std::string_view rgb(reinterpret_cast<const char*>(frames.rgb.data()), frames.rgb.size());

    std::string out = r.stream ? "{\"type\":\"complete\"," : "{\"created\":0,";
    out += fmt::format("\"frames\":{},\"height\":{},\"width\":{},\"fps\":{},\"format\":\"rgb8\",", frames.frames,
                       frames.height, frames.width, static_cast<std::uint32_t>(fps));
    if (r.outputRgbPath) {
        if (auto written = writeFile(*r.outputRgbPath, rgb); !written) return written;
        base::logging::info("[video] -> rgb written to {}", *r.outputRgbPath);
        out += "\"file_path\":";
        base::appendJsonString(out, *r.outputRgbPath);
    } else {
        out += "\"data\":\"";
        // Base64 turns each started group of three bytes into four characters. Nine frames of
        // 384x256 are 2,654,208 bytes and take 3,538,944 characters; the 256 extra leave room for
        // the fields that follow.
        out.reserve(out.size() + (rgb.size() + 2) / 3 * 4 + 256);
        base::appendBase64(out, rgb);
        out += '"';
    }
    // Without a soundtrack the audio fields are left out altogether, so a client tells a silent
    // clip by their absence.
    if (auto track = answerSoundtrack(body, engine, in, frames, fps)) {
        const std::string pcm = f32ToPcm16leBytes(track->samples);
        const std::string meta =
            fmt::format("\"audio_sample_rate\":{},\"audio_channels\":{},\"audio_format\":\"pcm_s16le\"",
                        track->sampleRate, track->channels);
        if (r.outputAudioPath) {
            if (auto written = writeFile(*r.outputAudioPath, pcm); !written) return written;
            out += ",\"audio_file_path\":";
            base::appendJsonString(out, *r.outputAudioPath);
            out += "," + meta;
        } else {
            out += "," + meta + ",\"audio_data\":\"";
            base::appendBase64(out, pcm);
            out += '"';
        }
    }
    out += '}';
    if (r.stream) return conn.event("", out);
    return sendBytesJson(conn, out);
}

}  // namespace

std::string f32ToPcm16leBytes(std::span<const float> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through the unsigned type makes the byte split independent of sign and host byte
        // order. A sample of -1.0 becomes -32767, or 0x8001, and is written as 01 80.
        const auto u = static_cast<std::uint16_t>(wav::pcm16Sample(samples[i]));
        out[i * 2] = static_cast<char>(u & 0xFF);
        out[i * 2 + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

Soundtrack passthroughSoundtrack(const wav::Audio& input, std::uint32_t frames, double fps) {
    Soundtrack track;
    track.sampleRate = input.sample_rate;
    track.channels = input.channels == 1 ? 1 : 2;
    track.samples = input.channels > 2 ? wav::toStereoInterleaved(input.samples, input.channels) : input.samples;
    // The negated comparison also catches a NaN rate. Returning an empty track here keeps the
    // division by fps below from running on zero.
    if (input.channels == 0 || !(fps > 0.0)) {
        track.samples.clear();
        return track;
    }
    // Rounds down to whole sample frames, so that a trailing half of a stereo pair is not sent.
    const std::uint64_t available = track.samples.size() / track.channels * track.channels;
    // 48 video frames at 24 fps with 48000 Hz stereo want 96000 sample frames, or 192000 floats.
    // Taking the smaller count means a short soundtrack stays short and is not padded with
    // silence.
    const auto wanted =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(frames) / fps * input.sample_rate)) * track.channels;
    track.samples.resize(std::min(available, wanted));
    return track;
}

base::Result<void> handleVideoLtx(http::Conn& conn, std::string_view body, LtxVideoEngine& engine, const LtxRuns& runs,
                                  bool peerMayNamePaths) {
    // Both readers run before the stream head is sent, because after it the status code can no
    // longer be changed.
    auto request = readLtxRequest(body, engine, peerMayNamePaths);
    if (!request) return sendError(conn, request.error().status, request.error().text);
    const LtxVideoRequest& r = *request;
    auto inputs = readLtxInputs(body, r, engine);
    if (!inputs) return sendError(conn, inputs.error().status, inputs.error().text);

    gen_sse::StreamCtx hooks(conn, r.stream);
    if (r.stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;
    auto frames = runPipeline(body, engine, runs, r, *inputs, hooks);
    if (!frames) {
        // A client that has left gets no answer, and the job counts as handled, not as failed.
        if (frames.error().name == base::errors::kCancelled) {
            base::logging::info("[video] generation cancelled \u2014 client disconnected");
            return {};
        }
        base::logging::err("[video] generation failed: error.{}", frames.error().name);
        // The error's name goes to the log, and the client sees a fixed text. A stream has already
        // sent its head, so there the failure has to travel as an event.
        if (!r.stream) return sendError(conn, 500, "generation failed");
        gen_sse::sendError(conn, "generation failed");
        return {};
    }
    return answer(conn, body, engine, r, *inputs, *frames);
}

gen_job::MediaHandler ltxVideoHandler(LtxRuns runs, std::optional<std::string> apiKey) {
    // The pipelines and the key are moved into the closure, so the handler does not depend on the
    // caller's objects. Whether the peer may name paths is worked out anew for each connection.
    return [runs = std::move(runs), apiKey = std::move(apiKey)](http::Conn& conn, std::string_view body,
                                                                model_registry::LoadedModel& entry) {
        // The pointer form of dynamic_cast gives null both for another engine type and for an
        // empty slot, so one check covers the two.
        auto* engine = dynamic_cast<LtxVideoEngine*>(entry.media_engines.video->ltx.get());
        if (engine == nullptr) return sendError(conn, 500, "the video engine is not an LTX one");
        return handleVideoLtx(conn, body, *engine, runs, http::localOrKeyed(apiKey, conn.peer()));
    };
}

}  // namespace gen
