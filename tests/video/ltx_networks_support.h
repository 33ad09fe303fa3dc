#pragma once
// The tiny LTX networks of the autoencoder, upsampler and audio tests,
// written once per test program under the pack's file names, their maps read
// the way the engine reads them, and the comparison with the torch reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/ltx_networks.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_video.h"

namespace ltxtest {

inline const std::string kScript = "video/ltx_reference.py";

inline const std::filesystem::path& networks() {
    static fixtures::TempDir dir;
    static const bool written = [] {
        fixtures::writeLtxVaeEncoder(dir.path() / "vae_encoder.safetensors");
        fixtures::writeLtxVaeDecoder(dir.path() / "vae_decoder.safetensors");
        fixtures::writeLtxUpsampler(dir.path() / "spatial_upscaler_x2_v1_1.safetensors", false);
        fixtures::writeLtxUpsampler(dir.path() / "temporal_upscaler_x2_v1_0.safetensors", true);
        fixtures::writeLtxAudioVae(dir.path() / "audio_vae.safetensors");
        fixtures::writeLtxVocoder(dir.path() / "vocoder.safetensors");
        return true;
    }();
    (void)written;
    return dir.path();
}

inline ltx_video::Component load(const std::string& file) {
    auto map = ltx_video::loadComponent((networks() / file).string());
    EXPECT_TRUE(map.has_value()) << file;
    return map ? std::move(*map) : ltx_video::Component{};
}

inline const ltx_video::Component& encoder() {
    static const ltx_video::Component map = load("vae_encoder.safetensors");
    return map;
}
inline const ltx_video::Component& decoder() {
    static const ltx_video::Component map = load("vae_decoder.safetensors");
    return map;
}
// The audio autoencoder and the vocoder in one map, as the engine holds them.
inline const ltx_video::Component& audio() {
    static const ltx_video::Component map = [] {
        ltx_video::Component vae = load("audio_vae.safetensors");
        for (auto& [name, array] : load("vocoder.safetensors").map) vae.map.insert_or_assign(name, array);
        return vae;
    }();
    return map;
}

inline std::vector<float> values(mx::array a) {
    a = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(a);
    return {a.data<float>(), a.data<float>() + a.size()};
}

inline mx::array seeded(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return mx::array(fixtures::seededFloats(seed, n, scale), shape);
}

// max |a − b| ≤ tolerance · max |b|; the shapes must agree.
inline void expectClose(const mx::array& actual, const mx::array& expected, double tolerance) {
    ASSERT_EQ(actual.shape(), expected.shape());
    const std::vector<float> a = values(actual), b = values(expected);
    double diff = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
        scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
    }
    EXPECT_LE(diff, tolerance * std::max(scale, 1e-6)) << "largest difference " << diff << ", largest value " << scale;
}

// The torch reference's output `name` of a stage.
inline mx::array reference(const std::string& stage, const fixtures::ReferenceInputs& inputs, const std::string& name,
                           const std::string& extra = "") {
    fixtures::TempDir dir;
    auto file = fixtures::runTorchReference(kScript, stage, dir.path(), networks().string(), inputs, extra);
    return fixtures::referenceOutput(file, name);
}

// A copy of `map` without the named tensor (or with it renamed).
inline ltx_video::Component without(const ltx_video::Component& map, const std::string& name,
                                    const std::string& renamed = "") {
    ltx_video::Component copy = map;
    auto found = copy.map.find(name);
    EXPECT_NE(found, copy.map.end()) << name;
    if (found == copy.map.end()) return copy;
    mx::array a = found->second;
    copy.map.erase(found);
    if (!renamed.empty()) copy.map.insert_or_assign(renamed, a);
    return copy;
}

}  // namespace ltxtest
