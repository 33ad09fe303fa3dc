#pragma once
// The generation fields of an LTX video request: read from the raw body,
// defaulted, normalised and checked in a fixed order, the first failing
// check answering with its status and text before anything is streamed.
// Reading also touches the engine where a field needs one of its parts: the
// x2 upsamplers are loaded, the request's LoRA set is attached. Beside it,
// the reader of a raw RGB24 clip (resume_video_path).
//
//   auto request = gen::readLtxRequest(body, engine, peerMayNamePaths);
//   if (!request) return gen::sendError(conn, request.error().status, request.error().text);
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mx/array.h"
#include "video/ltx_sampler.h"

namespace gen {

class LtxVideoEngine;

enum class LtxPipeline : std::uint8_t { oneStage, twoStage, twoStageHq };

// "one_stage", "two_stage" or "two_stage_hq".
std::string_view pipelineName(LtxPipeline pipeline);

// A refused request: its HTTP status and message.
struct LtxRefusal {
    std::uint16_t status = 400;
    std::string text;
};

// The selective re-render of a resumed clip.
struct LtxRepair {
    bool only = false, smear = false, spatial = false, fullRegen = false, timeVarying = false;
    float q = 0.8f;
    std::uint32_t bridge = 6, grow = 2, hold = 4;
    float freezeThreshold = 0.6f;
    std::uint32_t freezeGrow = 2, feather = 0;
};

struct LtxVideoRequest {
    std::string prompt;
    std::uint32_t numFrames = 9, height = 256, width = 384;
    std::uint64_t seed = 42;
    float frameRate = 24.0f;
    LtxPipeline pipeline = LtxPipeline::oneStage;
    ltx_video::GuiderParams video, audio;
    std::uint32_t steps = 30, stage2Steps = 0;
    bool stream = false;

    bool upscale = false, temporal = false;
    std::uint32_t refineSteps = 0;
    float refineFrom = 1.0f;
    bool refineFromGiven = false;
    std::optional<std::vector<float>> refineSigmas, sigmas;

    std::optional<mx::array> resumeVideo;  // [1, 3, F, H, W] bfloat16 in [-1, 1]
    std::optional<std::string> saveLatentPath, checkpointPath, resumeLatentPath;
    std::uint32_t checkpointEvery = 0, resumeStep = 0;
    LtxRepair repair;

    std::optional<std::string> outputRgbPath, outputAudioPath;
    std::vector<std::string> loraPaths;
    std::vector<float> loraScales;
};

// The request's fields in order, against the engine. peerMayNamePaths says
// whether the client may name files for the server to write or read (the
// server's local-or-keyed rule); without it a path field is refused with 403.
std::expected<LtxVideoRequest, LtxRefusal> readLtxRequest(std::string_view body, LtxVideoEngine& engine,
                                                          bool peerMayNamePaths);

// A headerless RGB24 clip of exactly frames × height × width × 3 bytes at an
// absolute path, as [1, 3, frames, height, width] bfloat16 with byte v at
// v / 127.5 − 1; none for any other path, size or read failure.
std::optional<mx::array> loadRawVideoBCFHW(const std::string& path, std::uint32_t frames, std::uint32_t height,
                                           std::uint32_t width);

}  // namespace gen
