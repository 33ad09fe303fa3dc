#pragma once
// The OpenAI image-edit form (POST /v1/images/edits, multipart/form-data)
// turned into the JSON body of an image job, refusing the options this
// server cannot honour.
#include <string>
#include <string_view>

#include "base/error.h"

namespace gen {

// The JSON body {"mode":"edit","prompt":..,["model":..],["size":..],"image":<base64>,
// ["ref_images":[<base64>..]]} of a form. Errors: NotMultipart, MissingPrompt,
// MissingImage, TooManyImages, MaskUnsupported, MultipleChoicesUnsupported,
// UrlResponseUnsupported, OutputFormatUnsupported, StreamUnsupported.
base::Result<std::string> openaiEditFormToJson(std::string_view body, std::string_view contentType);

// The client-facing text of a conversion error.
std::string_view editFormErrorMessage(std::string_view errorName);

}  // namespace gen
