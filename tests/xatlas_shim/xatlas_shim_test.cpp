// The UV atlas interface: what it refuses, and the atlases of a plane grid,
// a cube, a UV sphere, a torus, a capped cylinder, two disjoint spheres and
// a grid with duplicate and zero-area faces, checked apart from the
// unwrapper: every output triangle is its input triangle, UVs in [0, 1], no
// overlap, no flip, charts a texel apart, bounded stretch, the charts a mesh
// should have, and the same bytes every time.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "fixtures/uv_atlas_checks.h"
#include "meshes.h"
#include "mx/kernel_support.h"
#include "xatlas_shim/xatlas_shim.h"

namespace xatlas_shim_test {

using unwrap_test::Mesh;

// The unwrap of a mesh, copied out of the result.
struct Unwrap {
    fixtures::UvAtlas atlas;
    std::uint32_t charts = 0;
};

Unwrap unwrapped(const Mesh& m) {
    UvwResult* r =
        uvw_parametrize(m.positions.data(), m.vertexCount(), m.indices.data(), std::uint32_t(m.indices.size()));
    EXPECT_NE(r, nullptr) << m.name;
    Unwrap u;
    if (!r) return u;
    u.atlas.positions = m.positions;
    u.atlas.input = m.indices;
    u.atlas.vmapping.assign(uvw_vmapping(r), uvw_vmapping(r) + uvw_vertex_count(r));
    u.atlas.indices.assign(uvw_indices(r), uvw_indices(r) + uvw_index_count(r));
    u.atlas.uvs.assign(uvw_uvs(r), uvw_uvs(r) + 2 * uvw_vertex_count(r));
    u.atlas.width = uvw_atlas_width(r);
    u.atlas.height = uvw_atlas_height(r);
    u.charts = uvw_chart_count(r);
    uvw_free(r);
    return u;
}

TEST(Unwrap, RefusesWhatIsNotAWholeMesh) {
    const Mesh grid = unwrap_test::planeGrid(2);
    const float* p = grid.positions.data();
    const std::uint32_t* i = grid.indices.data();
    const std::uint32_t v = grid.vertexCount();
    std::vector<std::uint32_t> outOfRange = grid.indices;
    outOfRange[4] = v;
    std::vector<float> nan = grid.positions;
    nan[7] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        const float* positions;
        std::uint32_t vertices;
        const std::uint32_t* indices;
        std::uint32_t count;
    };
    for (const Case& c :
         {Case{"no indices", p, v, i, 0}, Case{"one index", p, v, i, 1}, Case{"two indices", p, v, i, 2},
          Case{"four indices", p, v, i, 4}, Case{"no vertices", p, 0, i, 3}, Case{"no positions", nullptr, v, i, 3},
          Case{"no index array", p, v, nullptr, 3}, Case{"an index past the vertices", p, v, outOfRange.data(), 24},
          Case{"a position that is not a number", nan.data(), v, i, 24}})
        EXPECT_EQ(uvw_parametrize(c.positions, c.vertices, c.indices, c.count), nullptr) << c.what;
    uvw_free(nullptr);
    UvwResult* good = uvw_parametrize(p, v, i, 24);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(uvw_index_count(good), 24u);
    uvw_free(good);
}

TEST(Unwrap, EveryMeshGetsAValidAtlas) {
    const Mesh meshes[] = {unwrap_test::planeGrid(16),          unwrap_test::cube(),
                           unwrap_test::uvSphere(40, 48),       unwrap_test::torus(64, 32),
                           unwrap_test::cappedCylinder(40, 12), unwrap_test::twoSpheres(),
                           unwrap_test::flawedGrid(),           unwrap_test::cappedGrid(12, 1e-8f),
                           unwrap_test::flatRing(48, 6),        unwrap_test::bump(40)};
    for (const Mesh& m : meshes) {
        const Unwrap u = unwrapped(m);
        const fixtures::UvAtlasReport r = fixtures::checkUvAtlas(u.atlas);
        EXPECT_TRUE(r.sameTriangles) << m.name;
        EXPECT_TRUE(r.inUnitSquare) << m.name;
        EXPECT_EQ(r.overlaps, 0u) << m.name;
        EXPECT_EQ(r.flips, 0u) << m.name;
        EXPECT_EQ(r.nonDisks, 0u) << m.name;
        EXPECT_GE(r.smallestGap, 1.0) << m.name;
        EXPECT_LE(r.stretch, 1.25) << m.name;
        EXPECT_GT(u.atlas.width, 0u) << m.name;
        EXPECT_GT(u.atlas.height, 0u) << m.name;
        EXPECT_GE(u.charts, 1u) << m.name;
        const Unwrap again = unwrapped(m);
        EXPECT_EQ(again.atlas.vmapping, u.atlas.vmapping) << m.name;
        EXPECT_EQ(again.atlas.indices, u.atlas.indices) << m.name;
        EXPECT_EQ(again.atlas.uvs, u.atlas.uvs) << m.name;
    }
}

TEST(Unwrap, AtlasesHaveTheChartsTheShapeAsksForWithLittleStretch) {
    struct Case {
        Mesh mesh;
        std::uint32_t maxCharts;
        double maxStretch, minUtilisation, maxVertexGrowth;
    };
    const Case cases[] = {
        {unwrap_test::planeGrid(24), 1, 1.0001, 0.9, 1.0},
        {unwrap_test::cube(), 6, 1.0001, 0.5, 3.0},
        {unwrap_test::uvSphere(101, 100), 16, 1.25, 0.5, 1.3},  // 20,000 faces
        {unwrap_test::torus(96, 48), 64, 1.25, 0.5, 1.3},
    };
    for (const Case& c : cases) {
        const Unwrap u = unwrapped(c.mesh);
        const fixtures::UvAtlasReport r = fixtures::checkUvAtlas(u.atlas);
        EXPECT_LE(u.charts, c.maxCharts) << c.mesh.name;
        EXPECT_EQ(r.charts, u.charts) << c.mesh.name;
        EXPECT_LE(r.stretch, c.maxStretch) << c.mesh.name;
        EXPECT_GE(r.utilisation, c.minUtilisation) << c.mesh.name;
        EXPECT_LE(double(u.atlas.vmapping.size()), c.maxVertexGrowth * c.mesh.vertexCount()) << c.mesh.name;
        EXPECT_EQ(r.overlaps + r.flips, 0u) << c.mesh.name;
    }
}

TEST(Unwrap, GivesTheSameBytesOnEveryThreadCount) {
    for (const Mesh& m : {unwrap_test::twoSpheres(), unwrap_test::torus(48, 24), unwrap_test::cube()}) {
        mx::cpu::set_thread_count(1);
        const Unwrap one = unwrapped(m);
        for (int threads : {3, 7, 16}) {
            mx::cpu::set_thread_count(threads);
            const Unwrap u = unwrapped(m);
            EXPECT_EQ(u.atlas.vmapping, one.atlas.vmapping) << m.name << " on " << threads;
            EXPECT_EQ(u.atlas.indices, one.atlas.indices) << m.name << " on " << threads;
            EXPECT_EQ(u.atlas.uvs, one.atlas.uvs) << m.name << " on " << threads;
            EXPECT_EQ(u.charts, one.charts) << m.name << " on " << threads;
        }
        mx::cpu::set_thread_count(0);
        EXPECT_GT(one.charts, 1u) << m.name;
    }
}

// A flat mesh's atlas is the mesh itself moved, turned and scaled: the
// least-squares similarity from the surface to the atlas leaves no residue
// worth a thousandth of a texel.
TEST(Unwrap, PlanarChartsKeepTheirShapeUpToTheAtlasScale) {
    Mesh m = unwrap_test::planeGrid(12);
    for (std::size_t v = 0; v < m.vertexCount(); ++v) {  // jitter the inside, then tilt the plane
        float& x = m.positions[3 * v];
        float& y = m.positions[3 * v + 1];
        if (x > 0 && x < 1 && y > 0 && y < 1) x += 0.02f * std::sin(7.0f * v), y += 0.02f * std::cos(5.0f * v);
        m.positions[3 * v + 2] = 0.6f * x - 0.3f * y;
    }
    const Unwrap u = unwrapped(m);
    ASSERT_EQ(u.charts, 1u);
    // The surface in its own plane: axes along x and across it.
    const double ex[3] = {1 / std::sqrt(1.36), 0, 0.6 / std::sqrt(1.36)};
    const double n[3] = {-0.6, 0.3, 1};
    double ey[3] = {n[1] * ex[2] - n[2] * ex[1], n[2] * ex[0] - n[0] * ex[2], n[0] * ex[1] - n[1] * ex[0]};
    const double l = std::sqrt(ey[0] * ey[0] + ey[1] * ey[1] + ey[2] * ey[2]);
    for (double& e : ey) e /= l;
    // Complex least squares: w = a z + b, z the plane point, w the texel.
    std::vector<std::complex<double>> z, w;
    for (std::size_t o = 0; o < u.atlas.vmapping.size(); ++o) {
        const float* p = m.positions.data() + 3 * u.atlas.vmapping[o];
        z.emplace_back(p[0] * ex[0] + p[1] * ex[1] + p[2] * ex[2], p[0] * ey[0] + p[1] * ey[1] + p[2] * ey[2]);
        w.emplace_back(double(u.atlas.uvs[2 * o]) * u.atlas.width, double(u.atlas.uvs[2 * o + 1]) * u.atlas.height);
    }
    std::complex<double> zm, wm;
    for (std::size_t i = 0; i < z.size(); ++i) zm += z[i], wm += w[i];
    zm /= double(z.size()), wm /= double(z.size());
    std::complex<double> num, den;
    for (std::size_t i = 0; i < z.size(); ++i) num += std::conj(z[i] - zm) * (w[i] - wm), den += std::norm(z[i] - zm);
    const std::complex<double> a = num / den;
    double worst = 0;
    for (std::size_t i = 0; i < z.size(); ++i) worst = std::max(worst, std::abs(a * (z[i] - zm) + wm - w[i]));
    EXPECT_GT(std::abs(a), 100.0);  // texels per unit
    EXPECT_LT(worst, 1e-3);
}

}  // namespace xatlas_shim_test
