/*
 * Walks the parts of a multipart form once, gathers the known fields in an EditForm and writes
 * them out as one JSON text. applyPart refuses a field by returning an error name, which ends the
 * walk at once; missing fields are looked for after the last part. The form holds views, not
 * copies, so the bytes behind the parts must stay alive until renderJson is done.
 * editFormErrorMessage turns the error names into the client's text.
 */
#include "media/edit_form.h"
#include "base/base64.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_names.h"
#include "base/json_string.h"
#include "http/multipart.h"
#include "media/body_decode.h"
#include "media/image_options.h"

namespace gen {

namespace {

constexpr std::size_t kMaxImages = 4;

struct EditForm {
    std::optional<std::string_view> prompt;
    std::optional<std::string_view> model;
    std::optional<std::string_view> size;
    std::vector<std::string_view> images;
};

// Takes `image[]` and `image[1]` as well. The order of arrival, not the index in the name, decides
// which picture comes first.
bool isImageField(std::string_view name) { return name == "image" || name.starts_with("image["); }

// Applies one part to the form; the error of a refused field.
std::optional<std::string_view> applyPart(const multipart::Part& part, EditForm& form) {
    const std::string_view name = part.name;
    const std::string_view data = part.data;
    if (isImageField(name)) {
        // An empty picture part is skipped and does not count towards kMaxImages.
        if (data.empty()) return std::nullopt;
        if (form.images.size() == kMaxImages) return "TooManyImages";
        form.images.push_back(data);
    } else if (name == "prompt") {
        form.prompt = data;
    } else if (name == "model") {
        if (!data.empty()) form.model = data;
    } else if (name == "size") {
        // An empty value or `auto` leaves the size as it was; if none was set, renderJson writes
        // no size key.
        if (!data.empty() && data != "auto") form.size = data;
    } else if (name == "mask") {
        if (!data.empty()) return "MaskUnsupported";
    } else if (name == "stream") {
        if (data == "true") return "StreamUnsupported";
    }
    return refusedImageOption(name, data);
}

// Needs a prompt and at least one image, both used here without a test; openaiEditFormToJson
// checks them before the call.
std::string renderJson(const EditForm& form) {
    std::string out;
    out.reserve(164);
    out += "{\"mode\":\"edit\",\"prompt\":";
    base::appendJsonString(out, *form.prompt);
    if (form.model) {
        out += ",\"model\":";
        base::appendJsonString(out, *form.model);
    }
    if (form.size) {
        out += ",\"size\":";
        base::appendJsonString(out, *form.size);
    }
    // Base64 text has no quote or backslash, so it needs no JSON escaping. Of three pictures the
    // first goes here and the other two into ref_images.
    out += ",\"image\":\"";
    base::appendBase64(out, form.images[0]);
    out += '"';
    if (form.images.size() > 1) {
        out += ",\"ref_images\":[";
        for (std::size_t i = 1; i < form.images.size(); ++i) {
            if (i > 1) out += ',';
            out += '"';
            base::appendBase64(out, form.images[i]);
            out += '"';
        }
        out += ']';
    }
    out += '}';
    out.shrink_to_fit();
    return out;
}

}  // namespace

base::Result<std::string> openaiEditFormToJson(std::string_view body, std::string_view contentType) {
    auto boundary = multipart::boundaryFromContentType(contentType);
    if (!boundary || boundary->empty() || boundary->size() > multipart::kMaxBoundary) return base::fail("NotMultipart");
    EditForm form;
    multipart::Iterator parts(body, *boundary);
    while (auto part = parts.next()) {
        if (auto refused = applyPart(*part, form)) return base::fail(std::string(*refused));
    }
    // Coming after the walk, these checks give way to a refused field: a form with a filled mask
    // and no prompt ends as MaskUnsupported.
    if (!form.prompt || form.prompt->empty()) return base::fail("MissingPrompt");
    if (form.images.empty()) return base::fail("MissingImage");
    return renderJson(form);
}

std::string_view editFormErrorMessage(std::string_view errorName) {
    if (auto option = imageOptionMessage(errorName)) return *option;
    // A name with no row falls through to the last return, so a new error name needs its row here
    // and the array's count raised with it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMessages{{
        {base::errors::kOutOfMemory, "out of memory"},
        {"NotMultipart", "/v1/images/edits expects multipart/form-data with a 'boundary' parameter"},
        {"MissingPrompt", "missing required form field 'prompt'"},
        {"MissingImage", "missing required form field 'image' (the picture to edit)"},
        {"TooManyImages", "too many 'image' parts (at most 4: the edited source plus 3 references)"},
        {"MaskUnsupported",
         "'mask' is not supported: this server's editors are maskless in-context models (describe the change in the "
         "prompt instead)"},
        {"StreamUnsupported",
         "'stream' is not supported on /v1/images/edits (use /v1/images/generations for SSE progress)"},
    }};
    for (const auto& [name, message] : kMessages)
        if (name == errorName) return message;
    return "out of memory";
}

}  // namespace gen
