/*
 * Each engine class here holds only a reference to a plain script struct. The test owns that
 * script, sets the answers before a request and reads the recorded fields afterwards, so what an
 * engine saw outlasts the engine, and the script must outlive it. A generating call records its
 * request first, then reports progress, then answers with the scripted error or output, which
 * leaves the request readable even when the call fails. Apart from the atomic cancel flags the
 * recorded fields have no lock, so they may be read only once the work that writes them is over.
 */
#pragma once
// Scripted stand-ins for the model backends, behind the media service's
// engine interfaces: each records what the media service handed it and
// answers as its script says, reporting progress and honouring the cancel
// probe the way the real samplers do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diffusion/flux_backend.h"
#include "diffusion/krea_engine.h"
#include "diffusion/riro_zadu_engine.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace mediatest {

// A float32 [1, 3, height, width] image, every channel of every pixel `value`.
inline mx::array flatImage(std::uint32_t width, std::uint32_t height, float value) {
    // Starting from a size_t keeps the whole product out of 32-bit arithmetic; 4 by 2 gives 24
    // floats.
    std::vector<float> values(std::size_t{3} * width * height, value);
    // Height precedes width in the shape, the reverse of the parameters: flatImage(4, 2, v) has
    // shape {1, 3, 2, 4}.
    return mx::array(values, {1, 3, static_cast<int>(height), static_cast<int>(width)});
}

// Polls the hooks until the client has gone (at most 5 s); true when it went.
inline bool waitForClientToLeave(gen::ProgressHooks& hooks) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The probe comes before the clock and the sleep, so a client that has already left costs no
    // wait.
    while (!hooks.cancelled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Asking once more counts a cancel that arrived during the last sleep. A client that stays
    // gives false after the deadline instead of hanging the test.
    return hooks.cancelled();
}

// Defaults describe a backend that can do everything; a test changes only what its case needs. The
// atomic member makes the struct uncopyable, so it is handed around by reference.
struct ImageScript {
    // FLUX.2-klein with its VAE encoder; Krea: its rules, no edit; Riro-Zadu:
    // its rules, no variation, edit only for an edit pack.
    gen::BackendRules rules = flux::kBackendRules;
    bool variationReady = true, editReady = true;
    std::uint32_t attachmentsPerAdapter = 2;  // 0: no module matches
    // Looked at only after the steps have been reported, and not at all when waitForCancel is set.
    std::optional<std::string> failWith;
    bool waitForCancel = false;
    mx::array output = flatImage(4, 2, 0.5f);
    // Seen:
    int generations = 0, attaches = 0, clears = 0, destroyed = 0;
    gen::ImageRequest request;  // without its views: prompt and rawImages are copied below
    std::string prompt;
    std::vector<std::string> rawImages;
    std::vector<std::string> attachedPaths;
    // Atomic because a client that has left gets no answer to wait for, so a test may have to poll
    // this while generate still runs.
    std::atomic<bool> sawCancel{false};

    void asKrea() {
        rules = krea::kBackendRules;
        editReady = false;
    }
    // Readiness and rules are separate fields and must be changed together, or the backend would
    // announce one engine's rules with another's abilities.
    void asRiroZadu(bool editPack) {
        rules = riro_zadu::kBackendRules;
        variationReady = false;
        editReady = editPack;
    }
};

class ScriptedImageBackend : public gen::ImageBackend {
public:
    explicit ScriptedImageBackend(ImageScript& script) : s_(script) {}
    // Counted in the script because the backend itself is gone when a test wants to know.
    ~ScriptedImageBackend() override { ++s_.destroyed; }
    const gen::BackendRules& rules() const override { return s_.rules; }
    bool variationReady() const override { return s_.variationReady; }
    bool editReady() const override { return s_.editReady; }
    // hooks must not be null here. A request with zero steps skips the loop, and with it the
    // cancel probe that could end the run early.
    base::Result<mx::array> generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) override {
        ++s_.generations;
        s_.request = request;
        // The copied request still views the caller's memory, which may be gone when the test
        // looks. The views are emptied and their contents kept in the script's own strings.
        s_.request.prompt = {};
        s_.request.rawImages.clear();
        s_.prompt = request.prompt;
        s_.rawImages.assign(request.rawImages.begin(), request.rawImages.end());
        // Counting from 1 makes the last report "steps of steps". The probe precedes the report,
        // so a cancel found at step 3 of 4 leaves two reports.
        for (std::uint32_t i = 1; i <= request.steps; ++i) {
            if (hooks->cancelled()) {
                s_.sawCancel = true;
                return base::fail("Cancelled");
            }
            hooks->progress("Generating", i, request.steps);
        }
        if (s_.waitForCancel) {
            // The answer is "Cancelled" even when the wait times out, so only sawCancel tells
            // whether the client really left.
            s_.sawCancel = waitForClientToLeave(*hooks);
            return base::fail("Cancelled");
        }
        if (s_.failWith) return base::fail(*s_.failWith);
        hooks->progress("Decoding image", request.steps, request.steps);
        return s_.output;
    }
    base::Result<std::uint32_t> attachLoras(const lora::Stack& stack) override {
        ++s_.attaches;
        // Only the first count entries of the stack are in use. assign replaces the earlier list,
        // so this shows the latest stack while attaches counts every call.
        s_.attachedPaths.assign(stack.paths.begin(), stack.paths.begin() + stack.count);
        // Two adapters at the default answer 4; with attachmentsPerAdapter at 0 the answer is 0,
        // yet the call and its paths are still recorded.
        return s_.attachmentsPerAdapter * stack.count;
    }
    // attachedPaths stays as it was, so a test can still read what had been attached.
    void detachLoras() override { ++s_.clears; }

private:
    ImageScript& s_;
};

struct VoiceScript {
    bool speakerEncoder = true;
    std::uint32_t frames = 3;
    std::vector<float> samples{1.0f, -1.0f, 0.5f};
    std::optional<std::string> failWith;  // the code generation's error
    // Seen:
    std::vector<std::uint32_t> prompt;
    std::optional<std::vector<float>> speaker;  // the recording the embedding was made from
    int warmed = 0, resolved = 0, embedded = 0, generations = 0;
    // Kept in the script, so a second voice built on the same script finds the recordings of the
    // first.
    std::vector<std::vector<float>> cache;
};

class ScriptedVoice : public gen::TtsVoice {
public:
    explicit ScriptedVoice(VoiceScript& script) : s_(script) {}
    std::uint32_t sampleRate() const override { return 24000; }
    gen::TtsMarkers markers() const override { return {}; }
    bool hasSpeakerEncoder() const override { return s_.speakerEncoder; }
    // Answers true for a new recording and false for a repeated one.
    base::Result<bool> warmSpeaker(std::span<const float> recording) override {
        ++s_.warmed;
        return remember(recording);
    }
    base::Result<mx::array> resolveSpeakerEmbedding(std::span<const float> recording) override {
        ++s_.resolved;
        // Resolving fills the cache too, so warming the same recording afterwards answers false.
        // embedSpeaker leaves the cache alone.
        remember(recording);
        return embedding(recording);
    }
    base::Result<mx::array> embedSpeaker(std::span<const float> recording) override {
        ++s_.embedded;
        return embedding(recording);
    }
    base::Result<gen::TtsCodes> generateCodes(std::span<const std::uint32_t> prompt, gen::ProgressHooks& hooks,
                                              const mx::array* speaker) override {
        ++s_.generations;
        s_.prompt.assign(prompt.begin(), prompt.end());
        // Without the reset, a generation with no speaker would still show the previous one's.
        s_.speaker.reset();
        if (speaker != nullptr) {
            // The parameter is const and its values may not be computed yet, so a copy of the
            // handle is evaluated before its data is read.
            mx::array copy = *speaker;
            copy.eval();
            s_.speaker = std::vector<float>(copy.data<float>(), copy.data<float>() + copy.size());
        }
        hooks.progress("Generating codes", 1, 1);
        if (s_.failWith) return base::fail(*s_.failWith);
        // Two codes per frame: the default 3 frames give six values in shape {3, 2}.
        std::vector<std::int32_t> codes(s_.frames * 2, 7);
        return gen::TtsCodes{mx::array(codes, {static_cast<int>(s_.frames), 2}), s_.frames};
    }
    base::Result<std::vector<float>> decodeCodes(const gen::TtsCodes&) override { return s_.samples; }

private:
    // True when the recording was not cached yet.
    bool remember(std::span<const float> recording) {
        // The span belongs to the caller, so the samples are copied before they are kept. Equality
        // is exact, sample by sample.
        std::vector<float> r(recording.begin(), recording.end());
        for (const auto& cached : s_.cache)
            if (cached == r) return false;
        s_.cache.push_back(std::move(r));
        return true;
    }
    static mx::array embedding(std::span<const float> recording) {
        // The embedding is the recording itself as a one-dimensional array, which lets
        // generateCodes read back which recording it came from.
        return mx::array(recording.data(), {static_cast<int>(recording.size())});
    }
    VoiceScript& s_;
};

struct MusicScript {
    std::string wav = "RIFF-scripted-music";
    std::optional<std::string> failWith;
    // Seen:
    std::optional<gen::MusicRequest> request;
    // An address to compare with the expected engine; nothing here keeps that engine alive.
    const gen::AceStepEngine* engine = nullptr;
};

class ScriptedMusic : public gen::MusicGenerator {
public:
    explicit ScriptedMusic(MusicScript& script) : s_(script) {}
    base::Result<std::string> generateWav(gen::AceStepEngine& engine, const gen::MusicRequest& request,
                                          gen::ProgressHooks& hooks) override {
        s_.request = request;
        s_.engine = &engine;
        hooks.progress("Decoding audio", 1, 1);
        if (s_.failWith) return base::fail(*s_.failWith);
        return s_.wav;
    }

private:
    MusicScript& s_;
};

struct H3Script {
    // Height first, then width. Only the height is tested for 0.
    std::pair<std::uint32_t, std::uint32_t> canvas{0, 0};  // 0: the output size itself
    gen::H3References refs;
    std::optional<std::string> failWith;
    std::optional<gen::H3Result> result;  // default: a one-frame 32 × 32 clip without audio
    // Seen:
    std::optional<gen::H3GenRequest> request;
    std::optional<gen::H3PackPaths> paths;
    int refCalls = 0;
    std::uint32_t refFrames = 0;
};

class ScriptedH3 : public gen::H3Generator {
public:
    explicit ScriptedH3(H3Script& script) : s_(script) {}
    std::pair<std::uint32_t, std::uint32_t> fitCanvas(std::uint32_t height, std::uint32_t width) const override {
        if (s_.canvas.first == 0) return {height, width};
        return s_.canvas;
    }
    base::Result<gen::H3References> parseRefs(std::string_view, std::uint32_t, std::uint32_t,
                                              std::uint32_t frames) override {
        ++s_.refCalls;
        // The frame count is the one argument recorded; the others are ignored and the scripted
        // refs returned.
        s_.refFrames = frames;
        return s_.refs;
    }
    base::Result<gen::H3Result> generate(const gen::H3PackPaths& paths, const gen::H3GenRequest& request,
                                         gen::ProgressHooks& hooks) override {
        s_.paths = paths;
        s_.request = request;
        hooks.progress("Denoising", 1, 1);
        if (s_.failWith) {
            // Only this error name waits for the client; any other is answered at once.
            if (*s_.failWith == "Cancelled") waitForClientToLeave(hooks);
            return base::fail(*s_.failWith);
        }
        if (s_.result) return *s_.result;
        // 3 * 32 * 32 zeros fill the shape {1, 3, 1, 32, 32}, the third dimension being the single
        // frame.
        return gen::H3Result{mx::array(std::vector<float>(3 * 32 * 32, 0.0f), {1, 3, 1, 32, 32}), std::nullopt, 1,
                             32, 32};
    }

private:
    H3Script& s_;
};

// What the scripted mesh stages do and what they saw. A stage named in
// `fails` answers that error; the last stage a request reaches (the untextured
// writer, or the painter) waits for the client to leave when told to.
struct MeshScript {
    // Stage ("shape", "load", "paint", "write") to error name; "bad_alloc"
    // makes the stage throw std::bad_alloc, as an allocation past memory does.
    std::map<std::string, std::string> fails;
    bool waitForCancel = false;
    std::vector<std::string> stages{"Sampling", "Decoding \"mesh\""};
    std::vector<std::string> paintPhases{"paint-encode", "paint-unwrap", "paint-render", "paint-denoise",
                                         "paint-decode", "paint-bake", "paint-inpaint"};
    // The explicit length is needed because of the zero bytes: 4 + 4 + 13 = 21. Without it the
    // string would end after the fifth byte.
    std::string glb = std::string("glTF\x02\0\0\0scripted mesh", 21);
    // Seen:
    std::optional<gen::MeshParams> params;
    std::optional<gen::PaintOptions> paintOptions;
    std::optional<std::string> paintedWith;
    // painterLoads counts attempts, failed ones included; livePainters rises and falls with the
    // painter objects.
    int shapeRuns = 0, painterLoads = 0, livePainters = 0;
    std::atomic<bool> sawCancel{false};

    // The stage's scripted error, its detail naming the stage.
    std::optional<base::Error> failure(const std::string& stage) const {
        auto found = fails.find(stage);
        if (found == fails.end()) return std::nullopt;
        if (found->second == "bad_alloc") throw std::bad_alloc();
        return base::Error{found->second, "scripted " + stage + " failure"};
    }
    base::Result<void> finish(gen::ProgressHooks& hooks, const std::string& stage) {
        // A scripted failure wins over waitForCancel, so with both set the stage fails without
        // waiting.
        if (auto error = failure(stage)) return std::unexpected(*error);
        if (!waitForCancel) return {};
        sawCancel = waitForClientToLeave(hooks);
        return base::fail("Cancelled");
    }
};

// The scripted shape stage's mesh: one triangle.
inline gen::TriangleMesh scriptedTriangle() {
    // Three corners as flat x, y, z triples, a normal along +z for each, and one index triple.
    return {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 1, 2}};
}

inline void report(gen::ProgressHooks& hooks, const std::vector<std::string>& stages) {
    for (std::size_t i = 0; i < stages.size(); ++i)
        hooks.progress(stages[i], static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(stages.size()));
}

// Painting models that count themselves while they live.
class ScriptedPainter : public gen::MeshPainter {
public:
    explicit ScriptedPainter(MeshScript& script) : s_(script) { ++s_.livePainters; }
    ~ScriptedPainter() override { --s_.livePainters; }
    base::Result<gen::PaintedMesh> paintMesh(const gen::TriangleMesh& mesh, const gen::RgbaImage& image,
                                             const gen::PaintOptions& options, gen::ProgressHooks& hooks) override {
        const gen::TriangleMesh made = scriptedTriangle();
        // Checks that the mesh passed on is the one the shape stage made. EXPECT records a
        // mismatch and lets the painting go on.
        EXPECT_EQ(mesh.positions, made.positions);
        EXPECT_EQ(mesh.indices, made.indices);
        EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
        s_.paintOptions = options;
        report(hooks, s_.paintPhases);
        if (auto done = s_.finish(hooks, "paint"); !done) return std::unexpected(done.error());
        return gen::PaintedMesh{mesh.positions, mesh.normals, {0, 0, 1, 0, 0, 1}, mesh.indices, "albedo PNG",
                                "metallic-roughness PNG"};
    }

private:
    MeshScript& s_;
};

// Serves two routes. Untextured, generateGlb does everything in one call; textured, the caller
// runs generateMeshRaw, loadPainter, paintMesh and writeGlbTextured in turn, with all of them
// sharing one script.
class ScriptedMeshGenerator : public gen::MeshGenerator {
public:
    explicit ScriptedMeshGenerator(MeshScript& script) : s_(script) {}
    base::Result<std::string> generateGlb(const gen::RgbaImage& image, const gen::MeshParams& params,
                                          gen::ProgressHooks& hooks) override {
        auto mesh = generateMeshRaw(image, params, hooks);
        if (!mesh) return std::unexpected(mesh.error());
        if (auto done = s_.finish(hooks, "write"); !done) return std::unexpected(done.error());
        return s_.glb;
    }
    base::Result<gen::TriangleMesh> generateMeshRaw(const gen::RgbaImage& image, const gen::MeshParams& params,
                                                    gen::ProgressHooks& hooks) override {
        EXPECT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
        ++s_.shapeRuns;
        s_.params = params;
        report(hooks, s_.stages);
        // Checked after the stages are reported, so a client sees their progress before the error.
        if (auto error = s_.failure("shape")) return std::unexpected(*error);
        return scriptedTriangle();
    }
    base::Result<void> checkPainter(const std::string&) override { return {}; }
    base::Result<std::unique_ptr<gen::MeshPainter>> loadPainter(const std::string& paintFolder) override {
        ++s_.painterLoads;
        s_.paintedWith = paintFolder;
        // The attempt and its folder are already recorded, but no painter exists yet, so
        // livePainters stays unchanged.
        if (auto error = s_.failure("load")) return std::unexpected(*error);
        return std::make_unique<ScriptedPainter>(s_);
    }
    // The GLB bytes followed by the albedo texture, or the scripted error.
    base::Result<std::string> writeGlbTextured(const gen::PaintedMesh& mesh) override {
        EXPECT_EQ(s_.livePainters, 1) << "the painter lives until the file is written";
        if (auto error = s_.failure("write")) return std::unexpected(*error);
        // The suffix tells a textured file from an untextured one and shows which albedo reached
        // the writer.
        return s_.glb + " textured: " + mesh.albedoPng;
    }

private:
    MeshScript& s_;
};

}  // namespace mediatest
