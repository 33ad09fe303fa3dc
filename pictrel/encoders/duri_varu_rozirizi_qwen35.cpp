// The facade's services on the Qwen3.5 vision-language model: free
// questions about a picture or none, a description of a picture written for
// FLUX.2 and a scored comparison of a generated picture with its reference.
// Each ends in the model's multi-image generation with top-p 0.9.
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/flux_encoder_error.h"

namespace duri_varu_rozirizi {
namespace {

// Callers of these services set at most the token limit and the temperature; the nucleus cutoff is
// the same for every request and can't be passed in.
constexpr float kTopP = 0.9f;
// The comparison overloads take no limit from their caller, so this caps the answer. The parser
// works on whatever text was produced within it.
constexpr int kComparisonTokens = 300;
// Stands in only for an absent context. A context that is present but empty still counts as given
// and is sent as it is.
constexpr const char* kDescribePrompt = "Describe this image.";
constexpr const char* kComparePrompt = "Compare these two images.";

// The picture of a file; `what` names it in the failure ("image",
// "reference image").
base::Result<RasterImage> readPicture(const std::filesystem::path& path, const std::string& what) {
    // The loader's own error is dropped and replaced by an invalidInput one that says which
    // picture failed. With `what` "reference image" and the path "a.png" the message is "Failed to
    // load reference image: a.png".
    auto image = pixtral_image_processor::ImageProcessor::loadImage(path);
    if (!image) return std::unexpected(flux_encoder_error::invalidInput("Failed to load " + what + ": " + path.string()));
    return image;
}

}  // namespace

// Shared by the checks that come before each use of qwen35VLM_, so a missing model gives the same
// error from every service here.
base::Error DuriVaruRozirizi::qwen35NotLoaded() { return flux_encoder_error::invalidInput("Qwen3.5 VLM not loaded"); }

base::Result<GenerationResult> DuriVaruRozirizi::analyzeImageWithQwen35(const RasterImage& image,
                                                                        const std::string& prompt,
                                                                        const std::optional<std::string>& systemPrompt,
                                                                        int maxTokens, float temperature,
                                                                        const TokenCallback& onToken) const {
    // The model pointer may be empty, so this check has to stay ahead of the call through it. The
    // path overloads rely on it and make no check of their own.
    if (!qwen35VLM_) return std::unexpected(qwen35NotLoaded());
    return qwen35VLM_->generateMultiImage({image}, prompt, systemPrompt, maxTokens, temperature, kTopP, onToken);
}

// Reads the file first and leaves the model check to the overload above. An unreadable path is
// therefore reported as a load failure even when the model isn't loaded either.
base::Result<GenerationResult> DuriVaruRozirizi::analyzeImageWithQwen35(const std::filesystem::path& path,
                                                                        const std::string& prompt,
                                                                        const std::optional<std::string>& systemPrompt,
                                                                        int maxTokens, float temperature,
                                                                        const TokenCallback& onToken) const {
    auto image = readPicture(path, "image");
    if (!image) return std::unexpected(image.error());
    return analyzeImageWithQwen35(*image, prompt, systemPrompt, maxTokens, temperature, onToken);
}

base::Result<GenerationResult> DuriVaruRozirizi::generateWithQwen35(const std::string& prompt,
                                                                    const std::optional<std::string>& systemPrompt,
                                                                    int maxTokens, float temperature,
                                                                    const TokenCallback& onToken) const {
    if (!qwen35VLM_) return std::unexpected(qwen35NotLoaded());
    // The empty picture list is what makes this a text-only request; otherwise it takes the same
    // route as a question about a picture.
    return qwen35VLM_->generateMultiImage({}, prompt, systemPrompt, maxTokens, temperature, kTopP, onToken);
}

// The caller chooses neither the system prompt nor the temperature: the FLUX description
// instructions and a temperature of zero are fixed here.
base::Result<GenerationResult> DuriVaruRozirizi::describeImageForFlux(const RasterImage& image,
                                                                      const std::optional<std::string>& context,
                                                                      int maxTokens,
                                                                      const TokenCallback& onToken) const {
    if (!qwen35VLM_) return std::unexpected(qwen35NotLoaded());
    // The context replaces the default user prompt and isn't added to it, so a caller who gives
    // one must word the whole request.
    return qwen35VLM_->generateMultiImage({image}, context.value_or(kDescribePrompt),
                                          std::string(fluxImageDescriptionSystemPrompt), maxTokens, 0.0f, kTopP,
                                          onToken);
}

base::Result<GenerationResult> DuriVaruRozirizi::describeImageForFlux(const std::filesystem::path& path,
                                                                      const std::optional<std::string>& context,
                                                                      int maxTokens,
                                                                      const TokenCallback& onToken) const {
    auto image = readPicture(path, "image");
    if (!image) return std::unexpected(image.error());
    return describeImageForFlux(*image, context, maxTokens, onToken);
}

// The callback is handed to the generation and so concerns the model's raw answer, while the
// returned value is the comparison parsed from the complete text.
base::Result<FluxImageComparison> DuriVaruRozirizi::compareImagesForFlux(const RasterImage& reference,
                                                                         const RasterImage& generated,
                                                                         const TokenCallback& onToken) const {
    if (!qwen35VLM_) return std::unexpected(qwen35NotLoaded());
    // The list order carries meaning, reference first and generated second. The prompt doesn't say
    // which picture is which, so swapping them would change what the model is shown without any
    // error.
    auto answer = qwen35VLM_->generateMultiImage({reference, generated}, kComparePrompt,
                                                 std::string(fluxImageComparisonSystemPrompt), kComparisonTokens, 0.0f,
                                                 kTopP, onToken);
    if (!answer) return std::unexpected(answer.error());
    // A failed generation has already returned above, so the parser sees only text from a finished
    // one. Its result, error included, becomes the result of this method.
    return parseComparisonForEvaluation(answer->text);
}

base::Result<FluxImageComparison> DuriVaruRozirizi::compareImagesForFlux(const std::filesystem::path& referencePath,
                                                                         const std::filesystem::path& generatedPath,
                                                                         const TokenCallback& onToken) const {
    // The files are read one after the other and the first failure ends the call. If neither can
    // be read, only the reference image is named.
    auto reference = readPicture(referencePath, "reference image");
    if (!reference) return std::unexpected(reference.error());
    auto generated = readPicture(generatedPath, "generated image");
    if (!generated) return std::unexpected(generated.error());
    return compareImagesForFlux(*reference, *generated, onToken);
}

}  // namespace duri_varu_rozirizi
