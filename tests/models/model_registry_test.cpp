// The model registry: entries and states, eviction planning, defaults,
// registration by path, the grammar table, and a small scheduler driving it
// from several threads the way the inference scheduler does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "models/model_registry.h"

namespace model_registry_test {

namespace mr = model_registry;
namespace fs = std::filesystem;
using fixtures::writeFile;

constexpr std::uint64_t GiB = 1ull << 30;

// A budget of 0 sets no byte limit in these tests: models of several GiB load under it without a
// plan failing for lack of bytes. The paths need not exist on disk, and the size is left unset
// because loadNow supplies the resident bytes directly.
std::unique_ptr<mr::ModelRegistry> makeRegistry(std::uint32_t cap, std::uint64_t budget,
                                                std::vector<std::string> names = {}) {
    model_discovery::DiscoveryResult discovery;
    for (const auto& name : names) discovery.models.push_back({name, "/models/" + name, std::nullopt, "qwen3"});
    auto registry = mr::ModelRegistry::init(std::move(discovery), cap, budget);
    EXPECT_TRUE(registry);
    return std::move(*registry);
}

// Makes an entry resident as the inference thread would.
void loadNow(mr::ModelRegistry& reg, mr::LoadedModel& entry, std::uint64_t bytes) {
    // The methods ending in Locked expect the caller to hold reg.mutex. This helper takes it
    // itself and std::mutex is not recursive, so tests must call loadNow before they take their
    // own lock.
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The load has to be begun before it can be marked ready. No reservation is made here, so the
    // bytes go straight into committed_bytes without passing through the planner.
    ASSERT_TRUE(reg.tryBeginLoadLocked(entry));
    reg.markReadyLocked(entry, bytes);
}

TEST(Registry, InitAndLookups) {
    auto reg = makeRegistry(0, 0, {"a", "b"});
    // A cap of 0 is raised to 1, so one model can still be resident.
    EXPECT_EQ(reg->max_resident, 1u);
    ASSERT_EQ(reg->entries().size(), 2u);
    EXPECT_EQ(reg->peek("a")->state, mr::State::unloaded);
    EXPECT_EQ(reg->peek("a")->arch, "qwen3");
    EXPECT_EQ(reg->peek("A"), nullptr);

    // The empty name and "vantor" both ask for the default model. Until one is set they fail with
    // NoDefaultModel, which keeps them distinct from a name that is simply not registered.
    EXPECT_EQ(reg->resolveEntry("").error().name, "NoDefaultModel");
    EXPECT_EQ(reg->resolveEntry("vantor").error().name, "NoDefaultModel");
    EXPECT_EQ(reg->resolveEntry("zzz").error().name, "UnknownModelId");
    EXPECT_EQ(reg->setDefault("zzz").error().name, "UnknownModelId");
    ASSERT_TRUE(reg->setDefault("b"));
    EXPECT_EQ(*reg->resolveEntry(""), reg->peek("b"));
    EXPECT_EQ(*reg->resolveEntry("vantor"), reg->peek("b"));
    EXPECT_EQ(*reg->resolveEntry("a"), reg->peek("a"));

    // Trailing slashes are dropped before paths are compared. A path made only of slashes leaves
    // nothing to match and gives null.
    EXPECT_EQ(reg->peekByPath("/models/a///"), reg->peek("a"));
    EXPECT_EQ(reg->peekByPath("///"), nullptr);
    EXPECT_EQ(reg->peekByPath("/models/c"), nullptr);

    // The name alone decides what is a duplicate: another path and another arch do not make "a"
    // acceptable again. The same rule makes init fail below when two discovered models share a
    // name.
    EXPECT_EQ(reg->registerStubWithArch("a", "/x", std::nullopt, "llama").error().name, "DuplicateId");
    model_discovery::DiscoveryResult twice;
    twice.models = {{"x", "/1/x", 1, "llama"}, {"x", "/2/x", 2, "llama"}};
    EXPECT_EQ(mr::ModelRegistry::init(std::move(twice), 1, 0).error().name, "DuplicateId");
}

TEST(Registry, StateTransitionsAndErrors) {
    auto reg = makeRegistry(4, 0, {"a"});
    mr::LoadedModel& a = *reg->peek("a");
    // Held to the end of the test, including across registerStubWithArch below, so that call must
    // not lock the registry mutex itself.
    std::lock_guard<std::mutex> lock(reg->mutex);
    EXPECT_TRUE(reg->tryBeginLoadLocked(a));
    // The entry is already loading, so a second loader is turned away. This is what keeps two
    // threads from loading the same model at once.
    EXPECT_FALSE(reg->tryBeginLoadLocked(a));
    reg->reserveLocked(a, 500);
    reg->reserveLocked(a, 700);  // replaces the earlier reservation
    EXPECT_EQ(reg->reserved_bytes, 700u);
    reg->markErrorLocked(a, base::Error{"MissingWeight", "lm_head.weight"});
    EXPECT_EQ(a.state, mr::State::error);
    ASSERT_TRUE(a.load_error);
    EXPECT_EQ(a.load_error->text(), "MissingWeight: lm_head.weight");
    // A failed load must give back its reservation, or the 700 bytes would count against every
    // later plan.
    EXPECT_EQ(reg->reserved_bytes, 0u);
    EXPECT_FALSE(reg->tryBeginLoadLocked(a));  // error is final
    // Callers see a small set of error names. The original name and text move into the detail, a
    // missing error still reports LoadFailed, and both memory errors become InsufficientMemory.
    const base::Error failed = mr::ModelRegistry::loadErrorOf(a.load_error);
    EXPECT_EQ(failed.name, "LoadFailed");
    EXPECT_EQ(failed.detail, "MissingWeight: lm_head.weight");
    EXPECT_EQ(mr::ModelRegistry::loadErrorOf(std::nullopt).name, "LoadFailed");
    EXPECT_EQ(mr::ModelRegistry::loadErrorOf(base::Error{"OutOfMemory", {}}).name, "InsufficientMemory");
    EXPECT_EQ(mr::ModelRegistry::loadErrorOf(base::Error{"InsufficientMemory", {}}).name, "InsufficientMemory");

    // The first dereference unwraps the Result, the second the entry pointer inside it.
    mr::LoadedModel& b = **reg->registerStubWithArch("b", "/b", 10, "llama");
    ASSERT_TRUE(reg->tryBeginLoadLocked(b));
    reg->reserveLocked(b, 11);
    reg->markUnloadedLocked(b);  // e.g. an InsufficientMemory preflight: retry later
    EXPECT_EQ(b.state, mr::State::unloaded);
    EXPECT_EQ(reg->reserved_bytes, 0u);
    EXPECT_EQ(mr::stateName(b.state), "unloaded");
    EXPECT_EQ(mr::stateName(mr::State::evicting), "evicting");
}

TEST(Registry, ResidentCapOfOne) {
    auto reg = makeRegistry(1, 0, {"a", "b"});
    mr::LoadedModel& a = *reg->peek("a");
    mr::LoadedModel& b = *reg->peek("b");
    loadNow(*reg, a, 3 * GiB);
    mr::Victims victims{};
    std::lock_guard<std::mutex> lock(reg->mutex);
    ASSERT_TRUE(reg->tryBeginLoadLocked(b));
    // With a cap of 1, the resident "a" plus the incoming "b" make two, so one model has to go.
    // Planning only marks the victim as evicting and writes it to the array; its bytes stay
    // committed until the eviction is settled.
    auto plan = reg->planEvictionsLocked("b", victims);
    ASSERT_EQ(plan, 1u);
    EXPECT_EQ(victims[0], &a);
    EXPECT_EQ(a.state, mr::State::evicting);
    // The inference thread finishes the eviction.
    std::uint64_t former = a.bytes_resident;
    // The size was copied first, so the amount taken off committed_bytes does not depend on what
    // unloadResident leaves in bytes_resident.
    a.unloadResident();
    reg->settleUnloadedLocked(a, former);
    EXPECT_EQ(reg->committed_bytes, 0u);
    reg->markReadyLocked(b, GiB);
    EXPECT_EQ(reg->countLoadedLocked(), 1u);

    // A held model is never evicted: the plan fails and nothing changes.
    b.refcount.fetch_add(1);
    ASSERT_TRUE(reg->tryBeginLoadLocked(a));
    // "b" is the only loaded model and has a reference, so there is no candidate and the cap
    // cannot be met. The empty optional means failure, unlike a plan of 0, which means that
    // nothing needs evicting.
    EXPECT_EQ(reg->planEvictionsLocked("a", victims), std::nullopt);
    EXPECT_EQ(b.state, mr::State::ready);
    b.refcount.fetch_sub(1);
    // The requested model is never its own victim.
    reg->markUnloadedLocked(a);
    ASSERT_TRUE(reg->tryBeginLoadLocked(b) == false);
    // "b" is now unheld and the only resident model, so the plan can fail only because the
    // requested name is left out of the candidates.
    EXPECT_EQ(reg->planEvictionsLocked("b", victims), std::nullopt);
}

TEST(Registry, BudgetEvictsOldestFirst) {
    auto reg = makeRegistry(8, 10 * GiB, {"a", "b", "c", "d"});
    mr::LoadedModel& a = *reg->peek("a");
    mr::LoadedModel& b = *reg->peek("b");
    mr::LoadedModel& c = *reg->peek("c");
    mr::LoadedModel& d = *reg->peek("d");
    loadNow(*reg, a, 4 * GiB);
    loadNow(*reg, b, 3 * GiB);
    loadNow(*reg, c, 2 * GiB);
    std::lock_guard<std::mutex> lock(reg->mutex);
    a.last_used = ++reg->lru_clock;  // a was used last: b is now the oldest
    ASSERT_TRUE(reg->tryBeginLoadLocked(d));
    reg->reserveLocked(d, 5 * GiB);  // 9 committed + 5 > 10: must free at least 4
    mr::Victims victims{};
    auto plan = reg->planEvictionsLocked("d", victims);
    // The total is 9 + 5 = 14 GiB. Evicting "b" leaves 11, still over 10, and evicting "c" leaves
    // 9, which fits, so the planner stops there and "a" keeps its place.
    ASSERT_EQ(plan, 2u);
    EXPECT_EQ(victims[0], &b);
    EXPECT_EQ(victims[1], &c);
    EXPECT_EQ(a.state, mr::State::ready);
    // Evicting entries still count as loaded until their eviction completes.
    EXPECT_EQ(reg->countLoadedLocked(), 3u);

    // Asking for more than everything evictable rolls every mark back.
    for (int i = 0; i < 2; ++i) {
        // Settling takes 3 and 2 GiB off the 9 committed, leaving the 4 GiB of "a".
        reg->settleUnloadedLocked(*victims[i], victims[i]->bytes_resident);
    }
    // This replaces the 5 GiB reservation. Even with "a" evicted, 20 GiB cannot fit in a budget of
    // 10, so the plan fails and "a" must be ready again, not left as evicting with nobody to
    // finish the job.
    reg->reserveLocked(d, 20 * GiB);
    EXPECT_EQ(reg->planEvictionsLocked("d", victims), std::nullopt);
    EXPECT_EQ(a.state, mr::State::ready);
}

TEST(Registry, AtMostSixteenVictims) {
    std::vector<std::string> names;
    for (int i = 0; i < 18; ++i) names.push_back("m" + std::to_string(i));
    // The cap of 100 never matters here; only the 17-byte budget does. Each of the first 17 models
    // takes one byte and fills it exactly.
    auto reg = makeRegistry(100, 17, names);
    std::vector<mr::LoadedModel*> entries;
    for (const auto& name : names) entries.push_back(reg->peek(name));
    for (int i = 0; i < 17; ++i) loadNow(*reg, *entries[i], 1);
    std::lock_guard<std::mutex> lock(reg->mutex);
    mr::LoadedModel& last = *entries[17];
    ASSERT_TRUE(reg->tryBeginLoadLocked(last));
    reg->reserveLocked(last, 17);  // every one of the 17 resident bytes must go
    mr::Victims victims{};
    // Seventeen victims would be needed, one more than a plan may hold. The checks that follow
    // make sure no model stays marked after the refusal.
    EXPECT_EQ(reg->planEvictionsLocked("m17", victims), std::nullopt);
    EXPECT_EQ(reg->countLoadedLocked(), 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(entries[i]->state, mr::State::ready) << i;
    reg->reserveLocked(last, 16);  // sixteen victims are allowed
    // 17 committed plus 16 reserved is 33, and sixteen one-byte victims bring it down to the
    // budget of 17.
    EXPECT_EQ(reg->planEvictionsLocked("m17", victims), 16u);
}

TEST(Registry, IdleEvictionTakesOnlyUnheldModelsIdleLongEnough) {
    auto reg = makeRegistry(3, 0, {"held", "idle", "recent", "cold"});
    mr::LoadedModel *held = reg->peek("held"), *idle = reg->peek("idle"), *recent = reg->peek("recent"),
                    *cold = reg->peek("cold");
    for (mr::LoadedModel* entry : {held, idle, recent}) loadNow(*reg, *entry, GiB);
    // The same instant is used for the timestamps and passed to the planner, so the idle times are
    // exactly 60, 60 and 5 seconds against a limit of 10, and the test needs no sleeping.
    const auto now = std::chrono::steady_clock::now();
    held->last_used_at = now - std::chrono::seconds(60);
    held->refcount.store(1);
    idle->last_used_at = now - std::chrono::seconds(60);
    recent->last_used_at = now - std::chrono::seconds(5);
    std::vector<mr::LoadedModel*> evicted;
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        evicted = reg->planIdleEvictionsLocked(std::chrono::seconds(10), now);
    }
    // "held" is idle long enough but has a reference, "recent" falls short of the limit, and
    // "cold" has nothing loaded to evict. Like the other planner, this one only marks the entry;
    // unloading it is left to the caller.
    EXPECT_EQ(evicted, std::vector<mr::LoadedModel*>{idle});
    EXPECT_EQ(idle->state, mr::State::evicting);
    EXPECT_EQ(held->state, mr::State::ready);
    EXPECT_EQ(recent->state, mr::State::ready);
    EXPECT_EQ(cold->state, mr::State::unloaded);
    held->refcount.store(0);
}

TEST(Registry, FirstChatCapableModelBecomesDefault) {
    auto reg = makeRegistry(8, 0, {"emb", "media", "chat", "later"});
    // The configuration has to be in place before loadNow runs, because the default is chosen when
    // an entry becomes ready. Evaluating the argument first guarantees that order.
    auto withConfig = [&](const char* name, const char* type, bool embedding) {
        mr::LoadedModel& entry = *reg->peek(name);
        entry.config = std::make_shared<model::ModelConfig>();
        entry.config->model_type = type;
        entry.config->embedding_only = embedding;
        return &entry;
    };
    loadNow(*reg, *withConfig("emb", "bert", true), 1);
    loadNow(*reg, *withConfig("media", "pictrel", false), 1);
    // Neither an embedding-only model nor a media model may become the default, even when nothing
    // else is loaded.
    EXPECT_TRUE(reg->default_name.empty());
    testing::internal::CaptureStderr();
    loadNow(*reg, *withConfig("chat", "qwen3", false), 1);
    loadNow(*reg, *withConfig("later", "qwen3", false), 1);
    std::string log = testing::internal::GetCapturedStderr();
    // "later" is just as capable of chat, but a default that is already set is not replaced by a
    // later load.
    EXPECT_EQ(reg->default_name, "chat");
    EXPECT_NE(log.find("[registry] default model -> chat (first chat-capable load on a headless server)"),
              std::string::npos);
    EXPECT_EQ(reg->committed_bytes, 4u);
}

TEST(Registry, RegisterByPath) {
    fixtures::TempDir tmp;
    writeFile(tmp / "qwen" / "config.json", R"({"model_type":"qwen3"})");
    writeFile(tmp / "qwen" / "model-1.safetensors", std::string(40, 'x'));
    writeFile(tmp / "qwen" / "notes.txt", std::string(1000, 'x'));
    writeFile(tmp / "gg" / "m-q4.gguf", std::string(33, 'g'));
    writeFile(tmp / "av" / "config.json", R"({"model_type":"AudioVideo"})");
    writeFile(tmp / "odd" / "config.json", R"({"model_type":"gpt_neox"})");
    writeFile(tmp / "fp3" / "config.json", R"({"model_type":"llama","quantization":{"mode":"fp3"}})");
    fs::create_directories(tmp / "empty");
    auto reg = makeRegistry(1, 0, {"known"});

    EXPECT_EQ(reg->registerByPath((tmp / "qwen").string() + "/").value(), "qwen");
    mr::LoadedModel* qwen = reg->peek("qwen");
    ASSERT_TRUE(qwen);
    EXPECT_EQ(qwen->arch, "qwen3");
    // Only the 40 bytes of the safetensors file count; config.json and the 1000-byte notes.txt do
    // not.
    EXPECT_EQ(qwen->bytes_on_disk, 40u);
    EXPECT_EQ(qwen->path, (tmp / "qwen").string());
    // Registering the same folder again, with or without the trailing slash, returns the existing
    // name. The registry still holds just "known" and "qwen".
    EXPECT_EQ(reg->registerByPath((tmp / "qwen").string()).value(), "qwen");
    EXPECT_EQ(reg->entries().size(), 2u);

    // A folder without config.json is accepted when it holds a gguf file. The entry is named after
    // the folder, not the file.
    EXPECT_EQ(reg->registerByPath((tmp / "gg").string()).value(), "gg");
    EXPECT_EQ(reg->peek("gg")->arch, "gguf");
    EXPECT_EQ(reg->peek("gg")->bytes_on_disk, 33u);

    // A known name is returned without looking at the disk.
    EXPECT_EQ(reg->registerByPath("/nowhere/known").value(), "known");

    EXPECT_EQ(reg->registerByPath((tmp / "av").string()).error().name, "IncompleteMediaPack");
    EXPECT_EQ(reg->registerByPath((tmp / "odd").string()).error().name, "UnsupportedArch");
    EXPECT_EQ(reg->registerByPath((tmp / "fp3").string()).error().name, "UnsupportedQuantMode");
    // An existing folder with no model in it gives the same error as a folder that does not exist.
    EXPECT_EQ(reg->registerByPath((tmp / "empty").string()).error().name, "ModelDirNotFound");
    EXPECT_EQ(reg->registerByPath("/no/such/dir/model").error().name, "ModelDirNotFound");
    // InvalidModelPath covers text that cannot be used as a path at all: one with no component
    // left once its slashes are dropped, and a bare word without any slash.
    EXPECT_EQ(reg->registerByPath("///").error().name, "InvalidModelPath");
    EXPECT_EQ(reg->registerByPath("plain").error().name, "InvalidModelPath");
}

// A folder of a models root (a discovery root, or the one under HOME where
// pulls land) gets the name discovery gives it, so a later start lists it
// under the same name; a folder elsewhere is named by its last component.
TEST(Registry, RegisterByPathNamesAModelRootFolderAsDiscoveryDoes) {
    fixtures::TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path pulled = tmp / "home" / ".vantor" / "models";
    const std::vector<fs::path> folders = {root / "solo", root / "org" / "repo", pulled / "hub" / "model"};
    for (const fs::path& folder : folders) writeFile(folder / "config.json", R"({"model_type":"qwen3"})");
    // Three levels below the root is deeper than the org/repo layout, so this folder falls back to
    // its last component, "deep".
    writeFile(root / "a" / "b" / "deep" / "config.json", R"({"model_type":"qwen3"})");
    writeFile(tmp / "elsewhere" / "org" / "loose" / "config.json", R"({"model_type":"qwen3"})");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    model_discovery::DiscoveryResult discovery;
    // The root carries a trailing slash on purpose: folders under it must still be recognised as
    // belonging to it.
    discovery.roots = {root.string() + "/"};
    auto reg = mr::ModelRegistry::init(std::move(discovery), 1, 0);
    ASSERT_TRUE(reg);

    const std::vector<std::string> names = {"solo", "org/repo", "hub/model"};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ((*reg)->registerByPath(folders[i].string()).value(), names[i]);
        EXPECT_EQ((*reg)->registerByPath(folders[i].string() + "/").value(), names[i]) << "registered once";
    }
    EXPECT_EQ((*reg)->registerByPath((root / "a" / "b" / "deep").string()).value(), "deep");
    EXPECT_EQ((*reg)->registerByPath((tmp / "elsewhere" / "org" / "loose").string()).value(), "loose");
    // Five folders were registered, three of them twice, so any second entry for the same folder
    // would show up in this count.
    EXPECT_EQ((*reg)->entries().size(), 5u);

    std::vector<std::string> discovered;
    for (const auto& model : model_discovery::discoverModelsMany({root.string(), pulled.string()}).models)
        discovered.push_back(model.name);
    // Discovery must produce the names given above. Roots keep the order they were passed in and
    // names are sorted within each root, which is why "hub/model" comes after "solo". "deep" is
    // not listed at all.
    EXPECT_EQ(discovered, (std::vector<std::string>{"org/repo", "solo", "hub/model"}));
}

// A stand-in object for the tokenizer the entry holds; the grammar table only
// reaches it through the caller's describe function.
struct FakeTokenizer {
    std::vector<std::string> pieces = {"a", "b", "<|end|>", "", "cd"};
};

TEST(Registry, GrammarTokenTableIsBuiltOnce) {
    auto reg = makeRegistry(1, 0, {"m"});
    mr::LoadedModel& m = *reg->peek("m");
    auto describe = [](const tokenizer::Tokenizer& t) {
        // The object really is a FakeTokenizer, so it is cast back before use; nothing may touch
        // it as a real Tokenizer.
        const auto& fake = reinterpret_cast<const FakeTokenizer&>(t);
        mr::TokenTableSource source;
        source.vocab_ids = {0, 1, 2, 4, 3};
        // Id 6 lies past the end of pieces, so decode_one must not be called for it. Added tokens
        // have to be given empty bytes without decoding.
        source.added_ids = {2, 6};
        source.end_token_id = 2;
        source.decode_one = [&fake](std::uint32_t id) -> base::Result<std::string> {
            if (fake.pieces[id].empty()) return base::fail("DecodeFailed");
            return fake.pieces[id];
        };
        return source;
    };
    // This failure must not be remembered, since the same entry has to build its table once a
    // tokenizer is set.
    EXPECT_EQ(m.grammarTokenBytes(describe).error().name, "NoTokenizer");

    auto fake = std::make_shared<FakeTokenizer>();
    // The aliasing constructor shares ownership with fake while exposing a Tokenizer pointer, so
    // the object is still destroyed as a FakeTokenizer.
    m.tokenizer = std::shared_ptr<tokenizer::Tokenizer>(fake, reinterpret_cast<tokenizer::Tokenizer*>(fake.get()));
    int calls = 0;
    auto counting = [&](const tokenizer::Tokenizer& t) {
        ++calls;
        return describe(t);
    };
    auto table = m.grammarTokenBytes(counting);
    ASSERT_TRUE(table);
    // The table is indexed by token id and reaches the highest one, 6, giving seven slots. Ids 2
    // and 6 are added tokens, 3 fails to decode and 5 is not listed, so all four stay empty; a
    // decode failure does not fail the whole table.
    EXPECT_EQ((*table)->bytes, (std::vector<std::string>{"a", "b", "", "", "cd", "", ""}));
    EXPECT_EQ((*table)->end_token_id, 2u);
    EXPECT_EQ(*m.grammarTokenBytes(counting), *table);
    EXPECT_EQ(calls, 1);
}

// The scheduler's side of the registry protocol, reduced to what the registry relies on.
class FakeScheduler {
public:
    explicit FakeScheduler(mr::ModelRegistry& reg) : reg_(reg) {}

    // On success the caller owns one reference and must give it back through release. Until then
    // the model cannot be chosen as a victim.
    base::Result<mr::LoadedModel*> ensureLoaded(std::string_view name, std::uint64_t size) {
        auto resolved = reg_.resolveEntry(name);
        if (!resolved) return resolved;
        mr::LoadedModel& entry = **resolved;
        std::unique_lock<std::mutex> lock(reg_.mutex);
        for (;;) {
            if (entry.state == mr::State::ready) {
                // The reference is taken under the same lock that saw the ready state, so no
                // planner can mark the entry for eviction in between.
                entry.refcount.fetch_add(1);
                peak_ = std::max(peak_, reg_.countLoadedLocked());
                return &entry;
            }
            if (entry.state == mr::State::error) return std::unexpected(mr::ModelRegistry::loadErrorOf(entry.load_error));
            if (entry.state == mr::State::unloaded) break;
            // The entry is loading or evicting in another thread. The wait drops the mutex so that
            // thread can finish, and the loop then looks at the state afresh, since it may have
            // become ready, failed or unloaded.
            reg_.cond.wait(lock);
        }
        // The result can be ignored: the entry was just seen unloaded and the lock has not been
        // dropped since.
        reg_.tryBeginLoadLocked(entry);
        // The reservation must come before planning, because the planner adds it to the committed
        // bytes. It also makes plans of other threads allow for this load while the lock is
        // dropped.
        reg_.reserveLocked(entry, size);
        mr::Victims victims{};
        auto plan = reg_.planEvictionsLocked(entry.name, victims);
        if (!plan) {
            // Refusal returns the entry to unloaded and frees its reservation, so a later request
            // can try again.
            reg_.markUnloadedLocked(entry);
            return base::fail("NotEnoughMemory");
        }
        std::array<std::uint64_t, mr::kMaxVictims> former{};
        for (std::uint32_t i = 0; i < *plan; ++i) {
            reg_.waitForRefcountZeroLocked(lock, *victims[i]);
            former[i] = victims[i]->bytes_resident;
        }
        // The "inference thread" work, done here with the lock dropped.
        lock.unlock();
        for (std::uint32_t i = 0; i < *plan; ++i) {
            // Unloading runs without the mutex, which is taken only to settle the accounts. The
            // victims stay evicting and the new entry stays loading meanwhile, so other threads
            // wait for them instead of using them.
            victims[i]->unloadResident();
            std::lock_guard<std::mutex> settle(reg_.mutex);
            reg_.settleUnloadedLocked(*victims[i], former[i]);
        }
        lock.lock();
        // All victims are settled by now, so the new model does not push the loaded count over the
        // cap.
        reg_.markReadyLocked(entry, size);
        entry.refcount.fetch_add(1);
        peak_ = std::max(peak_, reg_.countLoadedLocked());
        return &entry;
    }

    void release(mr::LoadedModel& entry) {
        std::lock_guard<std::mutex> lock(reg_.mutex);
        entry.last_used = ++reg_.lru_clock;
        // fetch_sub returns the value before the subtraction, so 1 means the last reference is
        // gone. All waiters are woken because threads waiting for different conditions share this
        // one variable.
        if (entry.refcount.fetch_sub(1) == 1) reg_.cond.notify_all();
    }

    // The unload endpoint: waits out transitions, marks evicting, waits for references.
    void unload(mr::LoadedModel& entry) {
        std::unique_lock<std::mutex> lock(reg_.mutex);
        reg_.cond.wait(lock, [&] { return entry.state != mr::State::loading && entry.state != mr::State::evicting; });
        if (entry.state != mr::State::ready) return;
        // Marking comes before the wait for references: ensureLoaded hands out new ones only for
        // ready entries, so the count can only fall from here.
        entry.state = mr::State::evicting;
        reg_.cond.notify_all();
        reg_.waitForRefcountZeroLocked(lock, entry);
        std::uint64_t former = entry.bytes_resident;
        entry.unloadResident();
        reg_.settleUnloadedLocked(entry, former);
    }

    // Reads without the lock, so it should be called once the worker threads have been joined.
    std::uint32_t peak() const { return peak_; }

private:
    mr::ModelRegistry& reg_;
    // The highest loaded count seen, written only with the registry mutex held.
    std::uint32_t peak_ = 0;
};

TEST(RegistryThreads, CapOneWithHeldModelRefuses) {
    auto reg = makeRegistry(1, 0, {"a", "b"});
    FakeScheduler sched(*reg);
    auto a = sched.ensureLoaded("a", GiB);
    ASSERT_TRUE(a);
    // "a" is held: loading "b" must refuse rather than evict.
    auto b = sched.ensureLoaded("b", GiB);
    EXPECT_EQ(b.error().name, "NotEnoughMemory");
    EXPECT_EQ(reg->peek("b")->state, mr::State::unloaded);
    EXPECT_EQ(reg->reserved_bytes, 0u);
    // Once released, "a" is idle and "b" evicts it.
    sched.release(**a);
    auto b2 = sched.ensureLoaded("b", GiB);
    ASSERT_TRUE(b2);
    EXPECT_EQ(reg->peek("a")->state, mr::State::unloaded);
    EXPECT_EQ(reg->committed_bytes, GiB);
    sched.release(**b2);
}

TEST(RegistryThreads, UnloadWaitsForReferences) {
    auto reg = makeRegistry(2, 0, {"a"});
    FakeScheduler sched(*reg);
    // The reference taken here is kept on purpose and is what blocks the unloader until release
    // below.
    mr::LoadedModel& a = **sched.ensureLoaded("a", 100);
    std::atomic<bool> unloaded{false};
    std::thread unloader([&] {
        sched.unload(a);
        unloaded = true;
    });
    // The unload marks the entry evicting, then waits for our reference.
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard<std::mutex> lock(reg->mutex);
            if (a.state == mr::State::evicting) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> lock(reg->mutex);
        EXPECT_EQ(a.state, mr::State::evicting);
    }
    // Gives an unload that ignored the reference time to finish, so that the next check would
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unloaded.load());
    sched.release(a);
    unloader.join();
    EXPECT_TRUE(unloaded.load());
    EXPECT_EQ(a.state, mr::State::unloaded);
    EXPECT_EQ(reg->committed_bytes, 0u);
}

TEST(RegistryThreads, ManyRequestsKeepTheInvariants) {
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    // Each model takes 2 GiB, so two fit in the 5 GiB budget and a third would need 6. The cap of
    // 2 sets the same limit, and four names keep the threads competing for the places.
    auto reg = makeRegistry(2, 5 * GiB, names);
    FakeScheduler sched(*reg);
    std::atomic<int> served{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread number repeats the same sequence of names on each run,
            // though the interleaving of the threads still varies.
            std::mt19937 rng(t);
            for (int i = 0; i < 300; ++i) {
                const std::string& name = names[rng() % names.size()];
                auto entry = sched.ensureLoaded(name, 2 * GiB);
                if (!entry) {
                    EXPECT_EQ(entry.error().name, "NotEnoughMemory");
                    ++refused;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(reg->mutex);
                    EXPECT_EQ((*entry)->state, mr::State::ready);
                    // The entry is held here, so it must stay ready whatever the other threads
                    // plan, and the budget must hold at every such moment, not just at the end.
                    EXPECT_LE(reg->committed_bytes, 5 * GiB);
                }
                ++served;
                sched.release(**entry);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each of the 2400 requests ends either served or refused. How they divide depends on timing,
    // so only the sum is fixed, along with at least one success.
    EXPECT_EQ(served + refused, 8 * 300);
    EXPECT_GT(served.load(), 0);
    std::lock_guard<std::mutex> lock(reg->mutex);
    EXPECT_LE(sched.peak(), 2u);
    std::uint64_t resident = 0;
    for (const auto& e : reg->entries()) {
        EXPECT_EQ(e->refcount.load(), 0u);
        EXPECT_TRUE(e->state == mr::State::ready || e->state == mr::State::unloaded);
        if (e->state == mr::State::ready) resident += e->bytes_resident;
    }
    // The running total is compared with a fresh sum over the ready entries, which exposes any
    // load or eviction that was counted twice or not at all.
    EXPECT_EQ(reg->committed_bytes, resident);
    EXPECT_EQ(reg->reserved_bytes, 0u);
}

}  // namespace model_registry_test
