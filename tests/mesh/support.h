#pragma once
// Helpers of the mesh tests: array values on the host, the tiny shape pack
// written into a temporary folder with the hyper-parameters of its spec,
// progress hooks that record and cancel, a capture of the log, and the torch
// reference run over the same files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/host_values.h"
#include "fixtures/hunyuan3d_pack.h"
#include "fixtures/hunyuan3d_paint_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/progress_recorder.h"
#include "fixtures/temp_dir.h"
#include "mesh/hunyuan3d_linear.h"
#include "mesh/hunyuan3d_paint.h"
#include "models/media_engines.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace mesh_test {

using fixtures::relativeError;
using fixtures::valuesOf;

inline hunyuan3d::Config configOf(const fixtures::Hunyuan3dPackSpec& s) {
    hunyuan3d::Config c;
    c.hidden = s.hidden;
    c.depth = s.depth;
    c.heads = s.heads;
    c.contextDim = s.contextDim;
    c.numLatents = s.numLatents;
    c.embedDim = s.embedDim;
    c.vaeWidth = s.vaeWidth;
    c.vaeHeads = s.vaeHeads;
    c.vaeDecoderLayers = s.vaeLayers;
    c.numFreqs = s.freqs;
    c.scaleFactor = s.scaleFactor;
    c.numMoeLayers = s.moeLayers;
    c.numExperts = s.experts;
    c.moeTopK = s.topK;
    c.dinoHidden = s.dinoWidth;
    c.dinoLayers = s.dinoLayers;
    c.dinoHeads = s.dinoHeads;
    c.dinoPatch = s.dinoPatch;
    c.dinoImageSize = s.dinoImage;
    return c;
}

// The tiny shape pack of a spec in a folder of its own.
struct Pack {
    explicit Pack(fixtures::Hunyuan3dPackSpec s = {}) : spec(std::move(s)), config(configOf(spec)) {
        fixtures::writeHunyuan3dShapePack(dir.path(), spec);
    }
    std::string path() const { return dir.path().string(); }

    fixtures::TempDir dir;
    fixtures::Hunyuan3dPackSpec spec;
    hunyuan3d::Config config;
};

inline hunyuan3d_paint::PaintGeometry geometryOf(const fixtures::Hunyuan3dPaintSpec& s) {
    hunyuan3d_paint::PaintGeometry g;
    g.latentSide = static_cast<std::uint32_t>(s.latentSide);
    for (int i = 0; i < 4; ++i) g.widths[i] = static_cast<std::uint32_t>(s.widths[i]);
    g.midWidth = static_cast<std::uint32_t>(s.midWidth);
    g.contextWidth = static_cast<std::uint32_t>(s.contextWidth);
    g.textureSide = static_cast<std::uint32_t>(s.textureSide);
    g.vaeWidths.fill(static_cast<std::uint32_t>(s.vaeChannels));
    return g;
}

// The tiny paint folder of a spec in a folder of its own.
struct PaintPack {
    explicit PaintPack(fixtures::Hunyuan3dPaintSpec s = {}) : spec(std::move(s)), geometry(geometryOf(spec)) {
        fixtures::writeHunyuan3dPaintPack(dir.path(), spec);
    }
    std::string path() const { return dir.path().string(); }

    fixtures::TempDir dir;
    fixtures::Hunyuan3dPaintSpec spec;
    hunyuan3d_paint::PaintGeometry geometry;
};

// Tests over one paint engine on the tiny folder, loaded once per suite.
class PaintEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pack = new PaintPack();
        auto loaded = hunyuan3d_paint::PaintEngine::load(pack->path());
        ASSERT_TRUE(loaded) << loaded.error().text();
        engine = loaded->release();
    }
    static void TearDownTestSuite() {
        delete engine;
        delete pack;
    }

    static inline PaintPack* pack = nullptr;
    static inline hunyuan3d_paint::PaintEngine* engine = nullptr;
};

using Recorder = fixtures::ProgressRecorder;

using Tensors = std::vector<std::pair<std::string, mx::array>>;

// Runs a stage of tests/mesh/hunyuan3d_reference.py and returns its named outputs.
inline std::vector<mx::array> reference(const std::string& stage, const std::string& source, const Tensors& inputs,
                                        const std::vector<std::string>& outputs, const std::string& args = "") {
    fixtures::TempDir work;
    const std::string in = (work.path() / "in.safetensors").string(), out = (work.path() / "out.safetensors").string();
    EXPECT_TRUE(mx::save_safetensors(in, inputs).has_value());
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR +
                                "/tests/mesh/hunyuan3d_reference.py " + stage + " " + source + " " + in + " " + out +
                                " " + args;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto file = mx::load_safetensors(out);
    EXPECT_TRUE(file.has_value()) << "the reference wrote nothing (python3-torch and python3-numpy installed?)";
    std::vector<mx::array> found;
    for (const std::string& name : outputs) {
        const mx::array* a = file ? file->find(name) : nullptr;
        found.push_back(a ? mx::copy(*a) : mx::zeros({0}));
        found.back().eval();
    }
    return found;
}

}  // namespace mesh_test
