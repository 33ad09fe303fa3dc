// keel_session_sync on a GPU session (lavapipe, validation on): a held
// prefix extended token by token below the resume threshold and by the
// batched prefill from it, a fresh prompt in one pass or in chunks, a
// cancel after the first chunk keeping that chunk, and the failures a sync
// reports and recovers from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "cpu_session.h"
#include "gpu_child_session.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/keel.h"
#include "keel/keel_session.h"
#include "keel/keel_session_testing.h"
#include "keel/keel_variant.h"
#include "keel_test_support.h"

namespace gpu_sync_test {

using namespace keel_gpu_child;

// What a sync's hooks saw, and a cancel that fires once the session holds
// at least `cancel_from` tokens (0: never).
struct Hooks {
    std::vector<std::string> progress, display;
    std::int32_t cancel_from = 0;
    keel_session* session = nullptr;
    static std::string line(const char* label, std::uint64_t done, std::uint64_t total) {
        return std::string(label) + " " + std::to_string(done) + "/" + std::to_string(total);
    }
    static int on_progress(void* user, const char* label, std::uint64_t done, std::uint64_t total) {
        static_cast<Hooks*>(user)->progress.push_back(line(label, done, total));
        return 0;
    }
    static int on_display(void* user, const char* label, std::uint64_t done, std::uint64_t total) {
        static_cast<Hooks*>(user)->display.push_back(line(label, done, total));
        return 0;
    }
    static int on_cancel(void* user) {
        const auto* h = static_cast<Hooks*>(user);
        return h->cancel_from > 0 && keel_session_tokens(h->session)->length >= h->cancel_from ? 1 : 0;
    }
    void install(keel_session* s) {
        session = s;
        keel_session_install_hooks(s, {on_progress, this, on_display, this, on_cancel, this});
    }
    void clear() {
        progress.clear();
        display.clear();
    }
};

std::vector<std::int32_t> prompt_of(std::size_t n) { return keel_test::promptOf(n, 7); }

// The GPU engine on the Q4_K copy of the top-k 64 file with a narrow
// attention: which branch a sync takes, what it reports and keeps and the
// bits it repeats do not rest on Flash's attention widths.
void in_sync_child(const std::function<void(keel_engine*)>& body) {
    in_gpu_child(body, 100, 0, keel_test::narrowDsv4K64Q4kFile());
}

std::vector<std::int32_t> held(const keel_session* s) {
    const keel_tokens* t = keel_session_tokens(s);
    return {t->items, t->items + t->length};
}

// Sync's code; its text in `error`.
int sync(keel_session* s, const std::vector<std::int32_t>& ids, std::string* error = nullptr) {
    keel_tokens t{};
    for (std::int32_t id : ids) keel_tokens_push(&t, id);
    char err[256] = {};
    const int rc = keel_session_sync(s, &t, err, sizeof err);
    keel_tokens_free(&t);
    if (error != nullptr) *error = err;
    return rc;
}

std::vector<std::int32_t> plus(std::vector<std::int32_t> ids, std::size_t n, std::int32_t first) {
    for (std::size_t i = 0; i < n; ++i) ids.push_back(first + static_cast<std::int32_t>(i));
    return ids;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// The batch kernels round differently from the one-token decode; the
// whole-model logits stay this close (0.025 measured against the CPU).
constexpr float kBatchBound = 0.05f;

TEST(GpuSync, AHeldPrefixIsExtendedByDecodeBelowTheResumeThresholdAndByTheBatchFromIt) {
    in_sync_child([](keel_engine* engine) {
        keel_session* s = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        Hooks hooks;
        hooks.install(s);
        const std::vector<std::int32_t> prompt = prompt_of(8);
        // Fresh, in one pass: no chunk reported, the display from position 0.
        ASSERT_EQ(sync(s, prompt), 0);
        EXPECT_TRUE(hooks.progress.empty());
        ASSERT_FALSE(hooks.display.empty());
        EXPECT_EQ(hooks.display.front(), "prefill_display 0/8");
        EXPECT_EQ(held(s), prompt);

        // The same prompt again evaluates nothing: the logits keep a mark.
        hooks.clear();
        s->logits[0] = 12345.0f;
        ASSERT_EQ(sync(s, prompt), 0);
        EXPECT_EQ(s->logits[0], 12345.0f);
        EXPECT_TRUE(hooks.progress.empty() && hooks.display.empty());

        // Each case extends what the one before it left.
        struct Case {
            std::optional<std::string> threshold;  // KEEL_METAL_RESUME_PREFILL_MIN
            std::size_t added;
            bool batched;
        };
        const Case cases[] = {
            {std::nullopt, 3, false},
            {std::nullopt, 4, true},
            {"0", 2, false},  // every extension token by token
            {"12x", 12, true},
        };
        std::vector<std::int32_t> longer = prompt;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.threshold.value_or("unset") << " +" << c.added);
            base::Switches sw = base::switches();
            sw.keel_metal_resume_prefill_min = c.threshold;
            base::ScopedSwitches scoped(sw);
            hooks.clear();
            const std::string from = std::to_string(longer.size());
            longer = plus(longer, c.added, 40 + static_cast<std::int32_t>(longer.size()));
            std::string err;
            ASSERT_EQ(sync(s, longer, &err), 0) << err;
            EXPECT_EQ(held(s), longer);
            EXPECT_EQ(s->valid, 1);
            const std::string total = "/" + std::to_string(longer.size());
            if (c.batched) {
                // The batch from the held count: its reports start there.
                ASSERT_FALSE(hooks.progress.empty());
                EXPECT_EQ(hooks.progress.front(), "prefill_chunk " + from + total);
                EXPECT_EQ(hooks.progress.back(), "prefill_chunk " + std::to_string(longer.size()) + total);
                EXPECT_EQ(hooks.display.front(), "prefill_display " + from + total);
            } else {
                EXPECT_TRUE(hooks.progress.empty() && hooks.display.empty());
            }
        }

        // A different first token starts from 0; back to the extended
        // prompt (different again) in one pass, within the batch bound of
        // the resumed logits.
        const std::vector<float> resumed = logits_of(s);
        std::vector<std::int32_t> diverging = longer;
        diverging[0] = diverging[0] == 50 ? 51 : 50;
        hooks.clear();
        ASSERT_EQ(sync(s, diverging), 0);
        ASSERT_FALSE(hooks.display.empty());
        EXPECT_EQ(hooks.display.front(), "prefill_display 0/" + std::to_string(longer.size()));
        EXPECT_TRUE(hooks.progress.empty());
        ASSERT_EQ(sync(s, longer), 0);
        EXPECT_EQ(held(s), longer);
        EXPECT_LT(max_difference(resumed, logits_of(s)), kBatchBound);
        keel_session_free(s);
    });
}

TEST(GpuSync, ALongPromptGoesInChunksAndACancelAfterTheFirstKeepsJustThatChunk) {
    in_sync_child([](keel_engine* engine) {
        base::Switches sw = base::switches();
        sw.keel_metal_prefill_chunk = "16";
        base::ScopedSwitches scoped(sw);
        keel_session* s = gpu_session(engine);
        keel_session* whole = gpu_session(engine);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(keel_session_prefill_cap(s), 16u);
        const std::vector<std::int32_t> prompt = prompt_of(40);

        // Uninterrupted: chunks of 16, 16 and 8.
        Hooks seen;
        seen.install(whole);
        ASSERT_EQ(sync(whole, prompt), 0);
        EXPECT_EQ(seen.progress, (std::vector<std::string>{"prefill_chunk 0/40", "prefill_chunk 16/40",
                                                           "prefill_chunk 32/40", "prefill_chunk 40/40"}));

        Hooks hooks;
        hooks.install(s);
        hooks.cancel_from = 1;
        std::string err;
        EXPECT_EQ(sync(s, prompt, &err), 2);
        EXPECT_EQ(err, "interrupted");
        EXPECT_EQ(held(s), std::vector<std::int32_t>(prompt.begin(), prompt.begin() + 16));
        EXPECT_EQ(s->valid, 1);
        EXPECT_EQ(keel_gpu_commands_active(), 0);

        // The next sync goes on from the held chunk, on the same chunk
        // boundaries as the uninterrupted one: the same bits.
        hooks.cancel_from = 0;
        hooks.clear();
        ASSERT_EQ(sync(s, prompt, &err), 0) << err;
        EXPECT_EQ(hooks.progress.front(), "prefill_chunk 16/40");
        EXPECT_EQ(held(s), prompt);
        EXPECT_EQ(logits_of(s), logits_of(whole));

        // A cancel at the chunked prefill's first question (the sync asked
        // once before it): nothing committed, nothing held.
        struct SecondQuestion {
            int asked = 0;
            static int cancel(void* user) { return ++static_cast<SecondQuestion*>(user)->asked == 2 ? 1 : 0; }
        } second;
        keel_session_install_hooks(s, {.cancel = SecondQuestion::cancel, .cancel_user = &second});
        EXPECT_EQ(sync(s, prompt_of(20), &err), 2);
        EXPECT_EQ(err, "interrupted");
        EXPECT_EQ(s->valid, 0);
        EXPECT_TRUE(held(s).empty());
        keel_session_free(whole);
        keel_session_free(s);
    });
}

TEST(GpuSync, FailuresSayWhatFailedAndTheNextSyncWorks) {
    in_sync_child([](keel_engine* engine) {
        keel_session* s = gpu_session(engine, 64);
        ASSERT_NE(s, nullptr);
        std::string err;
        EXPECT_EQ(sync(s, prompt_of(64), &err), 1);
        EXPECT_EQ(err, "prompt length 64 exceeds context 64 (one token of generation room is required)");
        EXPECT_EQ(sync(s, {}, &err), 1);
        EXPECT_EQ(err, "empty prompt");

        const std::vector<std::int32_t> prompt = prompt_of(8);
        ASSERT_EQ(sync(s, prompt), 0);
        const std::vector<float> want = logits_of(s);
        struct Case {
            std::vector<std::int32_t> start, next;
            const char* text;
        };
        const Case cases[] = {
            {{}, prompt, "metal prefill failed"},
            {prompt, plus(prompt, 6, 40), "metal resumed prefill failed while extending checkpoint"},
            {prompt, plus(prompt, 2, 40), "metal decode failed while extending checkpoint"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            if (c.start.empty()) {
                keel_session_invalidate(s);
            } else {
                ASSERT_EQ(sync(s, c.start), 0);
            }
            keel_gpu_fail_next_wait_for_testing();
            const std::string lines = keel_test::stderrOf([&] { EXPECT_EQ(sync(s, c.next, &err), 1); });
            EXPECT_EQ(err, c.text) << lines;
            EXPECT_EQ(s->valid, 0);
            EXPECT_TRUE(held(s).empty());
            EXPECT_EQ(keel_gpu_commands_active(), 0);
            EXPECT_EQ(keel_gpu_pending_count(), 0u);
            // Nothing held, so the next sync starts from 0.
            ASSERT_EQ(sync(s, c.next, &err), 0) << err;
            EXPECT_EQ(held(s), c.next);
        }
        ASSERT_EQ(sync(s, prompt), 0);
        EXPECT_EQ(logits_of(s), want);
        keel_session_free(s);
    });
}

}  // namespace gpu_sync_test
