// The image-to-3D backend of this build, loaded by the server's own loader on
// the tiny ball pack and served over the real scheduler and registry: a
// streamed generation reports its four phases in order and ends with one
// GLB that tinygltf reads as a closed mesh inside the evaluation cube; with
// the tiny paint folder beside it, a textured one adds the painting phases
// and ends with a textured GLB the glTF validator accepts. Then the built
// program itself, started on the packs vantor-fixture writes (the shape pack
// alone, or with the paint folder inside it or beside it), answers a request
// with a GLB tinygltf reads, and stops at load on a paint folder with a tensor of
// another shape, naming it.
#include <gtest/gtest.h>

#include <tiny_gltf.h>

#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "../entry/process_support.h"
#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/child_process.h"
#include "fixtures/hunyuan3d_pack.h"
#include "fixtures/gltf_validator.h"
#include "fixtures/hunyuan3d_paint_pack.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "image_support.h"
#include "media_server.h"
#include "mx/memory.h"

namespace served_mesh_test {

using nlohmann::json;

tinygltf::Model readGlb(const std::string& glb) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string err, warn;
    EXPECT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(glb.data()),
                                            static_cast<unsigned>(glb.size())))
        << err;
    return model;
}

// A GLB of one mesh inside the evaluation cube whose every edge borders two
// triangles, run in opposite directions.
void expectClosedMesh(const tinygltf::Model& model) {
    ASSERT_FALSE(model.meshes.empty());
    const tinygltf::Primitive& primitive = model.meshes.at(0).primitives.at(0);
    auto view = [&](int accessor) {
        const tinygltf::Accessor& a = model.accessors[accessor];
        const tinygltf::BufferView& v = model.bufferViews[a.bufferView];
        return std::pair{model.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset, a.count};
    };
    const auto [positions, vertices] = view(primitive.attributes.at("POSITION"));
    const auto [indices, count] = view(primitive.indices);
    ASSERT_GT(count, 0u);
    for (std::size_t i = 0; i < 3 * vertices; ++i) {
        float c;
        std::memcpy(&c, positions + 4 * i, 4);
        ASSERT_GE(c, -1.01f);
        ASSERT_LE(c, 1.01f);
    }
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    std::vector<std::uint32_t> triangle(count);
    std::memcpy(triangle.data(), indices, 4 * count);
    for (std::size_t t = 0; t < count; t += 3)
        for (int c = 0; c < 3; ++c) ++edges[{triangle[t + c], triangle[t + (c + 1) % 3]}];
    for (const auto& [edge, n] : edges) {
        ASSERT_EQ(n, 1);
        ASSERT_TRUE(edges.contains({edge.second, edge.first})) << edge.first << "-" << edge.second;
    }
}

// The stages of a stream's progress events, each once, and its GLB.
std::pair<std::vector<std::string>, std::string> streamed(const mediatest::Events& events) {
    std::vector<std::string> stages;
    for (std::size_t i = 0; i + 1 < events.data.size(); ++i) {
        const json e = json::parse(events.data[i]);
        EXPECT_EQ(e["type"], "progress") << events.data[i];
        const std::string stage = e["stage"];
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    const json complete = json::parse(events.data.back());
    EXPECT_EQ(complete["type"], "complete");
    return {stages, base::decodeBase64(complete["data"].get<std::string>()).value_or("")};
}

TEST(ServedMesh, AStreamedGenerationReportsItsPhasesAndEndsWithAClosedMesh) {
    fixtures::TempDir root;
    fixtures::writeHunyuan3dShapePack(root / "models" / "hunyuan3d-ball", {.ball = true});
    mediatest::MediaServer server(root / "models", entry::builtMediaLoaders());
    const std::string body = R"({"model":"hunyuan3d-ball","image":")" +
                             base::encodeBase64(mediatest::gradientPng(40, 30)) +
                             R"(","octree_resolution":64,"steps":2,"stream":true})";
    const mediatest::Events events = mediatest::splitEvents(server.raw("/v1/3d/generations", body));
    ASSERT_TRUE(events.complete) << events.head;
    ASSERT_GE(events.data.size(), 2u) << events.head;

    const auto [stages, glb] = streamed(events);
    EXPECT_EQ(stages, (std::vector<std::string>{"encode", "denoise", "volume", "mesh"}));
    EXPECT_EQ(events.data[2], R"({"type":"progress","stage":"denoise","step":1,"total":2})");
    EXPECT_EQ(json::parse(events.data.back())["format"], "glb");
    expectClosedMesh(readGlb(glb));
}

TEST(ServedMesh, ATexturedGenerationPaintsTheMeshAndReleasesThePainterAfterEachRequest) {
    fixtures::TempDir root;
    const std::filesystem::path pack = root / "models" / "hunyuan3d-ball";
    fixtures::writeHunyuan3dShapePack(pack, {.ball = true});
    const fixtures::Hunyuan3dPaintSpec spec;
    fixtures::writeHunyuan3dPaintPack(pack / "paint", spec);
    mediatest::MediaServer server(root / "models", entry::builtMediaLoaders());
    const std::string image = base::encodeBase64(mediatest::gradientPng(40, 30));
    const std::string plain = R"({"model":"hunyuan3d-ball","image":")" + image +
                              R"(","octree_resolution":64,"steps":2,"stream":true})";
    const std::string textured = R"({"model":"hunyuan3d-ball","image":")" + image +
                                 R"(","octree_resolution":64,"steps":2,"texture":true,"texture_steps":1,"stream":true})";
    ASSERT_TRUE(mediatest::splitEvents(server.raw("/v1/3d/generations", plain)).complete);
    const std::size_t shapeOnly = mx::get_active_memory();

    fixtures::TempDir files;
    for (int request = 0; request < 2; ++request) {
        const mediatest::Events events = mediatest::splitEvents(server.raw("/v1/3d/generations", textured));
        ASSERT_TRUE(events.complete) << events.head;
        ASSERT_GE(events.data.size(), 2u) << events.head;
        const auto [stages, glb] = streamed(events);
        EXPECT_EQ(stages, (std::vector<std::string>{"encode", "denoise", "volume", "mesh", "paint-unwrap", "paint-render",
                                                    "paint-encode", "paint-denoise", "paint-decode", "paint-bake",
                                                    "paint-bake-mr", "paint-inpaint"}));
        const tinygltf::Model model = readGlb(glb);
        ASSERT_EQ(model.meshes.size(), 1u);
        EXPECT_TRUE(model.meshes[0].primitives.at(0).attributes.contains("TEXCOORD_0"));
        EXPECT_EQ(model.materials.size(), 1u);
        ASSERT_EQ(model.images.size(), 2u);
        for (const tinygltf::Image& im : model.images) {
            EXPECT_EQ(im.width, spec.textureSide);
            EXPECT_EQ(im.height, spec.textureSide);
        }
        fixtures::writeFile(files / ("textured" + std::to_string(request) + ".glb"), glb);
        // The painting models went with the request: what stays is the shape model's.
        EXPECT_LT(mx::get_active_memory(), shapeOnly + (1u << 20)) << "request " << request;
    }

    if (!fixtures::gltfValidatorInstalled())
        GTEST_SKIP() << "gltf-validator not installed: run scripts/setup.sh (npm ci in tests/clients)";
    const json reports = fixtures::validateGltf({files / "textured0.glb"});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["errors"], 0) << reports[0].dump(1);
}

const std::string kFixtureBinary = VANTOR_BINARY_DIR "/tests/fixtures/vantor-fixture";

// vantor-fixture writing `kind` at `out`.
void writeFixture(const char* kind, const std::filesystem::path& out) {
    const fixtures::ProcessOutcome written = fixtures::runProcess(kFixtureBinary, {kind, out.string()}, {});
    ASSERT_EQ(written.status, 0) << kind << ": " << written.err;
}

// The JSON body of an HTTP reply (null when it is not JSON).
json replyBody(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(reply.substr(at + 4), nullptr, false);
}

std::string meshRequest(const std::string& model, bool textured) {
    json request = {{"model", model}, {"image", base::encodeBase64(mediatest::gradientPng(40, 30))},
                    {"octree_resolution", 64}, {"steps", 2}};
    if (textured) request.update({{"texture", true}, {"texture_steps", 1}});
    return request.dump();
}

// A HOME of its own, so that no settings or models of the user's reach the program.
class ServedMeshProgram : public ::testing::Test {
protected:
    fixtures::TempDir home;
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";

    void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
    void TearDown() override { ::setenv("HOME", oldHome.c_str(), 1); }
};

TEST_F(ServedMeshProgram, TheProgramServesTheFixturePacksWithAndWithoutTheirPainter) {
    struct Served {
        const char* name;
        std::vector<std::pair<const char*, const char*>> written;  // vantor-fixture kinds and their folders
        const char* pack;                                          // the pack under the case's folder
        bool textured;
    };
    const Served cases[] = {
        {"ball", {{"hunyuan3d-shape-ball", "ball"}}, "ball", false},
        {"media-mesh", {{"media-mesh", "ball"}}, "ball", false},
        {"paint-inside", {{"hunyuan3d-shape-ball", "ball"}, {"hunyuan3d-paint", "ball/paint"}}, "ball", true},
        {"paint-beside", {{"media-hy3d-sibling-paint", ""}}, "hunyuan3d", true},
    };
    for (const Served& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path out = home / c.name;
        for (const auto& [kind, folder] : c.written) writeFixture(kind, out / folder);
        const std::filesystem::path pack = out / c.pack;

        clientstest::VantorServer server(pack);
        ASSERT_TRUE(server.listening()) << server.log();
        const std::string request = meshRequest(pack.filename().string(), c.textured);
        const std::string reply = entry_test::httpPostJson(server.port(), "/v1/3d/generations", request);
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 400) << "\n" << server.log();
        const json body = replyBody(reply);
        ASSERT_TRUE(body.is_object()) << reply.substr(0, 400);
        EXPECT_EQ(body["format"], "glb");
        const tinygltf::Model model = readGlb(base::decodeBase64(body["data"].get<std::string>()).value_or(""));
        if (!c.textured) {
            expectClosedMesh(model);
            continue;
        }
        ASSERT_EQ(model.meshes.size(), 1u);
        EXPECT_TRUE(model.meshes[0].primitives.at(0).attributes.contains("TEXCOORD_0"));
        ASSERT_EQ(model.images.size(), 2u);
        for (const tinygltf::Image& im : model.images) EXPECT_EQ(std::pair(im.width, im.height), std::pair(128, 128));
    }
}

TEST_F(ServedMeshProgram, APaintFolderWithATensorOfAnotherShapeIsRefusedAtLoadNamingIt) {
    const std::filesystem::path pack = home / "ball";
    writeFixture("hunyuan3d-shape-ball", pack);
    writeFixture("hunyuan3d-paint", pack / "paint");
    const std::string tensor = "up_blocks.2.attentions.1.transformer_blocks.0.attn2.to_k.weight";
    fixtures::reshapeSafetensors(pack / "paint" / "unet.safetensors", {{tensor, {32, 64}}});

    // The model is the program's only one: it stops before it listens.
    clientstest::VantorServer server(pack);
    EXPECT_FALSE(server.listening());
    EXPECT_NE(server.log().find("could not load the model: WeightShapeMismatch: tensor " + tensor +
                                " has shape [32, 64]; the layer takes [64, 32]"),
              std::string::npos)
        << server.log();
}

}  // namespace served_mesh_test
