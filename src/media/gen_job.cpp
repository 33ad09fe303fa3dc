/*
 * Takes media generation requests from the route to the answer, and does the mesh job itself. A
 * route set by installMediaHandlers calls handleGen, which checks the entry and gives genJobRun to
 * the scheduler; genJobRun calls dispatch, which hands over to the handler for the kind and
 * engine. handleGen answers what fails before the job runs, genJobRun what dispatch throws or
 * reports as a wrong modality. Once a stream's head is out the status can no longer change, so
 * later failures travel as events.
 */
#include "media/gen_job.h"
#include "base/base64.h"

#include <fmt/format.h>

#include <exception>
#include <new>

#include "base/error_names.h"
#include "base/logger.h"
#include "http/server_response.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/edit_form.h"
#include "media/gen_sse.h"
#include "media/h3_video_request.h"
#include "media/image_request.h"
#include "media/speech_music_jobs.h"
#include "media/textured_mesh.h"
#include "mesh/hunyuan3d_dit.h"
#include "media/image_inputs.h"
#include "media/result_writer.h"
#include "scheduler/scheduler.h"

namespace gen_job {

namespace {

constexpr std::string_view kWrongModalityMessage =
    "Target model does not support this media modality. Load the matching image/audio/video/3D model and target it "
    "by id.";

// Speech and music share the audio modality; dispatch tells them apart later by the kind of the
// audio engine.
gen::Modality modalityOf(GenJobKind kind) {
    switch (kind) {
        case GenJobKind::image: return gen::Modality::image;
        case GenJobKind::speech:
        case GenJobKind::music: return gen::Modality::audio;
        case GenJobKind::video: return gen::Modality::video;
        case GenJobKind::mesh: break;
    }
    return gen::Modality::mesh;
}

// The message of a backend this build lacks, when the entry's model is one of the kind's modality.
const gen::UnavailableEngine* unavailableFor(const model_registry::LoadedModel& entry, GenJobKind kind) {
    // Bound by reference because the returned pointer leads into the entry; a pointer into a local
    // copy would dangle.
    const auto& unavailable = entry.media_engines.unavailable;
    return unavailable && unavailable->modality == modalityOf(kind) ? &*unavailable : nullptr;
}

bool hasEngineFor(const model_registry::LoadedModel& entry, GenJobKind kind) {
    const gen::MediaEngines& e = entry.media_engines;
    // An engine this build lacks counts as present, so the request gets past the modality check
    // and dispatch can answer 501 with the engine's own message.
    if (unavailableFor(entry, kind) != nullptr) return true;
    switch (kind) {
        case GenJobKind::image: return e.image != nullptr;
        case GenJobKind::speech:
        case GenJobKind::music: return e.audio != nullptr;
        case GenJobKind::video: return e.video != nullptr;
        case GenJobKind::mesh: break;
    }
    return e.mesh != nullptr;
}

base::Result<void> sendSchedulerNotReady(http::Conn& conn) {
    return http::sendErrorResponse(conn, "503 Service Unavailable", "internal_error", "Scheduler not ready", 503);
}

base::Result<void> sendWrongModality(http::Conn& conn) {
    return http::sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", kWrongModalityMessage, 400);
}

base::Result<void> callHandler(const MediaHandler& handler, GenJobKind kind, const GenJobArgs& args) {
    // An unset handler ends as a 501 that names the kind, for example "speech generation is not
    // available in this server build".
    if (!handler)
        return gen::sendError(args.conn, 501, fmt::format("{} generation is not available in this server build",
                                                          kindName(kind)));
    return handler(args.conn, args.body, args.entry);
}

base::Result<void> dispatch(const GenJobArgs& args, const MediaHandlers& handlers) {
    const gen::MediaEngines& engines = args.entry.media_engines;
    // Checked again although handleGen did so before queueing, because the switch below
    // dereferences the engine pointers. Nothing has been sent yet, so genJobRun can still answer
    // this error.
    if (!hasEngineFor(args.entry, args.kind)) return base::fail(base::errors::kWrongModality);
    // Must come before the switch: hasEngineFor is also true for an unavailable engine, whose
    // pointer may be null.
    if (const gen::UnavailableEngine* unavailable = unavailableFor(args.entry, args.kind))
        return gen::sendError(args.conn, 501, unavailable->message);
    switch (args.kind) {
        case GenJobKind::image: return gen::handleImage(args.conn, args.body, *engines.image);
        case GenJobKind::speech:
            // The entry only promises some audio engine, so its kind decides: Kokoro goes to the
            // installed handler, a music generator is refused with the right path, and Qwen3-TTS
            // is served below.
            switch (engines.audio->kind()) {
                case gen::AudioKind::kokoro: return callHandler(handlers.kokoroSpeech, args.kind, args);
                case gen::AudioKind::aceStep:
                    return gen::sendError(args.conn, 400,
                                          "loaded audio model is a music generator; POST /v1/audio/music-generations");
                case gen::AudioKind::qwen3Tts: break;
            }
            return gen::handleTtsSpeech(args.conn, args.body, *engines.audio);
        case GenJobKind::music:
            if (engines.audio->kind() != gen::AudioKind::aceStep)
                return gen::sendError(args.conn, 400, "loaded audio model is a TTS voice; POST /v1/audio/speech");
            return gen::handleMusic(args.conn, args.body, *engines.audio);
        case GenJobKind::video:
            if (engines.video->isMinimaxH3()) return gen::handleVideoH3(args.conn, args.body, *engines.video);
            return callHandler(handlers.ltxVideo, args.kind, args);
        case GenJobKind::mesh: break;
    }
    return handleMesh(args.conn, args.body, *engines.mesh);
}

}  // namespace

// Checks run in the order of the code and the first failure is the answer, so a bad picture hides
// a bad step count. Steps and octree resolution are refused when out of bounds, while an
// unreadable seed or guidance falls back to its default.
std::expected<MeshRequest, std::string> readMeshRequest(std::string_view body, bool hasPaint) {
    MeshRequest r;
    auto raw = gen::extractJsonString(body, "image");
    if (!raw) return std::unexpected("missing 'image' (base64 PNG/JPEG of the subject)");
    // extractJsonString keeps escapes, so a base64 text sent with `\/` has to be unescaped before
    // it is decoded.
    std::string text = gen::jsonUnescape(*raw);
    if (text.empty()) return std::unexpected("empty 'image'");
    auto bytes = gen::pictureBytes(text);
    if (!bytes) return std::unexpected(gen::pictureRefusal("'image'", bytes.error()));
    auto picture = gen::decodeImageToRgba(*bytes);
    if (!picture) return std::unexpected(gen::pictureRefusal("'image'", picture.error()));
    r.picture = std::move(*picture);
    auto steps = gen::countField(body, kMeshSteps);
    if (!steps) return std::unexpected(std::move(steps.error()));
    // The narrowing keeps the value only as long as the upper bound in kMeshSteps fits 32 bits;
    // the same holds for the octree resolution.
    r.params.steps = static_cast<std::uint32_t>(*steps);
    auto octree = gen::countField(body, kOctreeResolution);
    if (!octree)
        return std::unexpected(fmt::format("'{}' must be in [{},{}]", kOctreeResolution.key, kOctreeResolution.least,
                                           kOctreeResolution.most));
    r.params.octreeResolution = static_cast<std::uint32_t>(*octree);
    // extractJsonInt takes bare digits only, so `-1` or a quoted `"7"` counts as absent and gives
    // 42.
    r.params.seed = gen::extractJsonInt(body, "seed").value_or(42);
    const double guidance = gen::extractJsonFloat(body, "guidance_scale").value_or(5.0);
    // Both ends are allowed: 0 and 20 pass, 20.5 is refused. Text that is no number never gets
    // here, as it has already become 5.0.
    if (!(guidance >= 0.0 && guidance <= 20.0)) return std::unexpected("'guidance_scale' must be in [0,20]");
    r.params.guidance = static_cast<float>(guidance);
    r.texture = gen::bodyWantsTrue(body, "texture");
    // Refused here, before the generation starts, so no shape is computed for a texture that
    // cannot be painted.
    if (r.texture && !hasPaint)
        return std::unexpected(
            "texture requested but the paint weights are not installed (run "
            "tests/convert_hunyuan3d_paint_weights.py, or set HY3D_PAINT_DIR)");
    r.stream = gen::bodyWantsTrue(body, "stream");
    return r;
}

std::string_view kindName(GenJobKind kind) {
    switch (kind) {
        case GenJobKind::image: return "image";
        case GenJobKind::speech: return "speech";
        case GenJobKind::music: return "music";
        case GenJobKind::video: return "video";
        case GenJobKind::mesh: break;
    }
    return "mesh";
}

// The request is read in full before the first byte goes out, so a bad field gets a plain 400 even
// when a stream was asked for. From the stream's head on, both the result and a failure are sent
// as events.
base::Result<void> handleMesh(http::Conn& conn, std::string_view body, gen::MeshEngine& engine) {
    auto request = readMeshRequest(body, engine.hasPaint());
    if (!request) return gen::sendError(conn, 400, request.error());
    const MeshRequest& r = *request;
    const gen::RgbaPicture& picture = r.picture;
    base::logging::info("[mesh] generating steps={} res={} guidance={} seed={} texture={} stream={} from {}x{} image",
                        r.params.steps, r.params.octreeResolution, r.params.guidance, r.params.seed, r.texture,
                        r.stream, picture.width, picture.height);

    gen_sse::StreamCtx ctx(conn, r.stream);
    if (r.stream)
        if (auto head = conn.streamBytes(gen_sse::kStreamHead); !head) return head;
    const gen::RgbaImage image{picture.pixels, picture.width, picture.height};
    auto glb = r.texture ? gen::paintedGlb(engine, image, r.params, body, ctx)
                         : engine.generator->generateGlb(image, r.params, ctx);
    if (!glb) {
        // A cancelled job has no client left to answer, so it returns success and genJobRun logs
        // no failure.
        if (glb.error().name == base::errors::kCancelled) {
            base::logging::info("[mesh] generation cancelled \u2014 client disconnected");
            return {};
        }
        base::logging::err("[mesh] generation failed: {}", glb.error().name);
        // The engine's own bound on the steps, in case a caller passed it by.
        const bool refused = glb.error().name == "BadSteps";
        // Only BadSteps shows its detail to the client, with status 400; other failures give a
        // general text with 500, and their name goes to the log. The view stays valid because glb
        // outlives it.
        const std::string_view text = refused ? std::string_view(glb.error().detail) : "generation failed";
        // The head has already gone out with its status, so the error is sent as an event and the
        // job counts as done.
        if (r.stream) {
            gen_sse::sendError(conn, text);
            return {};
        }
        return gen::sendError(conn, refused ? 400 : 500, text);
    }
    base::logging::info("[mesh] -> {} GLB bytes", glb->size());
    if (r.stream) {
        // The JSON is put together by hand, which works because base64 has no character that needs
        // escaping.
        std::string data = "{\"type\":\"complete\",\"format\":\"glb\",\"data\":\"";
        base::appendBase64(data, *glb);
        data += "\"}";
        return conn.event("", data);
    }
    std::string json = "{\"created\":0,\"format\":\"glb\",\"data\":\"";
    base::appendBase64(json, *glb);
    json += "\"}";
    return gen::sendBytesJson(conn, json);
}

// What a job that threw answers: 500 with the reason before any of its answer
// went out, else the stream's error event.
void answerThrownJob(const GenJobArgs& args, std::uint64_t outputsBefore, std::string_view reason) {
    const std::string message = fmt::format("{} generation failed: {}", kindName(args.kind), reason);
    base::logging::err("[gen] {}", message);
    // The counter is compared with its value at the job's start, not with zero, so output counted
    // earlier on this connection does not matter.
    if (args.conn.outputs == outputsBefore) (void)gen::sendError(args.conn, 500, message);
    else gen_sse::sendError(args.conn, message);
}

void genJobRun(const GenJobArgs& args, const MediaHandlers& handlers) {
    // Taken before dispatch, because answerThrownJob needs it to tell whether part of an answer
    // has already gone out.
    const std::uint64_t outputsBefore = args.conn.outputs;
    base::Result<void> done;
    // Exceptions from dispatch become an answer here instead of passing into the scheduler.
    // bad_alloc is caught first because it derives from std::exception, whose handler would
    // otherwise take it.
    try {
        done = dispatch(args, handlers);
    } catch (const std::bad_alloc&) {
        return answerThrownJob(args, outputsBefore, "out of memory");
    } catch (const std::exception& e) {
        return answerThrownJob(args, outputsBefore, e.what());
    } catch (...) {
        return answerThrownJob(args, outputsBefore, "an unknown exception");
    }
    if (done) return;
    // Other errors are only logged: the handler may already have sent something, and a second
    // answer would corrupt the response.
    base::logging::warn("[gen] {} job failed: {}", kindName(args.kind), done.error().name);
    // The engine went away between queueing and running: the client still gets an answer.
    if (done.error().name == base::errors::kWrongModality) (void)sendWrongModality(args.conn);
}

base::Result<void> handleGen(scheduler::Scheduler* scheduler, http::Conn& conn, std::string_view body,
                             model_registry::LoadedModel& entry, GenJobKind kind, const MediaHandlers& handlers) {
    if (scheduler == nullptr) return sendSchedulerNotReady(conn);
    if (!hasEngineFor(entry, kind)) return sendWrongModality(conn);
    const GenJobArgs args{conn, body, entry, kind};
    // The lambda borrows args and handlers from this frame, so it relies on runMediaJob returning
    // only once the job has run or will not run any more. genJobRun returns nothing, so `ran`
    // carries the scheduler's errors and not the job's.
    auto ran = scheduler->runMediaJob(&entry, [&] { genJobRun(args, handlers); });
    // Refused at shutdown, or completed unrun by it: the client is told so.
    if (!ran && ran.error().name == base::errors::kShutdown) return http::sendShuttingDown(conn);
    return ran;
}

void installMediaHandlers(http::Handlers& routes, scheduler::Scheduler* scheduler, MediaHandlers handlers) {
    // The routes outlive this call, so they share ownership of one handler set. The scheduler is
    // held as a plain pointer and must live as long as the routes do.
    auto shared = std::make_shared<const MediaHandlers>(std::move(handlers));
    auto route = [&](std::string key, GenJobKind kind) {
        routes.routes[std::move(key)] = [scheduler, shared, kind](http::RequestContext& ctx) -> base::Result<void> {
            // With no leased model there is no entry to check or run, and the answer is a 503.
            if (ctx.lease == nullptr || ctx.lease->entry == nullptr) return sendSchedulerNotReady(ctx.conn);
            return handleGen(scheduler, ctx.conn, ctx.request.body, *ctx.lease->entry, kind, *shared);
        };
    };
    route("POST /v1/images/generations", GenJobKind::image);
    route("POST /v1/audio/speech", GenJobKind::speech);
    route("POST /v1/audio/music-generations", GenJobKind::music);
    route("POST /v1/video/generations", GenJobKind::video);
    route("POST /v1/3d/generations", GenJobKind::mesh);
    routes.routes["POST /v1/images/edits"] = [scheduler, shared](http::RequestContext& ctx) -> base::Result<void> {
        // The form is converted before the lease is checked, so a malformed one gets its 400 even
        // when no model is leased.
        auto json = gen::openaiEditFormToJson(ctx.request.body, ctx.request.contentType);
        if (!json)
            return http::sendErrorResponse(ctx.conn, "400 Bad Request", "invalid_request_error",
                                           gen::editFormErrorMessage(json.error().name), 400);
        if (ctx.lease == nullptr || ctx.lease->entry == nullptr) return sendSchedulerNotReady(ctx.conn);
        // From here an edit is an ordinary image job, marked by `"mode":"edit"` in its body.
        // handleGen gets a view of the local json, which lives until the call returns.
        return handleGen(scheduler, ctx.conn, *json, *ctx.lease->entry, GenJobKind::image, *shared);
    };
}

}  // namespace gen_job
