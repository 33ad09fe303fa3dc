#pragma once
// The body of an image job (/v1/images/generations, and /v1/images/edits
// after the form conversion): the fields read from the raw body and checked
// against the loaded backend, the edit and variation images, the LoRA set,
// generation with progress events when streaming, the content-safety gate,
// and the PNG as base64 in one JSON body, or, streamed, in the server's own
// final event followed by the one the OpenAI client's types name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server_conn.h"
#include "media/body_scan.h"
#include "models/media_engines.h"

namespace gen {

// The side asked for when "size" is absent, before the backend's rules.
inline constexpr std::uint32_t kDefaultImageSide = 1024;
inline constexpr CountBound kImageSteps{"steps", 4, 1, 1000};

// A request as read from the body. Its request's prompt and rawImages view
// the owned fields beside it once readImageJob has filled it.
struct ImageJob {
    ImageJob() = default;
    ImageJob(const ImageJob&) = delete;
    ImageJob& operator=(const ImageJob&) = delete;

    std::string prompt;
    bool sizeGiven = false;
    bool edit = false;
    std::vector<std::string> rawImages;
    ImageRequest request;
};

// Every check before the LoRA set and generation, against the backend's
// rules and readiness, in order: the prompt, "size" (WIDTHxHEIGHT, sides
// from 1 to kMaxImageSide, normalised by the rules), "steps" (kImageSteps),
// the mode and its images, the conditioning fields. Fills `job`; the 400
// text of the first check that fails.
std::optional<std::string> readImageJob(std::string_view body, const ImageBackend& backend, ImageJob& job);

// Writes the whole answer; a returned error means nothing (or only the stream head) was written.
base::Result<void> handleImage(http::Conn& conn, std::string_view body, ImageEngine& engine);

}  // namespace gen
