// Discovery over model roots, path classification, peeks, and GGUF path resolution.
#include <gtest/gtest.h>

#include <map>

#include "fixtures/temp_dir.h"
#include "models/model_discovery.h"

namespace model_discovery_test {

namespace fs = std::filesystem;
namespace md = model_discovery;
using fixtures::writeFile;

// Builds small model folders in temporary directories, runs discovery and path lookup over them,
// and checks what is listed, what is skipped and which message goes to stderr. The folder tests
// write the tree first, then scan, then compare names, sizes, types and paths. Later tests check
// the pieces behind a scan on their own: type tables, path classification, quick metadata reads
// and the choice of a GGUF file. Weight files are filler text of a chosen length, since the tests
// look at names, sizes and a few header strings.
void config(const fs::path& folder, const std::string& json) { writeFile(folder / "config.json", json); }

// Keeps the order of the result, so comparing this list checks the sorting as well as the set of
// models.
std::vector<std::string> names(const md::DiscoveryResult& result) {
    std::vector<std::string> out;
    for (const auto& m : result.models) out.push_back(m.name);
    return out;
}

// Returns a pointer into the result, or null when no model has that name. The pointer is valid
// only while the result lives and its list is unchanged, so callers keep the result in a named
// variable.
const md::DiscoveredModel* byName(const md::DiscoveryResult& result, const std::string& name) {
    for (const auto& m : result.models)
        if (m.name == name) return &m;
    return nullptr;
}

TEST(Discovery, WalksOneRoot) {
    fixtures::TempDir tmp;
    fs::path root = tmp / "models";
    config(root / "qwen", R"({"model_type":"qwen3"})");
    // The two parts add up to 100 + 50 = 150 bytes. The text file of 999 bytes would show at once
    // if other files were counted.
    writeFile(root / "qwen" / "model-00001.safetensors", std::string(100, 'a'));
    writeFile(root / "qwen" / "model-00002.safetensors", std::string(50, 'b'));
    writeFile(root / "qwen" / "notes.txt", std::string(999, 'c'));
    // Weights only one level down are counted; top-level weights hide sub-folders.
    config(root / "Flux", R"({"model_type":"pictrel-klein"})");
    writeFile(root / "Flux" / "transformer" / "a.safetensors", std::string(30, 'x'));
    writeFile(root / "Flux" / "vae" / "b.safetensors", std::string(12, 'x'));
    // Has a config but no weights. It must still be listed, with an empty size rather than 0.
    config(root / "nothing", R"({"model_type":"llama"})");
    // GGUF folder with a config.json too: listed as gguf, sized by the first part.
    config(root / "gg", R"({"model_type":"llama"})");
    // The size is that of part one, 70, not the sum of 160, and the 500-byte projector file must
    // not be picked.
    writeFile(root / "gg" / "m-00001-of-00002.gguf", std::string(70, 'g'));
    writeFile(root / "gg" / "m-00002-of-00002.gguf", std::string(90, 'g'));
    writeFile(root / "gg" / "mmproj-f16.gguf", std::string(500, 'g'));
    // An organisation folder with two models and one junk folder.
    config(root / "org" / "b-model", R"({"model_type":"gemma3"})");
    // Written after b-model but expected before it, so the listing order cannot come from creation
    // order.
    config(root / "org" / "a-model", R"({"model_type":"mistral"})");
    fs::create_directories(root / "org" / "junk");
    // One level too deep: the search goes from a root to an organisation folder to a model and no
    // further. It is expected in neither the models nor the skipped list.
    config(root / "org" / "deep" / "too-deep", R"({"model_type":"llama"})");
    // An organisation folder that is itself a model: its sub-folders are not searched.
    config(root / "orgmodel", R"({"model_type":"llama"})");
    config(root / "orgmodel" / "inner", R"({"model_type":"llama"})");
    // Skipped with a message, and not searched as organisations.
    config(root / "weird", R"({"model_type":"gpt_neox"})");
    config(root / "weird" / "inner", R"({"model_type":"llama"})");
    // The model type is fine here; the capitals in the mode cause the skip.
    config(root / "fp3", R"({"model_type":"llama","quantization":{"mode":"MXFP4"}})");
    config(root / "av", R"({"model_type":"AudioVideo"})");
    config(root / "av" / "inner", R"({"model_type":"llama"})");
    // The padding alone is exactly 4 MiB, so the rest of the text pushes the file over the limit.
    // Spaces keep the JSON valid, which leaves the size as the one reason to refuse it.
    config(root / "huge", "{\"model_type\":\"llama\"," + std::string(4 * 1024 * 1024, ' ') + "}");
    // 1e400 is beyond the range of a double, which ends near 1.8e308. It also checks that a
    // skipped folder inside an organisation is reported under its two-part name.
    config(root / "org" / "overflow", R"({"model_type":"llama","rope_theta":1e400})");
    config(root / "untyped", R"({"architectures":["LlamaForCausalLM"]})");
    // Ignored entirely.
    config(root / ".hidden", R"({"model_type":"llama"})");
    writeFile(root / "loose.gguf", "GGUF");
    fs::create_directories(root / "empty");

    testing::internal::CaptureStderr();
    // The root is passed with two trailing slashes. Model paths must come out with a single
    // separator, while the reported root keeps the spelling it was given.
    md::DiscoveryResult result = md::discoverModelsMany({root.string() + "//"});
    std::string log = testing::internal::GetCapturedStderr();

    // The order is by byte value, so the capital F sorts before all lowercase names. Models inside
    // an organisation carry its name as a prefix.
    EXPECT_EQ(names(result), (std::vector<std::string>{"Flux", "gg", "nothing", "org/a-model", "org/b-model",
                                                       "orgmodel", "qwen"}));
    const auto* qwen = byName(result, "qwen");
    // Stops the test before the pointer is used, since a missing model would otherwise crash the
    // run.
    ASSERT_TRUE(qwen);
    EXPECT_EQ(qwen->bytes_on_disk, 150u);
    EXPECT_EQ(qwen->model_type, "qwen3");
    EXPECT_EQ(qwen->path, root.string() + "/qwen");
    EXPECT_EQ(byName(result, "Flux")->bytes_on_disk, 42u);
    // Checks that the optional is empty, so "no weights found" stays distinct from a size of 0.
    EXPECT_FALSE(byName(result, "nothing")->bytes_on_disk);
    EXPECT_EQ(byName(result, "gg")->model_type, "gguf");
    EXPECT_EQ(byName(result, "gg")->bytes_on_disk, 70u);
    EXPECT_EQ(byName(result, "org/a-model")->path, root.string() + "/org/a-model");
    EXPECT_EQ(result.roots, (std::vector<std::string>{root.string() + "//"}));

    EXPECT_NE(log.find("[discovery] skip weird: unsupported model_type 'gpt_neox'"), std::string::npos) << log;
    EXPECT_NE(log.find("[discovery] skip fp3: unsupported quantization mode 'MXFP4' (supported: affine, nvfp4, "
                       "mxfp4, mxfp8)"),
              std::string::npos);
    EXPECT_NE(log.find("[discovery] skip av: AudioVideo without connector.safetensors (incomplete media pack)"),
              std::string::npos);
    EXPECT_NE(log.find("[discovery] skip huge: config.json: larger than 4 MiB"), std::string::npos);
    EXPECT_NE(log.find("[discovery] skip overflow: config.json: number overflow parsing '1e400'"), std::string::npos);
    EXPECT_NE(log.find("[discovery] skip untyped: config.json: no \"model_type\" string"), std::string::npos);
    // Each skipped folder keeps its reason under the name a request would give it.
    std::map<std::string, std::string> skipped;
    for (const md::SkippedFolder& folder : result.skipped) skipped[folder.name] = folder.reason;
    // The count is taken before the lookups below, because indexing a map with a missing name
    // inserts an entry. Six folders are expected: weird, fp3, av, huge, org/overflow and untyped.
    // The junk, empty, hidden and too-deep folders leave no record.
    EXPECT_EQ(skipped.size(), 6u);
    EXPECT_EQ(skipped["org/overflow"], "config.json: number overflow parsing '1e400'");
    EXPECT_EQ(skipped["huge"], "config.json: larger than 4 MiB");
    EXPECT_EQ(skipped["weird"], "unsupported model_type 'gpt_neox'");
    EXPECT_EQ(skipped["av"], "AudioVideo without connector.safetensors (incomplete media pack)");
}

// A missing root is no failure (a new machine has no models folder yet); a
// root that is not a folder is.
TEST(Discovery, ManyRootsFirstWins) {
    fixtures::TempDir tmp;
    // Both roots hold a folder of this name with different types, so the reported type tells which
    // root won.
    config(tmp / "r1" / "shared", R"({"model_type":"llama"})");
    config(tmp / "r2" / "shared", R"({"model_type":"qwen3"})");
    config(tmp / "r2" / "only2", R"({"model_type":"qwen3"})");
    fixtures::writeFile(tmp / "file", "not a folder");
    testing::internal::CaptureStderr();
    // The two unusable roots come first to show that they do not stop the scan of the later ones.
    md::DiscoveryResult result = md::discoverModelsMany(
        {(tmp / "missing").string(), (tmp / "file").string(), (tmp / "r1").string(), (tmp / "r2").string()});
    std::string log = testing::internal::GetCapturedStderr();
    // Names are not sorted across roots: the first root's model comes before "only2" from the
    // second, although "only2" sorts earlier. Merging and sorting everything at the end would
    // break this.
    EXPECT_EQ(names(result), (std::vector<std::string>{"shared", "only2"}));
    EXPECT_EQ(byName(result, "shared")->model_type, "llama");
    EXPECT_NE(log.find("no models yet under " + (tmp / "missing").string() + " (no such folder)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("--model-dir scan failed (" + (tmp / "missing").string()), std::string::npos) << log;
    EXPECT_NE(log.find("--model-dir scan failed (" + (tmp / "file").string() + "): error."), std::string::npos)
        << log;
    EXPECT_NE(log.find("[discovery] shared: already found in an earlier --model-dir, skipping " +
                       (tmp / "r2" / "shared").string()),
              std::string::npos);
}

TEST(Discovery, ImagePacksWithoutConfig) {
    fixtures::TempDir tmp;
    fs::path root = tmp / "root";
    // Three recognition rules are tried: the pipeline class name, the mere presence of a version
    // key even when its value is null, and a telltale tensor name. The "other" pack has an index
    // file but matches none of them and is left out.
    writeFile(root / "riro" / "model_index.json", R"({"_class_name":"RiroZaduPipeline"})");
    writeFile(root / "riro2" / "model_index.json", R"({"_riro_zadu_version":null})");
    writeFile(root / "other" / "model_index.json", R"({"_class_name":"FluxPipeline"})");
    writeFile(root / "mflux" / "transformer" / "model.safetensors.index.json",
              R"({"weight_map":{"double_stream_modulation_img.lin.weight":"a"}})");
    // No index: the header of the first safetensors file is searched.
    std::string header = R"({"double_stream_modulation_img.lin.weight":{}})";
    // A safetensors file starts with an eight-byte header length followed by the JSON header. The
    // length bytes are zero here, so the search must find the tensor name without relying on that
    // length.
    writeFile(root / "mflux2" / "transformer" / "x.safetensors", std::string(8, '\0') + header);
    // Same layout without the telltale name, so a transformer folder alone does not make an image
    // pack.
    writeFile(root / "plainflux" / "transformer" / "x.safetensors", std::string(8, '\0') + R"({"a":{}})");
    md::DiscoveryResult result = md::discoverModelsMany({root.string()});
    EXPECT_EQ(names(result), (std::vector<std::string>{"mflux", "mflux2", "riro", "riro2"}));
    EXPECT_EQ(byName(result, "riro")->model_type, "riro_zadu");
    EXPECT_EQ(byName(result, "mflux")->model_type, "zedu2-klein");
}

TEST(Discovery, TypeTablesAndKinds) {
    // The lfm2 family matches on its beginning, so unseen endings are accepted.
    EXPECT_TRUE(md::isSupportedModelType("lfm2-whatever"));
    // Not supported as a model to list, yet the next line gives it the kind drafter. The two
    // functions answer different questions, so one cannot stand in for the other.
    EXPECT_FALSE(md::isSupportedModelType("gemma4_assistant"));
    EXPECT_EQ(md::modelKindFromType("gemma4_assistant"), md::ModelKind::drafter);
    EXPECT_EQ(md::modelKindFromType("bert"), md::ModelKind::embedding);
    EXPECT_EQ(md::modelKindFromType("krea-2"), md::ModelKind::image);
    EXPECT_EQ(md::modelKindFromType("kokoro"), md::ModelKind::audio);
    EXPECT_EQ(md::modelKindFromType("minimax_h3"), md::ModelKind::video);
    EXPECT_EQ(md::modelKindFromType("hunyuan3d_2_1"), md::ModelKind::three_d);
    EXPECT_EQ(md::modelKindFromType("gguf"), md::ModelKind::chat);
    EXPECT_EQ(md::modelKindFromType("qwen3"), md::ModelKind::chat);
    // Type names are case-sensitive; the same name in lowercase is a chat model one line above.
    EXPECT_EQ(md::modelKindFromType("Qwen3"), md::ModelKind::unsupported);
    EXPECT_TRUE(md::isSupportedQuantMode("nvfp4"));
    EXPECT_FALSE(md::isSupportedQuantMode("NVFP4"));
    EXPECT_EQ(md::describe(md::ModelKind::three_d), "a 3D generation model");
}

TEST(Discovery, ClassifyModelPath) {
    fixtures::TempDir tmp;
    config(tmp / "chat", R"({"model_type":"qwen3"})");
    config(tmp / "emb", R"({"model_type":"bert"})");
    config(tmp / "draft", R"({"model_type":"gemma4_assistant"})");
    config(tmp / "odd", R"({"model_type":"gpt_neox"})");
    config(tmp / "fp3", R"({"model_type":"llama","quantization":{"mode":"fp3"}})");
    config(tmp / "video", R"({"model_type":"minimax_h3"})");
    writeFile(tmp / "gg" / "model.gguf", "GGUF");
    fs::create_directories(tmp / "empty");
    // Joins the name to the temporary folder, so these checks all use absolute paths. The relative
    // path near the end is tested with a direct call.
    auto kind = [&](const std::string& name) { return md::classifyModelPath((tmp / name).string()); };
    EXPECT_EQ(kind("chat"), md::ModelKind::chat);
    EXPECT_EQ(md::classifyModelPath((tmp / "chat").string() + "/"), md::ModelKind::chat);
    EXPECT_EQ(kind("emb"), md::ModelKind::embedding);
    EXPECT_EQ(kind("draft"), md::ModelKind::drafter);
    EXPECT_EQ(kind("odd"), md::ModelKind::unsupported);
    // The type is supported, so the quantization mode alone turns the answer to unsupported.
    EXPECT_EQ(kind("fp3"), md::ModelKind::unsupported);
    EXPECT_EQ(kind("video"), md::ModelKind::video);
    EXPECT_EQ(kind("gg"), md::ModelKind::chat);
    EXPECT_EQ(kind("missing.gguf"), md::ModelKind::chat);  // a .gguf path is not opened
    // An empty optional means nothing was recognised at the path. That differs from
    // ModelKind::unsupported, where a config was found but its type or mode is refused.
    EXPECT_EQ(kind("empty"), std::nullopt);
    EXPECT_EQ(kind("nowhere"), std::nullopt);
    EXPECT_EQ(md::classifyModelPath("relative/chat"), std::nullopt);
    EXPECT_EQ(md::classifyModelPath(""), std::nullopt);
}

TEST(Discovery, StubMetaAndChatTemplate) {
    // Sizes are read from the nested object first and from the top level when the nested value is
    // missing or 0: hidden_size 64 is nested, while the context length of 4096 comes from outside.
    // A count of routed experts is enough to set the expert flag.
    md::StubMeta meta = md::parseStubMeta(
        R"({"model_type":"qwen3_5","vocab_size":5,"text_config":{"vocab_size":0,"hidden_size":64,
            "num_hidden_layers":2,"n_routed_experts":8},"max_position_embeddings":4096,"vision_config":{},
            "quantization":{"bits":4}})",
        true);
    EXPECT_TRUE(meta.parsed);
    EXPECT_EQ(meta.vocab_size, 5u);  // nested 0 falls back to the top level
    EXPECT_EQ(meta.hidden_size, 64u);
    EXPECT_EQ(meta.num_layers, 2u);
    EXPECT_EQ(meta.max_context, 4096u);
    EXPECT_EQ(meta.quant_bits, 4u);
    EXPECT_TRUE(meta.has_experts);
    EXPECT_TRUE(meta.has_vision);
    EXPECT_TRUE(meta.has_tools);
    EXPECT_FALSE(meta.is_embedding);
    // The type overrides the plain signals: the text-only type ignores its vision block, and
    // bidirectional attention makes it an embedding model with pooling. Tools are off although the
    // second argument is true, as it was for the chat model above.
    meta = md::parseStubMeta(R"({"model_type":"gemma3_text","vision_config":{},"use_bidirectional_attention":true})",
                             true);
    EXPECT_FALSE(meta.has_vision);
    EXPECT_TRUE(meta.is_embedding);
    EXPECT_TRUE(meta.has_pooling);
    EXPECT_FALSE(meta.has_tools);
    // A JSON array is valid text but no config, so the result is marked as not parsed.
    EXPECT_FALSE(md::parseStubMeta("[1]", true).parsed);

    fixtures::TempDir tmp;
    EXPECT_FALSE(md::hasChatTemplate(tmp.path().string()));
    // The key merely begins with the wanted name, so a search for that beginning would give a
    // false hit.
    writeFile(tmp / "tokenizer_config.json", R"({"chat_template_x": 1})");
    EXPECT_FALSE(md::hasChatTemplate(tmp.path().string()));
    writeFile(tmp / "tokenizer_config.json", R"({"chat_template": "{{x}}"})");
    EXPECT_TRUE(md::hasChatTemplate(tmp.path().string()));
    // A fresh folder is used so that the tokenizer config written above cannot be what makes the
    // check pass.
    fixtures::TempDir jinja;
    writeFile(jinja / "chat_template.jinja", "{{x}}");
    EXPECT_TRUE(md::hasChatTemplate(jinja.path().string()));
}

TEST(Discovery, ReadPrefix) {
    fixtures::TempDir tmp;
    writeFile(tmp / "f", "abcdef");
    // The limit is an upper bound: 3 cuts "abcdef" to "abc", and 100 returns the whole file
    // without failing. A missing file gives no value.
    EXPECT_EQ(md::readPrefix(tmp.path().string(), "f", 3), "abc");
    EXPECT_EQ(md::readPrefix(tmp.path().string(), "f", 100), "abcdef");
    EXPECT_FALSE(md::readPrefix(tmp.path().string(), "g", 3));
}

TEST(GgufPaths, SidecarNames) {
    struct Case {
        const char* name;
        bool sidecar;
        bool mtp;
    };
    // Words match in any case, but the ending must be lowercase ".gguf", so the second mmproj row
    // is no sidecar. The mtp and dspark marks need a dash before them, so "model_mtp" stays an
    // ordinary model. In every row an mtp file is also a sidecar, but not the other way round.
    const Case cases[] = {
        {"model-Q4_K_M.gguf", false, false},
        {"MMPROJ-F16.gguf", true, false},
        {"mmproj-model.GGUF", false, false},
        {"my-Tokenizer.gguf", true, false},
        {"DeepSeek-MTP-Q8.gguf", true, true},
        {"model-mtp.gguf", true, true},
        {"model-DSpark.gguf", true, true},
        {"model-dspark-q4.gguf", true, true},
        {"model_mtp.gguf", false, false},
        {"model-mtp-.txt", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md::isGgufSidecarBasename(c.name), c.sidecar) << c.name;
        EXPECT_EQ(md::isMtpGgufBasename(c.name), c.mtp) << c.name;
    }
}

TEST(GgufPaths, Resolution) {
    fixtures::TempDir tmp;
    // Part two is written first, and "a-mtp-q8.gguf" sorts before both parts. Taking the first
    // file created or the first by name would therefore give a wrong answer; sidecars must be
    // filtered out before the choice.
    writeFile(tmp / "split" / "m-00002-of-00002.gguf", "b");
    writeFile(tmp / "split" / "m-00001-of-00002.gguf", "a");
    writeFile(tmp / "split" / "mmproj-m.gguf", "c");
    writeFile(tmp / "split" / "a-mtp-q8.gguf", "d");
    writeFile(tmp / "proj" / "mmproj-m.gguf", "c");
    writeFile(tmp / "tok" / "tokenizer.gguf", "c");
    writeFile(tmp / "mtp" / "x-MTP-1.gguf", "c");
    // A folder whose name ends in .gguf must not be taken for a model file.
    fs::create_directories(tmp / "dirgguf" / "sub.gguf");
    std::string split = (tmp / "split").string();

    EXPECT_EQ(md::resolveGgufFile(split + "///").value(), split + "/m-00001-of-00002.gguf");
    // A folder holding just projector files has its own error, so the user can be told what is
    // wrong. Folders with just a tokenizer or mtp file count as having no GGUF file.
    EXPECT_EQ(md::resolveGgufFile((tmp / "proj").string()).error().name, "OnlyMmprojGgufFile");
    EXPECT_EQ(md::resolveGgufFile((tmp / "tok").string()).error().name, "NoGgufFile");
    EXPECT_EQ(md::resolveGgufFile((tmp / "mtp").string()).error().name, "NoGgufFile");
    EXPECT_EQ(md::resolveGgufFile((tmp / "dirgguf").string()).error().name, "NoGgufFile");
    EXPECT_EQ(md::resolveGgufFile((tmp / "missing").string()).error().name, "FileNotFound");
    // A path that already ends in .gguf is returned unopened, so a missing file is not noticed
    // here. Its name is still checked, as the next line shows.
    EXPECT_EQ(md::resolveGgufFile("/no/such/file-q4.gguf").value(), "/no/such/file-q4.gguf");
    EXPECT_EQ(md::resolveGgufFile(split + "/MMProj-m.gguf").error().name, "OnlyMmprojGgufFile");

    md::GgufScan scan = md::scanLlmGguf(split);
    EXPECT_EQ(scan.file_name, "m-00001-of-00002.gguf");
    // The chosen part holds the single letter "a", so its size is 1.
    EXPECT_EQ(scan.file_bytes, 1u);
    EXPECT_TRUE(scan.saw_mmproj);
    EXPECT_FALSE(md::scanLlmGguf((tmp / "mtp").string()).saw_mmproj);

    EXPECT_TRUE(md::isGgufModelPath(split));
    // Any absolute path ending in .gguf counts, even a projector's name that resolveGgufFile
    // refuses. Folders are judged by their contents, and a relative path is rejected.
    EXPECT_TRUE(md::isGgufModelPath("/x/mmproj.gguf"));
    EXPECT_FALSE(md::isGgufModelPath((tmp / "proj").string()));
    EXPECT_FALSE(md::isGgufModelPath("split/m.gguf"));
}

TEST(GgufPaths, ResolutionMessages) {
    struct Case {
        std::string path;
        const char* error;
        std::string expected;
    };
    // The same path appears with three different errors, so the wording depends on the error name.
    // The last row has no wording of its own and uses the general form with the raw name.
    const Case cases[] = {
        {"/m/mmproj.gguf", "OnlyMmprojGgufFile", "'/m/mmproj.gguf' is an mmproj sidecar (CLIP vision/audio encoder)"},
        {"/m", "OnlyMmprojGgufFile", "'/m' contains only mmproj sidecars (multimodal projection / CLIP encoders)."},
        {"/m", "NoGgufFile", "'/m' contains no .gguf files."},
        {"/m", "AccessDenied", "resolveGgufFile('/m'): error.AccessDenied"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // The error is built by hand, so each message can be checked without preparing files on
        // disk.
        md::logResolveGgufError(c.path, base::Error{c.error, {}});
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    }
}

}  // namespace model_discovery_test
