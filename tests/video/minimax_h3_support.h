#pragma once
// The tiny MiniMax-H3 pack of the autoencoder tests, written once per test
// program, its maps and geometry read the way the server reads them, and
// the comparison with the torch reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fstream>
#include <iterator>
#include "fixtures/minimax_h3_pack.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "models/weight_map.h"
#include "mx/ops.h"
#include "video/minimax_h3_geometry.h"

namespace h3test {

inline const std::string kScript = "video/minimax_h3_reference.py";

// A pack folder written on first use and kept for the program's life.
inline const std::filesystem::path& tinyPack() {
    static fixtures::TempDir dir;
    static const bool written = (fixtures::writeMinimaxH3TinyPack(dir.path()), true);
    (void)written;
    return dir.path();
}

inline weight_map::WeightMap loadMap(const std::filesystem::path& file) {
    auto map = weight_map::loadFile(file.string());
    EXPECT_TRUE(map.has_value()) << file;
    return map ? std::move(*map) : weight_map::WeightMap{};
}

inline const weight_map::WeightMap& videoMap() {
    static const weight_map::WeightMap map = loadMap(tinyPack() / "video_vae.safetensors");
    return map;
}

inline const weight_map::WeightMap& audioMap() {
    static const weight_map::WeightMap map = loadMap(tinyPack() / "audio_vae.safetensors");
    return map;
}

inline std::string configText(const std::filesystem::path& pack) {
    std::string text;
    std::ifstream in(pack / "config.json");
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text;
}

// The pack's geometry with the decoder computing in `type`.
inline minimax_h3::Geometry geometry(mx::Dtype type = mx::float32) {
    minimax_h3::Geometry g = minimax_h3::videoVaeGeometry(configText(tinyPack()), videoMap());
    g.videoDecoderType = type;
    return g;
}

inline std::vector<float> values(mx::array a) {
    a = mx::astype(a, mx::float32);
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

// Seeded values uniform in ±scale, as an array of the shape.
inline mx::array seeded(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return mx::array(fixtures::seededFloats(seed, n, scale), shape);
}

// max |a − b| over max |b|: the shapes must agree.
inline void expectClose(const mx::array& actual, const mx::array& expected, double tolerance) {
    ASSERT_EQ(actual.shape(), expected.shape());
    const std::vector<float> a = values(actual);
    const std::vector<float> b = values(expected);
    double diff = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
    }
    EXPECT_LE(diff, tolerance * std::max(scale, 1e-6)) << "largest value " << scale;
}

// The torch reference's output `name` of a stage on one input.
inline mx::array reference(const std::string& stage, const std::string& input, const mx::array& value,
                           const std::string& name) {
    fixtures::TempDir dir;
    auto file = fixtures::runTorchReference(kScript, stage, dir.path(), tinyPack().string(), {{input, value}});
    return fixtures::referenceOutput(file, name);
}

}  // namespace h3test
