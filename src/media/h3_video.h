#pragma once
// MiniMax-H3 packs: the configuration's task list, the component files and
// the writer of a generated clip (raw RGB24 frames and 16-bit PCM stereo,
// base64 inside one JSON body or one final server-sent event).
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"
#include "models/media_engines.h"

namespace gen {

// True when the text parses as JSON whose top-level "tasks" array holds the string "ref2va".
bool h3ConfigDeclaresRef2va(std::string_view configText);

// The pack at `folder` (it loads no weights): ref2va from its config.json
// when the path is absolute and the file reads within 1 MiB, else false.
H3VideoEngine loadH3VideoEngine(const std::string& folder);

// Whether the folder joined with the name (one "/" between them) is a file of at least one byte.
bool hasPackFile(std::string_view folder, std::string_view name);

// "<folder>/<file>" for the six component files.
H3PackPaths packPaths(const H3VideoEngine& engine);

// The clip as JSON ({"created":0,"frames":..,...}) or, when streaming, as the
// final event ("data: {"type":"complete",...}"): frames, height, width, fps
// 24, format "rgb8" and the frames as base64 bytes trunc((v + 1) × 127.5)
// computed in the video's own element type, then with audio the
// sample rate 32000, 2 channels, "pcm_s16le" and the samples (left, right),
// each trunc(clamp(v, -1, 1) × 32767). Values that are not finite write 0.
// Errors: NoPixelData, NoAudioData, and the connection's.
base::Result<void> sendH3Video(http::Conn& conn, const H3Result& result, bool stream);

}  // namespace gen
