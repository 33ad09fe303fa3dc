// The image-to-3D backend of this build, loaded by the server's own loader on
// the tiny ball pack and served over the real scheduler and registry: a
// streamed generation reports its four phases in order and ends with one
// GLB that tinygltf reads as a closed mesh inside the evaluation cube; with
// the tiny paint folder beside it, a textured one adds the painting phases
// and ends with a textured GLB the glTF validator accepts.
#include <gtest/gtest.h>

#include <tiny_gltf.h>

#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/hunyuan3d_pack.h"
#include "fixtures/gltf_validator.h"
#include "fixtures/hunyuan3d_paint_pack.h"
#include "fixtures/temp_dir.h"
#include "image_support.h"
#include "media_server.h"
#include "mx/memory.h"

namespace {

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
    const tinygltf::Model model = readGlb(glb);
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
    // Closed: every edge borders two triangles, run in opposite directions.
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

}  // namespace
