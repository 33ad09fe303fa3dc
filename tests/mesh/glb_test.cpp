// The GLB writers: the one-triangle file byte for byte, the textured layout
// with its padding, the bounding box's numbers, and both variants read back
// by tinygltf and checked by the Khronos glTF validator.
#include <gtest/gtest.h>

#include <tiny_gltf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "fixtures/gltf_validator.h"
#include "fixtures/temp_dir.h"
#include "mesh/glb.h"
#include "vision/png_encoder.h"

namespace glb_test {


// Reads a 32-bit field in the host's byte order, so the numbers come out right only on a
// little-endian machine, as GLB stores its integers. The copy through memcpy makes an unaligned
// offset harmless; the caller must keep at + 4 within the file.
std::uint32_t u32At(const std::string& file, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, file.data() + at, 4);
    return v;
}

// The file's JSON chunk, without its padding.
nlohmann::json jsonOf(const std::string& file) {
    // The 12-byte file header and the 8-byte chunk header put the JSON at byte 20. Its length
    // field sits at byte 12 and counts the padding too, which is why the next line has to trim.
    const std::string text = file.substr(20, u32At(file, 12));
    return nlohmann::json::parse(text.substr(0, text.find_last_not_of(' ') + 1));
}

// Three corners in the z = 0 plane with normals along +z. The arrays take 36, 36 and 12 bytes, and
// every offset in the byte tests below is built from these sizes.
gen::TriangleMesh triangle() {
    return {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 1, 0, 0, 1}, {0, 1, 2}};
}

gen::PaintedMesh paintedTriangle(std::string albedo, std::string metallicRoughness) {
    // The initializer goes by position: positions, normals, UVs, indices, then the two images. The
    // images are plain strings that need not be PNGs, so the layout test can pass bytes of a
    // chosen length.
    const gen::TriangleMesh t = triangle();
    return {t.positions, t.normals, {0, 0, 1, 0, 0, 1}, t.indices, std::move(albedo), std::move(metallicRoughness)};
}

std::string png(std::uint32_t side, std::uint8_t shade) {
    // Three equal channel bytes per pixel give a flat grey square. On a failed encode the
    // expectation records the failure and an empty string is returned, so the calling test keeps
    // running.
    auto encoded = png::encodeRgb(std::vector<std::uint8_t>(side * side * 3, shade), side, side);
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or("");
}

TEST(Glb, OneTriangleIsExactlyTheDocumentedFile) {
    const std::string file = glb::writeGlb(triangle());
    // Compared as text, so key order, spacing and number format are all part of the expectation.
    // The view offsets 0, 36 and 72 and the total of 84 follow from the three array sizes.
    const std::string json =
        R"({"asset":{"version":"2.0","generator":"vantor"},"buffers":[{"byteLength":84}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36,"target":34962},{"buffer":0,"byteOffset":36,"byteLength":36,"target":34962},{"buffer":0,"byteOffset":72,"byteLength":12,"target":34963}],"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},{"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},{"bufferView":2,"componentType":5125,"count":3,"type":"SCALAR"}],"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"indices":2,"mode":4}]}],"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}],"scene":0})";
    ASSERT_EQ(json.size(), 649u);
    // 12 header bytes, 8 for the JSON chunk's header, 652 of padded JSON, 8 for the binary chunk's
    // header and 84 of data make 764. The size is asserted first because the reads below index
    // into the file unchecked.
    ASSERT_EQ(file.size(), 764u);
    EXPECT_EQ(file.substr(0, 4), "glTF");
    EXPECT_EQ(u32At(file, 4), 2u);
    EXPECT_EQ(u32At(file, 8), 764u);
    EXPECT_EQ(u32At(file, 12), 652u);
    // The chunk type is the four characters "JSON" read as a little-endian integer; the one at
    // byte 676 is "BIN" followed by a zero byte.
    EXPECT_EQ(u32At(file, 16), 0x4E4F534Au);
    // 649 is one past a multiple of 4, so three spaces bring the chunk to 652. JSON is padded with
    // spaces because the text must still parse, unlike the zero bytes used in the binary chunk.
    EXPECT_EQ(file.substr(20, 652), json + "   ");
    EXPECT_EQ(u32At(file, 672), 84u);
    EXPECT_EQ(u32At(file, 676), 0x004E4942u);
    const gen::TriangleMesh t = triangle();
    // The binary data starts at 672 + 8 = 680; the normals follow at 716 and the indices at 752,
    // ending exactly at byte 764.
    EXPECT_EQ(std::memcmp(file.data() + 680, t.positions.data(), 36), 0);
    EXPECT_EQ(std::memcmp(file.data() + 716, t.normals.data(), 36), 0);
    EXPECT_EQ(std::memcmp(file.data() + 752, t.indices.data(), 12), 0);
}

TEST(Glb, TexturedTriangleAlignsItsImagesWithZeroPadding) {
    // Image lengths 70 and 50 both leave a remainder of 2 modulo 4, so a gap appears after each.
    // Different fill letters show which image landed where.
    const std::string file = glb::writeGlbTextured(paintedTriangle(std::string(70, 'A'), std::string(50, 'M')));
    ASSERT_EQ(file.size(), 1476u);
    EXPECT_EQ(u32At(file, 12), 1216u) << "a JSON text of 1,216 bytes needs no padding";
    EXPECT_EQ(file[20 + 1215], '}');
    const nlohmann::json json = jsonOf(file);
    // Positions, normals, UVs and indices take 36 + 36 + 24 + 12 = 108 bytes. The first image runs
    // to 178 and is padded to 180, the second runs to 230 and is padded to 232.
    EXPECT_EQ(json["buffers"][0]["byteLength"], 232);
    EXPECT_EQ(json["bufferViews"][4]["byteOffset"], 108);
    EXPECT_EQ(json["bufferViews"][5]["byteOffset"], 180);
    // A buffer view's target marks vertex or index data, so a view that holds an image must go
    // without one.
    EXPECT_FALSE(json["bufferViews"][5].contains("target"));
    EXPECT_EQ(json["accessors"][2]["count"], 3) << "the UV accessor counts vertices";
    // Searched in the raw text, since the parsed values would compare equal whether the file says
    // 1 or 1.0.
    EXPECT_NE(file.find(R"("metallicFactor":1.0,"roughnessFactor":1.0)"), std::string::npos);
    const std::size_t bin = 20 + 1216 + 8;
    EXPECT_EQ(file.substr(bin + 108, 70), std::string(70, 'A'));
    EXPECT_EQ(file.substr(bin + 178, 2), std::string(2, '\0'));
    EXPECT_EQ(file.substr(bin + 180, 50), std::string(50, 'M'));
    EXPECT_EQ(file.substr(bin + 230, 2), std::string(2, '\0'));

    // An albedo of a multiple of 4 leaves no gap before the next image.
    const nlohmann::json even = jsonOf(glb::writeGlbTextured(paintedTriangle(std::string(72, 'A'), "M")));
    // 108 + 72 = 180 is already aligned, so the second image begins at the same offset as above
    // although the first is two bytes longer. Its single byte ends at 181, which rounds up to the
    // 184 checked next.
    EXPECT_EQ(even["bufferViews"][5]["byteOffset"], 180);
    EXPECT_EQ(even["buffers"][0]["byteLength"], 184);
}

TEST(Glb, BoundingBoxPrintsTheShortestPlainDecimals) {
    gen::TriangleMesh m;
    // Two vertices, (0.05, -0, 1/3) and (-1.25, NaN, 2e-7). The NaN must drop out of the y range,
    // leaving -0 for both bounds, because JSON has no way to write it.
    m.positions = {0.05f, -0.0f, 1.0f / 3, -1.25f, std::numeric_limits<float>::quiet_NaN(), 2e-7f};
    m.normals = m.positions;
    // Parsing also proves that the numbers are valid JSON; the text search below pins how they are
    // spelled, with 2e-7 written out without an exponent and 1/3 in just enough digits to identify
    // the float.
    const nlohmann::json box = jsonOf(glb::writeGlb(m))["accessors"][0];
    const std::string file = glb::writeGlb(m);
    EXPECT_NE(file.find(R"("min":[-1.25,-0,0.0000002],"max":[0.05,-0,0.33333334])"), std::string::npos)
        << box.dump();
    // Neither 0 nor 2 floats make a whole vertex, so there is nothing to bound. The box must then
    // be zeros, not the stray 5s or the infinities a running minimum might start from.
    for (std::size_t floats : {0u, 2u}) {
        gen::TriangleMesh few;
        few.positions.assign(floats, 5.0f);
        EXPECT_NE(glb::writeGlb(few).find(R"("min":[0,0,0],"max":[0,0,0])"), std::string::npos) << floats;
    }
}

// Image bytes as the file holds them, for tinygltf.
bool keepImageBytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
                    int size, void*) {
    // Storing the encoded bytes in place of decoded pixels lets the test compare an image with the
    // very PNG that went in. Width and height stay unset on the image.
    image->image.assign(bytes, bytes + size);
    return true;
}

template <class T>
std::vector<T> accessorValues(const tinygltf::Model& model, int index) {
    // Valid for tightly packed accessors only, since a view's byteStride is not consulted. T must
    // match the accessor's component type, as nothing here checks it.
    const tinygltf::Accessor& a = model.accessors[index];
    const tinygltf::BufferView& view = model.bufferViews[a.bufferView];
    const unsigned char* at = model.buffers[view.buffer].data.data() + view.byteOffset + a.byteOffset;
    // Elements times components: three VEC3 vertices give 9 floats, three SCALAR indices give 3
    // values.
    const std::size_t count = a.count * tinygltf::GetNumComponentsInType(a.type);
    std::vector<T> values(count);
    std::memcpy(values.data(), at, count * sizeof(T));
    return values;
}

tinygltf::Model readBack(const std::string& file) {
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(keepImageBytes, nullptr);
    tinygltf::Model model;
    std::string err, warn;
    // A function that returns a value cannot use the ASSERT macros, so a failed load still returns
    // a model, possibly an empty one. Callers have to check sizes before they index into it.
    EXPECT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(file.data()),
                                            static_cast<unsigned>(file.size())))
        << err;
    // A loader warning fails the test as well, so files that tinygltf merely tolerates do not
    // pass.
    EXPECT_TRUE(warn.empty()) << warn;
    return model;
}

TEST(Glb, TinygltfReadsBothVariantsBackIntoTheSameArrays) {
    const gen::TriangleMesh t = triangle();
    const tinygltf::Model plain = readBack(glb::writeGlb(t));
    ASSERT_EQ(plain.meshes.size(), 1u);
    const tinygltf::Primitive& p = plain.meshes[0].primitives[0];
    // Exact equality is right for these floats: the writer stores their bytes and nothing on the
    // way back does arithmetic on them.
    EXPECT_EQ(accessorValues<float>(plain, p.attributes.at("POSITION")), t.positions);
    EXPECT_EQ(accessorValues<float>(plain, p.attributes.at("NORMAL")), t.normals);
    EXPECT_EQ(accessorValues<std::uint32_t>(plain, p.indices), t.indices);
    EXPECT_TRUE(plain.materials.empty() && plain.images.empty());

    // The two images differ in size and shade, so swapping albedo and metallic-roughness would
    // fail the byte comparisons below.
    const gen::PaintedMesh painted = paintedTriangle(png(2, 200), png(3, 40));
    const tinygltf::Model textured = readBack(glb::writeGlbTextured(painted));
    const tinygltf::Primitive& q = textured.meshes[0].primitives[0];
    EXPECT_EQ(accessorValues<float>(textured, q.attributes.at("POSITION")), painted.positions);
    EXPECT_EQ(accessorValues<float>(textured, q.attributes.at("NORMAL")), painted.normals);
    EXPECT_EQ(accessorValues<float>(textured, q.attributes.at("TEXCOORD_0")), painted.uvs);
    EXPECT_EQ(accessorValues<std::uint32_t>(textured, q.indices), painted.indices);
    ASSERT_EQ(textured.images.size(), 2u);
    EXPECT_EQ(std::string(textured.images[0].image.begin(), textured.images[0].image.end()), painted.albedoPng);
    EXPECT_EQ(std::string(textured.images[1].image.begin(), textured.images[1].image.end()),
              painted.metallicRoughnessPng);
    EXPECT_EQ(textured.materials.size(), 1u);
    EXPECT_EQ(textured.textures.size(), 2u);
    EXPECT_EQ(textured.samplers.size(), 1u);
}

TEST(Glb, TheKhronosValidatorFindsNoErrorInEitherVariant) {
    if (!fixtures::gltfValidatorInstalled())
        GTEST_SKIP() << "gltf-validator not installed: run scripts/setup.sh (npm ci in tests/clients)";
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "plain.glb", glb::writeGlb(triangle()));
    fixtures::writeFile(dir / "textured.glb", glb::writeGlbTextured(paintedTriangle(png(4, 90), png(4, 180))));
    const nlohmann::json reports = fixtures::validateGltf({dir / "plain.glb", dir / "textured.glb"});
    // Without this check an empty report list would skip the loop and pass. Only errors are
    // counted there, so a validator warning does not fail the test.
    ASSERT_EQ(reports.size(), 2u);
    for (const nlohmann::json& r : reports) EXPECT_EQ(r["errors"], 0) << r.dump(1);
}

}  // namespace glb_test
