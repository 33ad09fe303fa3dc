// A seeded fuzz of the data-URL image road: mutated PNG, JPEG, WebP, BMP and
// raw-pixel files inside data URLs, and mutated URL texts, give a prepared
// image of the shape its vision family takes, with finite values, or a named
// refusal; the request road (headers weighed first, decoded after) gives
// the same pixels as the single call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "base/base64.h"
#include "fixtures/byte_mutations.h"
#include "fixtures/image_bombs.h"
#include "fixtures/image_files.h"
#include "fixtures/seeded_rng.h"
#include "fuzz_support.h"
#include "vision/image_content.h"

namespace image_url_fuzz_test {

// The mutated image files draw from this seed and the mutated URL texts from kSeed + 1, so the two
// passes do not share one seed. A change here changes the inputs of both.
constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kFiles = 900;
constexpr std::size_t kUrls = 300;

std::vector<std::uint8_t> seededPixels(int width, int height, int channels, std::uint64_t seed) {
    fixtures::SeededRng rng(seed);
    // The cast comes first so that the whole product is computed as size_t. A 12 x 8 image of 3
    // channels takes 288 bytes.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * channels);
    for (std::uint8_t& v : out) v = static_cast<std::uint8_t>(rng.below(256));
    return out;
}

// The order matters: seedUrls takes entries 0, 3 and 4 as its PNG, JPEG and WebP. A new seed goes
// at the end, or those indexes have to move with it.
std::vector<std::string> seedFiles() {
    return {
        fixtures::pngFile(12, 8, 3, seededPixels(12, 8, 3, 1)),
        fixtures::pngFile(9, 7, 4, seededPixels(9, 7, 4, 2)),
        fixtures::pngFile(5, 3, 1, seededPixels(5, 3, 1, 3)),
        fixtures::jpegFile(16, 12, seededPixels(16, 12, 3, 4)),
        fixtures::webpFile(10, 6, seededPixels(10, 6, 3, 5)),
        fixtures::lossyWebpFile(16, 16, seededPixels(16, 16, 3, 6), 80.0f),
        fixtures::bmpFile(6, 5, 3, seededPixels(6, 5, 3, 7)),
        fixtures::webpBomb(64, 48),
        fixtures::headerOnlyPng(32, 32),
    };
}

std::string dataUrl(std::string_view subtype, std::string_view bytes) {
    // The subtype is only a label and is not compared with the bytes: dataUrl("png", "abc") gives
    // "data:image/png;base64,YWJj".
    return "data:image/" + std::string(subtype) + ";base64," + base::encodeBase64(bytes);
}

std::vector<std::string> seedUrls() {
    std::vector<float> square(3 * 4 * 4);
    // The 48 values run from 0 to 47/48, so the unmutated raw square stays within [0, 1).
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = static_cast<float>(i) / static_cast<float>(square.size());
    std::string raw(square.size() * 4, '\0');
    // The raw payload is the floats' own memory in the host's byte order, 192 bytes for the 48
    // values.
    std::memcpy(raw.data(), square.data(), raw.size());
    const std::vector<std::string> files = seedFiles();
    return {dataUrl("png", files[0]), dataUrl("jpeg", files[3]), dataUrl("webp", files[4]),
            dataUrl("x-vantor-pixels", raw), "https://example.com/cat.png"};
}

// Pieces for the mutator to work with: parts of the URL prefix, base64 padding plain and
// percent-encoded, white space, and the special characters of both the standard and the URL base64
// alphabets.
const std::vector<std::string> kUrlWords = {
    "data:", "image/", ";base64,", "x-vantor-pixels", "=", "==", "%3D", " ", "\n", "+", "/", "-", "_", "://", "AAAA",
};

// The three families, with patch settings that keep the prepared images
// small; the fixed-size planes (768 x 768 whatever the image) come seldom.
std::vector<http::ImageOptions> families() {
    const http::ImageOptions qwen{14, 2, 2, 3136, 64 * 64, 0, http::ImageFamily::qwen};
    const http::ImageOptions vedi{16, 2, 2, 0, 0, 16, http::ImageFamily::vedi};
    // Callers index this list by input number modulo its length, so repeating an entry sets its
    // share: of eight inputs four are qwen, three vedi and one the default options.
    return {qwen, vedi, qwen, vedi, qwen, vedi, qwen, http::ImageOptions{}};
}

// checkUrl fails on a name outside this set, so a new kind of refusal has to be entered here as
// well.
const std::set<std::string> kErrors = {"RemoteImageUrl", "NotDataUrl",           "NotImageDataUrl",     "InvalidBase64",
                                       "UndecodableImage", "ImageTooLarge",      "ImageOptionsUnusable", "RawPixelsUnsupported",
                                       "BadRawPixels"};

// An image as its family prepares it: plain planes of three channels, or patch rows.
void checkShape(const http::DecodedImage& image, const http::ImageOptions& options) {
    if (options.family == http::ImageFamily::fixed) {
        EXPECT_EQ(image.grid_h, 0u);
        EXPECT_EQ(image.width, image.height);
        EXPECT_EQ(image.pixels.size(), std::size_t{3} * image.width * image.height);
    } else {
        // Each grid cell is one row of patch_size squared x temporal_patch_size x 3 values. A 4 x
        // 4 grid with patch size 14 and temporal size 2 holds 16 x 1176 = 18816.
        EXPECT_EQ(image.pixels.size(), std::size_t{image.grid_h} * image.grid_w * options.patch_size * options.patch_size *
                                           options.temporal_patch_size * 3);
        // Both grid sides must divide by merge_size, or blocks of merge_size x merge_size cells
        // would not tile the grid.
        EXPECT_EQ(image.grid_h % options.merge_size, 0u);
        EXPECT_EQ(image.grid_w % options.merge_size, 0u);
    }
    // The size equations above also hold for a zero-sided image (0 == 0), so emptiness is ruled
    // out separately.
    EXPECT_FALSE(image.pixels.empty());
}

void checkUrl(const std::string& url, const http::ImageOptions& options) {
    const auto single = http::parseImageUrlContent(url, options);
    http::RequestImages images(options);
    std::vector<chat::Message> messages(1);
    const auto admitted = images.admit(url, "image 1 of message 1");
    if (admitted) messages[0].images.push_back(*admitted);
    // After a refused admission nothing is decoded and the default result merely fills the
    // variable; the refusal is then read from admitted.
    const auto decoded = admitted ? images.decodeInto(messages) : base::Result<void>{};
    if (!single) {
        EXPECT_TRUE(kErrors.contains(single.error().name)) << single.error().name;
        EXPECT_FALSE(single.error().detail.empty());
        // The request road refuses it too, at the header or once decoding.
        const std::string& name = admitted ? decoded.error().name : admitted.error().name;
        // Only the names have to agree between the two roads; the detail texts may differ.
        EXPECT_EQ(name, single.error().name);
        return;
    }
    checkShape(*single, options);
    // Raw pixels are floats supplied by the URL itself, so mutated bytes can spell a NaN or an
    // infinity. The value check below therefore leaves them out.
    const bool raw = url.starts_with("data:image/x-vantor-pixels");
    const bool planes = options.family == http::ImageFamily::fixed;
    if (!raw) {
        EXPECT_TRUE(std::all_of(single->pixels.begin(), single->pixels.end(),
                                [&](float v) { return std::isfinite(v) && (!planes || (v >= 0.0f && v <= 1.0f)); }))
            << "a value is not finite" << (planes ? " or not in [0, 1]" : "");
    }
    // This has to stop the function: after a refused admission messages[0].images is empty and the
    // index below would run past its end.
    ASSERT_TRUE(admitted && decoded) << "the request road refuses an image the single call takes";
    const http::DecodedImage& placed = messages[0].images[0];
    EXPECT_EQ(placed.width, single->width);
    EXPECT_EQ(placed.height, single->height);
    // The comparison is of bytes, not floats, because a NaN in a raw payload would not equal
    // itself.
    EXPECT_EQ(std::memcmp(placed.pixels.data(), single->pixels.data(), single->pixels.size() * 4), 0);
}

TEST(ImageUrlFuzz, EveryUrlGivesAPreparedImageOrANamedRefusal) {
    fuzz::QuietLog quiet;
    const std::vector<http::ImageOptions> options = families();
    // Mutation happens before base64 encoding, so the damage reaches the image decoders and is not
    // caught as bad base64.
    const std::vector<std::string> files = fixtures::fuzzInputs("image_url", {seedFiles(), {}}, kSeed, kFiles);
    static constexpr std::string_view kSubtypes[] = {"png", "jpeg", "webp", "gif", "bmp"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, files[i]));
        // The label follows the index, not the content, so many files carry a subtype that
        // disagrees with their bytes. Five labels and eight option sets share no factor, so any 40
        // inputs in a row cover all 40 pairs.
        checkUrl(dataUrl(kSubtypes[i % std::size(kSubtypes)], files[i]), options[i % options.size()]);
    }
    const std::vector<std::string> urls = fixtures::byteMutations({seedUrls(), kUrlWords}, kSeed + 1, kUrls);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, urls[i]));
        checkUrl(urls[i], options[i % options.size()]);
    }
}

}  // namespace image_url_fuzz_test
