#pragma once
// What a loaded Riro-Zadu engine does with a request: text-to-image, and
// instruction editing of one to four images (the image to edit first). Both
// encode the prompt with the Qwen3-VL text encoder, denoise seeded noise
// with the transformer along a shifted flow-matching Euler schedule and
// decode the latents. An edit also encodes every image twice: into
// reference latents at the output size, which ride along as further frames
// of the transformer's input at every step, and into vision tokens, which
// take the places of the prompt's image-pad tokens.
//
// Progress goes to the hooks ("Generating", step from 1, steps after each
// step; "Decoding image", steps, steps once before decoding) and
// cancelled() is polled before each step.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "diffusion/riro_zadu_engine.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace riro_zadu {

inline constexpr std::uint32_t kImagePadId = 151655;
inline constexpr std::size_t kMaxTextStates = 2048;
inline constexpr std::size_t kTextToImageDrop = 34;  // template states dropped after encoding
inline constexpr std::size_t kEditDrop = 64;
inline constexpr std::size_t kMaxEditImages = 4;
inline constexpr std::uint32_t kDefaultSteps = 4;  // for a request of 0 steps

struct Sampling {
    std::uint32_t width = 1024, height = 1024;  // rounded down to multiples of 16 (at least 16)
    std::uint64_t seed = 42;
    std::uint32_t steps = 0;  // 0: kDefaultSteps
};

// The noise levels σ0 > … > σn = 0 of n steps (at least 1) with time shift s:
// σi = u·s / ((s − 1)·u + 1) for u from 1 down to 1/n in even steps; one
// step has σ0 = 1.
std::vector<float> sigmaSchedule(std::uint32_t steps, float shift);

// A side rounded down to a multiple of 16, at least 16.
std::uint32_t outputSide(std::uint32_t side);

// The (width, height) an edit image of the decoded size is given for the
// vision tower: its long side first scaled to at most 384, then the
// Qwen-VL size rule over factor 32 with the pack's pixel bounds.
std::pair<std::uint32_t, std::uint32_t> visionSize(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t minPixels, std::uint32_t maxPixels);

// The prompt of a text-to-image request, and of an edit whose images have
// these vision-token counts (an "Image <i>: " block of image-pad tokens per
// image ahead of the instruction).
std::string textToImagePrompt(std::string_view prompt);
std::string editPrompt(std::string_view prompt, std::span<const std::uint64_t> visionTokens);

// The vision side of an edit: the tower's features for the prompt's
// image-pad tokens, at `positions` of the ids, in order.
struct PromptVision {
    mx::array features;                 // [R, hidden], the embeddings at the positions are replaced by these
    std::array<mx::array, 3> deepStack;  // [R, hidden], added at the positions after the first three layers
    std::vector<std::int32_t> positions;
};

// The text states [1, S, hidden] (float32, final norm applied) of prompt
// ids already cut to drop + 2048: the encoder's states from min(n, drop) on.
// Error: MlxError.
base::Result<mx::array> encodeIds(const TextEncoder& encoder, std::span<const std::uint32_t> ids, std::size_t drop,
                                  const PromptVision* vision = nullptr);

// The image [1, 3, H, W] float32 in [0, 1]. Errors: Cancelled, MlxError,
// OutOfMemory, and those of the networks.
base::Result<mx::array> textToImage(const Engine& engine, std::string_view prompt, const Sampling& sampling,
                                    gen::ProgressHooks* hooks);

// The same for an edit of pictures (image/image_intake.h: its formats and
// limits), the edited one first.
// Errors, in the order of the checks: TooManyReferenceImages (more than 4),
// NoVaeEncoder, NoVisionTower (a text-to-image pack), OutOfMemory,
// ImageDecodeFailed (an image that does not decode, or whose header declares
// more than the intake allows, refused before any pixel is decoded; the
// detail is "an edit image " and the intake's detail),
// RiroZaduVisionTokenMismatch (the prompt's image-pad tokens and the vision
// features differ in number, after the line "[rirozadu] edit: <n>
// <|image_pad|> tokens but <R> vision features" at the error level), then
// those of textToImage.
base::Result<mx::array> editImage(const Engine& engine, std::string_view prompt,
                                  std::span<const std::string_view> images, const Sampling& sampling,
                                  gen::ProgressHooks* hooks);

}  // namespace riro_zadu
