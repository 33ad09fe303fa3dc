#pragma once
// The body of an image job (/v1/images/generations, and /v1/images/edits
// after the form conversion): the fields read from the raw body and checked
// against the loaded backend, the edit and variation images, the LoRA set,
// generation with progress events when streaming, the content-safety gate,
// and the PNG as base64 in one JSON body or one final event.
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"
#include "models/media_engines.h"

namespace gen {

// Writes the whole answer; a returned error means nothing (or only the stream head) was written.
base::Result<void> handleImage(http::Conn& conn, std::string_view body, ImageEngine& engine);

}  // namespace gen
