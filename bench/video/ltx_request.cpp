// An LTX video request through the job handler against the one-stage run it
// calls, on the tiny pack (reduced widths): 9 frames of 256 × 384, 4 steps,
// with sound. The handler's share is the request's time outside the run
// (reading the body and inputs, staging, PCM, base64 and the answer's bytes)
// over the whole request. Target: share ≤ 5 %. The soundtrack's decode (the
// audio decoder and vocoder the handler calls on the run's audio latent) is
// a model stage and is timed apart, on the same latent.
//
// Beside it the same request in staged mode (VANTOR_LTX_STAGED=1): the
// peak the request accounts (the array runtime's peak, reset as the request
// starts) against the peak of the resident engine's request. Target ≤ 0.7.
//
//   bench_ltx_request [rounds]   (default 2, after one warm-up)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "../fastest.h"
#include "fixtures/ltx_pack.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "http/server_conn.h"
#include "media/ltx_video_job.h"
#include "media/ltx_video_runs.h"
#include "mx/memory.h"
#include "video/ltx_audio.h"
#include "video/ltx_engine.h"

namespace {

constexpr const char* kBody = R"({"prompt":"a red fox","num_frames":9,"height":256,"width":384,"steps":4,"seed":3})";

struct Timed {
    double request = 0, run = 0, audioDecode = 0;
    std::optional<mx::array> latent;  // the run's audio latent
    std::size_t peak = 0, answer = 0;
};

// One request through the handler over a socket pair, the run timed inside it.
Timed serveOnce(gen::LtxVideoEngine& engine) {
    Timed t;
    const gen::LtxRuns real = gen::ltxPipelineRuns();
    gen::LtxRuns timed{[&](gen::LtxVideoEngine& e, const gen::LtxRun& run, gen::ProgressHooks& hooks) {
                           const auto start = benchsupport::BenchClock::now();
                           auto frames = real.oneStage(e, run, hooks);
                           t.run = benchsupport::secondsSince(start);
                           if (frames && frames->audio) t.latent = frames->audio;
                           return frames;
                       },
                       real.twoStage};
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    std::thread reader([&] {
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) t.answer += static_cast<std::size_t>(n);
    });
    {
        http::Conn conn(fds[0], http::PeerAddress{});
        const auto start = benchsupport::BenchClock::now();
        auto served = gen::handleVideoLtx(conn, kBody, engine, timed, true);
        t.request = benchsupport::secondsSince(start);
        t.peak = mx::get_peak_memory();
        if (!served) std::fprintf(stderr, "request: %s\n", served.error().describe().c_str());
        ::shutdown(fds[0], SHUT_WR);
    }
    reader.join();
    ::close(fds[1]);
    return t;
}

// The fastest request of `rounds` after a warm-up, and the fastest decode of its soundtrack.
Timed best(gen::LtxVideoEngine& engine, int rounds) {
    Timed out = serveOnce(engine);
    for (int r = 0; r < rounds; ++r) {
        Timed t = serveOnce(engine);
        if (t.request < out.request || r == 0) out = t;
    }
    if (out.latent && engine.audio)
        out.audioDecode = benchsupport::fastest(
            rounds, [&] { (void)ltx_audio::decodeAudio(*engine.audio, *out.latent); }, benchsupport::WarmUp::no);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    fixtures::TempDir dir;
    const auto pack = dir / "ltx";
    fixtures::writeLtxPack(pack, dir / "gemma");

    Timed resident, staged;
    {
        const base::ScopedSwitches gemma(fixtures::switchesWith("LTX_GEMMA_DIR", (dir / "gemma").c_str()));
        auto engine = gen::LtxVideoEngine::load(pack.string());
        if (!engine) {
            std::fprintf(stderr, "load: %s\n", engine.error().describe().c_str());
            return 1;
        }
        resident = best(**engine, rounds);
    }
    {
        const base::ScopedSwitches stagedMode(
            fixtures::switchesWith({{"LTX_GEMMA_DIR", (dir / "gemma").c_str()}, {"VANTOR_LTX_STAGED", "1"}}));
        auto engine = gen::LtxVideoEngine::load(pack.string());
        if (!engine) {
            std::fprintf(stderr, "load: %s\n", engine.error().describe().c_str());
            return 1;
        }
        staged = best(**engine, rounds);
    }
    const double request = resident.request;
    const double run = resident.run;
    const double handler = request - run - resident.audioDecode;
    std::printf("request %.3f s, one-stage run %.3f s, soundtrack decode %.3f s, answer %zu bytes\n", request, run,
                resident.audioDecode, resident.answer);
    std::printf("handler share %.2f %% (target <= 5 %%); with the soundtrack decode %.2f %%\n",
                100.0 * handler / request, 100.0 * (handler + resident.audioDecode) / request);
    std::printf("request peak: staged %.1f MiB, resident %.1f MiB: ratio %.2f (target <= 0.7)\n",
                staged.peak / 1048576.0, resident.peak / 1048576.0,
                static_cast<double>(staged.peak) / static_cast<double>(resident.peak));
    return 0;
}
