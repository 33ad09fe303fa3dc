// The UV atlas of a marching-cubes ball, the mesh the shape stage hands the
// painter: slivers, caps and all, it unwraps into a valid atlas.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/ball_grid.h"
#include "fixtures/uv_atlas_checks.h"
#include "mesh/marching_cubes.h"
#include "xatlas_shim/xatlas_shim.h"

namespace unwrap_ball_test {

// Builds a ball mesh from a size-64 grid, passes its raw position and index arrays to the
// unwrapper, and copies the result into an atlas struct that a shared checker measures. The checks
// read that copy and not the unwrapper's own memory, which is freed before they run. The limits at
// the end cover overlap, flips, gap, stretch, fill, chart count and vertex growth.
TEST(UnwrapBall, AMarchingCubesBallGetsAValidAtlasWithLittleStretch) {
    const std::vector<float> grid = fixtures::ballGrid(64, 0.8f);
    const gen::TriangleMesh ball = marching_cubes::extract(grid, 64, 0.0f);
    ASSERT_GT(ball.indices.size(), 30000u);
    UvwResult* u = uvw_parametrize(ball.positions.data(), std::uint32_t(ball.positions.size() / 3), ball.indices.data(),
                                   std::uint32_t(ball.indices.size()));
    ASSERT_NE(u, nullptr);
    // Each pointer pair is copied into a vector, which must happen before uvw_free. The UV range
    // is twice the vertex count because each vertex has two floats.
    fixtures::UvAtlas atlas{ball.positions,
                            ball.indices,
                            {uvw_vmapping(u), uvw_vmapping(u) + uvw_vertex_count(u)},
                            {uvw_indices(u), uvw_indices(u) + uvw_index_count(u)},
                            {uvw_uvs(u), uvw_uvs(u) + 2 * uvw_vertex_count(u)},
                            uvw_atlas_width(u),
                            uvw_atlas_height(u)};
    const std::uint32_t charts = uvw_chart_count(u);
    uvw_free(u);
    const fixtures::UvAtlasReport report = fixtures::checkUvAtlas(atlas);
    EXPECT_TRUE(report.sameTriangles);
    EXPECT_TRUE(report.inUnitSquare);
    EXPECT_EQ(report.overlaps, 0u);
    EXPECT_EQ(report.flips, 0u);
    EXPECT_GE(report.smallestGap, 1.0);
    EXPECT_LE(report.stretch, 1.25);
    EXPECT_GE(report.utilisation, 0.5);
    EXPECT_LE(charts, 32u);
    EXPECT_LE(double(atlas.vmapping.size()), 1.3 * double(ball.positions.size() / 3));
}

}  // namespace unwrap_ball_test
