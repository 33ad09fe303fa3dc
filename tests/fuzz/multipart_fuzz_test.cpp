// A seeded fuzz of the multipart form reader and the readers built on it
// (the model field the router picks, the image-edit form): mutated bodies
// and Content-Type values give parts that are slices of the body in order,
// none holding the delimiter, or a named refusal; the parts taken, written
// out again, read back the same.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "fixtures/byte_mutations.h"
#include "fuzz_support.h"
#include "http/multipart.h"
#include "http/server_routing.h"
#include "media/edit_form.h"

namespace multipart_fuzz_test {

constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kInputs = 3000;
constexpr std::string_view kBoundary = "----vantorFormXyZ";

struct FormPart {
    std::string disposition;  // the Content-Disposition parameters
    std::string type;         // empty: no Content-Type line
    std::string data;
};

std::string form(const std::vector<FormPart>& parts, std::string_view boundary = kBoundary) {
    std::string out;
    for (const FormPart& part : parts) {
        out += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; " + part.disposition + "\r\n";
        if (!part.type.empty()) out += "Content-Type: " + part.type + "\r\n";
        out += "\r\n" + part.data + "\r\n";
    }
    return out + "--" + std::string(boundary) + "--\r\n";
}

std::vector<std::string> seedBodies() {
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    return {
        form({{"name=\"model\"", "", "flux-2-klein"}, {"name=\"prompt\"", "", "a red door"},
              {"name=\"image\"; filename=\"door.png\"", "image/png", png}, {"name=\"size\"", "", "512x512"}}),
        form({{"name=\"prompt\"", "", "two"}, {"name=\"image[]\"; filename=\"a.png\"", "image/png", png},
              {"name=\"image[]\"; filename=\"b.png\"", "image/png", png + png}, {"name=\"n\"", "", "1"},
              {"name=\"response_format\"", "", "b64_json"}}),
        form({{"name=file; filename=speech.wav", "audio/wav", std::string("RIFF\0\0\0\0WAVE", 12)},
              {"name=\"model\"", "", "whisper"}}),
        // Parts separated by bare LF after the delimiter, and no closing delimiter.
        "--" + std::string(kBoundary) + "\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nx\r\n--" +
            std::string(kBoundary) + "\nContent-Disposition: form-data; name=\"mask\"\r\n\r\nm",
    };
}

const std::vector<std::string> kBodyWords = {
    "\r\n", "\r\n\r\n", "\n", "--", "--" + std::string(kBoundary), "--" + std::string(kBoundary) + "--",
    "Content-Disposition: form-data; ", "name=", "filename=", "\"", ";", " ", "Content-Type: ", "image",
    "prompt", "model", "stream", "true",
};

const std::vector<std::string> kContentTypes = {
    "multipart/form-data; boundary=" + std::string(kBoundary),
    "Multipart/Form-Data;boundary=\"" + std::string(kBoundary) + "\"; charset=utf-8",
};

const std::vector<std::string> kTypeWords = {
    "multipart/form-data", "boundary=", "\"", ";", " ", "\t", "\r\n", std::string(71, 'b'),
};

// An empty field (a part without a name) points nowhere.
bool within(std::string_view part, std::string_view whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Characters that mean nothing to the header lines: such names read back as written.
bool plain(std::string_view text) {
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '[' && c != ']')
            return false;
    return true;
}

std::vector<multipart::Part> partsOf(std::string_view body, std::string_view boundary) {
    std::vector<multipart::Part> parts;
    multipart::Iterator it(body, boundary);
    while (auto part = it.next()) {
        parts.push_back(*part);
        if (parts.size() > body.size() + 1) {
            ADD_FAILURE() << "the iteration does not end";
            break;
        }
    }
    return parts;
}

// The parts of a body: slices of it in order, none holding the delimiter.
void checkParts(std::string_view body, std::string_view boundary, const std::vector<multipart::Part>& parts) {
    const std::string delimiter = "--" + std::string(boundary);
    const char* last = body.data();
    for (const multipart::Part& part : parts) {
        EXPECT_TRUE(within(part.data, body) && within(part.name, body));
        EXPECT_TRUE(!part.filename || within(*part.filename, body));
        EXPECT_TRUE(!part.contentType || within(*part.contentType, body));
        EXPECT_GE(part.data.data(), last) << "the parts are not in order";
        last = part.data.data() + part.data.size();
        EXPECT_EQ(part.data.find(delimiter), std::string_view::npos);
    }
}

// The parts written out again with plain header lines read back with the same data, and the same names where they are plain.
void checkRewritten(std::string_view boundary, const std::vector<multipart::Part>& parts) {
    std::vector<FormPart> rewritten;
    for (const multipart::Part& part : parts) {
        std::string disposition = "name=\"" + (plain(part.name) ? std::string(part.name) : "field") + "\"";
        if (part.filename && plain(*part.filename)) disposition += "; filename=\"" + std::string(*part.filename) + "\"";
        rewritten.push_back({disposition, "", std::string(part.data)});
    }
    const std::string body = form(rewritten, boundary);
    const std::vector<multipart::Part> again = partsOf(body, boundary);
    ASSERT_EQ(again.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(again[i].data, parts[i].data);
        EXPECT_TRUE(!plain(parts[i].name) || again[i].name == parts[i].name) << parts[i].name;
        EXPECT_TRUE(!parts[i].filename || !plain(*parts[i].filename) || again[i].filename == parts[i].filename);
    }
}

// The boundary of a Content-Type value: a slice of it, 1 to 70 bytes when it is not quoted.
std::optional<std::string_view> checkedBoundary(std::string_view contentType) {
    const auto boundary = multipart::boundaryFromContentType(contentType);
    if (!boundary) return std::nullopt;
    EXPECT_TRUE(within(*boundary, contentType));
    EXPECT_FALSE(boundary->empty());
    if (boundary->size() > multipart::kMaxBoundary) {
        EXPECT_EQ(boundary->data()[-1], '"') << "an unquoted boundary over 70 bytes";
        return std::nullopt;  // callers refuse it
    }
    return boundary;
}

void checkForm(std::string_view body, std::string_view contentType) {
    (void)http::parseModelFromRequest(body, contentType);
    const auto json = gen::openaiEditFormToJson(body, contentType);
    if (json) {
        EXPECT_TRUE(nlohmann::json::accept(*json)) << "the edit form's JSON does not parse";
    } else {
        EXPECT_FALSE(json.error().name.empty());
    }
    const auto boundary = checkedBoundary(contentType);
    if (!boundary) return;
    const std::vector<multipart::Part> parts = partsOf(body, *boundary);
    checkParts(body, *boundary, parts);
    checkRewritten(*boundary, parts);
}

TEST(MultipartFuzz, EveryBodyGivesSlicesInOrderOrNothing) {
    fuzz::QuietLog quiet;
    const std::vector<std::string> bodies =
        fixtures::fuzzInputs("multipart", {seedBodies(), kBodyWords}, kSeed, kInputs);
    const std::vector<std::string> types = fixtures::byteMutations({kContentTypes, kTypeWords}, kSeed + 1, kInputs / 10);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, bodies[i]));
        checkForm(bodies[i], kContentTypes[i % kContentTypes.size()]);
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, types[i]));
        checkForm(bodies[i], types[i]);
    }
}

}  // namespace multipart_fuzz_test
