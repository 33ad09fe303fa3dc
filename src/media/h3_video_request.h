#pragma once
// The MiniMax-H3 video job: the request's fields checked in a fixed order
// (400 before any stream), the pack's optional LoRA files, first and last
// keyframes, reference media on REF2VA packs, then generation with progress
// events when streaming and the clip written by sendH3Video.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"
#include "models/media_engines.h"

namespace gen {

// The frames of a window the generator runs for a request: the smallest
// 5 + 17k at least max(requested, 5).
std::uint64_t snapToFrameLadder(std::uint32_t requested);

// The request's fields checked in order against the pack (prompt, LoRA
// files, turbo, "width" and "height" (multiples of 32 up to 2048), "steps"
// (1 to 1000), "num_frames" (1 to 1000), "refiner_steps", "chain_windows"),
// or the 400 text of the first that fails. Keyframes and references are
// read by the handler.
std::expected<H3GenRequest, std::string> readH3Request(std::string_view body, const H3VideoEngine& pack);

// The engine is a MiniMax-H3 one (pack and generator present).
base::Result<void> handleVideoH3(http::Conn& conn, std::string_view body, VideoEngine& engine);

}  // namespace gen
