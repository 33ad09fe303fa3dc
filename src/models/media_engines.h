#pragma once
// The engines a media model loads into its registry entry, one slot per
// modality (image, audio, video, mesh), the progress hooks every media engine
// reports through while a job runs, and the interfaces the model backends
// implement: an image backend (FLUX.2-klein, Krea, Riro-Zadu), a Qwen3-TTS
// voice, an ACE-Step music generator, a Kokoro voice, an LTX engine, a
// MiniMax-H3 generator and an image-to-3D generator. A slot holds the engine
// record of its modality: the backend with what the media service keeps
// beside it (the attached LoRA set, the tokenizer, the pack's configuration).
// Each engine is touched by the inference thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/lora.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace acestep {
struct Config;
}

namespace tokenizer {
class Tokenizer;
}

namespace gen {

// The media kinds, in the order the server numbers them.
enum class Modality : std::uint8_t { image = 0, audio = 1, video = 2, mesh = 3 };

// What an engine calls while it works: progress, previews, and the cancel probe
// (true once the client has gone). Engines poll cancelled() between steps and
// end with the error Cancelled.
class ProgressHooks {
public:
    virtual ~ProgressHooks() = default;
    virtual void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) = 0;
    struct Preview {
        std::uint32_t step = 0, total = 0, width = 0, height = 0, frames = 0, columns = 0, rows = 0;
        std::string_view jpeg;
    };
    virtual void preview(const Preview& preview) = 0;
    virtual bool cancelled() = 0;
};

// ---- Images ----

enum class ImageBackendKind : std::uint8_t { flux = 0, krea = 1, riroZadu = 2 };

// The largest side, in pixels, a request picture's header may declare: a
// larger one is refused before any pixel buffer is made, wherever the
// picture is decoded (the request's image inputs, a byte-based backend).
inline constexpr std::uint32_t kMaxImageSide = 16384;

// The request rules that depend on the backend. The image handler reads
// them, so it has no branch of its own per backend.
struct BackendRules {
    ImageBackendKind kind = ImageBackendKind::flux;
    std::uint32_t sizeMultiple = 32;   // each output side is rounded up to a multiple of this
    std::uint32_t minSide = 256;       // then clamped to [minSide, maxSide]
    std::uint32_t maxSide = 1536;
    std::uint32_t editMaxSide = 1536;  // the largest side of an edit target
    std::uint32_t condWeights = 3;     // values "cond_weights" must have; 0: the field is refused
    bool editImagesAsBytes = false;    // edit images travel encoded (rawImages), not as tensors (references)
    lora::KeyFamily loraKeys = lora::KeyFamily::zedu2;  // the key table adapter files are read with
};

// One validated image request. The views stay valid for the call it is passed to.
struct ImageRequest {
    std::string_view prompt;
    std::uint32_t width = 1024, height = 1024;  // already normalised by the rules
    std::uint64_t seed = 42;
    std::uint32_t steps = 4;
    std::optional<mx::array> initImage;       // variation source, float32 [1, 3, H, W] in [0, 1]
    std::vector<mx::array> references;        // edit images as tensors (the edited image first), float32 [1, 3, h, w]
    std::vector<std::string_view> rawImages;  // edit images as PNG/JPEG bytes (the edited image first)
    std::vector<float> condWeights;           // per-layer weights of the text conditioning; empty when not given
    float strength = 0.6f;                    // variation strength in (0, 1]
    float condGain = 1.0f;                    // gain on the text conditioning
};

// One loaded image model (FLUX.2-klein, Krea, Riro-Zadu): its rules, what
// the loaded pack can serve, generation and the transformer's adapters.
class ImageBackend {
public:
    virtual ~ImageBackend() = default;

    virtual const BackendRules& rules() const = 0;
    // Whether a variation (an image without "mode":"edit") can be served: the
    // backend has a variation path and its VAE encoder is loaded.
    virtual bool variationReady() const = 0;
    // Whether "mode":"edit" can be served with what the pack loaded.
    virtual bool editReady() const = 0;

    // The RGB image, float32 [1, 3, height, width] in [0, 1]. Progress goes
    // to the hooks ("Generating", step from 1, steps after each step;
    // "Decoding image", n, n before the decode) and cancelled() is polled
    // before each denoising step; hooks may be null. Errors: Cancelled,
    // NoVaeEncoder, TooManyEditImages, InvalidCondWeights, EditUnsupported,
    // the backend's load and MLX errors.
    virtual base::Result<mx::array> generate(const ImageRequest& request, ProgressHooks* hooks) = 0;

    // Attaches the stack's parts to the transformer's adapter-capable modules
    // (replacing what was attached) and returns the number of module
    // attachments made. The modules keep references to the stack's arrays.
    // Error: LoraShapeMismatch when a part does not fit its module (nothing
    // is attached then).
    virtual base::Result<std::uint32_t> attachLoras(const lora::Stack& stack) = 0;
    // Drops every attachment.
    virtual void detachLoras() = 0;
};

// A loaded image model: its backend and the LoRA set attached to it, which
// outlives the request that set it.
struct ImageEngine {
    explicit ImageEngine(std::unique_ptr<ImageBackend> loaded) : backend(std::move(loaded)) {}
    ImageEngine(const ImageEngine&) = delete;
    ImageEngine& operator=(const ImageEngine&) = delete;
    ~ImageEngine() {
        if (backend) backend->detachLoras();
        if (loras) loras->deinit();
    }

    std::unique_ptr<ImageBackend> backend;
    std::optional<lora::Stack> loras;  // present while a set is attached
    std::uint32_t loraAttachments = 0;
};

// ---- Audio ----

enum class AudioKind : std::uint8_t { qwen3Tts = 0, aceStep = 1, kokoro = 2 };

// The chat-marker token ids of a speech prompt.
struct TtsMarkers {
    std::uint32_t imStart = 151644;
    std::uint32_t imEnd = 151645;
    std::uint32_t assistant = 77091;
    std::uint32_t newline = 198;
};

// The code frames of one utterance, one row per frame.
struct TtsCodes {
    mx::array codes;
    std::uint32_t frames = 0;
};

// A Qwen3-TTS voice: the talker with its code predictor, the codec decoder
// and, in packs that carry one, the speaker encoder with its embedding cache.
// Reference recordings are mono float samples.
class TtsVoice {
public:
    virtual ~TtsVoice() = default;
    virtual std::uint32_t sampleRate() const = 0;
    virtual TtsMarkers markers() const = 0;
    virtual bool hasSpeakerEncoder() const = 0;
    // Computes and caches the recording's speaker embedding: true when it was
    // computed now, false when the cache held it.
    virtual base::Result<bool> warmSpeaker(std::span<const float> recording) = 0;
    // The recording's embedding from the cache, computed (and cached) on a miss.
    virtual base::Result<mx::array> resolveSpeakerEmbedding(std::span<const float> recording) = 0;
    // The recording's embedding, computed without the cache.
    virtual base::Result<mx::array> embedSpeaker(std::span<const float> recording) = 0;
    virtual base::Result<TtsCodes> generateCodes(std::span<const std::uint32_t> prompt, ProgressHooks& hooks,
                                                 const mx::array* speaker) = 0;
    // Mono float samples at sampleRate().
    virtual base::Result<std::vector<float>> decodeCodes(const TtsCodes& codes) = 0;
};

// The ACE-Step pack as the audio engine loads it.
struct AceStepEngine {
    std::shared_ptr<const acestep::Config> config;     // the sizes the pack declares; null: the published ones
    weight_map::WeightMap model;                       // model.safetensors
    weight_map::WeightMap vae;                         // vae.safetensors
    std::optional<weight_map::WeightMap> textEncoder;  // absent in low-memory mode: loaded per request
    std::string textEncoderFolder;                     // <folder>/text_encoder
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;   // the text encoder's
    bool lowMemory = false;
};

// One music request.
struct MusicRequest {
    std::string prompt;             // unescaped
    std::string lyrics;             // unescaped; empty when absent
    std::string vocalLanguage;      // unescaped; "en" when absent
    std::string keyScale;           // as written in the body (escapes kept); empty when absent
    std::string timeSignature;      // as written in the body (escapes kept); empty when absent
    std::uint64_t seed = 42;
    std::optional<std::uint32_t> bpm;
    std::uint32_t durationSeconds = 60;
};

// The ACE-Step generator over the loaded pack.
class MusicGenerator {
public:
    virtual ~MusicGenerator() = default;
    // A complete WAV file.
    virtual base::Result<std::string> generateWav(AceStepEngine& engine, const MusicRequest& request,
                                                  ProgressHooks& hooks) = 0;
};

// A loaded Kokoro voice; its speech handler reads the rest of the engine.
class KokoroVoice {
public:
    virtual ~KokoroVoice() = default;
    virtual std::uint32_t sampleRate() const = 0;
};

// A loaded audio model: a Qwen3-TTS voice with its tokenizer, an ACE-Step
// pack with its generator, or a Kokoro voice.
class AudioEngine {
public:
    explicit AudioEngine(AudioKind kind) : kind_(kind) {}
    AudioKind kind() const { return kind_; }

    std::unique_ptr<TtsVoice> voice;                  // Qwen3-TTS
    std::shared_ptr<tokenizer::Tokenizer> tokenizer;  // Qwen3-TTS: the pack's
    std::unique_ptr<AceStepEngine> aceStep;           // ACE-Step
    std::unique_ptr<MusicGenerator> music;            // ACE-Step
    std::unique_ptr<KokoroVoice> kokoro;              // Kokoro

private:
    AudioKind kind_;
};

// ---- Video ----

// A loaded LTX engine; its video handler reads the rest of it.
class LtxVideo {
public:
    virtual ~LtxVideo() = default;
};

// A MiniMax-H3 pack: its folder and whether its configuration declares the
// reference task (ref2va). The generator reads the weights per request.
struct H3VideoEngine {
    std::string folder;
    bool ref2va = false;
};

// The component files of a MiniMax-H3 pack, whether or not they exist.
struct H3PackPaths {
    std::string folder, textEncoder, transformer, videoVae, audioVae, turboLora, refinerLora;
};

// A keyframe at the output size, and at the vision canvas size when that differs.
struct H3Keyframe {
    mx::array image;  // [1, 3, 1, height, width] in [-1, 1]
    std::optional<mx::array> canvas;
    bool last = false;  // the last frame; false: the first
};

// One prepared reference (image, video or audio): the sizes it resolved to
// and its decoded arrays.
struct H3Reference {
    std::string kind;            // "image", "video" or "audio"
    std::uint64_t source = 0;    // its index within its own request array
    std::uint32_t ordinal = 0;   // its number in logs, from 1 (audio counts clip soundtracks first)
    std::uint32_t width = 0, height = 0, frames = 0;  // decode size and clip frames kept (0 for audio)
    std::uint32_t latentFrames = 0, gridHeight = 0, gridWidth = 0;
    std::uint32_t audioLatent = 0, audioOrdinal = 0;  // soundtrack or clip latent steps; its stream's number
    // An image [1, 3, 1, height, width] or a clip [1, 3, frames, height, width], bfloat16 in [-1, 1].
    std::optional<mx::array> media;
    // The vision tower's input at the canvas of (height, width): an image
    // [1, 3, 1, ch, cw], a clip's every 12th frame [n, 3, ch, cw].
    std::optional<mx::array> vision;
    std::optional<mx::array> audio;  // [2, samples] float32 at 32 kHz, left then right
};

// The references of a request, or the 400 text that refused them.
struct H3References {
    std::vector<H3Reference> refs;
    std::optional<std::string> refusal;
};

struct H3GenRequest {
    std::string prompt;
    std::uint64_t seed = 0;
    double videoShift = 12.0, audioShift = 3.0;  // the noise schedule's shift and the audio time map's
    std::vector<std::string> loraPaths;
    std::vector<float> loraScales;
    std::vector<H3Keyframe> keyframes;  // the first frame before the last
    std::vector<H3Reference> references;
    std::uint32_t width = 256, height = 256;
    std::uint32_t numFrames = 56;  // as requested: the generator snaps it
    std::uint32_t steps = 30, refinerSteps = 0, chainWindows = 1;
    std::optional<bool> fast;
    bool turbo = false;
};

// A generated clip: video [1, 3, frames, height, width] in [-1, 1] and
// optional stereo audio [2, N] at 32000 Hz.
struct H3Result {
    mx::array video;
    std::optional<mx::array> audio;
    std::uint32_t frames = 0, width = 0, height = 0;
};

// The MiniMax-H3 generator: reference preparation, the vision canvas, and generation.
class H3Generator {
public:
    virtual ~H3Generator() = default;
    // (canvas height, canvas width) of the vision block for an output size.
    virtual std::pair<std::uint32_t, std::uint32_t> fitCanvas(std::uint32_t height, std::uint32_t width) const = 0;
    // The request's "ref_images", "ref_videos" and "ref_audios", prepared for
    // the output size and clip length, or the text refusing them.
    virtual base::Result<H3References> parseRefs(std::string_view body, std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t frames) = 0;
    // Errors the handler answers by name: Cancelled, TooManyLoras,
    // BadLoraPath, LoraNoMatch, TurboLoraIncomplete.
    virtual base::Result<H3Result> generate(const H3PackPaths& paths, const H3GenRequest& request,
                                            ProgressHooks& hooks) = 0;
};

// A loaded video model: an LTX engine or a MiniMax-H3 pack with its generator.
struct VideoEngine {
    bool isMinimaxH3() const { return h3.has_value(); }

    std::unique_ptr<LtxVideo> ltx;
    std::optional<H3VideoEngine> h3;
    std::unique_ptr<H3Generator> h3Generator;
};

// ---- Meshes ----

// A subject picture as 8-bit RGBA rows.
struct RgbaImage {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
};

// The parameters of one image-to-3D generation.
struct MeshParams {
    std::uint64_t seed = 42;
    std::uint32_t steps = 30;
    float guidance = 5.0f;
    std::uint32_t octreeResolution = 256;
    std::uint32_t volumeQueryBatch = 32768;
    float surfaceLevel = 0.0f;
};

// The hyper-parameters of a Hunyuan3D-2.1 shape pack (its config.json).
struct Hy3dConfig {
    std::uint32_t hidden = 2048;
    std::uint32_t depth = 21;
    std::uint32_t heads = 16;
    std::uint32_t contextDim = 1024;
    std::uint32_t numLatents = 4096;
    std::uint32_t embedDim = 64;
    std::uint32_t vaeWidth = 1024;
    std::uint32_t vaeHeads = 16;
    std::uint32_t vaeDecoderLayers = 16;
    std::uint32_t numFreqs = 8;
    float scaleFactor = 1.0039506f;
    std::uint32_t numMoeLayers = 6;
    std::uint32_t numExperts = 8;
    std::uint32_t moeTopK = 2;
    std::uint32_t dinoHidden = 1024;
    std::uint32_t dinoLayers = 24;
    std::uint32_t dinoHeads = 16;
    std::uint32_t dinoPatch = 14;
    std::uint32_t dinoImageSize = 518;
};

// An indexed triangle mesh with per-vertex normals, as the shape stage makes it.
struct TriangleMesh {
    std::vector<float> positions;        // x y z per vertex
    std::vector<float> normals;          // x y z per vertex, unit length
    std::vector<std::uint32_t> indices;  // three per triangle
};

// The sides a painter works at: its atlas and its rendered views.
struct PaintSides {
    std::uint32_t texture = 2048, view = 512;
};

// What the texture painter is asked for.
struct PaintOptions {
    std::uint64_t seed = 0;
    std::uint32_t textureSteps = 30;  // denoising steps of the views
    float guidance = 3.0f;
    std::uint32_t textureSize = 2048;  // the side of the texture atlas
    std::uint32_t viewSize = 512;      // the side of each rendered view
};

// A UV-unwrapped mesh with its two textures.
struct PaintedMesh {
    std::vector<float> positions, normals;  // x y z per vertex
    std::vector<float> uvs;                 // u v per vertex
    std::vector<std::uint32_t> indices;     // three per triangle
    std::string albedoPng, metallicRoughnessPng;  // complete PNG files
};

// The texture-painting models (autoencoder, image conditioner, multiview
// UNet), loaded for one textured request and released at its end.
class MeshPainter {
public:
    virtual ~MeshPainter() = default;
    // The sides its networks were built for (the atlas and view sizes a request passes).
    virtual PaintSides sides() const { return {}; }
    // The mesh unwrapped, its views rendered, denoised and baked into the
    // textures; the phases go to the hooks ("paint-encode", "paint-unwrap",
    // "paint-render", "paint-denoise", "paint-decode", "paint-bake" or
    // "paint-bake-mr", "paint-inpaint"). Cancelled once the client has gone.
    virtual base::Result<PaintedMesh> paintMesh(const TriangleMesh& mesh, const RgbaImage& image,
                                                const PaintOptions& options, ProgressHooks& hooks) = 0;
};

// The loaded shape models (conditioner, transformer, autoencoder), the
// loader of the texture painter and the GLB writers.
class MeshGenerator {
public:
    virtual ~MeshGenerator() = default;
    // The GLB file of the untextured mesh.
    virtual base::Result<std::string> generateGlb(const RgbaImage& image, const MeshParams& params,
                                                  ProgressHooks& hooks) = 0;
    // The shape stage alone: the subject's triangle mesh. Cancelled once the client has gone.
    virtual base::Result<TriangleMesh> generateMeshRaw(const RgbaImage& image, const MeshParams& params,
                                                       ProgressHooks& hooks) = 0;
    // The painting models of a painting folder.
    virtual base::Result<std::unique_ptr<MeshPainter>> loadPainter(const std::string& paintFolder) = 0;
    // The GLB file of a painted mesh, its two textures embedded.
    virtual base::Result<std::string> writeGlbTextured(const PaintedMesh& mesh) = 0;
};

// A loaded image-to-3D model: the pack's hyper-parameters, its generator and
// the texture-painting folder when one was found.
struct MeshEngine {
    bool hasPaint() const { return paintFolder.has_value(); }

    Hy3dConfig config;
    std::unique_ptr<MeshGenerator> generator;
    std::optional<std::string> paintFolder;
};

// ---- The slots ----

// A media model whose backend this build lacks: every job of its modality is
// answered 501 with the message.
struct UnavailableEngine {
    Modality modality;
    std::string message;
};

// The slots of a registry entry; a media load fills the one of its modality.
struct MediaEngines {
    std::unique_ptr<ImageEngine> image;
    std::unique_ptr<AudioEngine> audio;
    std::unique_ptr<VideoEngine> video;
    std::unique_ptr<MeshEngine> mesh;
    std::optional<UnavailableEngine> unavailable;
};

}  // namespace gen
