// keel's GPU decode under SSD expert streaming on lavapipe, on the
// 128-expert streaming file with an expert cache of 96 experts (fewer than
// a run touches): every form of the streaming step (the static map kept or
// installed each token, per-layer maps, the overlapped order with and
// without the asynchronous load, the read-ahead order, the plain order)
// gives the resident decode's logits bit for bit, reading at least its
// misses' bytes and evicting; the spans each step installs, a one-token
// slice's too; a refused install failing the step alone; which order each
// layer takes (the Q4_K overlap switch's among them); the asynchronous
// load's slot, its service thread and a planted bad id; the CPU router's
// picks, on a faked Pro model's Q4_K layer too; the Pro skeleton's installs;
// a hash-routed Q4_K layer loading its table rows' experts from the host
// (an id past the experts in its table ending the process with its line).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../keel_gpu/child_run.h"
#include "base/switches.h"
#include "cpu_session.h"
#include "fixtures/keel_models.h"
#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_async_load.h"
#include "keel/gpu/keel_gpu_graph_ffn_stream.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_graph_slice.h"
#include "keel/gpu/keel_gpu_graph_stream.h"
#include "keel/gpu/keel_gpu_router.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_spans.h"
#include "keel/keel_variant.h"
#include "gpu_child_session.h"
#include "keel_test_support.h"

namespace gpu_stream_decode_test {

// The geometry the tests index by hand: layers 0 to 5, with layer 5 holding the Q4_K experts. A
// greedy run evaluates kPrompt + steps tokens, so 24 steps give 27 rows of logits.
constexpr std::uint32_t kLayers = 6, kPrompt = 3, kBudget = 96;

using Env = std::vector<std::pair<const char*, std::string>>;

// The 128-expert file with a hash-routed layer of Q4_K experts first.
const std::string& hashQ4File() {
    // Built on the first call and kept for the life of the process, so the hash tests share one
    // file and the returned reference stays valid. A test that wants a damaged table must copy the
    // file first, never write into it.
    static const std::string path = keel_test::writeDsv4Once("stream128-hash-q4.gguf", fixtures::keelTinyStream128HashQ4Dsv4Geometry());
    return path;
}

// Returns null when the kernels cannot be staged or the open fails, so the caller has to check.
// `path` is borrowed through c_str() and must outlive the open. Without streaming the budget is
// ignored and zero is passed for the cache size.
keel_engine* openEngine(bool streaming, const std::string& path, std::uint32_t budget) {
    if (!keel_gpu_child::stage_kernels()) return nullptr;
    keel_engine_options o{};
    o.model_path = path.c_str();
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = 2;
    o.ssd_streaming = streaming ? 1 : 0;
    o.expert_cache_experts = streaming ? budget : 0;
    keel_engine* engine = nullptr;
    // The open's standard error is captured here and shown only if no engine came back. EXPECT
    // rather than ASSERT, because this function returns a value and must reach its return.
    const std::string err = keel_test::stderrOf([&] { EXPECT_EQ(keel_engine_open(&engine, &o), 0); });
    EXPECT_NE(engine, nullptr) << err;
    return engine;
}

// One child with a Metal engine on `path` (validation on, a private HOME,
// an expert cache of `budget` when streaming), the switches of `env` set,
// bounded at 240 s.
keel_gpu_test::Child runInChild(const fixtures::TempDir& home, const Env& env, bool streaming, const std::function<void(keel_engine*)>& body,
                                const std::string& path, std::uint32_t budget) {
    // An ASSERT that fails in `body` leaves `body` alone, so the engine is still closed and the
    // failure is still counted below. Results that the parent needs go through files under the
    // home directory, since `body` runs in the child.
    return keel_gpu_test::run_child(home.path(), [&] {
        keel_gpu_child::use_validated_home(home.path());
        for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
        // Must follow the setenv loop, because this is where the environment is turned into
        // switches. The scope lasts to the end of the lambda, so the engine opens, runs and closes
        // under the same switches.
        base::ScopedSwitches scoped(base::readSwitches(std::getenv));
        keel_engine* engine = openEngine(streaming, path, budget);
        // Status 2 tells an engine that never opened from status 1, a failed expectation or a
        // validation error.
        if (engine == nullptr) return 2;
        body(engine);
        keel_engine_close(engine);
        // Read after the close, so that validation errors raised while the engine is torn down
        // also fail the child. A run whose expectations all held still fails on one validation
        // error.
        return ::testing::Test::HasFailure() || gpu::validation_error_count() != 0 ? 1 : 0;
    }, 240);
}

// The same on the 128-expert file under kBudget, passing; its standard
// error when it fails.
void inChild(const fixtures::TempDir& home, const Env& env, bool streaming, const std::function<void(keel_engine*)>& body,
             const std::string& path = keel_test::narrowStream128File(), std::uint32_t budget = kBudget) {
    const keel_gpu_test::Child child = runInChild(home, env, streaming, body, path, budget);
    // This ASSERT returns from inChild alone; the calling test goes on. Callers that use a file
    // the child should have written still have to deal with its absence or wrong size.
    ASSERT_EQ(child.status, 0) << child.err;
}

// std::max_element returns the first of equal maxima, so a tie goes to the lowest token id and two
// runs with the same logits choose the same token. The length comes from the active variant, so
// call it where an engine has set that up, in the child.
std::int32_t argmax(const float* logits) {
    return static_cast<std::int32_t>(std::max_element(logits, logits + keel_active_variant.n_vocab) - logits);
}

// The prompt, then `steps` greedy tokens: every step's logits, in order.
std::vector<float> greedyRun(keel_session* s, std::uint32_t steps) {
    // The result is one flat array of (kPrompt + steps) * n_vocab floats. Since each greedy token
    // is fed back, a wrong logit early in the run can change every later token, which makes the
    // bitwise comparison sensitive to the whole history.
    std::vector<float> all;
    char err[256] = {};
    std::vector<std::int32_t> tokens = keel_test::promptOf(kPrompt, 5);
    for (std::uint32_t i = 0; i < kPrompt + steps; ++i) {
        // Steps 0 to 2 feed the prompt; step 3 feeds the best token of the logits that prompt
        // token 2 left in the session, and so on. The logits must be read before the next eval
        // replaces them.
        const std::int32_t token = i < kPrompt ? tokens[i] : argmax(s->logits);
        if (keel_session_eval(s, token, err, sizeof err) != 0) {
            // The rows gathered so far are returned, so besides this failure the caller sees a
            // vector shorter than the one it compares with.
            ADD_FAILURE() << "token " << i << ": " << err;
            return all;
        }
        all.insert(all.end(), s->logits, s->logits + keel_active_variant.n_vocab);
    }
    return all;
}

// Raw 4-byte floats with no header: the bits survive the trip from child to parent unchanged,
// which a text format would not promise and the later memcmp depends on.
void save(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}
std::vector<float> load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The element count comes from the file size alone, so the file must exist
    // (std::filesystem::file_size throws otherwise) and hold nothing but floats.
    std::vector<float> values(std::filesystem::file_size(path) / 4);
    in.read(reinterpret_cast<char*>(values.data()), values.size() * 4);
    return values;
}

// The labels and span vectors the steps installed.
struct Install {
    // Each pair is a start and an end offset, the end being one past the last byte; the check on
    // layer 5's tensor further down relies on that. The label says which map asked for the
    // install.
    std::string label;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
};
// Global because the observer is a plain function with nowhere else to keep its results. It only
// ever grows, so a test clears it just before the steps whose installs it wants to count.
std::vector<Install> g_installs;
// Copies the spans out, so the record does not depend on the caller's vector after the callback
// returns. A null label is stored as an empty string, as std::string must not be built from null.
void record_install(const char* label, const model_map_span_vec& v) {
    Install i{label != nullptr ? label : "", {}};
    for (std::uint32_t k = 0; k < v.count; ++k) i.spans.push_back({v.items[k].start, v.items[k].end});
    g_installs.push_back(i);
}
// Turns a query's result into the same shape and order as record_install does, so the two can be
// compared with ==, order and count included. The query fills `items` with an allocation that the
// caller owns, hence the free.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spansOf(const std::function<bool(model_map_span_vec*)>& query) {
    model_map_span_vec v{};
    EXPECT_TRUE(query(&v));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint32_t k = 0; k < v.count; ++k) out.push_back({v.items[k].start, v.items[k].end});
    std::free(v.items);
    return out;
}

// The resident decode's logits over the prompt and `steps` greedy tokens.
std::vector<float> residentLogits(std::uint32_t steps, const std::string& path = keel_test::narrowStream128File()) {
    // The home directory is deleted when this function returns; the return value is loaded before
    // that happens. A child that wrote nothing gives an empty vector, which the callers assert
    // against before they use it as the reference.
    fixtures::TempDir home;
    const std::filesystem::path out = home / "resident.bin";
    inChild(home, {}, false, [&](keel_engine* engine) {
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        save(out, greedyRun(s, steps));
        keel_session_free(s);
    }, path);
    return std::filesystem::exists(out) ? load(out) : std::vector<float>{};
}

// `name` only labels failures through SCOPED_TRACE. `env` is what makes one form differ from
// another; an empty one leaves the child with the default switches.
struct Form {
    const char* name;
    Env env;
};

// Each form's streaming run under the budget equals `resident` bit for bit,
// evicting, missing more experts than the cache holds and reading at least
// the bytes the runtime counts for its misses.
void expectResidentBits(const std::vector<Form>& forms, std::uint32_t steps) {
    // The reference is computed once and serves all the forms, so each extra form costs one child
    // and not two.
    const std::vector<float> resident = residentLogits(steps);
    ASSERT_FALSE(resident.empty());
    const std::size_t vocab = resident.size() / (kPrompt + steps);  // the file's, read in the children
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        fixtures::TempDir home;
        const std::filesystem::path out = home / "stream.bin";
        inChild(home, f.env, true, [&](keel_engine* engine) {
            keel_session* s = nullptr;
            ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
            // Emptying the cache first makes the counts below those of a cold run, whatever
            // opening the engine and creating the session may have loaded.
            keel_gpu_stream_expert_cache_clear_all();
            // A copy on purpose. `now` below is a reference to the live counters, and a reference
            // here would follow them too and make each difference zero.
            const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
            const std::uint64_t read_before = keel_test::rchar();
            save(out, greedyRun(s, steps));
            const keel_gpu_stream_expert_stats& now = keel_gpu_stream_cache().stats;
            // Started empty, a cache of 96 cannot miss more than 96 times without having to load
            // again or replace something. The shorter runs have 3 + 4 = 7 tokens; with six picks
            // in each of layers 0 to 4 they ask for up to 210 experts, enough to pass the limit.
            EXPECT_GT(now.misses - before.misses, kBudget);
            EXPECT_GT(now.evictions - before.evictions, 0u);
            // At least, not exactly: the counter covers the process's reads, so others may add to
            // it. A smaller number would mean that misses were counted whose bytes were never
            // read.
            EXPECT_GE(keel_test::rchar() - read_before, now.miss_pread - before.miss_pread);
            EXPECT_LE(keel_gpu_stream_cache().count, kBudget);
            keel_session_free(s);
        });
        const std::vector<float> got = load(out);
        ASSERT_EQ(got.size(), resident.size());
        // Compares bits, not values: 0.0 against -0.0 fails here although == would accept it. The
        // size is asserted first, because memcmp takes its length from `got`.
        EXPECT_EQ(std::memcmp(got.data(), resident.data(), got.size() * 4), 0);
    }
}

// The long run under default switches: 3 + 24 = 27 tokens through a cache that keeps replacing its
// entries, so an expert evicted early and needed again later has to come back with the right
// bytes.
TEST(GpuStreamDecode, TwentyFourGreedyStepsOverTheStaticMapGiveTheResidentLogits) {
    expectResidentBits({{"static map, overlapped order with the asynchronous load", {}}}, 24);
}

// Each form runs 3 + 4 = 7 tokens against the same resident run. expectResidentBits also demands
// evictions from each of them, so a form cannot pass merely because its experts happened to fit.
TEST(GpuStreamDecode, EveryOtherStreamingFormGivesTheResidentLogits) {
    expectResidentBits(
        {
            {"static map installed each token", {{"KEEL_METAL_DISABLE_STREAMING_STATIC_MAP_STATE_CACHE", "1"}}},
            {"per-layer maps", {{"KEEL_METAL_DISABLE_STREAMING_STATIC_DECODE_MAP", "1"}, {"KEEL_METAL_ENABLE_STREAMING_READAHEAD", "1"}}},
            {"overlapped order reading the picks back", {{"KEEL_METAL_DISABLE_STREAMING_SELECTED_ASYNC_LOAD", "1"}}},
            {"read-ahead order",
             {{"KEEL_METAL_DISABLE_STREAMING_SELECTED_SHARED_OVERLAP", "1"}, {"KEEL_METAL_ENABLE_STREAMING_SELECTED_READAHEAD_SHARED_DELAY", "1"}}},
            {"plain order", {{"KEEL_METAL_DISABLE_IQ2_SELECTED_SHARED_OVERLAP", "1"}}},
            {"overlapped order for the Q4_K selected slots too", {{"KEEL_METAL_Q4_SELECTED_OVERLAP_SHARED", "1"}}},
        },
        4);
}

// The blocks depend on their order: the first relies on no static map having been installed yet in
// this session, and each eval moves the same session one token on. Refusals are armed with a count
// of 1, so the eval after a refused one shows that the session can still be used.
TEST(GpuStreamDecode, EachStepInstallsExactlyItsSpansAndARefusedInstallFailsOnlyThatStep) {
    fixtures::TempDir home;
    inChild(home, {}, true, [](keel_engine* engine) {
        const keel_weights* w = &engine->weights;
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        keel_gpu_stream_observe_installs_for_testing(record_install);
        char err[256] = {};
        const auto eval = [&](std::int32_t token) { return keel_session_eval(s, token, err, sizeof err) == 0; };
        const auto statics = spansOf([&](model_map_span_vec* v) { return weights_model_map_decode_static_spans(w, v); });

        // The static map: once, then kept; with the state cache off, every token.
        g_installs.clear();
        ASSERT_TRUE(eval(65) && eval(66)) << err;
        ASSERT_EQ(g_installs.size(), 1u);
        EXPECT_EQ(g_installs[0].label, "static decode");
        EXPECT_EQ(g_installs[0].spans, statics);
        {
            // The pattern used throughout: copy the current switches, change the copy, install it
            // for the enclosing braces. When the block ends the former switches are back, so the
            // next block starts from the defaults again.
            base::Switches sw = base::switches();
            sw.keel_stream_no_static_map_state_cache = true;
            base::ScopedSwitches scoped(sw);
            g_installs.clear();
            ASSERT_TRUE(eval(67) && eval(68)) << err;
            EXPECT_EQ(g_installs.size(), 2u);
        }
        // Per-layer maps: the embedding, each layer's decode spans, the head.
        {
            base::Switches sw = base::switches();
            sw.keel_stream_no_static_decode_map = true;
            base::ScopedSwitches scoped(sw);
            g_installs.clear();
            ASSERT_TRUE(eval(69)) << err;
            // 6 + 2 = 8 installs: index 0 is the embedding, 1 to 6 are layers 0 to 5, and 7 is the
            // head. That offset of one is why layer l is looked up at 1 + l.
            ASSERT_EQ(g_installs.size(), kLayers + 2);
            EXPECT_EQ(g_installs[0].label, "token embedding");
            EXPECT_EQ(g_installs[0].spans, spansOf([&](model_map_span_vec* v) { return weights_model_map_token_spans(w, v); }));
            for (std::uint32_t l = 0; l < kLayers; ++l) {
                EXPECT_EQ(g_installs[1 + l].label, "decode layer");
                EXPECT_EQ(g_installs[1 + l].spans, spansOf([&](model_map_span_vec* v) { return weights_model_map_decode_layer_spans(w, l, v); }));
            }
            EXPECT_EQ(g_installs.back().label, "output head");
            EXPECT_EQ(g_installs.back().spans, spansOf([&](model_map_span_vec* v) { return weights_model_map_output_spans(w, v); }));
            // The last layer's Q4_K experts are off the others' size: mapped.
            const keel_tensor* q4 = w->layers[kLayers - 1].ffn_gate_exps;
            // Index kLayers is layer 5, because the embedding comes first. One span must contain
            // the whole tensor; a tensor split over two neighbouring spans would not count.
            const bool mapped = std::any_of(g_installs[kLayers].spans.begin(), g_installs[kLayers].spans.end(),
                                            [&](const auto& sp) { return sp.first <= q4->offset && q4->offset + q4->n_bytes <= sp.second; });
            EXPECT_TRUE(mapped);

            // A refused layer install fails the step with its line; the next one runs.
            keel_gpu_stream_refuse_installs_for_testing("decode layer", 1);
            const std::string line = keel_test::stderrOf([&] { EXPECT_FALSE(eval(70)); });
            EXPECT_NE(line.find("keel: Metal SSD streaming failed to map decode layer model spans"), std::string::npos) << line;
            EXPECT_TRUE(eval(71)) << err;
        }
        keel_gpu_stream_refuse_installs_for_testing("static decode", 1);
        // While this flag is set the step keeps the map it has and asks for no install, so the
        // refusal would never be met. Clearing it forces the request. After the failure the flag
        // must still be false, or the next eval would run without the static map; eval(73) then
        // installs it and sets the flag.
        s->graph.static_decode_map_ready = false;
        const std::string line = keel_test::stderrOf([&] { EXPECT_FALSE(eval(72)); });
        EXPECT_NE(line.find("keel: Metal SSD streaming failed to map static decode model spans"), std::string::npos) << line;
        EXPECT_FALSE(s->graph.static_decode_map_ready);
        EXPECT_TRUE(eval(73)) << err;
        EXPECT_TRUE(s->graph.static_decode_map_ready);
        keel_gpu_stream_observe_installs_for_testing(nullptr);
        keel_session_free(s);
    });
}

// A view of the engine's model mapping that owns nothing: use it only while the engine is open.
keel_gpu_model modelOf(const keel_engine* e) { return {e->model.base, e->model.size}; }

// An id tensor holding `ids` and the value its event reaches once the batch
// opened here is committed (left open for the caller).
std::uint64_t signalled(keel_gpu_tensor t, const std::vector<std::int32_t>& ids) {
    // The ids are written before the batch that carries the signal is opened, so they are in place
    // by the time the event reaches `value`. Each caller has to end this batch itself before it
    // opens another one.
    EXPECT_EQ(keel_gpu_tensor_write(t, 0, ids.data(), 4 * ids.size()), 1);
    EXPECT_EQ(keel_gpu_begin_commands(), 1);
    std::uint64_t value = 0;
    EXPECT_EQ(keel_gpu_signal_selected_readback_ready(&value), 1);
    return value;
}

TEST(GpuStreamDecode, AsynchronousLoadsTakeOneRequestAtATimeAndNeverCommitTheInferenceBatch) {
    fixtures::TempDir home;
    inChild(home, {}, true, [](keel_engine* engine) {
        const keel_gpu_stream_expert_layer layer = keel_gpu_graph_stream_expert_layer(modelOf(engine), &engine->weights.layers[3], 3);
        keel_gpu_tensor ids = keel_gpu_tensor_alloc(4 * 6);
        // With an empty cache none of the six picks is already held, so the worker has a real load
        // to make.
        keel_gpu_stream_expert_cache_clear_all();

        // One request: a second start before its collect is refused; the
        // worker's load leaves the inference thread's batch open and unsubmitted.
        const std::uint64_t value = signalled(ids, {9, 1, 2, 3, 4, 5});
        // Both are read after signalled() has opened its batch, so they describe exactly that open
        // batch. Equal values after the collect show that the worker neither submitted it nor
        // started another.
        const std::uint64_t serial = keel_gpu_recording_serial(), pending = keel_gpu_pending_count();
        keel_gpu_selected_async_load first{}, second{};
        ASSERT_TRUE(keel_gpu_selected_async_load_start(&first, ids, layer, 6, value));
        // The refused request stays marked as not started, so it needs no collect and the same
        // object can be used for the next request below.
        EXPECT_FALSE(keel_gpu_selected_async_load_start(&second, ids, layer, 6, value));
        EXPECT_FALSE(second.started);
        ASSERT_TRUE(keel_gpu_selected_async_load_collect(&first));
        EXPECT_FALSE(first.started);
        EXPECT_TRUE(first.ids_valid);
        EXPECT_TRUE(first.loaded);
        // The ids come back in pick order, 9 first, and are not sorted.
        EXPECT_EQ(std::vector<std::uint32_t>(first.ids, first.ids + 6), (std::vector<std::uint32_t>{9, 1, 2, 3, 4, 5}));
        EXPECT_TRUE(keel_gpu_stream_expert_pending_load_active());
        EXPECT_EQ(keel_gpu_commands_active(), 1);
        EXPECT_EQ(keel_gpu_recording_serial(), serial);
        EXPECT_EQ(keel_gpu_pending_count(), pending);
        // A successful collect leaves the pending load active, as checked above. No routed step
        // runs here to use it, so the test clears it by hand before it ends the batch and makes
        // the next request.
        keel_gpu_stream_expert_pending_load_clear();
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        // Collected, the slot takes the next request.
        const std::uint64_t again = signalled(ids, {9, 1, 2, 3, 4, 5});
        ASSERT_TRUE(keel_gpu_selected_async_load_start(&second, ids, layer, 6, again));
        ASSERT_TRUE(keel_gpu_selected_async_load_collect(&second));
        keel_gpu_stream_expert_pending_load_clear();
        ASSERT_EQ(keel_gpu_end_commands(), 1);

        // An id of 200 among the picks: its line, no ids, and the layer's step fails.
        const std::uint64_t bad = signalled(ids, {9, 1, 200, 3, 4, 5});
        // A bad id does not make the start or the collect return false; it shows in `ids_valid`
        // and `loaded`, so a caller has to look at those. Both calls sit inside the capture
        // because the worker may write its line at any point up to the collect.
        std::string line = keel_test::stderrOf([&] {
            ASSERT_TRUE(keel_gpu_selected_async_load_start(&first, ids, layer, 6, bad));
            ASSERT_TRUE(keel_gpu_selected_async_load_collect(&first));
        });
        EXPECT_FALSE(first.ids_valid);
        EXPECT_FALSE(first.loaded);
        EXPECT_NE(line.find("keel: Metal streaming async selected expert id 200 is outside 0..127 at layer 3"), std::string::npos) << line;
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        keel_gpu_tensor_free(ids);

        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        const std::int32_t planted[6] = {9, 1, 200, 3, 4, 5};
        // Plants the picks where the layer's step reads them, in place of a router's result. The
        // overlap can still begin, as the ids are not known to be bad at that point; the failure
        // comes when the step takes them.
        ASSERT_EQ(keel_gpu_tensor_write(s->graph.moe_topk, 0, planted, sizeof planted), 1);
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        keel_gpu_ffn_overlap overlap{};
        line = keel_test::stderrOf([&] {
            ASSERT_TRUE(keel_gpu_graph_overlap_begin(&overlap, &s->graph, modelOf(engine), &engine->weights.layers[3], 3));
            EXPECT_FALSE(keel_gpu_graph_overlap_take_ids(&overlap, &s->graph, modelOf(engine), &engine->weights.layers[3], 3));
        });
        EXPECT_NE(line.find("keel: Metal streaming async selected expert id 200 is outside 0..127 at layer 3"), std::string::npos) << line;
        // The failed take leaves this function with a batch that was begun above and not ended
        // here. The device must still synchronize cleanly before the session and its tensors are
        // freed.
        EXPECT_EQ(keel_gpu_synchronize(), 1);
        keel_session_free(s);
    });
}

TEST(GpuStreamDecode, ARefusedAsynchronousStartLoadsTheLayerSynchronouslyToTheSameLogits) {
    fixtures::TempDir home;
    inChild(home, {}, true, [](keel_engine* engine) {
        // A fresh session for each run, so both start from the same state and evaluate the same 3
        // + 3 = 6 tokens. The first run has to come before the slot is occupied below.
        const auto run = [&] {
            keel_session* s = nullptr;
            EXPECT_EQ(keel_session_create(&s, engine, 64), 0);
            std::vector<float> logits = greedyRun(s, 3);
            keel_session_free(s);
            return logits;
        };
        const std::vector<float> with_async = run();
        // A request left uncollected holds the slot: every layer's start is
        // refused. Its id past the experts keeps the worker from loading
        // anything, so its load cannot overlap the run's own.
        keel_gpu_tensor ids = keel_gpu_tensor_alloc(4 * 6);
        const std::uint64_t value = signalled(ids, {0, 1, 2, 3, 4, 200});
        // Committed at once, unlike in the test above: the event can then reach its value without
        // further work, and no batch is left open when run() starts its own.
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        keel_gpu_selected_async_load held{};
        const keel_gpu_stream_expert_layer layer = keel_gpu_graph_stream_expert_layer(modelOf(engine), &engine->weights.layers[4], 4);
        ASSERT_TRUE(keel_gpu_selected_async_load_start(&held, ids, layer, 6, value));
        const std::vector<float> refused = run();
        // The collect gives the slot back. The id tensor is freed only afterwards, because until
        // then the request may still refer to it.
        ASSERT_TRUE(keel_gpu_selected_async_load_collect(&held));
        keel_gpu_tensor_free(ids);
        ASSERT_EQ(refused.size(), with_async.size());
        EXPECT_EQ(std::memcmp(refused.data(), with_async.data(), refused.size() * 4), 0);
    });
}

TEST(GpuStreamDecode, TheCpuRouterPicksTheGpuRoutersExperts) {
    fixtures::TempDir home;
    inChild(home, {{"KEEL_METAL_PRO_Q4_CPU_ROUTER", "1"}}, true, [](keel_engine* engine) {
        const keel_model_variant& v = keel_active_variant;
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        keel_gpu_graph* g = &s->graph;
        const keel_gpu_model m = modelOf(engine);
        {
            // Which layers it serves: the streamed IQ2 layers without a hash table, when asked for.
            base::Switches sw = base::switches();
            sw.keel_stream_iq2_cpu_router = true;
            base::ScopedSwitches scoped(sw);
            // Layers 0 to 2 are routed by a hash table and layer 5 holds Q4_K experts, which
            // leaves 3 and 4.
            for (std::uint32_t l = 0; l < kLayers; ++l)
                EXPECT_EQ(keel_gpu_graph_decode_cpu_router_applicable(g, &engine->weights.layers[l]), l == 3 || l == 4) << l;
            // Set on the live graph to ask the question without streaming. It must be put back,
            // since the evals further down run on this same graph.
            g->ssd_streaming = false;
            EXPECT_FALSE(keel_gpu_graph_decode_cpu_router_applicable(g, &engine->weights.layers[3]));
            g->ssd_streaming = true;
            // The enabling switch is still on in `sw`, so this shows that the veto wins over it. A
            // second scope is needed for the change to take effect; editing `sw` does not alter
            // the switches already installed.
            sw.keel_stream_no_iq2_cpu_router = true;
            base::ScopedSwitches vetoed(sw);
            EXPECT_FALSE(keel_gpu_graph_decode_cpu_router_applicable(g, &engine->weights.layers[3]));
        }
        // A Pro model's layers of Q4_K experts (the last one here) route on the
        // CPU with KEEL_METAL_PRO_Q4_CPU_ROUTER on, streaming or not.
        const std::uint32_t variant = keel_active_variant.variant;
        EXPECT_FALSE(keel_gpu_graph_decode_cpu_router_applicable(g, &engine->weights.layers[5]));
        keel_active_variant.variant = KEEL_VARIANT_PRO;
        // The IQ2 switch went out of scope with the block above, so layers 3 and 4 are no longer
        // served and 5 is the only one left.
        for (std::uint32_t l = 0; l < kLayers; ++l)
            EXPECT_EQ(keel_gpu_graph_decode_cpu_router_applicable(g, &engine->weights.layers[l]), l == 5) << l;
        g->ssd_streaming = false;
        EXPECT_TRUE(keel_gpu_graph_decode_cpu_router_applicable(g, &engine->weights.layers[5]));
        g->ssd_streaming = true;
        keel_active_variant.variant = variant;
        char err[256] = {};
        for (std::int32_t token : keel_test::promptOf(3, 9)) {
            ASSERT_EQ(keel_session_eval(s, token, err, sizeof err), 0) << err;
            // Both routers work on whatever the token left in `ffn_norm`, the same input for all
            // three layers. The picks are therefore not those the decode made for these layers;
            // what counts is that the two routers agree on one input.
            for (std::uint32_t il : {3u, 4u, 5u}) {
                const keel_layer_weights* l = &engine->weights.layers[il];
                ASSERT_EQ(keel_gpu_begin_commands(), 1);
                ASSERT_EQ(keel_gpu_graph_matmul_plain_tensor(g->moe_logits, m, l->ffn_gate_inp, v.n_embd, v.n_expert, g->ffn_norm, 1), 1);
                // A layer without `exp_probs_b` passes offset 0 together with a false flag, so the
                // zero does not stand for a tensor at the start of the file.
                ASSERT_EQ(keel_gpu_router_select_tensor(g->moe_topk, g->moe_weights, g->moe_probs, m.map, m.size,
                                                        l->exp_probs_b != nullptr ? l->exp_probs_b->offset : 0, 0, 0, v.expert_weight_scale, 0,
                                                        v.n_expert, v.n_expert_used, 1, 0, l->exp_probs_b != nullptr, false, g->moe_logits),
                          1);
                ASSERT_EQ(keel_gpu_end_commands(), 1);
                std::int32_t gpu_ids[6], cpu_ids[6], override_ids[8];
                float gpu_weights[6], cpu_weights[6];
                // Read back now, because the CPU route below writes its picks and weights into
                // these same two tensors. Reading later would compare the CPU router with itself.
                ASSERT_EQ(keel_gpu_tensor_read(g->moe_topk, 0, gpu_ids, sizeof gpu_ids), 1);
                ASSERT_EQ(keel_gpu_tensor_read(g->moe_weights, 0, gpu_weights, sizeof gpu_weights), 1);
                ASSERT_EQ(keel_gpu_begin_commands(), 1);
                // Layer 5 is CPU-routed only under the Pro variant, so the variant is faked for
                // this one call. It is put back straight away because the next token is evaluated
                // with the file's real one.
                if (il == 5) keel_active_variant.variant = KEEL_VARIANT_PRO;
                ASSERT_TRUE(keel_gpu_graph_decode_cpu_route(g, m, l, il, token));
                keel_active_variant.variant = variant;
                ASSERT_EQ(keel_gpu_end_commands(), 1);
                // The CPU route hands its picks over twice, in the tensor and as an override on
                // the host. Taking the override checks that copy as well, and leaves it out of the
                // next token's routed steps.
                ASSERT_EQ(keel_gpu_routed_moe_take_selected_override(override_ids), 6u);
                ASSERT_EQ(keel_gpu_tensor_read(g->moe_topk, 0, cpu_ids, sizeof cpu_ids), 1);
                ASSERT_EQ(keel_gpu_tensor_read(g->moe_weights, 0, cpu_weights, sizeof cpu_weights), 1);
                for (int k = 0; k < 6; ++k) {
                    EXPECT_EQ(cpu_ids[k], gpu_ids[k]) << il << " " << k;
                    EXPECT_EQ(override_ids[k], gpu_ids[k]) << il << " " << k;
                    // The ids have to match exactly, as they decide which experts run. The weights
                    // get a tolerance of 1e-5 because CPU and GPU arithmetic may round
                    // differently.
                    EXPECT_NEAR(cpu_weights[k], gpu_weights[k], 1e-5f) << il << " " << k;
                }
            }
        }
        // In the decode: one profile line for each CPU-routed layer of a token.
        base::Switches sw = base::switches();
        sw.keel_stream_iq2_cpu_router = true;
        sw.keel_stream_iq2_cpu_router_profile = true;
        base::ScopedSwitches scoped(sw);
        const std::string lines = keel_test::stderrOf([&] { EXPECT_EQ(keel_session_eval(s, 70, err, sizeof err), 0) << err; });
        EXPECT_NE(lines.find("keel: Metal CPU router layer=3 gate=iq2_xxs down=q2_K"), std::string::npos) << lines;
        EXPECT_NE(lines.find("keel: Metal CPU router layer=4 gate=iq2_xxs down=q2_K"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("keel: Metal CPU router layer=2"), std::string::npos) << lines;
        // The Pro switch's profile line names the Q4_K types.
        base::Switches pro = base::switches();
        pro.keel_pro_q4_cpu_router_profile = true;
        base::ScopedSwitches pro_scoped(pro);
        ASSERT_EQ(keel_gpu_begin_commands(), 1);
        const std::string q4_line = keel_test::stderrOf([&] { EXPECT_TRUE(keel_gpu_graph_decode_cpu_route(g, m, &engine->weights.layers[5], 5, 70)); });
        ASSERT_EQ(keel_gpu_end_commands(), 1);
        std::int32_t dropped[8];
        // No routed step follows to use these picks, so they are taken out and dropped.
        keel_gpu_routed_moe_take_selected_override(dropped);
        EXPECT_NE(q4_line.find("keel: Metal CPU router layer=5 gate=q4_K down=q4_K"), std::string::npos) << q4_line;
        keel_session_free(s);
    });
}

// Where each streamed layer's routed step got its picks, from the selected
// views' profile lines of one token.
std::map<std::uint32_t, std::string> pickSources(keel_session* s, std::int32_t token) {
    char err[256] = {};
    const std::string lines = keel_test::stderrOf([&] { EXPECT_EQ(keel_session_eval(s, token, err, sizeof err), 0) << err; });
    std::map<std::uint32_t, std::string> sources;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find("keel: Metal selected views layer=");
        if (at == std::string::npos) continue;
        // 33 is the length of the text searched for above, so the substring begins at the layer
        // number, and std::stoul stops at the space after it.
        const std::uint32_t layer = static_cast<std::uint32_t>(std::stoul(line.substr(at + 33)));
        const std::size_t ids = line.find(" ids=");
        // " ids=" is five characters long; the value runs from there to the next space. For
        // "layer=0 path=q4/q4 mode=stream-cache ids=override experts=..." the result is
        // "override".
        sources[layer] = line.substr(ids + 5, line.find(' ', ids + 5) - ids - 5);
    }
    return sources;
}

TEST(GpuStreamDecode, TheStreamedIq2LayersTakeTheOrderTheirSwitchesChoose) {
    fixtures::TempDir home;
    inChild(home, {{"KEEL_METAL_SELECTED_PROFILE", "1"}}, true, [](keel_engine* engine) {
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        // The hash-routed layers 0-2 take their table rows on the host and the
        // Q4_K layer 5 reads its picks back in the routed step; layers 3 and 4
        // hand theirs over early unless the plain order is chosen.
        using Sources = std::map<std::uint32_t, std::string>;
        // Whole maps are compared, so a layer whose profile line is absent fails the test just as
        // a wrong source does.
        const Sources early{{0, "override"}, {1, "override"}, {2, "override"}, {3, "override"}, {4, "override"}, {5, "readback"}};
        const Sources plain{{0, "override"}, {1, "override"}, {2, "override"}, {3, "readback"}, {4, "readback"}, {5, "readback"}};
        EXPECT_EQ(pickSources(s, 65), early);
        base::Switches sw = base::switches();
        // `sw` collects its changes over the rest of this test: the overlap goes off, then the
        // delayed read-ahead comes on, then replayed ids are added. The sources accordingly go
        // from early to plain, back to early, and to plain again, each setting overriding the ones
        // before it.
        sw.keel_no_iq2_selected_shared_overlap = true;
        {
            base::ScopedSwitches scoped(sw);
            EXPECT_EQ(pickSources(s, 66), plain);
        }
        sw.keel_stream_selected_readahead_shared_delay = true;
        {
            base::ScopedSwitches scoped(sw);
            EXPECT_EQ(pickSources(s, 67), early);
        }
        sw.keel_moe_replay_selected_ids = std::string();  // forces the plain order (an empty replay file name replays nothing)
        {
            base::ScopedSwitches scoped(sw);
            // Asks for the order directly and evaluates no token. The three flags after the layer
            // are the ones the next test names: routed_ok, cpu_router and stage_profile.
            EXPECT_EQ(keel_gpu_graph_decode_ffn_order(&s->graph, &engine->weights.layers[3], true, false, false), keel_gpu_ffn_order::plain);
        }
        // The scopes above have closed, so this is layer 5 under the default switches: plain,
        // because the Q4_K overlap has to be switched on. The next test does that.
        EXPECT_EQ(keel_gpu_graph_decode_ffn_order(&s->graph, &engine->weights.layers[5], true, false, false), keel_gpu_ffn_order::plain);
        keel_session_free(s);
    });
}

TEST(GpuStreamDecode, TheQ4OverlapSwitchHandsTheQ4LayersPicksOverEarly) {
    fixtures::TempDir home;
    inChild(home, {{"KEEL_METAL_SELECTED_PROFILE", "1"}, {"KEEL_METAL_Q4_SELECTED_OVERLAP_SHARED", "1"}}, true, [](keel_engine* engine) {
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        const keel_layer_weights* q4 = &engine->weights.layers[5];
        const keel_gpu_graph* g = &s->graph;
        EXPECT_TRUE(keel_gpu_graph_decode_q4_selected_slots_expected(g, q4, q4->ffn_gate_exps->n_bytes, q4->ffn_down_exps->n_bytes));
        // at() throws if layer 5 printed no profile line, so a silent layer cannot pass for a
        // correct one.
        EXPECT_EQ(pickSources(s, 65).at(5), "override");
        // `set` edits a copy of the switches, while the three flags go to the order function as
        // they are. Together they are all that varies between rows.
        struct Row {
            const char* name;
            std::function<void(base::Switches&)> set;
            bool routed_ok, cpu_router, stage_profile;
            keel_gpu_ffn_order want;
        };
        // Each row after the first changes one condition of the "switch on" row, so a wrong answer
        // points to that condition. The last row changes an IQ2 switch and expects no effect on
        // the Q4_K layer.
        const Row rows[] = {
            {"switch on", [](base::Switches&) {}, true, false, false, keel_gpu_ffn_order::overlapped},
            {"router ablated", [](base::Switches&) {}, false, false, false, keel_gpu_ffn_order::plain},
            {"CPU router", [](base::Switches&) {}, true, true, false, keel_gpu_ffn_order::plain},
            {"stage profile", [](base::Switches&) {}, true, false, true, keel_gpu_ffn_order::plain},
            {"Q4 selected views off", [](base::Switches& w) { w.keel_no_q4_selected_expert_views = true; }, true, false, false,
             keel_gpu_ffn_order::plain},
            {"clamped activations", [](base::Switches& w) { w.keel_moe_write_clamped_act = true; }, true, false, false, keel_gpu_ffn_order::plain},
            {"replayed ids", [](base::Switches& w) { w.keel_moe_replay_selected_ids = std::string(); }, true, false, false,
             keel_gpu_ffn_order::plain},
            {"IQ2 overlap vetoes leave the Q4 one", [](base::Switches& w) { w.keel_no_iq2_selected_shared_overlap = true; }, true, false, false,
             keel_gpu_ffn_order::overlapped},
        };
        for (const Row& r : rows) {
            // A new copy for each row, so that no row inherits the edits of the one before it.
            base::Switches w = base::switches();
            r.set(w);
            base::ScopedSwitches scoped(w);
            EXPECT_EQ(keel_gpu_graph_decode_ffn_order(g, q4, r.routed_ok, r.cpu_router, r.stage_profile), r.want) << r.name;
        }
        keel_session_free(s);
    });
}

// Needs no engine, child or device: the question is answered from the switches alone. The
// "defaults" row takes the process's switches as it finds them.
TEST(GpuStreamDecodeSwitches, ATokenIsOneBatchOnlyWithoutProfilesDumpsOrFullAddressTables) {
    struct Case {
        const char* name;
        std::function<void(base::Switches&)> set;
        bool batched;
    };
    // With both address-table switches set, the forbidding one wins and the token stays one batch.
    const Case cases[] = {
        {"defaults", [](base::Switches&) {}, true},
        {"layer batch disabled", [](base::Switches& s) { s.keel_stream_no_layer_batch = true; }, false},
        {"full address table", [](base::Switches& s) { s.keel_stream_full_addr_table = true; }, false},
        {"full address table forbidden", [](base::Switches& s) { s.keel_stream_full_addr_table = s.keel_stream_no_full_addr_table = true; }, true},
        {"decode stage profile", [](base::Switches& s) { s.keel_gpu_decode_stage_profile = ""; }, false},
        {"graph dumps", [](base::Switches& s) { s.keel_gpu_graph_dump_prefix = "/tmp/d"; }, false},
    };
    for (const Case& c : cases) {
        base::Switches s = base::switches();
        c.set(s);
        base::ScopedSwitches scoped(s);
        EXPECT_EQ(keel_gpu_graph_stream_batched(), c.batched) << c.name;
    }
}

// On the full-shape Pro skeleton (Q4_K experts of 384, split into their map
// groups) each map hands the install exactly its query's spans, and a refused
// install fails with its line; nothing is mapped, so no device is needed.
TEST(GpuStreamInstall, TheProSkeletonsMapsInstallExactlyTheirSpans) {
    auto g = fixtures::keelProGeometry();
    g.expertTypes.assign(g.layers, {fixtures::GgmlType::Q4_K, fixtures::GgmlType::Q4_K});
    fixtures::TempDir dir;
    fixtures::writeKeelDsv4(dir / "pro.gguf", g, fixtures::KeelData::holes, false);
    keel_test::OpenedModel model(dir / "pro.gguf");
    config_validate_model(model.get());
    const auto w = keel_test::bindAll(model.get());
    const keel_model* file = model.get();
    using Query = std::function<bool(model_map_span_vec*)>;
    // The label serves three purposes: it arms the refusal, it is the label the observer should
    // receive, and it is part of the error line. `map` performs the install under test and `query`
    // gives the spans it should have asked for. Layer 2 stands for the per-layer maps.
    const struct {
        const char* label;
        std::function<bool()> map;
        Query query;
    } maps[] = {
        {"static decode", [&] { return keel_gpu_graph_stream_map_static(file, w.get()); },
         [&](model_map_span_vec* v) { return weights_model_map_decode_static_spans(w.get(), v); }},
        {"decode layer", [&] { return keel_gpu_graph_stream_map_layer_decode(file, w.get(), 2); },
         [&](model_map_span_vec* v) { return weights_model_map_decode_layer_spans(w.get(), 2, v); }},
        {"layer", [&] { return keel_gpu_graph_stream_map_layer(file, w.get(), 2); },
         [&](model_map_span_vec* v) { return weights_model_map_spans(w.get(), 2, 2, false, v); }},
        {"token embedding", [&] { return keel_gpu_graph_stream_map_token(file, w.get()); },
         [&](model_map_span_vec* v) { return weights_model_map_token_spans(w.get(), v); }},
        {"output head", [&] { return keel_gpu_graph_stream_map_output(file, w.get()); },
         [&](model_map_span_vec* v) { return weights_model_map_output_spans(w.get(), v); }},
    };
    keel_gpu_stream_observe_installs_for_testing(record_install);
    // The empty entry leaves the group setting alone; "4" sets it. The query at the end of the
    // loop body runs under the same switches as the map, so both see the same grouping.
    for (const char* groups : {"", "4"}) {
        base::Switches sw = base::switches();
        if (groups[0] != '\0') sw.keel_metal_q4_pro_map_groups = groups;
        base::ScopedSwitches scoped(sw);
        for (const auto& m : maps) {
            g_installs.clear();
            // The observer records the request although it is refused, which is how the spans can
            // be checked without mapping a model of this size.
            keel_gpu_stream_refuse_installs_for_testing(m.label, 1);
            bool mapped = true;
            const std::string err = keel_test::stderrOf([&] { mapped = m.map(); });
            // Disarmed after each map. If a map never reached its install, the unused refusal
            // would otherwise still be armed for whatever comes next.
            keel_gpu_stream_refuse_installs_for_testing(nullptr, 0);
            EXPECT_FALSE(mapped) << m.label;
            EXPECT_NE(err.find(std::string("keel: Metal SSD streaming failed to map ") + m.label + " model spans"), std::string::npos) << err;
            ASSERT_EQ(g_installs.size(), 1u) << m.label;
            EXPECT_EQ(g_installs[0].label, m.label);
            EXPECT_EQ(g_installs[0].spans, spansOf(m.query)) << m.label << " groups " << groups;
        }
    }
    keel_gpu_stream_observe_installs_for_testing(nullptr);
    // The groups reach the install: four of them cut the layer's expert spans finer.
    base::Switches sw = base::switches();
    sw.keel_metal_q4_pro_map_groups = "4";
    base::ScopedSwitches scoped(sw);
    const std::size_t grouped = spansOf(maps[2].query).size();
    // Needs the second scope below to take effect, as the first one installed the value with "4".
    // `grouped` is a number computed earlier and does not change with it.
    sw.keel_metal_q4_pro_map_groups.reset();
    base::ScopedSwitches plain(sw);
    EXPECT_GT(grouped, spansOf(maps[2].query).size());
}

TEST(GpuStreamDecode, AOneTokenSliceMapsItsRangeAndTwoHalvesGiveTheWholeTokensLogits) {
    fixtures::TempDir home;
    inChild(home, {}, true, [](keel_engine* engine) {
        const keel_gpu_model m = modelOf(engine);
        const keel_weights* w = &engine->weights;
        const std::uint32_t n_vocab = keel_active_variant.n_vocab;
        char err[256] = {};
        keel_session* whole = nullptr;
        keel_session* halves = nullptr;
        ASSERT_EQ(keel_session_create(&whole, engine, 64), 0);
        ASSERT_EQ(keel_session_create(&halves, engine, 64), 0);
        // Evaluated before the observer is set, so this session's own static map is not among the
        // installs counted below.
        ASSERT_EQ(keel_session_eval(whole, 65, err, sizeof err), 0) << err;
        const std::vector<float> want(whole->logits, whole->logits + n_vocab);

        keel_gpu_stream_observe_installs_for_testing(record_install);
        g_installs.clear();
        const std::uint32_t token = 65;
        // `rows` carries the hidden state from the first slice to the second: n_hc * n_embd floats
        // for the one token.
        std::vector<float> rows(std::size_t{keel_active_variant.n_hc} * keel_active_variant.n_embd), logits(n_vocab);
        ASSERT_TRUE(keel_gpu_graph_reset_prefill_state(&halves->graph));
        // The first half runs layers 0 to 2 and writes `rows`, with no logits; the second takes
        // `rows` as its input, runs layers 3 to 5 and writes the logits. They must run in this
        // order, on the same graph.
        ASSERT_TRUE(keel_gpu_graph_eval_slice_token(&halves->graph, m, w, {&token, 1, 0, 0, 2, nullptr, rows.data(), nullptr}));
        ASSERT_TRUE(keel_gpu_graph_eval_slice_token(&halves->graph, m, w, {&token, 1, 0, 3, kLayers - 1, rows.data(), nullptr, logits.data()}));
        keel_gpu_stream_observe_installs_for_testing(nullptr);
        ASSERT_EQ(g_installs.size(), 2u);
        EXPECT_EQ(g_installs[0].spans,
                  spansOf([&](model_map_span_vec* v) { return weights_model_map_decode_static_slice_spans(w, 0, 2, true, false, v); }));
        EXPECT_EQ(g_installs[1].spans,
                  spansOf([&](model_map_span_vec* v) { return weights_model_map_decode_static_slice_spans(w, 3, kLayers - 1, false, true, v); }));
        // Each slice maps only its own range, so the flag for the whole static map must not be
        // set. Otherwise a later full step would skip its install and run on the second half's
        // spans.
        EXPECT_FALSE(halves->graph.static_decode_map_ready);
        EXPECT_EQ(std::memcmp(logits.data(), want.data(), 4ull * n_vocab), 0);
        keel_session_free(halves);
        keel_session_free(whole);
    });
}

// The experts of layer 0 the cache holds.
std::set<std::uint32_t> cachedExperts0() {
    // A std::set keeps the ids sorted, as std::set_difference and std::includes require of their
    // inputs.
    std::set<std::uint32_t> ids;
    for (std::uint32_t e = 0; e < keel_active_variant.n_expert; ++e)
        if (keel_gpu_stream_cache().entries[0][e].valid != 0) ids.insert(e);
    return ids;
}

TEST(GpuStreamDecode, AHashRoutedQ4LayerLoadsItsTableRowsExpertsFromTheHostWithTheResidentLogits) {
    // A budget of 16 holds one token's 12 picks, so layer 0's experts can still be checked after
    // layer 5 has loaded its own. Over 3 + 4 = 7 tokens there are 84 picks, far more than 16,
    // which makes evictions possible.
    constexpr std::uint32_t kSteps = 4, kSmallBudget = 16;  // layers 0 and 5 stream: 12 picks a token
    const std::vector<float> resident = residentLogits(kSteps, hashQ4File());
    ASSERT_FALSE(resident.empty());
    fixtures::TempDir home;
    const std::filesystem::path out = home / "stream.bin";
    inChild(home, {{"KEEL_METAL_SELECTED_PROFILE", "1"}}, true, [&](keel_engine* engine) {
        const keel_layer_weights& l0 = engine->weights.layers[0];
        ASSERT_NE(l0.ffn_gate_tid2eid, nullptr);
        ASSERT_EQ(l0.ffn_gate_exps->type, KEEL_TYPE_Q4_K);
        // Reads the table straight from the mapped model, as the expected answer. It has six ids
        // for each token, so token 5's row starts at element 30.
        const auto* table = reinterpret_cast<const std::int32_t*>(static_cast<const std::uint8_t*>(engine->model.base) + l0.ffn_gate_tid2eid->offset);
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        keel_gpu_stream_expert_cache_clear_all();
        const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
        const std::uint64_t read_before = keel_test::rchar();
        const std::vector<std::int32_t> prompt = keel_test::promptOf(kPrompt, 5);
        std::vector<float> all;
        char err[256] = {};
        for (std::uint32_t i = 0; i < kPrompt + kSteps; ++i) {
            const std::int32_t token = i < kPrompt ? prompt[i] : argmax(s->logits);
            const std::int32_t* row = table + 6 * token;
            std::string experts;
            // Joined in table order, repeats included, to match the profile line. The comparison
            // adds a space after the list, so that a last id of 12 does not match a line that says
            // 120.
            for (int k = 0; k < 6; ++k) experts += (k != 0 ? "," : "") + std::to_string(row[k]);
            // Taken before the eval, as the difference from the state afterwards is what this
            // token loaded.
            const std::set<std::uint32_t> had = cachedExperts0(), picked(row, row + 6);
            const std::string lines = keel_test::stderrOf([&] { ASSERT_EQ(keel_session_eval(s, token, err, sizeof err), 0) << err; });
            all.insert(all.end(), s->logits, s->logits + keel_active_variant.n_vocab);
            // The routed step bound the token's row, handed over from the host.
            EXPECT_NE(lines.find("keel: Metal selected views layer=0 path=q4/q4 mode=stream-cache ids=override experts=" + experts + " "),
                      std::string::npos)
                << lines;
            // What the layer newly holds is the row's experts it did not hold.
            std::set<std::uint32_t> added, missing;
            // If layer 0 held {1, 2, 3} and the row named 2, 3 and 4, then `missing` is {4} and
            // `added` must be the same. An extra id would be an expert loaded that the row did not
            // ask for. Experts evicted meanwhile do not show in `added`, and std::includes checks
            // that none of the row's own was among them.
            const std::set<std::uint32_t> now = cachedExperts0();
            std::set_difference(now.begin(), now.end(), had.begin(), had.end(), std::inserter(added, added.end()));
            std::set_difference(picked.begin(), picked.end(), had.begin(), had.end(), std::inserter(missing, missing.end()));
            EXPECT_EQ(added, missing) << "token " << token;
            EXPECT_TRUE(std::includes(now.begin(), now.end(), picked.begin(), picked.end())) << "token " << token;
        }
        save(out, all);
        const keel_gpu_stream_expert_stats& now = keel_gpu_stream_cache().stats;
        EXPECT_GT(now.misses - before.misses, kSmallBudget);
        EXPECT_GT(now.evictions - before.evictions, 0u);
        EXPECT_GE(keel_test::rchar() - read_before, now.miss_pread - before.miss_pread);
        keel_session_free(s);
    }, hashQ4File(), kSmallBudget);
    const std::vector<float> got = load(out);
    ASSERT_EQ(got.size(), resident.size());
    EXPECT_EQ(std::memcmp(got.data(), resident.data(), got.size() * 4), 0);
}

TEST(GpuStreamDecode, AnIdPastTheExpertsInAHashRoutedQ4LayersTableEndsTheProcessWithItsLine) {
    constexpr std::int32_t kToken = 70;
    fixtures::TempDir home;
    const std::filesystem::path bad = home / "bad-table.gguf";
    // A copy, because the other hash test uses the shared file and needs its table intact.
    std::filesystem::copy_file(hashQ4File(), bad);
    std::uint64_t at = 0;
    {
        keel_test::OpenedModel model(bad);
        config_validate_model(model.get());
        const auto w = keel_test::bindAll(model.get());
        // The third id in the token's row: element 6 * 70 + 2 = 422, which is 1688 bytes past the
        // start of the table. The model is closed at the end of this block, before the file is
        // written.
        at = w->layers[0].ffn_gate_tid2eid->offset + 4 * (6 * std::uint64_t{kToken} + 2);
    }
    // The first id out of range, as the 128 experts are numbered 0 to 127.
    const std::int32_t id = 128;
    // Opened for reading and writing, because opening for output alone would truncate the file.
    // The temporary stream is closed at the end of the statement, so the four bytes are written
    // before the child opens the file.
    std::fstream(bad, std::ios::in | std::ios::out | std::ios::binary).seekp(static_cast<std::streamoff>(at)).write(reinterpret_cast<const char*>(&id), 4);
    // runInChild and not inChild, which would assert a status of 0. The result of the eval is not
    // looked at because the call should not return; if it does, the failure after it is recorded.
    const keel_gpu_test::Child child = runInChild(home, {}, true, [](keel_engine* engine) {
        keel_session* s = nullptr;
        ASSERT_EQ(keel_session_create(&s, engine, 64), 0);
        char err[256] = {};
        keel_session_eval(s, kToken, err, sizeof err);
        ADD_FAILURE() << "the step ran past the bad id";
    }, bad.string(), 16);
    EXPECT_NE(child.status, 0);
    // The status alone would not do: an engine that failed to open also gives a nonzero one. The
    // line shows that the process ended because of the bad id.
    EXPECT_NE(child.err.find("keel: hash-selected expert is outside router range"), std::string::npos) << child.err;
}

}  // namespace gpu_stream_decode_test
