#include "compat/response_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace response_store_test {

using responses::ResponseStore;
using responses::StoredResponse;

responses::StoredPtr record(const std::string& id, const std::string& text = "{}") {
    auto r = std::make_shared<StoredResponse>();
    r->id = id;
    r->responseText = text;
    return r;
}

std::string idOf(int i) { return "resp_" + std::to_string(i); }

TEST(ResponseStore, EvictsTheLeastRecentlyUsed) {
    ResponseStore store;
    for (int i = 0; i < 256; ++i) store.put(record(idOf(i)));
    EXPECT_EQ(store.size(), 256u);
    ASSERT_TRUE(store.get(idOf(0)));  // refreshed: resp_1 is now the oldest
    store.put(record(idOf(256)));
    EXPECT_EQ(store.size(), 256u);
    EXPECT_TRUE(store.get(idOf(0)));
    EXPECT_FALSE(store.get(idOf(1)));
    EXPECT_TRUE(store.get(idOf(2)));

    // The same id replaces its record and evicts nothing else.
    store.put(record(idOf(5), "new"));
    EXPECT_EQ(store.size(), 256u);
    EXPECT_EQ(store.get(idOf(5))->responseText, "new");
    EXPECT_TRUE(store.get(idOf(2)));

    // A miss changes nothing; remove and take each hand out a record once.
    EXPECT_FALSE(store.get("unknown"));
    EXPECT_TRUE(store.remove(idOf(2)));
    EXPECT_FALSE(store.remove(idOf(2)));
    auto taken = store.take(idOf(3));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, idOf(3));
    EXPECT_FALSE(store.take(idOf(3)));
    EXPECT_EQ(store.size(), 254u);
}

TEST(ResponseStore, FinalMessageCarriesReasoningAndToolCalls) {
    chat::Message user;
    user.role = "user";
    user.content = "hi";
    user.images.push_back(chat::ImageData{.width = 1, .height = 1});
    user.reasoning_content = "r";
    std::vector<chat::Message> prompt{user};
    responses::FinishedTurn turn{"resp_x", "m", "completed", "{}", &prompt, "answer", std::string("plan"),
                                 {{"call_1", "get", "{}"}}};
    auto stored = responses::makeStoredResponse(turn);
    ASSERT_EQ(stored->messages.size(), 2u);
    EXPECT_TRUE(stored->messages[0].images.empty());
    EXPECT_FALSE(stored->messages[0].reasoning_content);
    EXPECT_EQ(stored->messages[1].content, "<think>plan</think>answer");
    ASSERT_TRUE(stored->messages[1].tool_calls);
    EXPECT_EQ((*stored->messages[1].tool_calls)[0].id, "call_1");
    turn.reasoning = std::string();
    EXPECT_EQ(responses::makeStoredResponse(turn)->messages[1].content, "<think></think>answer");
    turn.reasoning.reset();
    EXPECT_EQ(responses::makeStoredResponse(turn)->messages[1].content, "answer");
}

// Writers, readers and deleters of the same few ids at once: a record read
// after its lookup stays whole while other threads replace or delete it.
TEST(ResponseStore, ConcurrentUseOfTheSameIds) {
    ResponseStore store;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // Writers go on until a reader has found a record (on a busy machine the
    // readers may start only after 3,000 writes), within a bound.
    auto writer = [&](int seed) {
        for (int i = 0; i < 3000 || (reads.load() == 0 && i < 1'000'000); ++i) {
            auto r = std::make_shared<StoredResponse>();
            r->id = idOf((i + seed) % 8);
            r->responseText = std::string(64, char('a' + i % 26));
            r->messages.resize(3);
            for (auto& m : r->messages) m.content = r->responseText;
            store.put(std::move(r));
        }
    };
    auto reader = [&] {
        while (!stop) {
            for (int k = 0; k < 8; ++k) {
                auto r = store.get(idOf(k));
                if (!r) continue;
                for (const auto& m : r->messages) EXPECT_EQ(m.content, r->responseText);
                ++reads;
            }
        }
    };
    auto deleter = [&] {
        while (!stop)
            for (int k = 0; k < 8; ++k) {
                store.remove(idOf(k));
                (void)store.take(idOf((k + 3) % 8));
            }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(deleter);
    std::thread w1(writer, 0), w2(writer, 5);
    w1.join();
    w2.join();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_LE(store.size(), 8u);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace response_store_test
