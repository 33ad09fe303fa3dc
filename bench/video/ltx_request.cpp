// An LTX video request through the job handler against the one-stage run it
// calls, on the tiny pack (reduced widths): 9 frames of 256 × 384, 4 steps,
// with sound. The handler's share is the request's time outside the run
// (reading the body and inputs, staging, PCM, base64 and the answer's bytes)
// over the whole request. Target: share ≤ 5 %. The soundtrack's decode (the
// audio decoder and vocoder the handler calls on the run's audio latent) is
// a model stage and is timed apart, on the same latent.
//
// Beside it a small clip's request in staged mode (VANTOR_LTX_STAGED=1) on
// a pack whose weights outweigh the clip's activations: the peak the
// request accounts (the array runtime's peak, reset before each staged
// phase, as the request's "[video][staged] request peak" line reports it)
// against the peak of the same request on the resident engine. Target ≤
// 0.7. The staged encode phase's own peak is measured apart and reported
// beside it: at these widths the text encoder's activations over its
// 1,024-id window outweigh every weight, so that phase sets the whole
// request's peak in both modes.
//
//   bench_ltx_request [rounds]   (default 5, after one warm-up; the median is reported)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
#include "video/ltx_text.h"

namespace {

constexpr const char* kBody = R"({"prompt":"a red fox","num_frames":9,"height":256,"width":384,"steps":4,"seed":3})";

// The weighed pack: the transformer heavier than the text encoder, as in the real packs.
constexpr int kHeavyGemmaHidden = 512, kHeavyGemmaLayers = 8, kHeavyDitLayers = 128;

struct Timed {
    double request = 0, run = 0, audioDecode = 0;
    std::optional<mx::array> latent;  // the run's audio latent
    std::size_t peak = 0, answer = 0;
};

// One request through the handler over a socket pair, the run timed inside it.
Timed serveOnce(gen::LtxVideoEngine& engine, const char* body) {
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
        auto served = gen::handleVideoLtx(conn, body, engine, timed, true);
        t.request = benchsupport::secondsSince(start);
        t.peak = mx::get_peak_memory();
        if (!served) std::fprintf(stderr, "request: %s\n", served.error().describe().c_str());
        ::shutdown(fds[0], SHUT_WR);
    }
    reader.join();
    ::close(fds[1]);
    return t;
}

// The request of median handler share over `rounds` after a warm-up; each
// request's soundtrack decode is timed again right after it, on its latent.
Timed best(gen::LtxVideoEngine& engine, int rounds, const char* body = kBody) {
    (void)serveOnce(engine, body);
    std::vector<Timed> runs;
    for (int r = 0; r < rounds; ++r) {
        Timed t = serveOnce(engine, body);
        if (t.latent && engine.audio) {
            const auto start = benchsupport::BenchClock::now();
            (void)ltx_audio::decodeAudio(*engine.audio, *t.latent);
            t.audioDecode = benchsupport::secondsSince(start);
        }
        runs.push_back(std::move(t));
    }
    auto share = [](const Timed& t) { return (t.request - t.run - t.audioDecode) / t.request; };
    std::sort(runs.begin(), runs.end(), [&](const Timed& a, const Timed& b) { return share(a) < share(b); });
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    fixtures::TempDir dir;
    const auto pack = dir / "ltx";
    fixtures::writeLtxPack(pack, dir / "gemma");

    // The handler's share on the tiny pack; the peaks on a pack whose
    // weights outweigh a small clip's denoising activations (Gemma 512 wide
    // with 8 layers, a 128-layer transformer), as the real packs' do.
    fixtures::LtxPackSpec heavy;
    heavy.gemmaHidden = kHeavyGemmaHidden;
    heavy.gemmaLayers = kHeavyGemmaLayers;
    const auto heavyPack = dir / "ltx-heavy";
    fixtures::writeLtxPack(heavyPack, dir / "gemma-heavy", heavy);
    fixtures::writeLtxDit(heavyPack / "transformer-distilled.safetensors", {.seed = 1100, .layers = kHeavyDitLayers});
    std::printf("heavy pack: transformer %.1f MiB, Gemma %.1f MiB\n",
                std::filesystem::file_size(heavyPack / "transformer-distilled.safetensors") / 1048576.0,
                std::filesystem::file_size(dir / "gemma-heavy" / "model.safetensors") / 1048576.0);
    constexpr const char* kSmall = R"({"prompt":"a red fox","num_frames":9,"height":64,"width":96,"steps":4,"seed":3})";

    auto load = [](const std::filesystem::path& folder) -> std::unique_ptr<gen::LtxVideoEngine> {
        auto engine = gen::LtxVideoEngine::load(folder.string());
        if (!engine) std::fprintf(stderr, "load: %s\n", engine.error().describe().c_str());
        return engine ? std::move(*engine) : nullptr;
    };
    Timed resident, residentSmall, stagedSmall;
    std::size_t encodePeak = 0;
    {
        const base::ScopedSwitches gemma(fixtures::switchesWith("LTX_GEMMA_DIR", (dir / "gemma").c_str()));
        auto engine = load(pack);
        if (!engine) return 1;
        resident = best(*engine, rounds);
    }
    {
        const base::ScopedSwitches gemma(fixtures::switchesWith("LTX_GEMMA_DIR", (dir / "gemma-heavy").c_str()));
        auto engine = load(heavyPack);
        if (!engine) return 1;
        residentSmall = best(*engine, rounds, kSmall);
    }
    {
        const base::ScopedSwitches stagedMode(
            fixtures::switchesWith({{"LTX_GEMMA_DIR", (dir / "gemma-heavy").c_str()}, {"VANTOR_LTX_STAGED", "1"}}));
        auto engine = load(heavyPack);
        if (!engine) return 1;
        stagedSmall = best(*engine, rounds, kSmall);
        // The server accounts a staged request from its denoise phase on (the
        // counter is reset after the encode); the encode phase, with the
        // transformer released, is measured here the way the job runs it.
        engine->stagedUnloadTransformer();
        if (!engine->stagedEnsureConnector()) return 1;
        mx::reset_peak_memory();
        const auto ids = gen::ltxTokenizePadded(engine->tokenizer, "a red fox");
        auto contexts = ltx_video::encodeTextLtx(engine->connector, engine->config.model_v25, engine->gemmaDir, ids);
        if (!contexts) return 1;
        mx::eval({contexts->video, contexts->audio});
        encodePeak = mx::get_peak_memory();
    }
    const double request = resident.request;
    const double run = resident.run;
    const double handler = request - run - resident.audioDecode;
    std::printf("request %.3f s, one-stage run %.3f s, soundtrack decode %.3f s, answer %zu bytes\n", request, run,
                resident.audioDecode, resident.answer);
    std::printf("handler share %.2f %% (target <= 5 %%); with the soundtrack decode %.2f %%\n",
                100.0 * handler / request, 100.0 * (handler + resident.audioDecode) / request);
    const double mib = 1048576.0, whole = std::max<double>(stagedSmall.peak, encodePeak);
    std::printf(
        "request peak (9 x 64 x 96), resident %.1f MiB; staged: accounted %.1f MiB, ratio %.2f (target <= 0.7); "
        "with its encode phase (%.1f MiB) %.2f\n",
        residentSmall.peak / mib, stagedSmall.peak / mib,
        static_cast<double>(stagedSmall.peak) / static_cast<double>(residentSmall.peak), encodePeak / mib,
        whole / static_cast<double>(residentSmall.peak));
    return 0;
}
