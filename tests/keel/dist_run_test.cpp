// keel distributed prefill and decode over keel-dist-worker processes on
// loopback, the toy model as every process's slice: pipelined prefill and
// decode give the toy model's logits at every activation width and for rows
// sent piece by piece as they are encoded, the first hop getting every
// span's rows as the coordinator made them, middle hops that pass spans on as
// they come deliver the coordinator's rows exactly (wide spans too, piece by
// piece through their pipes, however small the pipes), a last hop answering
// at once reads wide spans to their last byte, checkpoints reuse or
// restart the workers' sequences, the flow window and send depth follow
// their switches, and failures recover by replaying the transcript:
// over standbys after a worker dies, over the same route after a worker
// lost its place, and not at all once a worker's results are malformed; a
// decode step whose worker dies or stalls (past the hop deadline) replays
// over standbys, or fails leaving the session at its checkpoint for a retry
// over workers registered later.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/switches.h"
#include "dist_support.h"
#include "keel_test_support.h"
#include "keel/keel_dist_run.h"

namespace dist_run_test {

using namespace keel_dist_test;

// The results a worker sent upstream, by kind ("0", "1", "2", "error").
std::vector<std::string> kindsSent(const std::string& out) {
    std::vector<std::string> kinds;
    std::istringstream lines(out);
    for (std::string word, request, kind; lines >> word >> request >> kind;) kinds.push_back(kind);
    return kinds;
}

// A coordinator of layers 0:1 with a session of the toy model.
struct DistRun {
    explicit DistRun(std::uint32_t bits = 0, std::uint32_t local_last = 1) : c(engine.get(), options(bits, local_last)) {}
    static keel_dist_options options(std::uint32_t bits, std::uint32_t local_last) {
        keel_dist_options o = coordinatorOptions(0, local_last);
        o.activation_bits = bits;
        return o;
    }
    int sync(const std::vector<std::uint32_t>& ids, const keel_tokens* checkpoint = nullptr) {
        keel_tokens prompt = tokensOf(ids);
        const int rc = keel_dist_session_sync(c.get(), session.get(), checkpoint, &prompt, logits.data(), error,
                                              sizeof error);
        keel_tokens_free(&prompt);
        return rc;
    }
    int eval(std::uint32_t token) {
        keel_tokens checkpoint{};
        keel_tokens_copy(&checkpoint, &session.get()->tokens);
        const int rc = keel_dist_session_eval(c.get(), session.get(), &checkpoint, static_cast<std::int32_t>(token),
                                              logits.data(), error, sizeof error);
        keel_tokens_free(&checkpoint);
        return rc;
    }
    ToyEngine engine{6};
    Coordinator c;
    ToySession session{engine.get()};
    std::vector<float> logits = std::vector<float>(geometry().vocab);
    char error[256] = {};
};

TEST(KeelDistRun, PipelinedPrefillAndDecodeGiveTheToyModelsLogitsAtEveryWidth) {
    for (std::uint32_t bits : {8u, 16u, 32u}) {
        SCOPED_TRACE(bits);
        DistRun run(bits);
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        Workers workers;
        // The first hop checks every span's rows against the coordinator's.
        const std::size_t first = workers.start(run.c.port(), "2:3", {"--hidden", "--check-rows"});
        workers.start(run.c.port(), "4:5", {"--output"});
        ASSERT_TRUE(run.c.waitWorkers(2));
        progressSeen().clear();
        std::vector<std::uint32_t> ids = promptOf(300, bits);
        ASSERT_EQ(run.sync(ids), 0) << run.error;
        EXPECT_EQ(run.logits, expectedLogits(ids, {1, 3}, bits));
        // Five chunks of 64, four acknowledged and one final result.
        EXPECT_EQ(kindsSent(workers.out(first)), (std::vector<std::string>{"0", "0", "0", "0", "2"}));
        ASSERT_FALSE(progressSeen().empty());
        EXPECT_EQ(progressSeen().back(), std::make_pair(300, 300));
        for (int step = 0; step < 8; ++step) {
            const std::uint32_t token = (7 * step + 3) % geometry().vocab;
            ASSERT_EQ(run.eval(token), 0) << run.error;
            ids.push_back(token);
            EXPECT_EQ(run.logits, expectedLogits(ids, {1, 3}, bits)) << step;
        }
        EXPECT_EQ(kindsSent(workers.out(first)).size(), 13u);
    }
}

TEST(KeelDistRun, RowsWiderThanAnEncodingPieceGoOutPieceByPieceAndGiveTheToyModelsLogits) {
    // 64 rows of 8,192 values are two pieces of encoding; the last chunk of
    // 44 rows one and a part.
    const toy::Geometry saved = geometry();
    geometry().embd = 2048;
    geometry().hc = 4;
    for (std::uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        DistRun run(bits);
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        Workers workers;
        const std::size_t worker =
            workers.start(run.c.port(), "2:5", {"--output", "--check-rows", "--embd", "2048", "--hc", "4"});
        ASSERT_TRUE(run.c.waitWorkers(1));
        const std::vector<std::uint32_t> ids = promptOf(300, bits);
        ASSERT_EQ(run.sync(ids), 0) << run.error;
        EXPECT_EQ(run.logits, expectedLogits(ids, {1}, bits));
        // Every span's rows came as the coordinator made them.
        EXPECT_EQ(kindsSent(workers.out(worker)), (std::vector<std::string>{"0", "0", "0", "0", "2"}));
    }
    geometry() = saved;
}

TEST(KeelDistRun, MiddleHopsPassingSpansOnAsTheyComeDeliverTheCoordinatorsRowsExactly) {
    // Three hops answering at once, the last returning the rows it got to the
    // coordinator's own output head: the coordinator's own layers 0:1, one
    // trip over the wire. From the second span on, the middle
    // hops send each span's head and rows on before its route has come; a
    // worker that forgets its sequence after the prompt's five chunks
    // reports the first decode step and the transcript replays.
    struct Case {
        std::uint32_t bits;
        int forgetting;  // the worker that forgets, or -1
    };
    const Case cases[] = {{8, -1}, {16, -1}, {32, -1}, {16, 0}, {16, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.bits << " bits, forgetting " << k.forgetting);
        DistRun run(k.bits);
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        run.c->has_output_head = 1;
        Workers workers;
        const char* slices[] = {"2:3", "4:4", "5:5"};
        std::vector<std::size_t> started;
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> args = {"--hidden", "--answer-at-once"};
            if (i == k.forgetting) args.insert(args.end(), {"--forget-after", "5"});
            started.push_back(workers.start(run.c.port(), slices[i], args));
        }
        ASSERT_TRUE(run.c.waitWorkers(3));
        std::vector<std::uint32_t> ids = promptOf(300, k.bits);
        ASSERT_EQ(run.sync(ids), 0) << run.error;
        ASSERT_EQ(run.c->route.entry_count, 3u);
        EXPECT_EQ(run.logits, expectedLogits(ids, {1}, k.bits, 2));
        for (std::uint32_t token : {5u, 11u, 2u}) {
            ASSERT_EQ(run.eval(token), 0) << run.error;
            ids.push_back(token);
            EXPECT_EQ(run.logits, expectedLogits(ids, {1}, k.bits, 2)) << token;
        }
        if (k.forgetting >= 0) {
            const std::vector<std::string> kinds = kindsSent(workers.out(started[k.forgetting]));
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1);
        }
    }
}

TEST(KeelDistRun, MiddleHopsPassWideSpansOnPieceByPieceThroughTheirPipesInTurn) {
    // Spans of 64 rows of 8,192 values: at 32 bits 2 MiB, eight pieces
    // through a middle hop's four pipes; with one-page pipes every piece ends
    // where its pipe is full, a few kilobytes in. The last hop returns the
    // rows it got to the coordinator's output head, so every byte counts.
    const toy::Geometry saved = geometry();
    geometry().embd = 2048;
    geometry().hc = 4;
    struct Case {
        std::uint32_t bits;
        const char* pipe_bytes;
    };
    for (const Case& k : {Case{32, "1048576"}, Case{16, "4096"}}) {
        SCOPED_TRACE(testing::Message() << k.bits << " bits, pipes of " << k.pipe_bytes);
        DistRun run(k.bits);
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        run.c->has_output_head = 1;
        Workers workers;
        for (const char* slice : {"2:3", "4:4", "5:5"})
            workers.start(run.c.port(), slice,
                          {"--hidden", "--answer-at-once", "--pipe-bytes", k.pipe_bytes, "--embd", "2048", "--hc",
                           "4"});
        ASSERT_TRUE(run.c.waitWorkers(3));
        std::vector<std::uint32_t> ids = promptOf(300, k.bits);
        ASSERT_EQ(run.sync(ids), 0) << run.error;
        EXPECT_EQ(run.logits, expectedLogits(ids, {1}, k.bits, 2));
        ASSERT_EQ(run.eval(9), 0) << run.error;
        ids.push_back(9);
        EXPECT_EQ(run.logits, expectedLogits(ids, {1}, k.bits, 2));
    }
    geometry() = saved;
}

TEST(KeelDistRun, ALastHopAnsweringAtOnceReadsWideSpansToTheirLastByte) {
    // Such a hop reads the rows into nothing, woken a quarter megabyte at a
    // time: spans of 64 rows of 8,192 values at 16 bits are 1 MiB, the last
    // of 44 rows 704 KiB, a decode step's one row 16 KiB, each ending under
    // that mark. A read that slept past a span's last bytes would leave the
    // coordinator waiting for the result until its receive timeout; eight
    // prompts give that race its chances.
    const toy::Geometry saved = geometry();
    geometry().embd = 2048;
    geometry().hc = 4;
    for (const bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "span by span");
        base::Switches s = base::switches();
        s.keel_dist_hop_deadline_ms = "3000";
        s.keel_dist_disable_prefill_pipeline = !pipelined;
        base::ScopedSwitches scoped(s);
        DistRun run(16);
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        Workers workers;
        workers.start(run.c.port(), "2:5", {"--output", "--answer-at-once", "--embd", "2048", "--hc", "4"});
        ASSERT_TRUE(run.c.waitWorkers(1));
        for (std::uint32_t seed = 0; seed < 8; ++seed) ASSERT_EQ(run.sync(promptOf(300, seed)), 0) << run.error;
        EXPECT_EQ(run.logits, std::vector<float>(geometry().vocab, 0.0f));
        std::fill(run.logits.begin(), run.logits.end(), 1.0f);
        ASSERT_EQ(run.eval(9), 0) << run.error;
        EXPECT_EQ(run.logits, std::vector<float>(geometry().vocab, 0.0f));
    }
    geometry() = saved;
}

TEST(KeelDistRun, CheckpointsReuseTheWorkersSequenceOrStartItOver) {
    DistRun run;
    ASSERT_EQ(run.c.status(), 0) << run.c.error();
    Workers workers;
    workers.start(run.c.port(), "2:3", {"--hidden"});
    workers.start(run.c.port(), "4:5", {"--output"});
    ASSERT_TRUE(run.c.waitWorkers(2));
    const std::vector<std::uint32_t> ids = promptOf(100, 9);
    ASSERT_EQ(run.sync(ids), 0) << run.error;
    const std::uint64_t requests = run.c->next_request_id;

    keel_tokens same = tokensOf(ids);
    std::fill(run.logits.begin(), run.logits.end(), -7.0f);
    EXPECT_EQ(run.sync(ids, &same), 0);
    EXPECT_EQ(run.c->next_request_id, requests);
    EXPECT_EQ(run.logits, std::vector<float>(geometry().vocab, -7.0f));

    // A longer prompt extends the sequence from the checkpoint: 30 tokens, one span.
    std::vector<std::uint32_t> longer = ids;
    for (std::uint32_t t : promptOf(30, 4)) longer.push_back(t);
    ASSERT_EQ(run.sync(longer, &same), 0) << run.error;
    EXPECT_EQ(run.c->next_request_id, requests + 1);
    EXPECT_EQ(run.logits, expectedLogits(longer, {1, 3}, 32));
    keel_tokens_free(&same);

    // A checkpoint the prompt does not start with: two chunks from position 0, no replay.
    keel_tokens other = tokensOf(promptOf(10, 77));
    const std::vector<std::uint32_t> fresh = promptOf(120, 5);
    ASSERT_EQ(run.sync(fresh, &other), 0) << run.error;
    keel_tokens_free(&other);
    EXPECT_EQ(run.c->next_request_id, requests + 3);
    EXPECT_EQ(run.logits, expectedLogits(fresh, {1, 3}, 32));
    EXPECT_EQ(run.session.get()->tokens.length, 120);

    // A reset span away from position 0 fails before anything is evaluated.
    const int evaluated = toyEvaluations();
    const std::uint32_t token = 1;
    char error[128] = {};
    EXPECT_EQ(dist_coordinator_eval_span(run.c.get(), run.session.get(), &run.c->route, &token, 1, 5, run.c->nonce,
                                         99, 1, run.logits.data(), error, sizeof error),
              1);
    EXPECT_STREQ(error, "distributed reset span must start at position 0");
    EXPECT_EQ(toyEvaluations(), evaluated);
}

TEST(KeelDistRun, TheDecodeProfilePrintsEachOneTokenSpansTimesOnlyWhenAskedFor) {
    DistRun run;
    ASSERT_EQ(run.c.status(), 0) << run.c.error();
    Workers workers;
    workers.start(run.c.port(), "2:5", {"--output"});
    ASSERT_TRUE(run.c.waitWorkers(1));
    ASSERT_EQ(run.sync(promptOf(5, 1)), 0) << run.error;
    EXPECT_EQ(keel_test::stderrOf([&] { EXPECT_EQ(run.eval(2), 0); }), "");
    base::Switches s = base::switches();
    s.keel_dist_decode_profile = true;
    base::ScopedSwitches scoped(s);
    const std::string lines = keel_test::stderrOf([&] { EXPECT_EQ(run.eval(3), 0); });
    const std::regex expected(
        "keel: dist decode profile: remote request=\\d+ pos=6 send=[0-9.]+ms wait_result=[0-9.]+ms kind=2 "
        "payload=0\\.00MiB\n"
        "keel: dist decode profile: remote request=\\d+ copy_logits=[0-9.]+ms total=[0-9.]+ms\n"
        "keel: dist decode profile: span request=\\d+ pos=6 layers=0:1 local=[0-9.]+ms remote=[0-9.]+ms "
        "total=[0-9.]+ms hidden=0\\.00MiB rc=0\n");
    EXPECT_TRUE(std::regex_match(lines, expected)) << lines;
}

TEST(KeelDistRun, TheFlowWindowAndSendDepthFollowTheRouteTheChunksAndTheSwitches) {
    ToyEngine engine;
    Coordinator c(engine.get(), coordinatorOptions(0, 1));
    ASSERT_EQ(c.status(), 0) << c.error();
    struct Window {
        const char* value;  // KEEL_DIST_PREFILL_WINDOW, or null
        std::uint32_t entries, chunks;
        std::uint32_t window;
        std::string error;
    };
    const Window windows[] = {
        {nullptr, 1, 10, 3, ""}, {nullptr, 6, 10, 8, ""}, {nullptr, 9, 10, 8, ""}, {nullptr, 1, 2, 2, ""},
        {"", 1, 10, 3, ""},      {"5", 1, 10, 5, ""},     {"65", 1, 10, 0, "distributed prefill window 65 exceeds limit 64"},
        {"4x", 1, 10, 0, "invalid value for KEEL_DIST_PREFILL_WINDOW: 4x"},
    };
    for (const Window& w : windows) {
        base::Switches s = base::switches();
        if (w.value != nullptr) s.keel_dist_prefill_window = w.value;
        base::ScopedSwitches scoped(s);
        std::uint32_t window = 0;
        char error[128] = {};
        EXPECT_EQ(dist_prefill_flow_window(c.get(), w.entries, w.chunks, &window, error, sizeof error),
                  w.error.empty() ? 0 : 1);
        EXPECT_EQ(window, w.window) << (w.value ? w.value : "unset") << " " << w.entries;
        EXPECT_EQ(error, w.error);
    }
    struct Depth {
        const char* value;
        std::uint32_t chunks, depth;
    };
    const Depth depths[] = {{nullptr, 10, 2}, {"0", 10, 2}, {"9", 10, 2}, {"3x", 10, 2},
                            {"8", 10, 8},     {"8", 3, 3},  {"1", 10, 1}, {nullptr, 1, 1}};
    for (const Depth& d : depths) {
        base::Switches s = base::switches();
        if (d.value != nullptr) s.keel_dist_prefill_send_depth = d.value;
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(dist_prefill_send_depth(d.chunks), d.depth) << (d.value ? d.value : "unset");
    }
    // The window fails a whole pipelined prefill before any chunk goes out.
    Workers workers;
    const std::size_t first = workers.start(c.port(), "2:3", {"--hidden"});
    workers.start(c.port(), "4:5", {"--output"});
    ASSERT_TRUE(c.waitWorkers(2));
    ToySession session(engine.get());
    base::Switches s = base::switches();
    s.keel_dist_prefill_window = "65";
    base::ScopedSwitches scoped(s);
    keel_tokens prompt = tokensOf(promptOf(200, 1));
    std::vector<float> logits(geometry().vocab);
    char error[128] = {};
    ASSERT_EQ(dist_session_ensure_route(c.get(), error, sizeof error), 0) << error;
    std::uint64_t counter = 1;
    EXPECT_EQ(dist_coordinator_prefill_prompt_pipelined(c.get(), session.get(), &c->route, &prompt, 0, 200, true, 64,
                                                        c->nonce, &counter, logits.data(), error, sizeof error),
              1);
    keel_tokens_free(&prompt);
    EXPECT_EQ(counter, 1u);
    EXPECT_STREQ(error, "distributed prefill window 65 exceeds limit 64");
    EXPECT_EQ(workers.out(first), "");
}

TEST(KeelDistRun, ThePrefillChunkIsTheOptionThenTheSwitchThenTheSessionsCap) {
    ToyEngine engine;
    Coordinator c(engine.get(), coordinatorOptions(0, 1));
    ASSERT_EQ(c.status(), 0) << c.error();
    ToySession session(engine.get(), 4096, 64);
    struct Case {
        std::uint32_t option;
        const char* value;  // KEEL_DIST_PREFILL_CHUNK, or null
        std::uint32_t chunk;
        std::string error;
    };
    const Case cases[] = {
        {0, nullptr, 64, ""},
        {0, "", 64, ""},
        {0, "32", 32, ""},
        {0, "0", 0, "invalid value for KEEL_DIST_PREFILL_CHUNK: 0"},
        {0, "32x", 0, "invalid value for KEEL_DIST_PREFILL_CHUNK: 32x"},
        {0, "65", 0, "distributed prefill chunk 65 exceeds session prefill cap 64"},
        {16, "bad", 16, ""},
    };
    for (const Case& k : cases) {
        base::Switches s = base::switches();
        if (k.value != nullptr) s.keel_dist_prefill_chunk = k.value;
        base::ScopedSwitches scoped(s);
        c->prefill_chunk = k.option;
        std::uint32_t chunk = 0;
        char error[128] = {};
        EXPECT_EQ(dist_coordinator_prefill_chunk_cap(c.get(), session.get(), &chunk, error, sizeof error),
                  k.error.empty() ? 0 : 1);
        EXPECT_EQ(chunk, k.chunk) << (k.value ? k.value : "unset");
        EXPECT_EQ(error, k.error);
    }
    session.get()->prefill_cap = 0;
    std::uint32_t chunk = 0;
    char error[128] = {};
    EXPECT_EQ(dist_coordinator_prefill_chunk_cap(c.get(), session.get(), &chunk, error, sizeof error), 1);
    EXPECT_STREQ(error, "distributed coordinator has no prefill capacity");
}

TEST(KeelDistRun, AWorkerDyingMidPrefillIsForgottenAndTheTranscriptReplaysOverStandbys) {
    DistRun run;
    ASSERT_EQ(run.c.status(), 0) << run.c.error();
    Workers workers;
    workers.start(run.c.port(), "2:3", {"--hidden", "--host", "127.0.0.2"});
    workers.start(run.c.port(), "4:5", {"--output", "--host", "127.0.0.2"});
    ASSERT_TRUE(run.c.waitWorkers(2));
    // The newest registrations come first among equals: the failing pair.
    const std::size_t dying = workers.start(run.c.port(), "2:3", {"--hidden", "--exit-after", "2"});
    const std::size_t partner = workers.start(run.c.port(), "4:5", {"--output"});
    ASSERT_TRUE(run.c.waitWorkers(4));
    const std::uint64_t generation = run.c.generation();
    const std::vector<std::uint32_t> ids = promptOf(300, 21);
    ASSERT_EQ(run.sync(ids), 0) << run.error;
    EXPECT_EQ(run.logits, expectedLogits(ids, {1, 3}, 32));
    EXPECT_EQ(workers.wait(dying), 0);
    EXPECT_EQ(workers.wait(partner), 0);
    EXPECT_EQ(run.c.workers(), 2u);
    EXPECT_GT(run.c.generation(), generation);
    ASSERT_EQ(run.c->route.entry_count, 2u);
    EXPECT_STREQ(run.c->route.entries[0].host, "127.0.0.2");
    EXPECT_STREQ(run.c->route.entries[1].host, "127.0.0.2");
    ASSERT_EQ(run.eval(3), 0) << run.error;
    std::vector<std::uint32_t> longer = ids;
    longer.push_back(3);
    EXPECT_EQ(run.logits, expectedLogits(longer, {1, 3}, 32));
}

TEST(KeelDistRun, AWorkerThatLostItsPlaceReportsItAndTheTranscriptReplaysOverTheSameRoute) {
    DistRun run;
    ASSERT_EQ(run.c.status(), 0) << run.c.error();
    Workers workers;
    // Forgets its sequence after the prompt's two chunks: the first decode step mismatches.
    const std::size_t lost = workers.start(run.c.port(), "2:3", {"--hidden", "--forget-after", "2"});
    workers.start(run.c.port(), "4:5", {"--output"});
    ASSERT_TRUE(run.c.waitWorkers(2));
    const std::uint64_t generation = run.c.generation();
    std::vector<std::uint32_t> ids = promptOf(100, 8);
    ASSERT_EQ(run.sync(ids), 0) << run.error;
    ASSERT_EQ(run.eval(5), 0) << run.error;
    ids.push_back(5);
    EXPECT_EQ(run.logits, expectedLogits(ids, {1, 3}, 32));
    const std::vector<std::string> kinds = kindsSent(workers.out(lost));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1);
    EXPECT_EQ(run.c.workers(), 2u);
    EXPECT_EQ(run.c.generation(), generation);
}

TEST(KeelDistRun, MalformedOrOversizedResultsFailTheSpanAndTheReplayForgetsTheRoute) {
    struct Case {
        const char* flag;
        bool first_hop;  // the flag goes to the first worker, else to the last
        std::string span_error;
    };
    const Case cases[] = {
        {"--short-logits", false, "distributed route did not return logits or hidden-state"},
        {"--huge-result", true, "distributed result is too large"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.flag);
        DistRun run;
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        Workers workers;
        const std::size_t first = workers.start(run.c.port(), "2:3", {"--hidden", k.first_hop ? k.flag : "--hidden"});
        workers.start(run.c.port(), "4:5", {"--output", k.first_hop ? "--output" : k.flag});
        ASSERT_TRUE(run.c.waitWorkers(2));
        char error[128] = {};
        ASSERT_EQ(dist_session_ensure_route(run.c.get(), error, sizeof error), 0) << error;
        const std::vector<std::uint32_t> ids = promptOf(10, 2);
        EXPECT_EQ(dist_coordinator_eval_span(run.c.get(), run.session.get(), &run.c->route, ids.data(), 10, 0,
                                             run.c->nonce, run.c->next_request_id++, 1, run.logits.data(), error,
                                             sizeof error),
                  1);
        EXPECT_EQ(error, k.span_error);
        if (k.first_hop) {
            // The oversized frame's connection is shut down: the worker sees it close.
            EXPECT_EQ(workers.wait(first), 0);
            EXPECT_TRUE(run.c.waitWorkers(1));
            continue;
        }
        EXPECT_EQ(run.sync(ids), 1);
        EXPECT_STREQ(run.error, "distributed route incomplete: missing layer 2");
        EXPECT_EQ(run.c.workers(), 0u);
        EXPECT_EQ(run.c->route_valid, 0);
    }
}

// A worker of the route fails during the second decode step: it exits, or
// stops answering with its connections left open. With standbys the step
// replays over them; without, it fails within a few hop deadlines (200 ms
// here), the session holding the checkpoint, and a retry once fresh
// workers registered gives the conversation's logits, the token held once,
// whether the caller passes its own checkpoint or the session's.
TEST(KeelDistRun, AFailedDecodeStepKeepsTheSessionAndARetryOverNewWorkersGivesTheLogits) {
    enum class Retry { none, callersCheckpoint, sessionsCheckpoint };
    struct Case {
        const char* name;
        const char* fault;
        bool standbys;
        Retry retry;
    };
    const Case cases[] = {
        {"killed, standbys", "--exit-after", true, Retry::none},
        {"killed, the caller's checkpoint", "--exit-after", false, Retry::callersCheckpoint},
        {"killed, the session's checkpoint", "--exit-after", false, Retry::sessionsCheckpoint},
        {"stalled, standbys", "--stall-after", true, Retry::none},
        {"stalled, the caller's checkpoint", "--stall-after", false, Retry::callersCheckpoint},
        {"stalled, the session's checkpoint", "--stall-after", false, Retry::sessionsCheckpoint},
    };
    base::Switches s = base::switches();
    s.keel_dist_hop_deadline_ms = "200";
    base::ScopedSwitches scoped(s);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DistRun run;
        ASSERT_EQ(run.c.status(), 0) << run.c.error();
        Workers workers;
        if (k.standbys) {
            workers.start(run.c.port(), "2:3", {"--hidden", "--host", "127.0.0.2"});
            workers.start(run.c.port(), "4:5", {"--output", "--host", "127.0.0.2"});
            ASSERT_TRUE(run.c.waitWorkers(2));
        }
        // The newest registrations come first among equals. The prompt is two
        // spans, the first decode step the third: the fourth fails.
        workers.start(run.c.port(), "2:3", {"--hidden", k.fault, "3"});
        workers.start(run.c.port(), "4:5", {"--output"});
        ASSERT_TRUE(run.c.waitWorkers(k.standbys ? 4 : 2));
        std::vector<std::uint32_t> ids = promptOf(100, 8);
        ASSERT_EQ(run.sync(ids), 0) << run.error;
        ASSERT_EQ(run.eval(5), 0) << run.error;
        ids.push_back(5);
        keel_tokens checkpoint = tokensOf(ids);
        std::vector<std::uint32_t> conversation = ids;
        conversation.push_back(7);

        const auto began = std::chrono::steady_clock::now();
        const int rc = run.eval(7);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, std::chrono::seconds(5));
        if (k.standbys) {
            ASSERT_EQ(rc, 0) << run.error;
            EXPECT_EQ(run.logits, expectedLogits(conversation, {1, 3}, 32));
            EXPECT_EQ(run.c.workers(), 2u);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_STREQ(run.error, "distributed route incomplete: missing layer 2");
            EXPECT_EQ(run.session.get()->tokens.length, checkpoint.length);
            EXPECT_TRUE(keel_tokens_starts_with(&run.session.get()->tokens, &checkpoint));
            EXPECT_TRUE(run.c.waitWorkers(0));

            workers.start(run.c.port(), "2:3", {"--hidden", "--host", "127.0.0.3"});
            workers.start(run.c.port(), "4:5", {"--output", "--host", "127.0.0.3"});
            ASSERT_TRUE(run.c.waitWorkers(2));
            std::fill(run.logits.begin(), run.logits.end(), 0.0f);
            if (k.retry == Retry::sessionsCheckpoint) {
                ASSERT_EQ(run.eval(7), 0) << run.error;
            } else {
                ASSERT_EQ(keel_dist_session_eval(run.c.get(), run.session.get(), &checkpoint, 7, run.logits.data(),
                                                 run.error, sizeof run.error),
                          0)
                    << run.error;
            }
            EXPECT_EQ(run.logits, expectedLogits(conversation, {1, 3}, 32));
        }
        const keel_tokens& held = run.session.get()->tokens;
        EXPECT_EQ(std::vector<std::uint32_t>(held.items, held.items + held.length), conversation);
        keel_tokens_free(&checkpoint);
    }
}

}  // namespace dist_run_test
