// The flattening's own checks, on charts handed to it whole that the chart
// growth would never make: a sphere's cap reaching 120° from its pole (a
// disk whose map in one piece stretches by about 1.3), a whole sphere (no
// disk at all), a helicoid strip of two turns (a disk that lies over
// itself when laid flat) and a flat grid folded over itself.
// Each comes back in pieces that the atlas checks pass one by one.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/uv_atlas_checks.h"
#include "meshes.h"
#include "xatlas_shim/chart_parametrize.h"

namespace chart_flattening_test {

using unwrap_test::Mesh;

// One flattened chart as an atlas of its own (its UVs fitted into the unit square).
fixtures::UvAtlas atlasOf(const Mesh& m, const uvw::FlatChart& c) {
    fixtures::UvAtlas a;
    a.positions = m.positions;
    a.width = a.height = 1000;
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (const uvw::Vec2& p : c.uv)
        for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    const double scale = 0.9 / std::max(hi[0] - lo[0], hi[1] - lo[1]);
    for (std::size_t v = 0; v < c.uv.size(); ++v) {
        a.vmapping.push_back(c.weldedOf[v]);
        for (int k = 0; k < 2; ++k) a.uvs.push_back(float(0.05 + (c.uv[v][k] - lo[k]) * scale));
    }
    for (std::size_t i = 0; i < c.faces.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            a.indices.push_back(c.local[i][k]);
            a.input.push_back(m.indices[3 * c.faces[i] + k]);
        }
    return a;
}

TEST(Flattening, ChartsThatWouldNotLieFlatComeBackInPiecesThatDo) {
    // The faces whose centre lies above height z.
    auto above = [](const Mesh& m, float z) {
        std::vector<std::uint32_t> faces;
        for (std::uint32_t f = 0; f < m.indices.size() / 3; ++f) {
            float centre = 0;
            for (int k = 0; k < 3; ++k) centre += m.positions[3 * m.indices[3 * f + k] + 2] / 3;
            if (centre > z) faces.push_back(f);
        }
        return faces;
    };
    const Mesh sphere = unwrap_test::uvSphere(24, 32), strip = unwrap_test::helicoidStrip(2.0f, 160, 4);
    // A flat grid with one vertex dragged across the far side of its faces,
    // so that a fold of turned-over faces lies in the plane.
    Mesh folded = unwrap_test::planeGrid(6);
    folded.name = "folded grid";
    folded.positions[3 * 24] += 0.3f, folded.positions[3 * 24 + 1] += 0.25f;
    struct Case {
        const Mesh& mesh;
        std::vector<std::uint32_t> chart;
    };
    for (const Case& c : {Case{sphere, above(sphere, -0.5f)}, Case{sphere, above(sphere, -2.0f)},
                          Case{strip, above(strip, -1.0f)}, Case{folded, above(folded, -1.0f)}}) {
        const uvw::Topology t = uvw::buildTopology(c.mesh.positions, c.mesh.indices);
        const std::vector<uvw::FlatChart> pieces = uvw::flattenCharts(t, {c.chart});
        EXPECT_GT(pieces.size(), 1u) << c.mesh.name;
        std::vector<int> held(t.faceCount(), 0);
        for (const uvw::FlatChart& p : pieces) {
            for (std::uint32_t f : p.faces) ++held[f];
            const fixtures::UvAtlasReport r = fixtures::checkUvAtlas(atlasOf(c.mesh, p));
            EXPECT_TRUE(r.sameTriangles) << c.mesh.name;
            EXPECT_EQ(r.overlaps, 0u) << c.mesh.name;
            EXPECT_EQ(r.flips, 0u) << c.mesh.name;
            EXPECT_EQ(r.nonDisks, 0u) << c.mesh.name;
            EXPECT_LE(r.stretch, 1.2) << c.mesh.name;
        }
        for (std::uint32_t f = 0; f < t.faceCount(); ++f)
            EXPECT_EQ(held[f], std::count(c.chart.begin(), c.chart.end(), f)) << c.mesh.name;
    }
}

}  // namespace chart_flattening_test
