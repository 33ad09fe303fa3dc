// Sixteen concurrent streamed completions served by the built `vantor` with
// its default decoding options (prompt lookup on) against the same sixteen
// requests decoding side by side through the scheduler in process (the
// batched bench's aggregate), in alternated rounds. A llama-shaped model
// folder with random 4-bit weights; prompts of 256..1,024 byte-level tokens;
// greedy. A side's aggregate is the tokens that arrived while every stream
// was decoding (from the last first token to the first last token) over that
// time. Each round prints the load average and busy cores it began with;
// the summary prints medians with [min-max] of the rounds and of the
// per-round ratios. Target: served >= 0.8 of in process.
//
//   bench_served_batched [shape=1.3B|0.37B|0.1B] [tokens out=128] [rounds=5] [streams=16]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../load_average.h"
#include "../loopback_socket.h"
#include "../transformer/bench_model.h"
#include "../transformer/peer_engines.h"
#include "engines/native/native_backend.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "models/model_registry.h"
#include "mx/quantized.h"
#include "scheduler/scheduler.h"
#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Arrivals = std::vector<Clock::time_point>;  // when each token of one stream arrived

const std::vector<bench::LlamaShape> kShapes = {
    {"1.3B", 2048, 24, 5632, 16, 8},
    {"0.37B", 1024, 24, 2816, 16, 16},
    {"0.1B", 768, 12, 2048, 12, 4},
};

// Letters and spaces of the byte-level vocabulary, 256..1,024 of them over the streams.
std::string promptText(int index, int count) {
    const int length = count == 1 ? 640 : 256 + (1024 - 256) * index / (count - 1);
    std::mt19937 gen(static_cast<unsigned>(5 + index));
    std::string text;
    while (text.size() < static_cast<std::size_t>(length))
        text += gen() % 6 == 0 ? ' ' : static_cast<char>('a' + gen() % 26);
    return text;
}

// Tokens that arrived while every stream was decoding, per second.
double aggregate(const std::vector<Arrivals>& streams) {
    Clock::time_point from = Clock::time_point::min(), to = Clock::time_point::max();
    for (const Arrivals& t : streams) {
        if (t.empty()) return 0;
        from = std::max(from, t.front());
        to = std::min(to, t.back());
    }
    std::size_t tokens = 0;
    for (const Arrivals& t : streams)
        tokens += static_cast<std::size_t>(std::count_if(t.begin(), t.end(), [&](auto x) { return x > from && x <= to; }));
    return to > from ? static_cast<double>(tokens) / std::chrono::duration<double>(to - from).count() : 0;
}

// The scheduler in process, set up as `vantor --max-concurrent <streams>` sets it.
class InProcess {
public:
    InProcess(const std::string& folder, int streams) {
        registry_ = std::move(*model_registry::ModelRegistry::init(std::nullopt, 2, 0));
        {
            std::lock_guard lock(registry_->mutex);
            if (!registry_->registerStubWithArch("m", folder, std::nullopt, "llama")) std::exit(1);
        }
        scheduler::Config config;
        config.registry = registry_.get();
        config.maxConcurrent = static_cast<std::uint32_t>(streams);
        config.engines = {std::make_shared<engines::native::NativeTextBackend>()};
        config.skipMemPreflight = true;
        sched_ = std::make_unique<scheduler::Scheduler>(config);
        if (!sched_->start({})) std::exit(1);
        auto entry = sched_->ensureLoaded("m");
        if (!entry) {
            std::fprintf(stderr, "load failed: %s\n", entry.error().name.c_str());
            std::exit(1);
        }
        entry_ = *entry;
        mx::set_row_tiles_preferred(streams > 1);
        auto tok = tokenizer::loadTokenizerAny(folder);
        if (!tok) bench::die("tokenizer", tok.error());
        tokenizer_ = std::move(*tok);
    }
    ~InProcess() { scheduler::Scheduler::release(*registry_, entry_); }

    double together(const std::vector<std::string>& prompts, std::uint32_t out) {
        std::vector<std::vector<std::uint32_t>> ids;
        for (const std::string& p : prompts) ids.push_back(tokenizer_->encode(p));
        std::vector<scheduler::Slot*> slots;
        for (const auto& tokens : ids) {
            scheduler::SubmitRequest request;
            request.entry = entry_;
            request.promptTokens = tokens;
            request.maxTokens = out;
            auto slot = sched_->submit(request);
            if (!slot) bench::die("submit", slot.error());
            slots.push_back(*slot);
        }
        std::vector<Arrivals> times(slots.size());
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < slots.size(); ++i)
            readers.emplace_back([&, i] {
                for (;;) {
                    scheduler::WaitResult r = slots[i]->waitNextTimeout();
                    if (r.kind == scheduler::WaitResult::Kind::token) times[i].push_back(Clock::now());
                    else if (r.kind != scheduler::WaitResult::Kind::idle) break;
                }
                sched_->complete(slots[i]);
            });
        for (auto& r : readers) r.join();
        return aggregate(times);
    }

private:
    std::unique_ptr<model_registry::ModelRegistry> registry_;
    std::unique_ptr<scheduler::Scheduler> sched_;
    model_registry::LoadedModel* entry_ = nullptr;
    std::optional<tokenizer::Tokenizer> tokenizer_;
};

// `vantor --serve --max-concurrent <streams>` on the model folder, otherwise
// with its defaults, from start until the object goes.
class Served {
public:
    Served(const std::filesystem::path& model, const fixtures::TempDir& dir, int streams) : port_(benchsupport::freeLoopbackPort()) {
        const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}};
        pid_ = fixtures::startProcess(VANTOR_BINARY_DIR "/src/entry/vantor",
                                      {"--model", model.string(), "--serve", "--host", "127.0.0.1", "--port",
                                       std::to_string(port_), "--max-concurrent", std::to_string(streams),
                                       "--log-file", "off"},
                                      env, dir / "served-out", dir / "served-err");
        const auto deadline = Clock::now() + std::chrono::minutes(5);
        while (Clock::now() < deadline) {
            if (const int fd = benchsupport::connectLoopback(port_); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "the server did not start\n");
        std::exit(1);
    }
    ~Served() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    double together(const std::vector<std::string>& prompts, std::uint32_t out) const {
        std::vector<Arrivals> times(prompts.size());
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < prompts.size(); ++i)
            clients.emplace_back([&, i] { times[i] = stream(prompts[i], out); });
        for (auto& c : clients) c.join();
        return aggregate(times);
    }

private:
    // One streamed greedy completion: when each of its tokens arrived.
    Arrivals stream(const std::string& prompt, std::uint32_t out) const {
        const nlohmann::json body = {{"prompt", prompt}, {"max_tokens", out}, {"temperature", 0}, {"stream", true}};
        const int fd = benchsupport::postCompletion(port_, body.dump());
        // One server-sent event per generated token (the last, with the
        // finish reason, carries no text).
        Arrivals tokens;
        std::string pending;
        char buf[8192];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            const auto now = Clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                if (line.rfind("data: {", 0) == 0 && line.find("\"text\":\"\"") == std::string::npos)
                    tokens.push_back(now);
            }
        }
        ::close(fd);
        return tokens;
    }

    std::uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string shape_name = argc > 1 ? argv[1] : "1.3B";
    const std::uint32_t out = argc > 2 ? static_cast<std::uint32_t>(std::max(2, std::atoi(argv[2]))) : 128;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int streams = argc > 4 ? std::max(1, std::atoi(argv[4])) : 16;
    auto shape = std::find_if(kShapes.begin(), kShapes.end(), [&](const auto& s) { return shape_name == s.name; });
    if (shape == kShapes.end()) {
        std::fprintf(stderr, "unknown shape %s\n", shape_name.c_str());
        return 2;
    }
    fixtures::TempDir dir;
    const std::filesystem::path folder = dir / "model";
    bench::writeLlamaFolder(*shape, folder);
    std::vector<std::string> prompts;
    for (int i = 0; i < streams; ++i) prompts.push_back(promptText(i, streams));

    InProcess in_process(folder.string(), streams);
    const Served served(folder, dir, streams);
    // One warm-up turn each (first loads, first prefills).
    (void)in_process.together(prompts, 8);
    (void)served.together(prompts, 8);

    bench::Series ours, server, ratio;
    for (int r = 0; r < rounds; ++r) {
        const double load = benchsupport::loadAverage();
        const double busy = benchsupport::busyCores();
        // Alternate which side goes first, so a swing of the machine's load weighs on both.
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = in_process.together(prompts, out);
            b = served.together(prompts, out);
        } else {
            b = served.together(prompts, out);
            a = in_process.together(prompts, out);
        }
        ours.add(a);
        server.add(b);
        ratio.add(a > 0 ? b / a : 0);
        std::fprintf(stderr, "round %d of %d (load average %.1f, %.1f busy cores at its start): in process %.1f t/s, served %.1f t/s\n",
                     r + 1, rounds, load, busy, a, b);
    }
    std::printf("%s shape, %d streams, %u tokens out, greedy, %d rounds, median [min-max]:\n", shape->name, streams,
                out, rounds);
    std::printf("  in process (batched, no drafting) %s t/s, served with the defaults %s t/s\n", ours.text().c_str(),
                server.text().c_str());
    std::printf("  served / in process %s (target >= 0.80)\n", ratio.text("%.2f").c_str());
    return 0;
}
