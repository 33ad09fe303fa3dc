// The media engines' loads: the backend row a folder's word picks, the
// ACE-Step pack, the MiniMax-H3 pack record, the image-to-3D configuration
// and paint search, unloading, and a failed load tried again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/switches.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_vocab.h"
#include "media/audio_engine.h"
#include "media/h3_video.h"
#include "media/image_engine.h"
#include "media/media_backend.h"
#include "media/mesh_engine.h"
#include "media/modality.h"
#include "media/video_engine.h"
#include "media_server.h"
#include "mx/memory.h"
#include "scripted_engines.h"
#include "tokenizer/tokenizer.h"

namespace engine_loads_test {

using gen::MediaBackendId;
using nlohmann::json;

// Loaders that build scripted engines and note which row ran.
struct RowLoaders {
    // Loader names in the order of their calls. An empty list shows that a load stopped before it
    // asked for an engine.
    std::vector<std::string> ran;
    // The scripts live here and not in the engines, so a test can still read their counters once
    // an engine is gone.
    mediatest::ImageScript image, krea, riroZadu;
    mediatest::VoiceScript voice;
    mediatest::MusicScript music;
    mediatest::H3Script h3;
    mediatest::MeshScript mesh;
    // Empty until the mesh loader has run, then the configuration it was handed.
    std::optional<gen::Hy3dConfig> meshConfig;

    // The flux script keeps its defaults. The other two are set up to report their own kind, which
    // ImageEngineHoldsTheBackendOfItsRow reads back.
    RowLoaders() {
        krea.asKrea();
        riroZadu.asRiroZadu(false);
    }

    // The loaders hold this object by pointer and its scripts by reference, so it must stay in
    // place and outlive every engine built from them. Tests declare it before the backend or
    // server for that reason.
    gen::MediaLoaders loaders() {
        gen::MediaLoaders l;
        auto imageRow = [this](std::string name, mediatest::ImageScript& script) {
            // The name is captured by value because the parameter ends with this call. The script
            // is a member, so a reference to it stays good.
            return [this, name, &script](const std::string&) -> base::Result<std::unique_ptr<gen::ImageBackend>> {
                ran.push_back(name);
                return std::make_unique<mediatest::ScriptedImageBackend>(script);
            };
        };
        l.flux = imageRow("flux", image);
        l.krea = imageRow("krea", krea);
        l.riroZadu = imageRow("riro_zadu", riroZadu);
        l.qwen3Tts = [this](const std::string&) -> base::Result<std::unique_ptr<gen::TtsVoice>> {
            ran.push_back("qwen3_tts");
            return std::make_unique<mediatest::ScriptedVoice>(voice);
        };
        // Takes no folder: the pack itself is read by the audio engine's load, which asks for the
        // generator afterwards.
        l.aceStep = [this]() -> base::Result<std::unique_ptr<gen::MusicGenerator>> {
            ran.push_back("acestep");
            return std::make_unique<mediatest::ScriptedMusic>(music);
        };
        // Returns a bare pointer and not a Result, so this row has no error to report.
        l.minimaxH3 = [this]() -> std::unique_ptr<gen::H3Generator> {
            ran.push_back("minimax_h3");
            return std::make_unique<mediatest::ScriptedH3>(h3);
        };
        l.hunyuan3d = [this](const std::string&,
                             const gen::Hy3dConfig& config) -> base::Result<std::unique_ptr<gen::MeshGenerator>> {
            ran.push_back("hunyuan3d");
            // Kept so that a test can see what was read from config.json before the shape model
            // was asked for.
            meshConfig = config;
            return std::make_unique<mediatest::ScriptedMeshGenerator>(mesh);
        };
        return l;
    }
};

// Loads the folder as a model of the modality through the media load of the scheduler's engine.
base::Result<std::uint64_t> loadAs(gen::MediaBackend& backend, model_registry::LoadedModel& entry,
                                   gen::Modality modality) {
    // Tests look at whether this succeeded and at the error's name, not at the number returned.
    return backend.load(entry, gen::buildStubCpuState(modality), false);
}

TEST(MediaRows, FolderWordPicksTheBackend) {
    fixtures::TempDir root;
    struct Case {
        std::string word;  // empty: the folder has no config.json
        gen::Modality modality;
        std::string row;
    };
    // For pictures, an unknown word and a missing configuration both end at flux. For audio, a
    // missing configuration ends at qwen3_tts. Longer words such as "krea-v2" and "tts_voice_x"
    // find their row too.
    const std::vector<Case> cases = {
        {"pictrel", gen::Modality::image, "flux"},     {"", gen::Modality::image, "flux"},
        {"krea", gen::Modality::image, "krea"},        {"krea-v2", gen::Modality::image, "krea"},
        {"riro_zadu", gen::Modality::image, "riro_zadu"}, {"rirozadu", gen::Modality::image, "riro_zadu"},
        {"qwen3_tts", gen::Modality::audio, "qwen3_tts"}, {"tts_voice_x", gen::Modality::audio, "qwen3_tts"},
        {"", gen::Modality::audio, "qwen3_tts"},       {"minimax_h3", gen::Modality::video, "minimax_h3"},
        {"hunyuan3d_2_1", gen::Modality::mesh, "hunyuan3d"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A folder for each case, so that no config.json from an earlier case is seen by one that
        // must have none.
        const auto folder = root / ("m" + std::to_string(i));
        if (c.word.empty()) std::filesystem::create_directories(folder);
        else fixtures::writeMediaConfigFolder(folder, c.word);
        // Written for every modality, so the loop needs no branch for the rows that read a
        // tokenizer.
        fixtures::writeFile(folder / "tokenizer.json", fixtures::tinyTokenizerJson(fixtures::tinyByteLevelVocab()));
        // New for each case, so the list below holds the loaders of this case alone.
        RowLoaders rows;
        gen::MediaBackend backend(rows.loaders());
        model_registry::LoadedModel entry("m", folder.string(), std::nullopt, "");
        auto loaded = loadAs(backend, entry, c.modality);
        // The streamed message is evaluated when the assertion fails, which is the one time
        // error() may be read.
        ASSERT_TRUE(loaded.has_value()) << c.word << ": " << loaded.error().name;
        // Comparing the whole list also shows that the loader ran once and that no other row was
        // tried first.
        EXPECT_EQ(rows.ran, std::vector<std::string>{c.row}) << "word '" << c.word << "'";
    }
    // The table without folders: the words of the two rows no loader is given here.
    EXPECT_EQ(gen::backendFor(gen::Modality::audio, "kokoro"), MediaBackendId::kokoro);
    // Video falls back to LTX when there is no word at all, as the next line shows.
    EXPECT_EQ(gen::backendFor(gen::Modality::video, "AudioVideo"), MediaBackendId::ltx);
    EXPECT_EQ(gen::backendFor(gen::Modality::video, std::nullopt), MediaBackendId::ltx);
    // One letter more than "rirozadu" is no match, so the word ends at the default for pictures.
    EXPECT_EQ(gen::backendFor(gen::Modality::image, "rirozadux"), MediaBackendId::flux);
}

TEST(MediaRows, ImageEngineHoldsTheBackendOfItsRow) {
    fixtures::TempDir root;
    RowLoaders rows;
    const auto l = rows.loaders();
    for (auto [id, kind] : {std::pair{MediaBackendId::flux, gen::ImageBackendKind::flux},
                            std::pair{MediaBackendId::krea, gen::ImageBackendKind::krea},
                            std::pair{MediaBackendId::riroZadu, gen::ImageBackendKind::riroZadu}}) {
        // The row is passed in directly and the folder is empty, so the engine's kind follows the
        // id and not a configuration.
        auto engine = gen::loadImageEngine(root.path().string(), id, l);
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ((*engine)->backend->rules().kind, kind);
        // A new engine carries no adapters. They come with requests, not with the load.
        EXPECT_FALSE((*engine)->loras.has_value());
        EXPECT_EQ((*engine)->loraAttachments, 0u);
    }
}

TEST(MediaRows, NotInBuildMessageNamesModalityAndBackend) {
    EXPECT_EQ(gen::notInBuildMessage("ltx", gen::Modality::video, MediaBackendId::ltx),
              "'ltx' is a video model (LTX); this server build has no LTX engine");
    // The article follows the modality: "an audio" here, "a video" and "a mesh" in the other two.
    EXPECT_EQ(gen::notInBuildMessage("voice", gen::Modality::audio, MediaBackendId::qwen3Tts),
              "'voice' is an audio model (Qwen3-TTS); this server build has no Qwen3-TTS engine");
    EXPECT_EQ(gen::notInBuildMessage("m", gen::Modality::mesh, MediaBackendId::hunyuan3d),
              "'m' is a mesh model (Hunyuan3D-2.1); this server build has no Hunyuan3D-2.1 engine");
}

TEST(AceStepLoad, PackWithoutSilenceLatentIsRefusedAndHoldsNothing) {
    fixtures::TempDir root;
    fixtures::writeAceStepModel(root / "music", {.silenceLatent = false});
    RowLoaders rows;
    // Taken after the pack is written and before the load, so a difference can come from the load
    // alone.
    const std::size_t before = mx::get_active_memory();
    auto engine = gen::loadAudioEngine((root / "music").string(), MediaBackendId::aceStep, rows.loaders());
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error().name, "MissingAceStepWeight");
    // Equal figures mean that whatever was read before the refusal has been released again.
    EXPECT_EQ(mx::get_active_memory(), before);
    // The pack is checked before the loader is called, so a broken pack costs no generator.
    EXPECT_TRUE(rows.ran.empty()) << "the generator is not asked for";
}

TEST(AceStepLoad, LowMemoryLeavesTheTextEncoderToTheRequest) {
    fixtures::TempDir root;
    fixtures::writeAceStepModel(root / "music");
    // The same pack is loaded in both modes, so the differences below come from the switch.
    for (const char* lowmem : {"1", "0"}) {
        // A copy of the current switches with one value changed. The scoped object ends with the
        // loop body, so the second pass does not build on the first.
        base::Switches s = base::switches();
        s.lowmem = lowmem;
        base::ScopedSwitches scoped(s);
        RowLoaders rows;
        // Descriptor 2 is standard error, where the load writes its lines. The capture is finished
        // right after the load, before anything is checked.
        fixtures::OutputCapture capture(2);
        auto engine = gen::loadAudioEngine((root / "music").string(), MediaBackendId::aceStep, rows.loaders());
        const std::string log = capture.finish();
        ASSERT_TRUE(engine.has_value()) << engine.error().name;
        // A reference into the engine, usable as long as the engine above is alive.
        const gen::AceStepEngine& pack = *(*engine)->aceStep;
        EXPECT_EQ((*engine)->kind(), gen::AudioKind::aceStep);
        EXPECT_NE((*engine)->music, nullptr);
        // The folder is recorded in both modes, because in low-memory mode a request has to load
        // the encoder from it.
        EXPECT_EQ(pack.textEncoderFolder, (root / "music" / "text_encoder").string());
        ASSERT_NE(pack.tokenizer, nullptr);
        EXPECT_FALSE(pack.tokenizer->encode("hello").empty());
        const bool low = std::string(lowmem) == "1";
        EXPECT_EQ(pack.lowMemory, low);
        // With low memory the encoder is left out, and the ready line then counts 0 of its tensors
        // instead of 24.
        EXPECT_EQ(pack.textEncoder.has_value(), !low);
        const std::string ready = low ? "[acestep] engine ready (model 150 + vae 146 + text_encoder 0 tensors)"
                                      : "[acestep] engine ready (model 150 + vae 146 + text_encoder 24 tensors)";
        EXPECT_NE(log.find(ready), std::string::npos) << log;
        EXPECT_LT(log.find("[acestep] loaded 150 tensors from model.safetensors"),
                  log.find("[acestep] loaded 146 tensors from vae.safetensors"));
        // Compares two truth values: the line must appear in low-memory mode and must be absent
        // otherwise.
        EXPECT_EQ(log.find("[acestep] low-mem mode: text encoder loads per request") != std::string::npos, low);
        EXPECT_LT(log.find(ready), log.find("[audio] ACE-Step music engine ready"));
    }
}

TEST(MinimaxH3Load, Ref2vaOnlyFromATasksArrayHoldingIt) {
    fixtures::TempDir root;
    struct Case {
        std::string tasks;
        bool ref2va;
    };
    // Only the exact lower-case string directly inside an array counts. Upper case, a bare string
    // and a string nested in an object do not.
    const std::vector<Case> cases = {{R"(["ref2va"])", true},  {R"(["REF2VA"])", false}, {R"("ref2va")", false},
                                     {R"(["fl2va","ref2va"])", true}, {R"([1,{"t":"ref2va"}])", false}, {"", false}};
    // Shared by all cases, since this test does not look at which loaders ran.
    RowLoaders rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto folder = root / ("h" + std::to_string(i));
        fixtures::writeMinimaxH3TaskPack(folder, cases[i].tasks, std::nullopt);
        auto engine = gen::loadVideoEngine(folder.string(), MediaBackendId::minimaxH3, rows.loaders());
        ASSERT_TRUE(engine.has_value());
        ASSERT_TRUE((*engine)->isMinimaxH3());
        EXPECT_EQ((*engine)->h3->ref2va, cases[i].ref2va) << cases[i].tasks;
        EXPECT_EQ((*engine)->h3->folder, folder.string());
    }
    // The closing brace is missing. Text that does not parse declares nothing and raises no error.
    EXPECT_FALSE(gen::h3ConfigDeclaresRef2va("{\"tasks\":[\"ref2va\"]"));  // does not parse
    EXPECT_FALSE(gen::loadH3VideoEngine((root / "absent").string()).ref2va);
    // From here "h0" names an existing folder whose configuration does list ref2va, so the false
    // below comes from the path being relative.
    std::filesystem::current_path(root.path());
    EXPECT_FALSE(gen::loadH3VideoEngine("h0").ref2va) << "a relative path reads no configuration";
}

TEST(MinimaxH3Load, PackFilesAndTheirPaths) {
    fixtures::TempDir root;
    // The last argument gives the turbo adapter a size of 0 bytes. The file exists, yet it must
    // count as absent.
    fixtures::writeMinimaxH3TaskPack(root / "h3", "", 0);
    fixtures::writeSparseFile(root / "h3" / "refiner_lora.safetensors", 5);
    const std::string folder = (root / "h3").string();
    EXPECT_FALSE(gen::hasPackFile(folder, "turbo_lora.safetensors")) << "an empty file counts as missing";
    // A slash on both sides of the join still finds the file.
    EXPECT_TRUE(gen::hasPackFile(folder + "/", "/refiner_lora.safetensors"));
    EXPECT_TRUE(gen::hasPackFile(folder, "refiner_lora.safetensors"));
    EXPECT_FALSE(gen::hasPackFile(folder, "absent.safetensors"));
    // The paths are composed without looking at the disk: turboLora is filled in although
    // hasPackFile has just said no to that file. Callers must ask separately whether an optional
    // file is there.
    const gen::H3PackPaths paths = gen::packPaths(gen::H3VideoEngine{folder, false});
    EXPECT_EQ(paths.folder, folder);
    EXPECT_EQ(paths.textEncoder, folder + "/text_encoder.safetensors");
    EXPECT_EQ(paths.transformer, folder + "/transformer.safetensors");
    EXPECT_EQ(paths.videoVae, folder + "/video_vae.safetensors");
    EXPECT_EQ(paths.audioVae, folder + "/audio_vae.safetensors");
    EXPECT_EQ(paths.turboLora, folder + "/turbo_lora.safetensors");
    EXPECT_EQ(paths.refinerLora, folder + "/refiner_lora.safetensors");
}

TEST(MeshLoad, ConfigurationIsCheckedAndRead) {
    fixtures::TempDir root;
    RowLoaders rows;
    // Makes "rel" resolve to a real folder with a valid model type, so the refusal is due to the
    // relative path.
    std::filesystem::current_path(root.path());
    fixtures::writeHy3dPack(root / "rel", R"({"model_type":"hunyuan3d_2_1"})", false);
    auto relative = gen::loadMeshEngine("rel", rows.loaders());
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().name, "BadHy3dConfig");
    // Another model's type, an array in place of an object, and a type that is not a string. All
    // three give the same error, and the folder is rewritten on each pass.
    for (const char* config : {R"({"model_type":"qwen3"})", R"(["hunyuan3d"])", R"({"model_type":3})"}) {
        fixtures::writeHy3dPack(root / "bad", config, false);
        auto bad = gen::loadMeshEngine((root / "bad").string(), rows.loaders());
        ASSERT_FALSE(bad.has_value()) << config;
        EXPECT_EQ(bad.error().name, "BadHy3dConfig") << config;
    }
    EXPECT_TRUE(rows.ran.empty()) << "no shape model is read for a bad pack";

    fixtures::writeHy3dPack(root / "both",
                            R"({"model_type":"hunyuan3d_2_1","hidden":1024,"hidden_size":1536,"depth":30.0,)"
                            R"("heads":8,"scale_factor":2,"num_experts":4,"dino_image_size":224})",
                            false);
    auto both = gen::loadMeshEngine((root / "both").string(), rows.loaders());
    ASSERT_TRUE(both.has_value()) << both.error().name;
    ASSERT_TRUE(rows.meshConfig.has_value());
    // With both spellings present, "hidden_size" wins over "hidden". Alone, "hidden" is honoured,
    // as the 1024 further down shows.
    EXPECT_EQ(rows.meshConfig->hidden, 1536u);
    EXPECT_EQ(rows.meshConfig->depth, 21u) << "a floating value keeps the default";
    EXPECT_EQ(rows.meshConfig->heads, 8u);
    // An integer is accepted for a floating field, while a floating value for an integer field is
    // passed over.
    EXPECT_EQ(rows.meshConfig->scaleFactor, 2.0f);
    EXPECT_EQ(rows.meshConfig->numExperts, 4u);
    EXPECT_EQ(rows.meshConfig->dinoImageSize, 224u);
    // Not in the configuration, so this is the default.
    EXPECT_EQ(rows.meshConfig->numLatents, 4096u);
    // The engine keeps the same configuration that the shape loader was given.
    EXPECT_EQ((*both)->config.hidden, 1536u);

    // "num_heads" is read like "heads", which the pack above uses.
    const gen::Hy3dConfig onlyHidden = gen::readHy3dConfig(json::parse(R"({"hidden":1024,"num_heads":12})"));
    EXPECT_EQ(onlyHidden.hidden, 1024u);
    EXPECT_EQ(onlyHidden.heads, 12u);
    EXPECT_FLOAT_EQ(gen::readHy3dConfig(json::object()).scaleFactor, 1.0039506f);
}

TEST(MeshLoad, PaintFolderSearch) {
    fixtures::TempDir root;
    fixtures::writeHy3dPack(root / "inside", R"({"model_type":"hunyuan3d_2_1"})", true);
    fixtures::writeHy3dPack(root / "models" / "hunyuan3d", R"({"model_type":"hunyuan3d_2_1"})", false);
    // A neighbour of the model's folder, named after it with a suffix: "hunyuan3d" finds
    // "hunyuan3d-2-1-paint-8bit".
    fixtures::writePaintFolder(root / "models" / "hunyuan3d-2-1-paint-8bit");
    // Has no paint folder inside and no neighbour named after it. The paint folder "elsewhere"
    // beside it must not be picked up by accident.
    fixtures::writeHy3dPack(root / "alone", R"({"model_type":"hunyuan3d_2_1"})", false);
    fixtures::writePaintFolder(root / "elsewhere");
    std::filesystem::create_directories(root / "empty");
    const std::string inside = (root / "inside").string();
    // Builds the switches without installing them. Each block below installs its own set, which
    // ends with the block.
    auto withPaintDir = [](std::optional<std::string> value) {
        base::Switches s = base::switches();
        s.hy3d_paint_dir = std::move(value);
        return s;
    };
    // These first calls run under the process's own switches, so they expect that no paint
    // directory is set there.
    EXPECT_EQ(gen::findPaintFolder(inside), inside + "/paint");
    EXPECT_EQ(gen::findPaintFolder(inside + "/"), inside + "/paint");
    // The trailing slash has to be dropped before the suffix is added, or the neighbour's name
    // would come out wrong.
    EXPECT_EQ(gen::findPaintFolder((root / "models" / "hunyuan3d").string() + "/"),
              (root / "models" / "hunyuan3d-2-1-paint-8bit").string());
    EXPECT_EQ(gen::findPaintFolder((root / "alone").string()), std::nullopt);
    {
        // The model has a paint folder inside, so the empty result shows that a bad override is
        // not followed by the usual search.
        base::ScopedSwitches s(withPaintDir("elsewhere"));
        EXPECT_EQ(gen::findPaintFolder(inside), std::nullopt) << "a relative HY3D_PAINT_DIR turns painting off";
    }
    {
        base::ScopedSwitches s(withPaintDir((root / "empty").string()));
        EXPECT_EQ(gen::findPaintFolder(inside), std::nullopt) << "so does one without config.json";
    }
    {
        // A valid absolute override serves a model that has no paint folder by itself.
        base::ScopedSwitches s(withPaintDir((root / "elsewhere").string()));
        EXPECT_EQ(gen::findPaintFolder((root / "alone").string()), (root / "elsewhere").string());
    }
    {
        base::ScopedSwitches s(withPaintDir(""));
        EXPECT_EQ(gen::findPaintFolder(inside), inside + "/paint") << "an empty value is no value";
    }
    RowLoaders rows;
    fixtures::OutputCapture capture(2);
    // Loaded outside the blocks above, so the folder inside the pack is the one found.
    auto engine = gen::loadMeshEngine(inside, rows.loaders());
    const std::string log = capture.finish();
    ASSERT_TRUE(engine.has_value());
    EXPECT_TRUE((*engine)->hasPaint());
    const auto shape = log.find("[hy3d] Hunyuan3D-2.1 shape engine ready");
    const auto paint = log.find("[mesh] paint (texture) weights available: " + inside + "/paint");
    const auto ready = log.find("[mesh] Hunyuan3D shape engine ready");
    // One presence check covers all three lines. A line not found has the largest position, so the
    // comparisons below fail if the shape or paint line is absent.
    ASSERT_NE(ready, std::string::npos) << log;
    EXPECT_LT(shape, paint);
    EXPECT_LT(paint, ready);
}

// Through the server: the engine a request loaded goes with the model's unload, its LoRA set first.
TEST(MediaUnload, UnloadFreesTheEngine) {
    fixtures::TempDir root;
    fixtures::writeMediaConfigFolder(root / "picture", "pictrel");
    // Declared before the server, so the scripts are still there when the server's engines are
    // destroyed.
    RowLoaders rows;
    mediatest::MediaServer server(root.path(), rows.loaders());
    // The model is loaded by its first request, so there is no engine to look at before this.
    ASSERT_EQ(server.post("/v1/images/generations", R"({"model":"picture","prompt":"a"})").status, 200);
    // The entry belongs to the registry and stays there after the unload. The same pointer is read
    // again below.
    model_registry::LoadedModel* entry = server.registry().peek("picture");
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry->media_engines.image, nullptr);
    EXPECT_EQ(rows.image.destroyed, 0);
    // Serving the request may have cleared adapters already, so the count is compared with this
    // value and not with zero.
    const int clearsBefore = rows.image.clears;
    ASSERT_TRUE(server.backend().unload("picture").has_value());
    EXPECT_EQ(entry->media_engines.image, nullptr);
    EXPECT_EQ(rows.image.destroyed, 1);
    EXPECT_EQ(rows.image.clears, clearsBefore + 1) << "the LoRA attachments are cleared before the backend goes";
    // Unloading does not retire the model: the next request loads it anew, and the second "flux"
    // in the list proves it.
    ASSERT_EQ(server.post("/v1/images/generations", R"({"model":"picture","prompt":"b"})").status, 200);
    EXPECT_EQ(rows.ran, (std::vector<std::string>{"flux", "flux"}));
}

// Reads the state as a client sees it, through the model list. An entry without a state gives an
// empty string, which keeps it apart from "absent".
std::string stateOf(mediatest::MediaServer& server, const std::string& id) {
    json models = json::parse(server.get("/v1/models").body);
    for (const auto& m : models["data"])
        if (m["id"] == id) return m.value("state", "");
    return "absent";
}

// A failed media load is tried again by the next request: a pack mended in between serves.
TEST(MediaLoadRetry, FailedLoadIsTriedAgainByTheNextRequest) {
    fixtures::TempDir root;
    // The same defect as in the AceStepLoad test, met here through a request.
    fixtures::writeAceStepModel(root / "music", {.silenceLatent = false});
    RowLoaders rows;
    mediatest::MediaServer server(root.path(), rows.loaders());
    const std::string body = R"({"model":"music","prompt":"jazz"})";
    auto first = server.post("/v1/audio/music-generations", body);
    EXPECT_EQ(first.status, 500) << first.body;
    // The load error's name reaches the client in the reply's body.
    EXPECT_NE(first.body.find("MissingAceStepWeight"), std::string::npos) << first.body;
    EXPECT_EQ(stateOf(server, "music"), "error");
    // A state of "error" must not close the model to later requests. This one fails as well,
    // because the pack on disk has not changed.
    auto again = server.post("/v1/audio/music-generations", body);
    EXPECT_EQ(again.status, 500) << "the pack is still broken";
    EXPECT_EQ(stateOf(server, "music"), "error");

    // Rewrites the same folder, now with the silence latent, while the server keeps running.
    fixtures::writeAceStepModel(root / "music");
    auto mended = server.post("/v1/audio/music-generations", body);
    ASSERT_EQ(mended.status, 200) << mended.body;
    // The scripted generator's bytes come back unchanged as the body.
    EXPECT_EQ(mended.body, rows.music.wav);
    EXPECT_EQ(stateOf(server, "music"), "ready");
    // Three requests but a single call: the two failed loads stopped at the pack, before the
    // generator was asked for.
    EXPECT_EQ(rows.ran, std::vector<std::string>{"acestep"});
}

}  // namespace engine_loads_test
