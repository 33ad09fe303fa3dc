#pragma once
// Media jobs: the endpoint that checks the target model's engine slot and
// queues the job on the inference thread, and the runner that dispatches it
// there to the handler of its kind. The handler writes the whole response.
//
//   gen_job::installMediaHandlers(serve.handlers, &sched, gen_job::MediaHandlers{});
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "media/body_scan.h"
#include "media/image_inputs.h"
#include "mesh/hunyuan3d_dit.h"
#include "models/model_registry.h"

namespace scheduler {
class Scheduler;
}

namespace gen_job {

enum class GenJobKind : std::uint8_t { image = 0, speech = 1, music = 2, video = 3, mesh = 4 };

// "image", "speech", "music", "video" or "mesh".
std::string_view kindName(GenJobKind kind);

// A handler that writes the complete response of one job on the inference thread.
using MediaHandler =
    std::function<base::Result<void>(http::Conn& conn, std::string_view body, model_registry::LoadedModel& entry)>;

// The handlers of the job kinds whose engines other modules provide. An empty
// one answers 501: its engine is not part of this build.
struct MediaHandlers {
    MediaHandler kokoroSpeech;  // speech on a Kokoro voice
    MediaHandler ltxVideo;      // video on LTX
};

struct GenJobArgs {
    http::Conn& conn;
    std::string_view body;
    model_registry::LoadedModel& entry;
    GenJobKind kind;
};

// Runs one job on the inference thread: dispatch on the kind and the loaded
// engine (images, Qwen3-TTS speech, ACE-Step music, MiniMax-H3 video and
// meshes are handled here; a backend the build lacks is answered 501 with its
// message); a handler error is logged "[gen] <kind> job failed: <Error>".
void genJobRun(const GenJobArgs& args, const MediaHandlers& handlers);

// An image-to-3D request as read from the body.
struct MeshRequest {
    gen::RgbaPicture picture;
    gen::MeshParams params;
    bool texture = false;
    bool stream = false;
};

// The counts of an image-to-3D request.
inline constexpr gen::CountBound kMeshSteps{"steps", 30, hunyuan3d::kMinSteps, hunyuan3d::kMaxSteps};
inline constexpr gen::CountBound kOctreeResolution{"octree_resolution", 256, 64, 512};

// The request's fields in order ("image" decoded, "steps" (kMeshSteps),
// "octree_resolution" (kOctreeResolution), "seed", "guidance_scale",
// "texture" against the paint weights), or the 400 text of the first
// invalid one.
std::expected<MeshRequest, std::string> readMeshRequest(std::string_view body, bool hasPaint);

// The image-to-3D handler: validation (400), the shape or painted mesh, the GLB as
// JSON or as the final event of a stream.
base::Result<void> handleMesh(http::Conn& conn, std::string_view body, gen::MeshEngine& engine);

// Queues a job for the entry and waits until it has run. Answers itself when
// there is no scheduler (503), when the entry has no engine for the kind
// (400) and when the server is shutting down (503).
base::Result<void> handleGen(scheduler::Scheduler* scheduler, http::Conn& conn, std::string_view body,
                             model_registry::LoadedModel& entry, GenJobKind kind, const MediaHandlers& handlers);

// Installs the media routes (image generations and edits, speech, music, video, 3D).
void installMediaHandlers(http::Handlers& routes, scheduler::Scheduler* scheduler, MediaHandlers handlers);

}  // namespace gen_job
