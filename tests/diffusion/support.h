#pragma once
// Helpers of the diffusion tests: array values on the host, a capture of
// what the logger writes (standard error and the log file), and the tiny
// FLUX.2-klein pack written once per spec into a temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/logger.h"
#include "fixtures/flux2_klein_pack.h"
#include "fixtures/temp_dir.h"
#include "models/media_engines.h"
#include "mx/ops.h"

namespace diffusion_test {

inline std::vector<float> valuesOf(mx::array a) {
    a = mx::astype(mx::contiguous(a), mx::float32);
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

// ‖a − b‖ / ‖b‖ over all elements.
inline double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        norm += double(b[i]) * b[i];
    }
    return std::sqrt(diff / std::max(norm, 1e-30));
}

inline bool sameBits(const mx::array& a, const mx::array& b) {
    return a.shape() == b.shape() && a.dtype() == b.dtype() && mx::array_equal(a, b).item<bool>();
}

// Everything the logger writes while the object lives: standard error, and
// the log file it turns on for the time.
class LogCapture {
public:
    LogCapture() {
        EXPECT_TRUE(base::logging::openFile((dir_ / "server.log").string()).has_value());
        testing::internal::CaptureStderr();
    }
    ~LogCapture() { finish(); }

    void finish() {
        if (done_) return;
        done_ = true;
        stderr_ = testing::internal::GetCapturedStderr();
        base::logging::closeFile();
        file_ = fixtures::readFile(dir_ / "server.log");
    }
    const std::string& standardError() { return finish(), stderr_; }
    const std::string& logFile() { return finish(), file_; }

private:
    fixtures::TempDir dir_;
    bool done_ = false;
    std::string stderr_, file_;
};

// Progress hooks that record what the sampler reports and answer
// cancelled() with true from the given poll on (0: never).
class Recorder : public gen::ProgressHooks {
public:
    using Event = std::tuple<std::string, std::uint32_t, std::uint32_t>;
    explicit Recorder(int cancelFromPoll = 0) : cancelFrom_(cancelFromPoll) {}

    void progress(std::string_view stage, std::uint32_t step, std::uint32_t total) override {
        events.emplace_back(std::string(stage), step, total);
        if (onProgress) onProgress();
    }
    void preview(const Preview&) override { ++previews; }
    bool cancelled() override { return ++polls >= cancelFrom_ && cancelFrom_ > 0; }

    std::vector<Event> events;
    int polls = 0;
    int previews = 0;
    std::function<void()> onProgress;

private:
    int cancelFrom_;
};

// A pack written into a folder of its own.
struct Pack {
    explicit Pack(const fixtures::Flux2KleinPackSpec& spec = {}) : spec(spec) {
        fixtures::writeFlux2KleinPack(dir.path(), spec);
    }
    std::string path() const { return dir.path().string(); }

    fixtures::TempDir dir;
    fixtures::Flux2KleinPackSpec spec;
};

}  // namespace diffusion_test
