#pragma once
// Helpers of the Krea tests: a tiny pack written into a folder of its own
// with the geometry record that matches it, and the backend loaded from it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "diffusion/krea_engine.h"
#include "fixtures/krea_geometry.h"
#include "fixtures/krea_pack.h"
#include "fixtures/temp_dir.h"

namespace krea_test {

struct Pack {
    explicit Pack(const fixtures::KreaPackSpec& spec = {}) : spec(spec) { fixtures::writeKreaPack(dir.path(), spec); }
    std::string path() const { return dir.path().string(); }
    krea::Geometry geometry() const { return fixtures::kreaGeometry(spec); }

    fixtures::TempDir dir;
    fixtures::KreaPackSpec spec;
};

inline std::unique_ptr<krea::KreaBackend> load(const Pack& pack) {
    auto backend = krea::KreaBackend::load(pack.path());
    EXPECT_TRUE(backend) << backend.error().name << " " << backend.error().detail;
    return backend ? std::move(*backend) : nullptr;
}

}  // namespace krea_test
