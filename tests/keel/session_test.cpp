// keel sessions on the CPU backend: creation and its refusals, the prefill
// chunk and raw-window rules, sync reusing a held prefix or prefilling
// afresh, the decode step and its refusals, the greedy choice, the GLM
// dense-cache bookkeeping, and the session against llama.cpp on one file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_session.h"
#include "keel/keel_memory.h"
#include "keel/keel_session.h"
#include "keel/keel_session_testing.h"
#include "keel/keel_variant_testing.h"

namespace session_test {

using keel_test::CpuSession;
using keel_test::promptOf;
using keel_test::stderrOf;

// Drives keel sessions through sync, eval, invalidate and the hooks, and checks return code, error
// text, held tokens and logits after each step. Most tests open a tiny model in a CpuSession,
// create a Session on its engine and compare the logits exactly with token-by-token decoding.
// Captured stderr tells a prefill from a plain decode. Several tests change the global active
// variant or switches for a while, and the rule tests for argmax and the GLM dense cache need no
// model. The token list built here belongs to the caller, who frees it with keel_tokens_free.
keel_tokens tokensOf(const std::vector<std::int32_t>& ids) {
    keel_tokens t{};
    for (std::int32_t id : ids) keel_tokens_push(&t, id);
    return t;
}

// A session of the engine, freed at the end of the scope.
class Session {
public:
    // A constructor cannot return the code, so it is kept for status(), to be checked before the
    // session is used. Declare a Session after the CpuSession whose engine it borrows, so that it
    // is destroyed first.
    Session(keel_engine* engine, int ctx) { status_ = keel_session_create(&session_, engine, ctx); }
    ~Session() { keel_session_free(session_); }
    // A copy would own the same pointer and free it a second time.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    keel_session* get() const { return session_; }
    keel_session* operator->() const { return session_; }
    int status() const { return status_; }
    // Sync's code; its text in error().
    int sync(const std::vector<std::int32_t>& ids) {
        keel_tokens t = tokensOf(ids);
        const int rc = keel_session_sync(session_, &t, error_, sizeof error_);
        // Freed on success and failure alike. The session cannot lean on this list, since held()
        // is read after the call.
        keel_tokens_free(&t);
        return rc;
    }
    int eval(std::int32_t token) { return keel_session_eval(session_, token, error_, sizeof error_); }
    // The buffer is kept between calls, so the text is meaningful only after a call that failed.
    std::string error() const { return error_; }
    std::vector<float> logits() const {
        // The length comes from the global variant, which must still be the one the session was
        // created under. The result is a snapshot that later steps do not change.
        return {session_->logits, session_->logits + keel_active_variant.n_vocab};
    }
    std::vector<std::int32_t> held() const {
        return {session_->tokens.items, session_->tokens.items + session_->tokens.length};
    }

private:
    // Null and 1 stand for a failed creation until the constructor has run; the destructor may
    // then pass the null on, as keel_session_free accepts it.
    keel_session* session_ = nullptr;
    int status_ = 1;
    char error_[256] = {};
};

// The logits of decoding every token one by one from position 0 on the
// reference cache (reset first).
std::vector<float> decodedLogits(CpuSession& keel, const std::vector<std::int32_t>& ids) {
    keel.reset();
    std::vector<float> logits(keel_active_variant.n_vocab);
    // Only the last token asks for logits; the earlier ones just fill the cache. An empty list
    // returns zeros.
    for (std::size_t i = 0; i < ids.size(); ++i)
        keel.step(ids[i], static_cast<std::int32_t>(i), i + 1 == ids.size() ? logits.data() : nullptr);
    return logits;
}

// Relies on the wording of the progress line. The decode path prints nothing, so the tests compare
// stderr with an empty string to show that no prefill ran.
bool prefilled(const std::string& err) { return err.find("keel: prefill layer") != std::string::npos; }

TEST(KeelSession, CreateRefusesAContextBelowOneSilentlyAndAGlmModelWithItsLine) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    for (int ctx : {0, -1}) {
        // A marker address that is not dereferenced. Finding it unchanged shows that a refused
        // creation does not write to the output pointer.
        keel_session* out = reinterpret_cast<keel_session*>(0x1);
        int rc = 0;
        EXPECT_EQ(stderrOf([&] { rc = keel_session_create(&out, keel.engine(), ctx); }), "");
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, reinterpret_cast<keel_session*>(0x1));
    }
    keel_session* out = nullptr;
    EXPECT_EQ(keel_session_create(&out, nullptr, 64), 1);
    EXPECT_EQ(keel_session_create(nullptr, keel.engine(), 64), 1);
    // The active model read as GLM: a CPU session is refused with the GLM line.
    const std::uint32_t arch = keel_active_variant.arch;
    keel_active_variant.arch = KEEL_ARCH_GLM;
    int rc = 0;
    const std::string err = stderrOf([&] { rc = keel_session_create(&out, keel.engine(), 64); });
    keel_active_variant.arch = arch;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, "keel: GLM sessions currently require a graph backend\n");
    EXPECT_EQ(out, nullptr);
    keel_session_free(nullptr);
    EXPECT_EQ(keel_session_prefill_cap(nullptr), 0u);
}

TEST(KeelSession, PrefillChunkAndRawWindowCapFollowTheVariantContextAndSwitches) {
    struct Case {
        std::uint32_t variant;
        int ctx;
        const char* chunk_switch;  // KEEL_METAL_PREFILL_CHUNK, or null
        const char* raw_switch;    // KEEL_METAL_GRAPH_RAW_CAP, or null
        std::uint32_t chunk, raw;
    };
    // Without a raw switch the expected rows are multiples of 256, such as 1024 for a context of
    // 1000. An unusable chunk switch ("x" or "-5") gives the whole context of 5000 and not the
    // default 4096. A chunk of 300 is cut to a context of 200. A raw cap of "50" is raised to 128,
    // while "700x" counts as 700.
    const Case cases[] = {
        {KEEL_VARIANT_FLASH, 1000, nullptr, nullptr, 1000, 1024},
        {KEEL_VARIANT_FLASH, 5000, nullptr, nullptr, 4096, 4352},
        {KEEL_VARIANT_PRO, 100000, nullptr, nullptr, 8192, 8192},
        {KEEL_VARIANT_FLASH, 5000, "x", nullptr, 5000, 5120},
        {KEEL_VARIANT_FLASH, 5000, "-5", nullptr, 5000, 5120},
        {KEEL_VARIANT_FLASH, 200, "300", nullptr, 200, 256},
        {KEEL_VARIANT_FLASH, 1000, nullptr, "50", 1000, 128},
        {KEEL_VARIANT_FLASH, 1000, nullptr, "700x", 1000, 700},
    };
    // The variant is restored by hand after the loop, so the loop uses EXPECT: an ASSERT would
    // return early and leave a changed global to later tests.
    const keel_model_variant saved = keel_active_variant;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.variant << " ctx " << c.ctx);
        keel_active_variant = keel_variant_rows[c.variant];
        // Starts from the switches in force, so those a case does not name keep their values.
        base::Switches s = base::switches();
        if (c.chunk_switch) s.keel_metal_prefill_chunk = c.chunk_switch;
        if (c.raw_switch) s.keel_metal_graph_raw_cap = c.raw_switch;
        base::ScopedSwitches scoped(s);
        const std::uint32_t chunk = keel_graph_prefill_chunk(c.ctx, 0);
        EXPECT_EQ(chunk, c.chunk);
        // The raw rows depend on the chunk just computed, which is why the two rules are checked
        // together.
        EXPECT_EQ(keel_graph_raw_rows(static_cast<std::uint32_t>(c.ctx), chunk), c.raw);
    }
    keel_active_variant = saved;
}

TEST(KeelSession, ASessionTakesItsPrefillCapFromTheRule) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    base::Switches s = base::switches();
    s.keel_metal_prefill_chunk = "300";
    // The switches have to be in place before the sessions are created, as each one gets its cap
    // from them.
    base::ScopedSwitches scoped(s);
    Session small(keel.engine(), 200);
    ASSERT_EQ(small.status(), 0);
    // The switch asks for 300, but the context of 200 is the smaller limit; with a context of 400
    // the 300 stands.
    EXPECT_EQ(keel_session_prefill_cap(small.get()), 200u);
    Session large(keel.engine(), 400);
    EXPECT_EQ(keel_session_prefill_cap(large.get()), 300u);
}

TEST(KeelSession, SyncNeedsOnePositionOfGenerationRoomAndRefusesEmptyAndForeignPrompts) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    Session s(keel.engine(), 24);
    ASSERT_EQ(s.status(), 0);
    EXPECT_EQ(s.sync(promptOf(24, 3)), 1);
    EXPECT_EQ(s.error(), "prompt length 24 exceeds context 24 (one token of generation room is required)");
    EXPECT_EQ(s.sync({}), 1);
    EXPECT_EQ(s.error(), "empty prompt");
    char err[64] = {};
    EXPECT_EQ(keel_session_sync(s.get(), nullptr, err, sizeof err), 1);
    EXPECT_STREQ(err, "missing session or prompt");

    // 23 tokens in a context of 24 leave exactly the one free position that sync demands.
    const std::vector<std::int32_t> fits = promptOf(23, 3);
    ASSERT_EQ(s.sync(fits), 0) << s.error();
    EXPECT_EQ(s.held(), fits);
    // Taken after the successful sync, to show that a refused prompt changes neither tokens nor
    // logits.
    const std::vector<float> before = s.logits();
    const std::int32_t V = static_cast<std::int32_t>(keel_active_variant.n_vocab);
    // The vocabulary size is the first id above the range and -1 the first below it.
    for (std::int32_t bad : {V, -1}) {
        std::vector<std::int32_t> foreign = fits;
        // The foreign id sits behind five tokens that match the held ones. The ids must be checked
        // before any of the timeline is dropped or evaluated, or the state below would differ.
        foreign[5] = bad;
        EXPECT_EQ(s.sync(foreign), 1);
        EXPECT_EQ(s.error(), "token id " + std::to_string(bad) + " is outside the vocabulary (" + std::to_string(V) + ")");
        EXPECT_EQ(s.held(), fits);
        EXPECT_EQ(s->valid, 1);
        EXPECT_EQ(s.logits(), before);
    }
}

TEST(KeelSession, SyncReusesAHeldPrefixAndPrefillsAnyOtherPromptFromZero) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry(), 128);
    ASSERT_TRUE(keel.open()) << keel.openError();
    Session s(keel.engine(), 128);
    ASSERT_EQ(s.status(), 0);
    const std::vector<std::int32_t> prompt = promptOf(20, 11);
    int rc = 1;
    EXPECT_TRUE(prefilled(stderrOf([&] { rc = s.sync(prompt); })));
    ASSERT_EQ(rc, 0) << s.error();
    EXPECT_EQ(s.logits(), decodedLogits(keel, prompt));

    // The same prompt again evaluates nothing: the logits buffer keeps a mark.
    s->logits[0] = 12345.0f;
    EXPECT_EQ(stderrOf([&] { rc = s.sync(prompt); }), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s->logits[0], 12345.0f);

    // Three more tokens are decoded one by one, without a prefill.
    std::vector<std::int32_t> longer = prompt;
    for (std::int32_t t : {40, 41, 42}) longer.push_back(t);
    // Empty stderr shows that the 20 held tokens were reused; only 40, 41 and 42 are decoded.
    EXPECT_EQ(stderrOf([&] { rc = s.sync(longer); }), "");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(s.held(), longer);
    EXPECT_EQ(s.logits(), decodedLogits(keel, longer));

    // A first token that differs, or a shorter prompt, starts from position 0.
    std::vector<std::int32_t> diverging = longer;
    // Picks 51 when the token is already 50, so the first position differs whatever the prompt
    // holds.
    diverging[0] = diverging[0] == 50 ? 51 : 50;
    std::vector<std::int32_t> shorter(longer.begin(), longer.begin() + 10);
    for (const std::vector<std::int32_t>* next : {&diverging, &shorter}) {
        EXPECT_TRUE(prefilled(stderrOf([&] { rc = s.sync(*next); })));
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(s.held(), *next);
        EXPECT_EQ(s.logits(), decodedLogits(keel, *next));
    }
}

TEST(KeelSession, SyncThenDecodeEqualsDecodingEveryTokenFromAnEmptySession) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry(), 128);
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> prompt = promptOf(30, 5);
    Session synced(keel.engine(), 128);
    Session stepped(keel.engine(), 128);
    // The capture keeps the prefill lines out of the test output, and the lambda gives ASSERT the
    // void function it needs.
    std::string ignored = stderrOf([&] { ASSERT_EQ(synced.sync(prompt), 0) << synced.error(); });
    for (std::int32_t t : prompt) ASSERT_EQ(stepped.eval(t), 0) << stepped.error();
    EXPECT_EQ(synced.logits(), stepped.logits());
    for (int step = 0; step < 6; ++step) {
        // The choice is made once and fed to both sessions, so a later difference in logits comes
        // from the cache state and not from different input.
        const std::int32_t next = keel_session_argmax(synced.get());
        EXPECT_EQ(keel_session_argmax(stepped.get()), next);
        ASSERT_EQ(synced.eval(next), 0);
        ASSERT_EQ(stepped.eval(next), 0);
        EXPECT_EQ(synced.logits(), stepped.logits()) << "step " << step;
    }
    EXPECT_EQ(synced.held(), stepped.held());
}

TEST(KeelSession, DecodeRefusesForeignIdsAndAFullContextKeepingTheTimeline) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    Session s(keel.engine(), 8);
    // Seven tokens in a context of eight pass the sync rule and leave room for exactly one decode.
    const std::vector<std::int32_t> prompt = promptOf(7, 2);
    std::string ignored = stderrOf([&] { ASSERT_EQ(s.sync(prompt), 0) << s.error(); });
    const std::vector<float> before = s.logits();
    const std::uint32_t V = keel_active_variant.n_vocab;
    EXPECT_EQ(s.eval(static_cast<std::int32_t>(V)), 1);
    EXPECT_EQ(s.error(), "token id " + std::to_string(V) + " is outside the vocabulary (" + std::to_string(V) + ")");
    EXPECT_EQ(s.held(), prompt);
    ASSERT_EQ(s.eval(33), 0);  // the last position of the context
    const std::vector<float> full = s.logits();
    // Position 8 would lie past the context, so the step is refused and the eight held tokens and
    // their logits stay valid.
    EXPECT_EQ(s.eval(34), 1);
    EXPECT_EQ(s.error(), "cpu context reached (8)");
    EXPECT_EQ(s->tokens.length, 8);
    EXPECT_EQ(s->valid, 1);
    EXPECT_EQ(s.logits(), full);
    // Shows that the accepted step did change the logits, so the equality above is not met by a
    // buffer that stands still.
    EXPECT_NE(full, before);
    char err[8] = {};
    EXPECT_EQ(keel_session_eval(nullptr, 1, err, sizeof err), 1);
}

TEST(KeelSession, InvalidateDropsTheTimelineAndTheNextSyncPrefills) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    Session s(keel.engine(), 64);
    const std::vector<std::int32_t> prompt = promptOf(9, 4);
    std::string ignored = stderrOf([&] { ASSERT_EQ(s.sync(prompt), 0); });
    // The call hands back its argument, null included.
    EXPECT_EQ(keel_session_invalidate(s.get()), s.get());
    EXPECT_EQ(s->valid, 0);
    EXPECT_EQ(s->tokens.length, 0);
    EXPECT_EQ(keel_session_invalidate(nullptr), nullptr);
    int rc = 1;
    // The prompt is the one used before, so a prefill here means that no dropped token was reused.
    EXPECT_TRUE(prefilled(stderrOf([&] { rc = s.sync(prompt); })));
    EXPECT_EQ(rc, 0);
}

// What the hooks saw: every progress report, and a cancel that fires on its
// n-th question (0: never).
struct HookLog {
    std::vector<std::string> reports;
    int cancel_at = 0;
    int asked = 0;
    int answer = 0;  // what the progress hook returns
    // Static, because the hook is a plain function pointer; the log travels through the user
    // argument.
    static int progress(void* user, const char* label, std::uint64_t done, std::uint64_t total) {
        auto* log = static_cast<HookLog*>(user);
        log->reports.push_back(std::string(label) + " " + std::to_string(done) + "/" + std::to_string(total));
        return log->answer;
    }
    static int cancel(void* user) {
        auto* log = static_cast<HookLog*>(user);
        // Counts first and compares afterwards, so a cancel_at of 0 does not match. It answers 1
        // once, on the chosen question, and 0 again after that.
        return ++log->asked == log->cancel_at ? 1 : 0;
    }
    // One log serves both hooks, as the user pointer of each. The two null entries leave the pair
    // between them unset.
    void install(keel_session* s) { keel_session_install_hooks(s, {progress, this, nullptr, nullptr, cancel, this}); }
};

TEST(KeelSession, SyncReportsEachTokenToTheProgressHookAndStopsWhereTheCancelHookSays) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry(), 128);
    ASSERT_TRUE(keel.open()) << keel.openError();
    Session s(keel.engine(), 128);
    HookLog hooks;
    hooks.install(s.get());
    const std::vector<std::int32_t> prompt = promptOf(12, 8);
    std::string ignored = stderrOf([&] { ASSERT_EQ(s.sync(prompt), 0) << s.error(); });
    // The whole prompt fits one chunk, so a fresh prefill makes a single report.
    EXPECT_EQ(hooks.reports, (std::vector<std::string>{"prefill_chunk 12/12"}));
    // The returned pointer is the session's own list, so the caller must not free it.
    EXPECT_EQ(keel_session_tokens(s.get()), &s->tokens);
    EXPECT_EQ(keel_session_tokens(nullptr), nullptr);

    // Asked before anything and before each new token: the third question
    // (the second new token's) stops the sync holding one more token.
    std::vector<std::int32_t> longer = prompt;
    for (std::int32_t t : {60, 61, 62, 63}) longer.push_back(t);
    hooks.reports.clear();
    hooks.asked = 0;
    hooks.cancel_at = 3;
    // An interruption returns 2, apart from the 1 of a refusal, and keeps the work done so far: 12
    // tokens held and one more decoded make 13.
    EXPECT_EQ(s.sync(longer), 2);
    EXPECT_EQ(s.error(), "interrupted");
    EXPECT_EQ(s->valid, 1);
    const std::vector<std::int32_t> thirteen(longer.begin(), longer.begin() + 13);
    EXPECT_EQ(s.held(), thirteen);
    // The logits belong to the thirteenth token, so the interrupted session is a consistent
    // starting point for the next sync.
    EXPECT_EQ(s.logits(), decodedLogits(keel, thirteen));
    EXPECT_EQ(hooks.reports, (std::vector<std::string>{"prefill_chunk 13/16"}));

    // The next sync goes on from there.
    hooks.reports.clear();
    hooks.cancel_at = 0;
    ASSERT_EQ(s.sync(longer), 0) << s.error();
    EXPECT_EQ(s.held(), longer);
    EXPECT_EQ(s.logits(), decodedLogits(keel, longer));
    // Reports count positions in the whole prompt, so the resumed sync goes on at 14 and not at 1.
    EXPECT_EQ(hooks.reports, (std::vector<std::string>{"prefill_chunk 14/16", "prefill_chunk 15/16", "prefill_chunk 16/16"}));

    // A cancel at the first question leaves the timeline as it was.
    hooks.asked = 0;
    hooks.cancel_at = 1;
    // This prompt would replace the timeline, so the question has to come before the held tokens
    // are given up.
    EXPECT_EQ(s.sync(prompt), 2);
    EXPECT_EQ(s.error(), "interrupted");
    EXPECT_EQ(s.held(), longer);
}

TEST(KeelSession, TheProgressRelayCommitsCompletedChunksAndAlwaysForwards) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry());
    ASSERT_TRUE(keel.open()) << keel.openError();
    Session s(keel.engine(), 64);
    const std::vector<std::int32_t> ids = promptOf(10, 2);
    keel_tokens prompt = tokensOf(ids);
    HookLog hooks;
    // An unusual value, so that getting 7 back shows the hook's own answer being passed on.
    hooks.answer = 7;
    keel_prefill_progress_relay relay{s.get(), &prompt, HookLog::progress, &hooks};
    struct Case {
        const char* label;
        std::uint64_t done;
        bool commits;
        std::size_t held;  // the held count afterwards
    };
    // Only the label prefill_chunk with a count from 1 to the prompt length of 10 commits. The
    // cases run in order and each held count builds on the one before: 0 and 11 leave it at 10,
    // and the final 1 shows that a commit can also shorten the timeline.
    const Case cases[] = {
        {"prefill_chunk", 4, true, 4},      {"prefill_chunk", 10, true, 10},  {"prefill_chunk", 0, false, 10},
        {"prefill_chunk", 11, false, 10},   {"prefill_display", 3, false, 10}, {"prefill_chunk", 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " " << c.done);
        // Cleared before each call, so a 1 afterwards comes from this commit and not from an
        // earlier one.
        s->valid = 0;
        EXPECT_EQ(keel_session_note_prefill_progress(&relay, c.label, c.done, 10), 7);
        EXPECT_EQ(s.held(), std::vector<std::int32_t>(ids.begin(), ids.begin() + c.held));
        EXPECT_EQ(s->valid, c.commits ? 1 : 0);
        EXPECT_EQ(hooks.reports.back(), std::string(c.label) + " " + std::to_string(c.done) + "/10");
    }
    // Without a session or prompt nothing happens and nothing is forwarded.
    const std::size_t reported = hooks.reports.size();
    keel_prefill_progress_relay no_prompt{s.get(), nullptr, HookLog::progress, &hooks};
    keel_prefill_progress_relay no_session{nullptr, &prompt, HookLog::progress, &hooks};
    EXPECT_EQ(keel_session_note_prefill_progress(&no_prompt, "prefill_chunk", 2, 10), 0);
    EXPECT_EQ(keel_session_note_prefill_progress(&no_session, "prefill_chunk", 2, 10), 0);
    EXPECT_EQ(keel_session_note_prefill_progress(nullptr, "prefill_chunk", 2, 10), 0);
    EXPECT_EQ(hooks.reports.size(), reported);
    // Still the single token of the last case, so the refused relays did not touch the timeline.
    EXPECT_EQ(s.held().size(), 1u);
    // A relay without a hook still commits.
    keel_prefill_progress_relay silent{s.get(), &prompt, nullptr, nullptr};
    EXPECT_EQ(keel_session_note_prefill_progress(&silent, "prefill_chunk", 5, 10), 0);
    EXPECT_EQ(s.held().size(), 5u);

    // The public report needs a session, a label and a hook; the cancel relay a session and a hook.
    keel_session_report_progress(s.get(), nullptr, 1, 2);
    keel_session_report_progress(nullptr, "x", 1, 2);
    EXPECT_EQ(hooks.reports.size(), reported);
    // No hooks are installed on the session yet; those used so far belonged to the relay. The
    // answer is therefore 0 until install() runs.
    EXPECT_EQ(keel_session_cancelled_cb(s.get()), 0);
    hooks.install(s.get());
    keel_session_report_progress(s.get(), "dist_prefill", 1, 2);
    EXPECT_EQ(hooks.reports.back(), "dist_prefill 1/2");
    // Nothing has asked this log before, so the next question is its first and is answered with 1.
    hooks.cancel_at = 1;
    EXPECT_EQ(keel_session_cancelled_cb(s.get()), 1);
    EXPECT_EQ(keel_session_cancelled_cb(nullptr), 0);
    // The relays point at this list, so it is freed only after their last use.
    keel_tokens_free(&prompt);
}

TEST(KeelSession, ArgmaxKeepsTheFirstOfEqualsSkipsNanAndFallsBackToZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> logits;
        std::int32_t want;
    };
    // Both values near -1e30 yield 0 although the second is larger: they lie below the value the
    // search starts from, so none is accepted. Positive infinity counts as an ordinary maximum,
    // and an empty list also gives 0.
    const Case cases[] = {
        {{1, 3, 3, 2}, 1},
        {{-inf, -inf, -inf}, 0},
        {{nan, 2, nan, 5, nan}, 3},
        {{nan, nan}, 0},
        {{-2e30f, -1.5e30f}, 0},
        {{0, inf, 7}, 1},
        {{}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keel_logits_argmax(c.logits.data(), static_cast<std::uint32_t>(c.logits.size())), c.want);
}

TEST(KeelSession, GlmDenseNoteGrowsContiguouslyWithinTheHeldCountAndTheCapacity) {
    struct Case {
        bool ready, enabled;
        std::uint32_t capacity, dense_len;
        std::int32_t held;
        std::uint32_t pos, count;
        std::uint32_t after_note, after_cap;
    };
    // In the first row 10 valid rows and a note of 5 at position 10 give 15. In the sixth a note
    // at 0 moves the count to its own end, 0 + 1 = 1, although 30 rows were counted. In the last 3
    // + 0xFFFFFFF0 still fits 32 unsigned bits and is cut to the 40 held tokens.
    const Case cases[] = {
        {true, true, 100, 10, 50, 10, 5, 15, 10},        // extends the valid prefix
        {true, true, 100, 10, 50, 11, 5, 10, 10},        // a gap: nothing changes
        {true, true, 100, 10, 12, 10, 5, 12, 10},        // stops at the held count
        {true, true, 20, 10, 50, 10, 30, 20, 10},        // stops at the capacity
        {true, true, 100, 30, 12, 30, 1, 12, 12},        // a timeline shorter than the rows
        {true, true, 16, 30, 40, 0, 1, 1, 16},           // rows beyond a lowered capacity
        {true, false, 100, 10, 50, 10, 5, 10, 0},        // dense cache disabled
        {false, false, 0, 3, 40, 3, 0xFFFFFFF0, 40, 3},  // no graph: the held count bounds it
    };
    for (const Case& c : cases) {
        // A zeroed session without an engine is enough, as the fields set below decide the result.
        // It owns nothing and is not passed to keel_session_free.
        keel_session s{};
        s.glm_ready = c.ready;
        s.glm.dense_cache_enabled = c.enabled;
        s.glm.dense_capacity = c.capacity;
        s.glm_dense_len = c.dense_len;
        s.tokens.length = c.held;
        keel_session_glm_note_dense_cache(&s, c.pos, c.count);
        EXPECT_EQ(s.glm_dense_len, c.after_note) << c.pos << "+" << c.count;
        // Reset to the starting count, so that the cap is tested by itself and not on the result
        // of the note.
        s.glm_dense_len = c.dense_len;
        keel_session_glm_cap_dense_cache(&s);
        EXPECT_EQ(s.glm_dense_len, c.after_cap) << c.pos << "+" << c.count;
    }
}

// A repeat of the maximum lands in second, so {5, 5, 1} gives a gap of 0. NaN fails both
// comparisons and is passed over, and a single value gives infinity.
float topGap(const float* logits, std::size_t n) {
    float first = -INFINITY, second = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        if (logits[i] > first) {
            second = first;
            first = logits[i];
        } else if (logits[i] > second) {
            second = logits[i];
        }
    }
    return first - second;
}

// The agreement file (Q4_K experts, an output head that follows the input),
// where keel and llama.cpp agree within a stated tolerance (measured at
// most 0.019 here): a 40-token prompt synced through the session, then 16
// greedy steps; a step counts for the token only when llama.cpp's top two
// lie further apart than the tolerance, and the counted tokens are several
// different ones.
TEST(KeelSession, SyncAndGreedyStepsMatchLlamaCppOnTheSameFile) {
    constexpr float kTolerance = 0.05f;
    const fixtures::KeelDsv4Geometry g = keel_test::llamaAgreementGeometry();
    CpuSession keel(g);
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::size_t V = keel_active_variant.n_vocab;
    const keel_test::LlamaFile file(keel.path());
    ASSERT_NE(file.get(), nullptr) << file.error();
    char err[512] = {};
    // Both sides get a context of 512, far more than the 56 tokens used here.
    vantor_llama_session* llama = vantor_llama_session_create_kv_quant(file.get(), 512, 0, 0, err, sizeof err);
    ASSERT_NE(llama, nullptr) << err;
    std::vector<std::int32_t> tokens = promptOf(40, 9);
    ASSERT_EQ(vantor_llama_session_sync(llama, tokens.data(), 40, err, sizeof err), 0) << err;
    Session s(keel.engine(), 512);
    std::string ignored = stderrOf([&] { ASSERT_EQ(s.sync(tokens), 0) << s.error(); });
    int counted = 0;
    std::set<std::int32_t> agreed;
    float worst = 0.0f;
    for (int step = 0; step < 16; ++step) {
        const float* want = vantor_llama_session_logits(llama);
        ASSERT_NE(want, nullptr);
        // Keeps the largest difference over the whole vocabulary and all 16 steps, including those
        // that do not count for the token.
        for (std::size_t k = 0; k < V; ++k) worst = std::max(worst, std::fabs(s->logits[k] - want[k]));
        const std::int32_t next = keel_test::argmax(want, V);
        // Differences of 0.019 can bring two logits closer by at most 0.038. A gap above 0.05
        // therefore cannot turn round, and both sides must choose the same id.
        if (topGap(want, V) > kTolerance) {
            ++counted;
            agreed.insert(next);
            EXPECT_EQ(keel_session_argmax(s.get()), next) << "step " << step;
        }
        // Both sessions continue with llama.cpp's token even when the step was too close to count,
        // so the two timelines stay the same.
        ASSERT_EQ(s.eval(next), 0) << s.error();
        ASSERT_EQ(vantor_llama_session_eval(llama, next, err, sizeof err), 0) << err;
    }
    EXPECT_LT(worst, kTolerance);
    // These two limits keep the test from passing on a few counted steps or on one token repeated
    // throughout.
    EXPECT_GE(counted, 12);
    EXPECT_GE(agreed.size(), 4u);
    vantor_llama_session_free(llama);
}

}  // namespace session_test

namespace session_test {

// The speculative entry on the CPU: invalid arguments do nothing (0); a
// valid step commits the token alone as the ordinary decode does (1), and a
// foreign id fails (-1) with the decode's text.
TEST(KeelSession, TheSpeculativeStepOnTheCpuCommitsTheTokenAloneAndRefusesInvalidArguments) {
    CpuSession keel(fixtures::keelTinyDsv4Geometry(), 64);
    ASSERT_TRUE(keel.open()) << keel.openError();
    const std::vector<std::int32_t> prompt = promptOf(8, 3);
    // Both sessions start from the same prompt; plain takes the ordinary decode step as the
    // reference for spec.
    Session spec(keel.engine(), 64);
    Session plain(keel.engine(), 64);
    std::string ignored = stderrOf([&] {
        ASSERT_EQ(spec.sync(prompt), 0) << spec.error();
        ASSERT_EQ(plain.sync(prompt), 0) << plain.error();
    });
    const std::int32_t t = keel_session_argmax(spec.get());
    // -1 is no token id, so an invalid call that wrote to the output would be noticed.
    std::int32_t out[4] = {-1, -1, -1, -1};
    char err[256] = {};
    const struct {
        const char* name;
        keel_session* session;
        int max_tokens;
        std::int32_t* out;
        int out_cap;
    } invalid[] = {{"no session", nullptr, 4, out, 4}, {"no budget", spec.get(), 0, out, 4},
                   {"no room", spec.get(), 4, out, 0}, {"no output", spec.get(), 4, nullptr, 4}};
    for (const auto& c : invalid) {
        EXPECT_EQ(keel_session_eval_speculative_argmax(c.session, t, c.max_tokens, -1, c.out, c.out_cap, err, sizeof err), 0) << c.name;
    }
    // Checked after all four calls, since a token committed by any of them would lengthen the
    // list.
    EXPECT_EQ(spec.held(), prompt);
    EXPECT_EQ(out[0], -1);

    // The budget of 16 and the room for 4 would allow more, yet one token is returned, and it is
    // the one passed in.
    ASSERT_EQ(keel_session_eval_speculative_argmax(spec.get(), t, 16, -1, out, 4, err, sizeof err), 1) << err;
    EXPECT_EQ(out[0], t);
    ASSERT_EQ(plain.eval(t), 0);
    EXPECT_EQ(spec.held(), plain.held());
    EXPECT_EQ(spec.logits(), plain.logits());
    // 1 << 30 lies far above the tiny model's vocabulary. The failure returns -1, because 0
    // already stands for arguments that do nothing.
    EXPECT_EQ(keel_session_eval_speculative_argmax(spec.get(), 1 << 30, 16, -1, out, 4, err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("outside the vocabulary"), std::string::npos) << err;
}

}  // namespace session_test
