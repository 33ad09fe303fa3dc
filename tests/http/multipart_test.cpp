// The multipart/form-data reader: boundaries from Content-Type values, and
// the parts of bodies cut at delimiters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/multipart.h"

namespace multipart_test {

struct BoundaryCase {
    std::string contentType;
    std::optional<std::string> boundary;
};

TEST(MultipartBoundary, FromContentTypeValues) {
    const std::vector<BoundaryCase> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=\"a b\"", "a b"},
        {"MULTIPART/FORM-DATA; BOUNDARY=XyZ", "XyZ"},
        {"multipart/form-data; boundary=abc; charset=x", "abc"},
        {"multipart/form-data; boundary=;x", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"multipart/form-data", std::nullopt},
        {"application/json; boundary=abc", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = multipart::boundaryFromContentType(c.contentType);
        ASSERT_EQ(got.has_value(), c.boundary.has_value()) << c.contentType;
        if (got) EXPECT_EQ(*got, *c.boundary) << c.contentType;
    }
}

TEST(MultipartParam, NameIsNotTakenFromInsideFilename) {
    std::string_view line = "Content-Disposition: form-data; filename=\"a.png\"; name=\"image\"";
    EXPECT_EQ(multipart::paramValue(line, "name="), "image");
    EXPECT_EQ(multipart::paramValue(line, "filename="), "a.png");
    EXPECT_EQ(multipart::paramValue("Content-Disposition: form-data; name=plain; x", "name="), "plain");
    EXPECT_EQ(multipart::paramValue("Content-Disposition: form-data; name=\"\"", "name="), "");
    EXPECT_FALSE(multipart::paramValue("Content-Disposition: form-data; name=", "name=").has_value());
    EXPECT_FALSE(multipart::paramValue("Content-Disposition: form-data; name=\"open", "name=").has_value());
}

std::vector<multipart::Part> partsOf(std::string_view body, std::string_view boundary = "XX") {
    std::vector<multipart::Part> parts;
    multipart::Iterator it(body, boundary);
    while (auto part = it.next()) parts.push_back(*part);
    EXPECT_FALSE(it.next().has_value());
    return parts;
}

TEST(MultipartIterator, ReadsPartsWithTheirHeaders) {
    std::string body =
        "preamble\r\n--XX\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nhello\r\n"
        "--XX\r\ncontent-disposition: form-data; name=\"image\"; filename=\"p.png\"\r\n"
        "Content-Type:  image/png \t\r\n\r\n\x89PNG\r\n--XX--\r\n";
    auto parts = partsOf(body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "prompt");
    EXPECT_EQ(parts[0].data, "hello");
    EXPECT_FALSE(parts[0].filename.has_value());
    EXPECT_EQ(parts[1].name, "image");
    EXPECT_EQ(parts[1].filename, "p.png");
    EXPECT_EQ(parts[1].contentType, "image/png");
    EXPECT_EQ(parts[1].data, "\x89PNG");
}

TEST(MultipartIterator, DelimiterAndDataEdges) {
    // A closing delimiter first yields nothing.
    EXPECT_TRUE(partsOf("--XX--\r\n--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1").empty());
    // A bare line feed after the delimiter still starts the headers.
    auto bare = partsOf("--XX\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XX--");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].data, "v");
    // A header block ended by two bare line feeds is not found.
    EXPECT_TRUE(partsOf("--XX\r\nContent-Disposition: form-data; name=\"a\"\n\nv\r\n--XX--").empty());
    // No header lines at all: the blank line is not recognised.
    EXPECT_TRUE(partsOf("--XX\r\n\r\nv\r\n--XX--").empty());
    // Blanks before the line break end the iteration.
    EXPECT_TRUE(partsOf("--XX \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XX--").empty());
    // Data ending in a bare line feed keeps it; CRLF loses exactly one pair.
    auto ends = partsOf(
        "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\n--XX\r\n"
        "Content-Disposition: form-data; name=\"b\"\r\n\r\nw\r\n\r\n--XX--");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].data, "v\n");
    EXPECT_EQ(ends[1].data, "w\r\n");
    // A last part without a following delimiter runs to the end of the body.
    auto open = partsOf("--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntail");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].data, "tail");
}

TEST(MultipartIterator, LaterHeaderOverridesAndUnnamedPart) {
    auto parts = partsOf(
        "--XX\r\nContent-Disposition: form-data; name=\"first\"\r\nContent-Disposition: form-data; "
        "name=\"second\"\r\n\r\nv\r\n--XX\r\nContent-Type: text/plain\r\n\r\nw\r\n--XX--");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "second");
    EXPECT_EQ(parts[1].name, "");
    EXPECT_EQ(parts[1].contentType, "text/plain");
}

}  // namespace multipart_test
