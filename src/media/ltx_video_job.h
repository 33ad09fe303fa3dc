#pragma once
// The LTX video job: the request read and refused before anything is
// streamed, the event-stream head when asked for, in staged mode the prompt
// encoded outside the pipeline (or taken from the embedding cache) so that
// the text encoder and the transformer never share memory, the one-stage or
// two-stage run, and the answer: the frames as raw RGB24 and the soundtrack
// (the request's own, trimmed to the clip, or the generated one) as 16-bit
// PCM, base64 in one JSON body or the final event, or written to the files
// the request named.
//
//   handlers.ltxVideo = gen::ltxVideoHandler(runs, serve.apiKey);
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"
#include "media/gen_job.h"
#include "media/ltx_embed_cache.h"
#include "media/ltx_video_inputs.h"
#include "media/ltx_video_request.h"
#include "models/media_engines.h"
#include "video/ltx_config.h"
#include "video/ltx_pipeline.h"

namespace gen {

// Everything a pipeline run is handed for one request.
struct LtxRun {
    const LtxVideoRequest& request;
    const LtxInputs& inputs;
    // The engine's model record with the request's generation fields written in.
    const ltx_video::LtxConfig& options;
    // Staged one-stage runs: the prompt contexts the handler encoded (null: the run encodes).
    const CachedEmbeds* embeds = nullptr;
    float firstFrameStrength = 1.0f;
    bool tiledDecode = false;
};

// A pipeline over the engine; Cancelled when the hooks report the client gone.
using LtxPipelineRun = std::function<base::Result<ltx_video::VideoFrames>(LtxVideoEngine& engine, const LtxRun& run,
                                                                          ProgressHooks& hooks)>;

struct LtxRuns {
    LtxPipelineRun oneStage, twoStage;
};

// Samples clamped to [-1, 1] (NaN as 1), times 32767, rounded half away
// from zero, as signed 16-bit little-endian bytes.
std::string f32ToPcm16leBytes(std::span<const float> samples);

// The request's own soundtrack cut to the clip: stereo when it had more than
// two channels, at most frames / fps seconds of whole frames.
struct Soundtrack {
    std::vector<float> samples;  // interleaved
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
};
Soundtrack passthroughSoundtrack(const wav::Audio& input, std::uint32_t frames, double fps);

// The job on an LTX engine. peerMayNamePaths: the client may name files (see readLtxRequest).
base::Result<void> handleVideoLtx(http::Conn& conn, std::string_view body, LtxVideoEngine& engine, const LtxRuns& runs,
                                  bool peerMayNamePaths);

// The media handler of LTX video jobs: the entry's LTX engine, paths allowed
// from loopback clients, or from any when the server has an API key.
gen_job::MediaHandler ltxVideoHandler(LtxRuns runs, std::optional<std::string> apiKey);

}  // namespace gen
