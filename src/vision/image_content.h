#pragma once
// Image parts of chat messages: inline data URLs decoded into the pixel
// layout of the model's vision family. The server fetches nothing: a remote
// URL, like an image that does not decode, is an error whose detail tells
// the client what was wrong and what to send, worded to follow the image's
// name in the dialect's 400 answer ("image 2 of message 3 " + detail).
//
//   http::ImageOptions options = http::imageOptionsFor(config);
//   auto image = http::parseImageUrlContent(url, options);
//   if (!image) return refuse("image 1 of message 2 " + image.error().detail);
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "chat/message.h"
#include "image/image_intake.h"
#include "models/model.h"

namespace http {

// 0: fixed-size encoders (768 × 768 planes in [0, 1]); 1: Qwen-VL; 2: VEDI.
enum class ImageFamily : std::uint8_t { fixed = 0, qwen = 1, vedi = 2 };

struct ImageOptions {
    std::uint32_t patch_size = 16;
    std::uint32_t temporal_patch_size = 2;
    std::uint32_t merge_size = 2;
    std::uint32_t min_pixels = 0;        // 0: 3,136
    std::uint32_t max_pixels = 0;        // 0: 1,003,520
    std::uint32_t max_image_tokens = 0;  // 0: 4,096
    ImageFamily family = ImageFamily::fixed;
};

// The options a model's configuration implies: its processor settings with
// family 2 for a VEDI tower and 1 otherwise when it has them or a VEDI
// tower, else the defaults with family 0.
ImageOptions imageOptionsFor(const model::ModelConfig& config);

// A decoded image ready for the tower: float32 planes (family 0: 3 × height ×
// width) or patch rows (families 1 and 2: grid_h · grid_w rows).
using DecodedImage = chat::ImageData;

// What a refusal of an image that is not inline data tells the client to do.
inline constexpr std::string_view kImagesAsDataUrls =
    "images are sent as data URLs (data:image/png;base64,...): the server fetches nothing";

// The image of a "data:image/...;base64,..." URL (the content decides the
// format, not the subtype), or raw float pixels behind
// "data:image/x-vantor-pixels" for family 0. Errors: RemoteImageUrl (an
// http(s) or other remote URL), NotDataUrl (bare base64, or a data URL
// without ";base64,"), NotImageDataUrl (a data URL of another media type),
// InvalidBase64, and those of decodeImageToPixels; raw pixels give
// RawPixelsUnsupported (a Qwen-VL or VEDI model) or BadRawPixels (not a
// square three-channel float image).
base::Result<DecodedImage> parseImageUrlContent(std::string_view url, const ImageOptions& options);

// What the images of one request may cost together: the pixels their
// headers declare (two images of the largest size) and the floats their
// prepared forms hold (256 MiB), so that a body of many small files cannot
// make the server decode or allocate without bound.
struct RequestImageLimits {
    std::uint64_t pixels = 2 * image_intake::kMaxPixels;
    std::uint64_t values = std::uint64_t{1} << 26;
};

// The images of one request, taken in two steps so that a request refused
// for its images' size has decoded none of them. While the request's
// messages are read, `admit` takes each image part's URL, reads only the
// image's header and counts what it declares against the limits; it answers
// the empty image that holds the part's place in its message. Once all are
// read, `decodeInto` decodes the admitted images, in order, into those
// places (a message's images that are already decoded, such as an earlier
// turn's, are passed over), and asks `clientLeft` before each image whether
// the client has gone. When it fails, the images it decoded are freed.
class RequestImages {
public:
    explicit RequestImages(const ImageOptions& options, std::function<bool()> clientLeft = {},
                           RequestImageLimits limits = {});
    ~RequestImages();

    // `name` is the image as the client's messages call it ("image 2 of
    // message 3"). Errors: those of parseImageUrlContent that the URL and the
    // header show; RequestImagesTooLarge (the request's images declare more
    // than the limits allow; the image is not counted).
    base::Result<DecodedImage> admit(std::string_view url, std::string name);
    // Errors: those of decodeImageToPixels, with the image's name leading
    // the detail; ClientLeft.
    base::Result<void> decodeInto(std::vector<chat::Message>& messages);

private:
    struct Pending;
    base::Result<DecodedImage> decodePending(std::size_t index);
    void release(std::span<DecodedImage* const> decoded);

    ImageOptions options_;
    std::function<bool()> clientLeft_;
    RequestImageLimits limits_;
    std::uint64_t pixels_ = 0, values_ = 0;
    std::vector<Pending> pending_;
};

// Decodes through the one picture intake (image/image_intake.h: its formats,
// the header weighed first); composites transparency over white; prepares
// the pixels for the family. Errors: UndecodableImage, ImageTooLarge (past
// the intake's limits, declared or after resizing), ImageOptionsUnusable
// (patch settings of zero).
base::Result<DecodedImage> decodeImageToPixels(std::string_view bytes, const ImageOptions& options);

// The VEDI target size of a height × width image: a grid of at most `limit`
// merged patches of `factor` pixels, closest in aspect ratio, times factor.
std::pair<std::uint32_t, std::uint32_t> vediTargetSize(std::uint32_t height, std::uint32_t width,
                                                       std::uint32_t factor, std::uint32_t limit);

}  // namespace http
