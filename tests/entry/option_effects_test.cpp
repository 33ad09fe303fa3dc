// Every command-line option has an effect someone can see: one table row per
// option names a launch of the server binary that uses it, a contrast launch
// that does not, and the effect (a log line, an answer, a file, an exit) that
// must show in the first and not in the second. An option that is parsed and
// never read fails its row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/chat_tools.h"
#include "base/switches.h"
#include "capture.h"
#include "entry/main.h"
#include "fixtures/bert_model.h"
#include "fixtures/dense_model.h"
#include "fixtures/drafter_models.h"
#include "fixtures/moe_model.h"
#include "fixtures/mtp_head.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "fixtures/vision_models.h"
#include "process_support.h"
#include "base/base64.h"
#include "vision/png_encoder.h"
#include "base/logger.h"
#include "base/settings.h"
#include "generate/generator.h"
#include "generate/mtp.h"
#include "generate/mtp_step.h"
#include "generate/transformer_forward.h"
#include "models/model.h"

namespace option_effects_test {

using json = nlohmann::json;
using namespace entry_test;

// What the test asks a serving launch: named replies.
using Replies = std::map<std::string, std::string>;
using Probe = std::function<void(std::uint16_t port, Replies& replies)>;

// One start of the binary. The arguments of a serving launch leave out --port, because runLaunch
// picks a free one and appends it.
struct Launch {
    std::vector<std::string> args;
    Probe probe;  // none: the launch is not expected to serve
};

// What one launch showed.
struct Seen {
    Outcome run;
    Replies replies;

    // Searches standard error, where the log goes; what a launch prints as its answer is in
    // run.out instead.
    bool logged(std::string_view text) const { return run.err.find(text) != std::string::npos; }
    // The search resumes one character after each hit, so overlapping matches would count as well.
    std::size_t times(std::string_view text) const {
        std::size_t n = 0;
        for (auto at = run.err.find(text); at != std::string::npos; at = run.err.find(text, at + 1)) ++n;
        return n;
    }
    // Gives null when the probe got no reply or the reply has no end of headers. Indexing a
    // non-const null json creates empty entries instead of throwing, so a row such as
    // body("models")["data"][0]["id"] == "dense" is then simply false. Text that is not JSON does
    // not throw here either: the last argument of parse turns exceptions off and yields a
    // discarded value.
    json body(const std::string& probe) const {
        const auto found = replies.find(probe);
        if (found == replies.end()) return nullptr;
        // The headers end at the blank line; its four characters are skipped to reach the body.
        const auto at = found->second.find("\r\n\r\n");
        return at == std::string::npos ? json(nullptr) : json::parse(found->second.substr(at + 4), nullptr, false);
    }
    // Compares the start of the reply, so "HTTP/1.1 200" matches whatever reason text follows. A
    // probe that was never answered counts as not replied.
    bool replied(const std::string& probe, std::string_view status) const {
        const auto found = replies.find(probe);
        return found != replies.end() && found->second.starts_with(status);
    }
};

// The launch and contrast fields are keys into the map of launches that goes with the table. The
// same predicate is asked about both, so it has to be true for the first and false for the second.
struct Row {
    std::string_view option;
    std::string launch;
    std::string contrast;  // empty: the effect is that the launch works at all
    std::string effect;
    std::function<bool(const Seen&)> shows;
};

using Launches = std::map<std::string, Launch>;

// A launch without a probe is run to its end and gets no port. One with a probe is served on a
// free port while the probe collects replies, and what both produced comes back in one Seen.
Seen runLaunch(const Launch& launch, const std::map<std::string, std::string>& env) {
    if (!launch.probe) return Seen{runVantor(launch.args, env), {}};
    // A free port can be taken before the server binds it (the launches'
    // own connections draw from the same ports): then another is chosen.
    Seen seen;
    // Another round is made only when the log says that the port is in use. If all five fail that
    // way, the last outcome is returned and the rows that need the server fail with its log.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Starts from nothing, so replies or log text of a failed attempt do not mix with the next
        // one. The arguments are copied anew for the same reason: otherwise a second --port would
        // pile up behind the first.
        seen = Seen{};
        std::vector<std::string> args = launch.args;
        const std::string port = freePort();
        args.insert(args.end(), {"--port", port});
        const auto number = static_cast<std::uint16_t>(std::stoi(port));
        // The probe writes straight into seen.replies while the server runs; seen is declared
        // outside the loop and outlives the call.
        seen.run = runVantor(args, env, WhileServing{number, [&] { launch.probe(number, seen.replies); }});
        if (!seen.logged("is already in use")) break;
    }
    return seen;
}

enum class Pace { sideBySide, oneAfterAnother };

// llama.cpp servers slow each other down badly, so their launches run one after another.
std::map<std::string, Seen> runAll(const Launches& launches, const std::map<std::string, std::string>& env,
                                   Pace pace = Pace::sideBySide) {
    std::map<std::string, Seen> seen;
    if (pace == Pace::oneAfterAnother) {
        for (const auto& [name, launch] : launches) seen.emplace(name, runLaunch(launch, env));
        return seen;
    }
    // Each launch gets its own thread, so a table takes about as long as its slowest launch
    // instead of the sum of them all.
    std::map<std::string, std::future<Seen>> pending;
    // The async policy is needed, since the default one may put the work off until get() and so
    // run the launches in turn. Capturing by reference is fine after the iteration ends: the name
    // launch stands for the element in the map, and the caller's map and environment live until
    // the futures are collected below.
    for (const auto& [name, launch] : launches)
        pending.emplace(name, std::async(std::launch::async, [&launch, &env] { return runLaunch(launch, env); }));
    // get() waits for the launch and rethrows what it threw, so a failure in a thread surfaces in
    // the test.
    for (auto& [name, future] : pending) seen.emplace(name, future.get());
    return seen;
}

// Runs after all launches are over, so a predicate sees finished logs and files. A launch name
// that is not in the map makes at() throw, which fails the test instead of skipping the row.
void expectRows(const std::vector<Row>& rows, const std::map<std::string, Seen>& seen) {
    for (const Row& row : rows) {
        const Seen& with = seen.at(row.launch);
        EXPECT_TRUE(row.shows(with)) << row.option << " should show: " << row.effect << "\n" << with.run.err;
        // Without a contrast there is nothing to compare with: --port, for example, is given to
        // every serving launch by runLaunch.
        if (row.contrast.empty()) continue;
        EXPECT_FALSE(row.shows(seen.at(row.contrast))) << row.option << ": shows without it too: " << row.effect;
    }
}

// The effect of most rows: a line (or part of one) in the log.
std::function<bool(const Seen&)> logs(std::string text) {
    return [text](const Seen& s) { return s.logged(text); };
}

// Takes the base by value, so one base list can serve many launches. The additions come last, and
// some rows count on the later option winning: "many" follows --log-file off with a real path, and
// "pld-again" follows --no-pld with --pld.
std::vector<std::string> plus(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// The key in this header has to equal the one the "many" launch sets with --api-key, or its model
// list and metrics would be refused.
const std::string kAuth = "Authorization: Bearer secret\r\n";
// Two tokens at most, which keeps the answer of each launch short.
const std::string kChat = R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":2})";

// ---- Server options, shown by a server with no model --------------------------

struct ServerPaths {
    std::filesystem::path modelDir;  // holds one model folder, "dense"
    std::filesystem::path logFile;
};

// The launches that serverRows refers to by name. "many" gathers the options whose effects can be
// told apart in one log, which saves a launch for each; an option may join it only if it leaves
// the other rows' lines as they are. Options that silence the log, change the bind address or undo
// another option have launches of their own.
Launches serverLaunches(const ServerPaths& p) {
    const std::vector<std::string> base{"--serve", "--host", "127.0.0.1", "--log-file", "off"};
    // One probe suits launches with and without a key: the header is sent in both cases, and the
    // anonymous request is the one that shows whether a key is demanded.
    const Probe probe = [](std::uint16_t port, Replies& r) {
        r["health"] = httpGet(port, "/health");
        r["models"] = httpGet(port, "/v1/models", kAuth);
        r["models-anonymous"] = httpGet(port, "/v1/models");
        r["metrics"] = httpGet(port, "/metrics", kAuth);
    };
    return {
        {"base", {base, probe}},
        {"no-host", {{"--serve", "--log-file", "off"}, probe}},
        {"wide", {{"--serve", "--host", "0.0.0.0", "--log-file", "off"}, probe}},
        {"no-serve", {{"--log-file", "off"}, nullptr}},
        {"help", {{"--help"}, nullptr}},
        {"short-help", {{"-h"}, nullptr}},
        {"version", {{"--version"}, nullptr}},
        {"many", {plus(base, {"--api-key", "secret", "--metrics", "--timeout", "77", "--reasoning-budget", "99",
                              "--pld-draft-len", "6", "--pld-key-len", "2", "--mtp", "--max-concurrent", "2",
                              "--prefix-cache-entries", "5", "--ctx-size", "640", "--kv-quant", "4", "--kv-attn-mode",
                              "dense",
                              "--max-resident-models", "2", "--max-resident-mem", "1GB", "--model-dir",
                              p.modelDir.string(), "--log-file", p.logFile.string(), "--lan-share", "dense"}),
                  probe}},
        {"quiet", {plus(base, {"--log-level", "warn"}), probe}},
        {"no-pld", {plus(base, {"--no-pld"}), probe}},
        {"pld-again", {plus(base, {"--no-pld", "--pld"}), probe}},
        {"discover", {plus(base, {"--lan-discover"}), probe}},
    };
}

// A row about something missing, such as --log-level or --no-pld, also asks that the server
// listened; a launch that died early has no such line either and would pass for the wrong reason.
// The contrast for --host gives no host at all, so the row also shows that the default bind raises
// no warning. The version row spells the version out and has to change with it.
std::vector<Row> serverRows(const ServerPaths& p) {
    return {
        {"--version", "version", "base", "the version report on standard output",
         [](const Seen& s) { return s.run.status == 0 && s.run.out.starts_with("vantor 26.8.6\nmlx "); }},
        {"--help", "help", "base", "the help text on standard output",
         [](const Seen& s) { return s.run.out == entry::helpText(); }},
        {"-h", "short-help", "base", "the help text on standard output",
         [](const Seen& s) { return s.run.out == entry::helpText(); }},
        {"--serve", "base", "no-serve", "the server listens", [](const Seen& s) { return s.run.listened; }},
        {"--port", "base", "", "/health answers on the port given",
         [](const Seen& s) { return s.replied("health", "HTTP/1.1 200"); }},
        {"--host", "wide", "no-host", "the open-network warning of a bind other machines reach",
         [](const Seen& s) { return s.run.listened && s.logged("reachable by every device"); }},
        {"--metrics", "many", "base", "GET /metrics answers", [](const Seen& s) { return s.replied("metrics", "HTTP/1.1 200"); }},
        {"--api-key", "many", "base", "a request without the key is refused",
         [](const Seen& s) { return s.replied("models-anonymous", "HTTP/1.1 401"); }},
        {"--timeout", "many", "base", "the banner's request time-out", logs("Request timeout: 77s\n")},
        {"--reasoning-budget", "many", "base", "the banner's reasoning budget", logs("Reasoning budget: 99 tokens\n")},
        {"--pld-draft-len", "many", "base", "the banner's PLD draft length", logs("(draft_len=6, ")},
        {"--pld-key-len", "many", "base", "the banner's PLD key length", logs(", key_len=2;")},
        {"--mtp", "many", "base", "the banner's forced MTP", logs("MTP: forced ON for MoE targets")},
        {"--max-concurrent", "many", "base", "continuous batching",
         logs("Concurrency: --max-concurrent=2 (continuous batching enabled)\n")},
        {"--prefix-cache-entries", "many", "base", "the requested hot prefix cache",
         logs("Hot prefix cache: requested capacity=5 but disabled by scheduler\n")},
        {"--ctx-size", "many", "base", "the manual context size", logs("Context size: 640 tokens (manual)\n")},
        {"--kv-quant", "many", "base", "the KV quantization", logs("[args] kv-quant: affine 4-bit (group=64)\n")},
        {"--kv-attn-mode", "many", "base", "the KV attention mode", logs("[args] kv-attn-mode: dense\n")},
        {"--max-resident-models", "many", "base", "the registry's model cap", logs("[registry] max_resident_models=2,")},
        {"--max-resident-mem", "many", "base", "the registry's memory budget", logs("max_resident_mem=1.0 GB\n")},
        {"--model-dir", "many", "base", "the folder's models are discovered",
         logs("Discovered 1 model(s) under " + p.modelDir.string() + ":\n  - dense")},
        {"--log-file", "many", "base", "the log is written to the file",
         [path = p.logFile](const Seen& s) {
             // The first condition tells the two launches apart. By the time rows are judged, the
             // file exists whichever launch is being looked at, so its content alone would hold
             // for the contrast too.
             return s.logged("Logging to " + path.string()) &&
                    fixtures::readFile(path).find("Server listening on") != std::string::npos;
         }},
        {"--lan-share", "many", "base", "the model list carries the LAN token",
         [](const Seen& s) { return s.replies.at("models").find("X-VANTOR-LAN-Token: ") != std::string::npos; }},
        {"--lan-discover", "discover", "base", "the model list carries the LAN token",
         [](const Seen& s) { return s.replies.at("models").find("X-VANTOR-LAN-Token: ") != std::string::npos; }},
        {"--log-level", "quiet", "base", "info lines are left out",
         [](const Seen& s) { return s.run.listened && !s.logged("Server listening on"); }},
        {"--no-pld", "no-pld", "base", "PLD is not a request default",
         [](const Seen& s) { return s.run.listened && !s.logged("PLD speculative decoding: ENABLED"); }},
        {"--pld", "pld-again", "no-pld", "PLD is a request default", logs("PLD speculative decoding: ENABLED")},
    };
}

TEST(OptionEffects, ServerOptions) {
    fixtures::TempDir dir;
    const ServerPaths paths{dir / "models", dir / "logs" / "server.log"};
    // The folder name matters: "many" shares the model "dense", and the --model-dir row expects
    // one discovered model of that name.
    fixtures::writeDenseModel(paths.modelDir / "dense", fixtures::tinyLlamaSpec());
    // A home folder of its own, so the launches do not read or write files under the user's.
    fixtures::TempDir home;
    expectRows(serverRows(paths), runAll(serverLaunches(paths), {{"HOME", home.path().string()}}));
}

// ---- Options of a served array-runtime model ------------------------------------

struct ModelPaths {
    std::filesystem::path dense;
    std::filesystem::path bert;
    std::filesystem::path vision;
    std::filesystem::path drafter;      // a block drafter for the dense model
    std::filesystem::path withDrafter;  // the dense model with a drafter in its folder
    std::filesystem::path mtp;  // a folder with a multi-token-prediction head
};

// A chat request with a 16 × 16 grey PNG.
std::string imageChat() {
    // Three bytes per pixel, all of the same value: 16 * 16 * 3 = 768 bytes.
    const std::vector<std::uint8_t> grey(16 * 16 * 3, 128);
    const std::string url = "data:image/png;base64," + base::encodeBase64(*png::encodeRgb(grey, 16, 16));
    // The library reads a braced list of pairs that start with a string as an object, so the
    // message list and the content parts are marked as arrays outright.
    return json{{"messages", json::array({{{"role", "user"},
                                           {"content", json::array({{{"type", "text"}, {"text", "Hello"}},
                                                                    {{"type", "image_url"}, {"image_url", {{"url", url}}}}})}}})},
                {"max_tokens", 2}}
        .dump();
}

// The launches that modelRows refers to by name. Several start from a base of their own, because
// the effect needs another kind of model: an image model, an embedder, one with a drafter in its
// folder, one with an MTP head. Each such base also runs without the option and serves as the
// contrast.
Launches modelLaunches(const ModelPaths& p) {
    const std::vector<std::string> base{"--serve", "--host", "127.0.0.1", "--log-file", "off", "--model", p.dense.string()};
    // The properties are fetched for the memory row, the model list for the id, and the chat makes
    // the sampling and prefill lines appear in the log.
    const Probe probe = [](std::uint16_t port, Replies& r) {
        r["props"] = httpGet(port, "/props");
        r["models"] = httpGet(port, "/v1/models");
        r["chat"] = httpPostJson(port, "/v1/chat/completions", kChat);
    };
    // Enough for rows that read the start-up log or the model's entry in the list; no answer is
    // generated.
    const Probe list = [](std::uint16_t port, Replies& r) { r["models"] = httpGet(port, "/v1/models"); };
    // A prompt long enough for the disk tier (over 512 tokens).
    const Probe longChat = [](std::uint16_t port, Replies& r) {
        std::string text;
        // 15 times 59 characters make 885, which passes 512 tokens only with a tokenizer that cuts
        // short pieces; a coarser one would need more rounds. The sentence has no quotes or
        // backslashes, so it can be pasted into the JSON text below without escaping.
        for (int i = 0; i < 15; ++i) text += "the quick brown fox jumps over the lazy dog and runs away. ";
        r["chat"] = httpPostJson(port, "/v1/chat/completions",
                                 R"({"messages":[{"role":"user","content":")" + text + R"("}],"max_tokens":2})");
    };
    // Waits (at most 4 seconds) for the model to be unloaded.
    const Probe untilUnloaded = [](std::uint16_t port, Replies& r) {
        // The steady clock is not moved by changes of the system time. The launch evicts after one
        // idle second, so four leave room for a slow machine. Running out of time is no failure
        // here: the row looks for the unload line in the log and fails by itself when that is
        // missing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        do {
            // Asked every 100 ms, far more often than the idle limit, so the row can hold only if
            // listing the models does not count as using one.
            r["models"] = httpGet(port, "/v1/models");
            if (r["models"].find(R"("state":"unloaded")") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
    };
    const std::vector<std::string> embedder{"--serve", "--host", "127.0.0.1", "--log-file", "off", "--model", p.bert.string()};
    const std::vector<std::string> vision{"--serve", "--host", "127.0.0.1", "--log-file", "off", "--model", p.vision.string()};
    const Probe imageProbe = [](std::uint16_t port, Replies& r) {
        r["chat"] = httpPostJson(port, "/v1/chat/completions", imageChat());
    };
    const std::vector<std::string> mtpHead{"--serve", "--host", "127.0.0.1", "--log-file", "off", "--model", p.mtp.string()};
    return {
        {"vision", {vision, imageProbe}},
        {"vision-off", {plus(vision, {"--no-vision"}), imageProbe}},
        {"base", {base, probe}},
        {"many", {plus(base, {"--temp", "0.5", "--top-p", "0.7", "--top-k", "7", "--prefill-trace", "--prefill-chunk", "4",
                              "--skip-mem-preflight", "--no-warmup-eager", "--prefix-cache-mem", "100000GB"}),
                  probe}},
        {"warm-again", {plus(base, {"--no-warmup-eager", "--warmup-eager"}), probe}},
        {"disk", {plus(base, {"--prefix-cache-disk", "64MB"}), longChat}},
        {"idle", {plus(base, {"--idle-evict-secs", "1"}), untilUnloaded}},
        {"drafter", {plus(base, {"--drafter", p.drafter.string()}), probe}},
        {"drafter-block", {plus(base, {"--drafter", p.drafter.string(), "--draft-block-size", "3"}), probe}},
        {"in-folder", {{"--serve", "--host", "127.0.0.1", "--log-file", "off", "--model", p.withDrafter.string()}, probe}},
        {"no-drafter",
         {{"--serve", "--host", "127.0.0.1", "--log-file", "off", "--model", p.withDrafter.string(), "--no-drafter"},
          probe}},
        {"embedder", {embedder, list}},
        {"embedder-capped", {plus(embedder, {"--embedding-max-length", "16"}), list}},
        {"mtp", {mtpHead, list}},
        {"no-mtp", {plus(mtpHead, {"--no-mtp"}), list}},
        {"mtp-depth", {plus(mtpHead, {"--mtp-depth", "4"}), list}},
    };
}

// The contrast is not always "base". Warm-up happens there by default, so --warmup-eager is
// compared with "many", which turns it off, and its own launch gives both options to show that the
// later one wins. --draft-block-size is compared with a launch that has the same drafter: block
// size 4 becomes 3, marked user-clamped. --no-drafter starts from a folder whose drafter is loaded
// without being asked for.
std::vector<Row> modelRows() {
    // Rows on a missing log line again ask for a sign of life, a listening server or an answered
    // chat. The memory row reserves 100000GB, far beyond an ordinary machine, so that it can
    // expect one fixed figure instead of one that depends on the memory installed.
    return {
        {"--model", "base", "", "the model is listed and ready",
         [](const Seen& s) { return s.body("models")["data"][0]["id"] == "dense" && s.replied("chat", "HTTP/1.1 200"); }},
        {"--temp", "many", "base", "a request's default temperature", logs("temp=0.50,")},
        {"--top-p", "many", "base", "a request's default top_p", logs("top_p=0.70,")},
        {"--top-k", "many", "base", "a request's default top_k", logs("top_k=7,")},
        {"--prefill-trace", "many", "base", "the prefill trace", logs("  [prefill-trace] tokens=")},
        {"--prefill-chunk", "many", "base", "the prefill chunk size", logs(" chunk_size=4 ")},
        {"--skip-mem-preflight", "many", "base", "no memory pre-flight at the load",
         [](const Seen& s) { return s.run.listened && !s.logged("[preflight]"); }},
        {"--no-warmup-eager", "many", "base", "no warm-up at the start-up load",
         [](const Seen& s) { return s.run.listened && !s.logged("Warmup complete"); }},
        {"--warmup-eager", "warm-again", "many", "the start-up load warms up", logs("Warmup complete (")},
        {"--prefix-cache-mem", "many", "base", "the memory left for the context shrinks",
         [](const Seen& s) { return s.body("props")["memory"]["max_safe_context"] == 1024; }},
        {"--prefix-cache-disk", "disk", "base", "prompt states persist on disk", logs("  [disk-cache] persisted ")},
        {"--idle-evict-secs", "idle", "base", "the unused model is unloaded", logs("[registry] unloading idle model id=dense")},
        {"--no-vision", "vision-off", "vision", "the image is ignored and the reply is text-only",
         [](const Seen& s) {
             // All three are needed: the request still succeeds, the dropped part is reported, and
             // no image processing starts. The contrast sends the same picture to the same model
             // and must fail at least one of them.
             return s.replied("chat", "HTTP/1.1 200") && s.logged("1 image/audio content part(s) ignored") &&
                    !s.logged("Multimodal: processing");
         }},
        {"--drafter", "drafter", "base", "the block drafter is loaded beside the model",
         logs("DFlash drafter ready (block_size=4, wide_verify_lane=false, targets={ 0, 1 }).\n")},
        {"--draft-block-size", "drafter-block", "drafter", "the drafter drafts the given block",
         logs("DFlash drafter ready (block_size=3, user-clamped, ")},
        {"--no-drafter", "no-drafter", "in-folder", "the drafter in the model's folder is left out",
         [](const Seen& s) { return s.replied("chat", "HTTP/1.1 200") && !s.logged("DFlash drafter ready"); }},
        {"--embedding-max-length", "embedder-capped", "embedder", "the embedding model's input limit",
         [](const Seen& s) { return s.body("models")["data"][0]["meta"]["embedding_max_length"] == 16; }},
        {"--no-mtp", "no-mtp", "mtp", "the model's MTP head is left out",
         [](const Seen& s) { return s.run.listened && !s.logged("MTP head ready"); }},
        {"--mtp-depth", "mtp-depth", "mtp", "the MTP depth cap", logs("MTP head ready (depth=4).\n")},
    };
}

TEST(OptionEffects, ModelOptions) {
    fixtures::TempDir dir;
    // The values follow the order of the fields in ModelPaths. All are paths, so swapping two
    // would still compile and show up only as failing rows.
    const ModelPaths paths{dir / "dense", dir / "bert", dir / "vision", dir / "drafter", dir / "with-drafter", dir / "mtp"};
    // The folder name becomes the model's id, and the rows for --model and --idle-evict-secs look
    // for "dense".
    fixtures::writeDenseModel(paths.dense, fixtures::tinyLlamaSpec());
    fixtures::writeGemma3VisionModel(paths.vision, {});
    fixtures::writeDflashDrafter(paths.drafter, {});
    fixtures::writeDenseModelWithDrafter(paths.withDrafter);
    fixtures::writeBertModelFolder(paths.bert, {}, "mean");
    // The model and the head beside it are written from the same spec, so that their shapes agree,
    // and into the same folder, where the head is found without an option.
    fixtures::writeMoeModel(paths.mtp, fixtures::tinyQwen35Spec());
    fixtures::writeMtpSidecar(paths.mtp, "mtp.safetensors", fixtures::tinyQwen35Spec(), {});
    // The disk tier lives in the home folder.
    expectRows(modelRows(), runAll(modelLaunches(paths), {{"HOME", (dir / "home").string()}}));
}

// ---- Options of a GGUF model on llama.cpp --------------------------------------

Launches ggufLaunches(const std::filesystem::path& gguf) {
    // At debug level every rendered prompt is logged.
    const std::vector<std::string> base{"--serve", "--host",  "127.0.0.1",   "--log-file", "off",
                                        "--model", gguf.string(), "--log-level", "debug"};
    // The same conversation twice.
    const Probe probe = [](std::uint16_t port, Replies& r) {
        // With the default cache the second request finds the conversation already rendered. With
        // --tokenize-cache-entries 0 it is rendered again, which the row sees as two prompt lines
        // in the debug log instead of one.
        r["chat"] = httpPostJson(port, "/v1/chat/completions", kChat);
        r["chat-again"] = httpPostJson(port, "/v1/chat/completions", kChat);
    };
    // The quantized launch stands apart from "many" because its sessions are refused; within
    // "many" it would take the chat answers and the session cache line with it.
    return {
        {"base", {base, probe}},
        {"many", {plus(base, {"--engine", "llama", "--llama-cache-entries", "2", "--tokenize-cache-entries", "0"}), probe}},
        // The tiny model's head size holds no whole block of a quantized cache type, so
        // llama.cpp refuses the session and the refusal names the types asked for.
        {"kv-quant", {plus(base, {"--llama-kv-quant", "q8"}), probe}},
    };
}

// The cache and session lines appear when a chat arrives, not at start-up, so these rows depend on
// the probe. The one for --tokenize-cache-entries counts lines exactly: two requests, two
// renderings.
std::vector<Row> ggufRows() {
    return {
        {"--engine", "many", "base", "the engine forced", logs("[gguf] engine: llama (forced via --engine)\n")},
        {"--llama-cache-entries", "many", "base", "the session cache capacity",
         logs("[llama-cache] created session #0 (cap=2)\n")},
        {"--llama-kv-quant", "kv-quant", "base", "sessions asked for q8_0 keys and values",
         logs("(ctx=8192, type_k=8, type_v=8)\n")},
        {"--tokenize-cache-entries", "many", "base", "the repeated conversation is rendered again",
         [](const Seen& s) { return s.times("  prompt (llama): 1 messages -> ") == 2; }},
    };
}

TEST(OptionEffects, GgufOptions) {
    fixtures::TempDir dir;
    fixtures::writeTinyLlamaGguf(dir / "tiny.gguf");
    // Takes the .gguf file itself, not its folder, as the model.
    expectRows(ggufRows(), runAll(ggufLaunches(dir / "tiny.gguf"), {}, Pace::oneAfterAnother));
}

// ---- Options of the one-shot answer ----------------------------------------------

Launches oneShotLaunches(const std::filesystem::path& dense) {
    // Without --serve the program answers once and exits. None of these launches has a probe, so
    // runLaunch adds no port and waits for the end.
    const std::vector<std::string> base{"--model", dense.string()};
    std::string longPrompt;
    // 120 repeats give at least that many words, so a prompt count above 120 can be told from the
    // short default prompt of "base".
    for (int i = 0; i < 120; ++i) longPrompt += "a ";
    return {
        {"base", {base, nullptr}},
        {"prompt", {plus(base, {"--prompt", longPrompt}), nullptr}},
        {"short", {plus(base, {"--max-tokens", "2"}), nullptr}},
        {"stream", {plus(base, {"--stream"}), nullptr}},
    };
}

std::vector<Row> oneShotRows() {
    // Reads the count from the statistics on standard output. A missing line gives 0, which fails
    // the --prompt row instead of throwing from stoi.
    auto promptTokens = [](const Seen& s) {
        std::smatch found;
        return std::regex_search(s.run.out, found, std::regex("Prompt: (\\d+) tokens")) ? std::stoi(found[1]) : 0;
    };
    return {
        {"--prompt", "prompt", "base", "the prompt is the one given",
         [promptTokens](const Seen& s) { return promptTokens(s) > 120; }},
        {"--max-tokens", "short", "base", "the answer stops at the limit",
         [](const Seen& s) { return s.run.out.find("Generation: 2 tokens,") != std::string::npos; }},
        {"--stream", "stream", "base", "streamed answers print no peak memory",
         [](const Seen& s) {
             // The missing memory line counts only together with a clean exit and a generation
             // line, because a run that failed early prints no peak memory either.
             return s.run.status == 0 && s.run.out.find("Generation: ") != std::string::npos &&
                    s.run.out.find("Peak memory") == std::string::npos;
         }},
    };
}

TEST(OptionEffects, OneShotOptions) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "dense", fixtures::tinyLlamaSpec());
    expectRows(oneShotRows(), runAll(oneShotLaunches(dir / "dense"), {}));
}

// ---- Options whose effect is inside the process -----------------------------------

// Runs the entry with the option up to the hand-over (the model does not exist).
void runEntryWith(std::vector<std::string> option) {
    // The first word takes the place of the program name. The entry runs inside the test process,
    // so what an option sets, in the settings or the environment, is still there when the row
    // looks at it.
    std::vector<std::string> args{"vantor"};
    args.insert(args.end(), option.begin(), option.end());
    // The missing model ends the run once the options have been applied. The log level given here
    // stays in force after the call, which is why the test sets it back at its end.
    args.insert(args.end(), {"--model", "/nonexistent/model", "--log-level", "error"});
    // Keeps the expected complaint about the model out of the test's own output.
    StderrCapture capture;
    (void)entry::main(args);
}

// The arguments a tool call gets, after the request's tool-call parsing.
std::string parsedArguments() {
    // The schema declares n as an integer while the call below passes the text "5", so correction
    // has something to change.
    const std::string tools =
        R"([{"type":"function","function":{"name":"count","parameters":{"type":"object",)"
        R"("properties":{"n":{"type":"integer"}}}}}])";
    auto calls = api::parseToolCallsForRequest(R"(<tool_call>{"name":"count","arguments":{"n":"5"}}</tool_call>)",
                                               tools, true);
    // A failed parse, or any number of calls other than one, gives an empty string. That never
    // equals the arguments the row expects, so it cannot pass for an uncorrected call.
    return calls && calls->size() == 1 ? calls->front().arguments : "";
}

// The counterpart of Row for effects that no launched process would show. Its predicate takes no
// argument, because it looks at the state runEntryWith left behind, and it is asked twice: once
// with the option and once without.
struct InProcessRow {
    std::string_view option;
    std::string effect;
    std::function<bool()> shows;
    std::vector<std::string> args = {};  // the option with its value (empty: the option alone)
};

// Prompt pairs the MTP head of a generator saw during the prefill of a prompt
// of 16,400 tokens (from that length the history window applies): all 16,399,
// or only those of the prefill chunks that reach into the window.
std::uint64_t mtpHistoryPairs() {
    // Static, because the function runs once with the option and once without; the model is then
    // written a single time and removed when the process ends.
    static const fixtures::TempDir dir;
    fixtures::MoeModelSpec spec = fixtures::tinyQwen35Spec();
    spec.layers = 2;
    spec.full_attention_interval = 2;
    // The head is written last, so its presence means that the model is there as well.
    if (!std::filesystem::exists(dir / "pair" / "mtp.safetensors")) {
        fixtures::writeMoeModel(dir / "pair", spec);
        fixtures::writeMtpSidecar(dir / "pair", "mtp.safetensors", spec, {});
    }
    const std::string folder = (dir / "pair").string();
    auto config = model::parseConfig(folder);
    auto weights = model::loadWeightsOpt(folder, false);
    // Each step that fails returns 0. The row demands more than 0 pairs, so a broken set-up is not
    // mistaken for a shortened history.
    if (!config || !weights) return 0;
    model::resolveWeightPrefix(*config, *weights);
    auto trunk = transformer::Transformer::init(*config, *weights);
    auto head = mtp::loadMtp(folder);
    // The order of the checks matters: the load can succeed and still hold no head, and bind may
    // be called only once there is one.
    if (!trunk || !head || !*head || !(*head)->bind(*trunk)) return 0;
    auto cache = kv::KVCache::initWithConfigAndHeadDim(config->num_hidden_layers, {});
    generate::TransformerForward forward(*trunk, *cache);
    std::vector<std::uint32_t> prompt(16'400);
    // Token ids run from 40 to 99 and start over, since i % 60 lies between 0 and 59.
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = 40 + static_cast<std::uint32_t>(i % 60);
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    generate::GenerateOptions options;
    options.speculation = {.mode = speculation::Mode::mtp};
    // A plain pointer: the head still belongs to the local above, which is declared before the
    // generator and so outlives it.
    options.drafts.mtpHead = head->get();
    // No token is asked for afterwards. The prefill has to happen in this call, since the head's
    // cache is read right after it.
    auto gen = generate::Generator::initWithOptions(forward, nullptr, prompt, 1, greedy, {}, options);
    if (!gen) return 0;
    // Gives null when the generator chose another kind of step, and the function then returns 0.
    // Otherwise the offset of the head's cache is the number of pairs it has taken in.
    const auto* step = dynamic_cast<generate::MtpStep*>(gen->speculativeStep());
    return step ? step->headCache().offset : 0;
}

// The predicates run in the test process right after runEntryWith, so each one can rely on nothing
// but state that the entry sets for the whole process.
std::vector<InProcessRow> inProcessRows() {
    return {
        {"--dspark", "VANTOR_DSV4_DSPARK is 1 in the environment",
         [] {
             const char* value = std::getenv("VANTOR_DSV4_DSPARK");
             return value != nullptr && std::string_view(value) == "1";
         }},
        {"--no-tool-autocorrect", "tool-call arguments stay as the model wrote them",
         [] { return parsedArguments() == R"({"n":"5"})"; }},
        {"--mtp-history-window", "the MTP head's history leaves out the prompt before the window",
         [] {
             // 16,400 tokens form 16,399 neighbouring pairs. The window of 8 does not lead to
             // exactly 8, because whole prefill chunks are kept, so the row asks only for fewer
             // than all and more than none.
             const std::uint64_t pairs = mtpHistoryPairs();
             return pairs > 0 && pairs < 16'399;
         },
         {"--mtp-history-window", "8"}},
    };
}

TEST(OptionEffects, InProcessOptions) {
    // A copy of the current switches with one value changed; the scoped object puts the earlier
    // ones back when the test ends.
    base::Switches noCacheLimit = base::switches();
    noCacheLimit.cache_limit = "0";
    const base::ScopedSwitches scoped(noCacheLimit);
    for (const InProcessRow& row : inProcessRows()) {
        ::unsetenv("VANTOR_DSV4_DSPARK");
        // A row without arguments of its own passes the bare option; one whose option takes a
        // value spells out both words.
        runEntryWith(row.args.empty() ? std::vector<std::string>{std::string(row.option)} : row.args);
        EXPECT_TRUE(row.shows()) << row.option << " should show: " << row.effect;
        ::unsetenv("VANTOR_DSV4_DSPARK");
        // Running the entry without the option is what takes back the settings of the first run;
        // the environment variable is cleared by hand just before. Without both steps the effect
        // would linger and the check below would fail.
        runEntryWith({});
        EXPECT_FALSE(row.shows()) << row.option << ": shows without it too: " << row.effect;
    }
    // Default settings and log level again, so tests that run later in this process do not inherit
    // those of the last row.
    base::settings::install({});
    base::logging::setLevel(base::logging::Level::info);
}

// Options with nothing in this build to act on yet (the engines, caches and
// LAN services that read them are not built).
const std::set<std::string_view> kWaiting = {
    "--no-safety",       "--decode-attn-quant", "--no-decode-attn-quant",
    "--ssm-checkpoint-stride", "--ssm-checkpoint-max", "--ssd-streaming", "--ssd-streaming-cache-experts", "--no-keel-mtp",
    "--lan-name",
};

// Keeps the tables complete: a new option fails here until it gets a row or is entered in the
// waiting list, and an option leaves that list when its row is added.
TEST(OptionEffects, EveryOptionHasARow) {
    // A multiset, so that two rows for one option count as two. It holds views, which stay valid
    // after the row vectors are gone because the option names are string literals; a name built at
    // run time would not.
    std::multiset<std::string_view> covered;
    // The rows are built but never judged here, so nothing has to exist at these paths.
    const ServerPaths server{"/models", "/server.log"};
    for (const auto& rows : {serverRows(server), modelRows(), ggufRows(), oneShotRows()})
        for (const Row& row : rows) covered.insert(row.option);
    for (const InProcessRow& row : inProcessRows()) covered.insert(row.option);
    for (std::string_view word : entry::optionWords()) {
        // Exactly one of the two sources must know the word. 0 means an option nobody covers; 2
        // means a doubled row, or an option that has a row and is still listed as waiting.
        EXPECT_EQ(covered.count(word) + kWaiting.count(word), 1u) << word;
    }
}

}  // namespace option_effects_test
