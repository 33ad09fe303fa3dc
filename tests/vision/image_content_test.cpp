// Image and audio parts: data-URL rules, decoding of PNG, JPEG and WebP,
// transparency, the per-family preparation and the pixel limit.
#include "vision/image_content.h"

#include <gtest/gtest.h>

#include "fixtures/image_bombs.h"
#include "fixtures/image_files.h"

// Part of the stb library, declared only with its implementation.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);
#ifndef STBIW_FREE
#define STBIW_FREE(p) free(p)
#endif

#include <cstdlib>
#include <cstring>

namespace image_content_test {

std::string base64(const std::string& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < w * h; ++i) out.insert(out.end(), {r, g, b});
    return out;
}

std::string dataUrl(const std::string& subtype, const std::string& bytes) {
    return "data:image/" + subtype + ";base64," + base64(bytes);
}

const http::ImageOptions kFixed{};

http::ImageOptions family(http::ImageFamily f) {
    http::ImageOptions o;
    o.family = f;
    return o;
}

// Only inline data URLs give images; every other URL is an error whose
// detail, read after the image's name, says what was wrong and what to send.
TEST(ImageContent, OnlyInlineDataUrlsGiveImages) {
    const std::string image = fixtures::pngFile(4, 4, 3, solid(4, 4, 10, 20, 30));
    EXPECT_TRUE(http::parseImageUrlContent(dataUrl("png", image), kFixed));
    const std::string dataUrls = "images are sent as data URLs (data:image/png;base64,...): the server fetches nothing";
    struct Case {
        std::string url, name, detail;
    } cases[] = {
        {"https://example.invalid/cat.png", "RemoteImageUrl", "is a remote URL: " + dataUrls},
        {"http://example.invalid/cat.png", "RemoteImageUrl", "is a remote URL: " + dataUrls},
        {base64(image), "NotDataUrl", "is not a data URL: " + dataUrls},  // bare base64
        {"data:image/png," + base64(image), "NotDataUrl", "is a data URL without base64 data: " + dataUrls},
        {"data:audio/wav;base64," + base64(image), "NotImageDataUrl",
         "is a data URL of something other than an image: " + dataUrls},
        {"data:image/png;base64,abc", "InvalidBase64", "has base64 data that does not decode"},  // not a multiple of 4
        {dataUrl("png", "not an image at all"), "UndecodableImage",
         "does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
    };
    for (const Case& c : cases) {
        auto result = http::parseImageUrlContent(c.url, kFixed);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().name, c.name) << c.url;
        EXPECT_EQ(result.error().detail, c.detail) << c.url;
    }
}

// The content decides the format, whatever the subtype says.
TEST(ImageContent, DecodesPngJpegAndWebpToFixedSizePlanes) {
    const auto rgb = solid(40, 20, 200, 100, 50);
    for (const auto& [name, bytes] :
         {std::pair{"png", fixtures::pngFile(40, 20, 3, rgb)}, std::pair{"jpeg", fixtures::jpegFile(40, 20, rgb)},
          std::pair{"webp", fixtures::webpFile(40, 20, rgb)}}) {
        SCOPED_TRACE(name);
        auto image = http::parseImageUrlContent(dataUrl("png", bytes), kFixed);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, 768u);
        EXPECT_EQ(image->height, 768u);
        EXPECT_EQ(image->grid_h, 0u);
        ASSERT_EQ(image->pixels.size(), 3u * 768 * 768);
        const std::size_t plane = 768 * 768;
        EXPECT_NEAR(image->pixels[123], 200 / 255.0f, 0.02f);
        EXPECT_NEAR(image->pixels[plane + 456], 100 / 255.0f, 0.02f);
        EXPECT_NEAR(image->pixels[2 * plane + 789], 50 / 255.0f, 0.02f);
    }
}

TEST(ImageContent, TransparencyIsCompositedOverWhite) {
    // 2 × 2 RGBA: top-left fully transparent black, top-right half-transparent red.
    const std::vector<std::uint8_t> rgba = {0, 0, 0, 0, 255, 0, 0, 128, 0, 0, 255, 255, 0, 255, 0, 255};
    auto image = http::decodeImageToPixels(fixtures::pngFile(2, 2, 4, rgba), kFixed);
    ASSERT_TRUE(image.has_value());
    const std::size_t plane = 768 * 768;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(image->pixels[c * plane], 1.0f);  // white
    // Red over white at alpha 128: (255·128 + 127·255) / 255 = 255, (0 + 127·255) / 255 = 127.
    EXPECT_EQ(image->pixels[767], 1.0f);
    EXPECT_EQ(image->pixels[plane + 767], 127 / 255.0f);
}

TEST(ImageContent, PatchRowFamiliesResizeToTheirGrids) {
    const auto rgb = solid(100, 60, 90, 90, 90);
    testing::internal::CaptureStderr();
    auto qwen = http::decodeImageToPixels(fixtures::pngFile(100, 60, 3, rgb), family(http::ImageFamily::qwen));
    auto vedi = http::decodeImageToPixels(fixtures::pngFile(100, 100, 3, solid(100, 100, 90, 90, 90)),
                                          family(http::ImageFamily::vedi));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(qwen && vedi);
    EXPECT_EQ(qwen->width, 96u);  // 64 × 96: rounded to multiples of 32
    EXPECT_EQ(qwen->height, 64u);
    EXPECT_EQ(qwen->grid_h, 4u);
    EXPECT_EQ(qwen->grid_w, 6u);
    EXPECT_EQ(qwen->pixels.size(), 24u * 3 * 2 * 16 * 16);
    EXPECT_FLOAT_EQ(qwen->pixels[0], 90 / 127.5f - 1);
    EXPECT_EQ(vedi->width, 128u);  // ⌈3.125⌉ = 4 merged patches per side
    EXPECT_EQ(vedi->grid_h, 8u);
    EXPECT_NE(log.find("  Decoded 100x60 image \u2192 Qwen grid 4x6 (6 tokens, resized 96x64)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  Decoded 100x100 image \u2192 Vedi grid 8x8 (16 tokens, resized 128x128)\n"), std::string::npos);
}

TEST(ImageContent, VediSizingKeepsTheAspectWithinTheTokenLimit) {
    struct Case {
        std::uint32_t h, w, th, tw;
    };
    const Case cases[] = {{3000, 4000, 1760, 2336},  // 55 × 73 of 4,096 merged patches
                          {100, 100, 128, 128},
                          {10, 5000, 32, 5024}};  // one row of 157 patches
    for (const Case& c : cases) {
        const auto [h, w] = http::vediTargetSize(c.h, c.w, 32, 4096);
        EXPECT_EQ(h, c.th) << c.h << "x" << c.w;
        EXPECT_EQ(w, c.tw) << c.h << "x" << c.w;
    }
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void chunk(std::string& png, const std::string& type, const std::string& data) {
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    png += be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A black 1-bit greyscale PNG of side × side pixels: a small file for a large image.
std::string blackBitmapPng(std::uint32_t side) {
    const std::uint32_t row = 1 + (side + 7) / 8;  // filter byte, then the bits
    std::vector<unsigned char> raw(static_cast<std::size_t>(row) * side, 0);
    int compressed_length = 0;
    unsigned char* compressed = stbi_zlib_compress(raw.data(), static_cast<int>(raw.size()), &compressed_length, 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header(13, '\0');
    for (int k = 0; k < 4; ++k) header[k] = header[4 + k] = static_cast<char>(side >> (24 - 8 * k));
    header[8] = 1;  // bit depth; colour type 0 (greyscale)
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", std::string(reinterpret_cast<char*>(compressed), static_cast<std::size_t>(compressed_length)));
    chunk(png, "IEND", "");
    STBIW_FREE(compressed);
    return png;
}

// A file of some kilobytes must not make the server allocate gigabytes: an
// image over 8192 × 8192 is refused on its declared size, before decoding.
TEST(ImageContent, ImagesOver64MegapixelsAreRefusedBeforeDecoding) {
    auto within = http::decodeImageToPixels(blackBitmapPng(4096), kFixed);
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(within->pixels[0], 0.0f);
    const std::string over = blackBitmapPng(8200);
    EXPECT_LT(over.size(), 100'000u);
    auto refused = http::decodeImageToPixels(over, kFixed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "ImageTooLarge");
    EXPECT_EQ(refused.error().detail, "is 8200x8200 pixels, more than the 67108864 (8192x8192) an image may have");
}

// A request's images are weighed on their headers as they are admitted: a
// file of forty bytes declaring 8192 × 8192 pixels costs nothing to admit,
// and the third such image takes the request past its budget of pixels.
// The floats the prepared images would hold are a second bound.
TEST(ImageContent, ARequestsImagesAreWeighedOnTheirHeadersBeforeAnyIsDecoded) {
    const std::string bomb = dataUrl("webp", fixtures::webpBomb(8192, 8192));
    http::RequestImages pixels(family(http::ImageFamily::qwen));
    EXPECT_TRUE(pixels.admit(bomb, "image 1"));
    EXPECT_TRUE(pixels.admit(bomb, "image 2"));
    auto third = pixels.admit(bomb, "image 3");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().name, "RequestImagesTooLarge");
    EXPECT_EQ(third.error().detail, "takes the pixels the request's images declare past 134217728 (128 megapixels): "
                                    "send fewer or smaller images");

    const std::string url = dataUrl("png", fixtures::pngFile(4, 4, 3, solid(4, 4, 1, 2, 3)));
    const http::ImageOptions qwen = family(http::ImageFamily::qwen);
    const std::size_t rows = http::parseImageUrlContent(url, qwen)->pixels.size();  // a 64² image's patch rows
    http::RequestImages values(qwen, {}, {.values = 2 * rows + 1});
    EXPECT_TRUE(values.admit(url, "image 1"));
    EXPECT_TRUE(values.admit(url, "image 2"));
    auto past = values.admit(url, "image 3");
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().name, "RequestImagesTooLarge");
    EXPECT_EQ(past.error().detail, "takes the request's decoded images past 0 MiB: send fewer or smaller images");
    EXPECT_FALSE(values.admit("data:image/png;base64,AAAA", "image 4"));  // no header
}

std::string rawPixelsUrl(std::uint32_t side) {
    const std::vector<float> floats(std::size_t{3} * side * side, 0.5f);
    return "data:image/x-vantor-pixels;base64," +
           base64(std::string(reinterpret_cast<const char*>(floats.data()), floats.size() * 4));
}

chat::Message withImages(std::size_t count) {
    chat::Message m;
    m.role = "user";
    m.images.resize(count);
    return m;
}

// Admitted images are decoded into the empty places of the messages, in
// order, passing over images already decoded (an earlier turn's); the client
// leaving stops the decoding between images, and an image whose header
// reads but whose data does not decode is refused by its name. A refusal
// frees what was decoded.
TEST(ImageContent, AdmittedImagesAreDecodedIntoTheirPlaces) {
    std::vector<chat::Message> messages = {withImages(0), withImages(0)};
    messages[0].images.push_back(*http::parseImageUrlContent(rawPixelsUrl(5), kFixed));
    http::RequestImages images(kFixed);
    for (std::uint32_t side : {4u, 2u}) messages[1].images.push_back(*images.admit(rawPixelsUrl(side), "image"));
    EXPECT_TRUE(messages[1].images[0].pixels.empty());
    ASSERT_TRUE(images.decodeInto(messages));
    EXPECT_EQ(messages[0].images[0].width, 5u);
    EXPECT_EQ(messages[1].images[0].width, 4u);
    EXPECT_EQ(messages[1].images[1].width, 2u);

    int asked = 0;
    http::RequestImages leaving(kFixed, [&] { return ++asked == 2; });
    std::vector<chat::Message> two = {withImages(0)};
    for (int i = 0; i < 2; ++i) two[0].images.push_back(*leaving.admit(rawPixelsUrl(3), "image"));
    auto left = leaving.decodeInto(two);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().name, "ClientLeft");
    EXPECT_EQ(asked, 2);
    for (const chat::ImageData& image : two[0].images) EXPECT_TRUE(image.pixels.empty());  // the first is freed again

    http::RequestImages broken(kFixed);
    std::vector<chat::Message> one = {withImages(0)};
    one[0].images.push_back(*broken.admit(dataUrl("png", fixtures::headerOnlyPng(4, 4)), "image 1 of message 2"));
    auto refused = broken.decodeInto(one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "UndecodableImage");
    EXPECT_TRUE(refused.error().detail.starts_with("image 1 of message 2 does not decode as an image")) << refused.error().detail;
}

// The fixture's image bomb is a genuine image: it decodes to opaque black.
TEST(ImageContent, AWebpBombDecodesToBlack) {
    auto image = http::decodeImageToPixels(fixtures::webpBomb(64, 48), kFixed);
    ASSERT_TRUE(image) << image.error().detail;
    EXPECT_EQ(image->width, 768u);
    for (float v : image->pixels) ASSERT_EQ(v, 0.0f);
}

TEST(ImageContent, RawPixelPayloads) {
    std::vector<float> floats(3 * 4 * 4, 0.25f);
    const std::string raw(reinterpret_cast<const char*>(floats.data()), floats.size() * 4);
    auto image = http::parseImageUrlContent("data:image/x-vantor-pixels;base64," + base64(raw), kFixed);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 4u);
    EXPECT_EQ(image->pixels, floats);
    for (const std::string& payload : {std::string(), raw.substr(12)}) {  // empty; not a square
        auto refused = http::parseImageUrlContent("data:image/x-vantor-pixels;base64," + base64(payload), kFixed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().name, "BadRawPixels");
    }
    auto qwen = http::parseImageUrlContent("data:image/x-vantor-pixels;base64," + base64(raw),
                                           family(http::ImageFamily::qwen));
    ASSERT_FALSE(qwen);
    EXPECT_EQ(qwen.error().detail,
              "carries raw x-vantor-pixels, which this model's qwen vision tower cannot take: it preprocesses images "
              "itself (send the encoded image instead)");
}

TEST(ImageContent, OptionsFollowTheVisionFamily) {
    model::ModelConfig cfg;
    EXPECT_EQ(http::imageOptionsFor(cfg).family, http::ImageFamily::fixed);
    cfg.qwen_vision = true;
    cfg.tower_patch_size = 14;
    EXPECT_EQ(http::imageOptionsFor(cfg).family, http::ImageFamily::qwen);
    EXPECT_EQ(http::imageOptionsFor(cfg).patch_size, 14u);
    cfg.qwen_vision = false;
    cfg.vedi_vision = true;
    EXPECT_EQ(http::imageOptionsFor(cfg).family, http::ImageFamily::vedi);
}

}  // namespace image_content_test
