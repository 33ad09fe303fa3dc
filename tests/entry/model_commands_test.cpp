// `pull`, `list` and `run` of the real binary, against a hub stand-in, and
// in a terminal under tmux as a person sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fixtures/child_process.h"
#include "fixtures/hub_server.h"
#include "fixtures/hub_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "fixtures/wait_for.h"
#include "process_support.h"

namespace model_commands_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace entry_test;

// A home folder and a hub stand-in serving org/repo (the tiny GGUF model).
class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::writeTinyModelHubRepo(hub_root_.path(), "org/repo");
        hub_ = std::make_unique<fixtures::HubServer>(hub_root_.path());
        hub_->redirectLargeFiles(true);
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", home_.path().string()}, {"HF_ENDPOINT", hub_->endpoint()}};
    }
    fs::path dest() const { return home_ / ".vantor/models/org/repo"; }

    fixtures::TempDir hub_root_, home_;
    std::unique_ptr<fixtures::HubServer> hub_;
};

TEST_F(ModelCommands, UnknownNamesShowTheAliasList) {
    for (const std::string name : {"gemma4:7b", "model.gguf", "org/../x"}) {
        for (const std::string command : {"pull", "run"}) {
            Outcome run = runVantor({command, name}, env());
            EXPECT_EQ(run.status, 1) << command << " " << name;
            EXPECT_THAT(run.err, ::testing::StartsWith("unknown model '" + name +
                                                       "'\nknown short names (or use any HuggingFace 'org/repo'):\n"));
            EXPECT_THAT(run.err, HasSubstr("\n  gemma4 (= gemma4:e4b) -> mlx-community/gemma-4-e4b-it-4bit\n"));
            EXPECT_THAT(run.err, ::testing::EndsWith("\na model on this machine: give its path, beginning with / or ./\n"));
        }
    }
    EXPECT_TRUE(hub_->requests().empty());
}

// A path written from the working folder is a local model, as an absolute one is.
TEST_F(ModelCommands, RelativePathsAreLocalModels) {
    fixtures::writeTinyLlamaGguf(home_ / "models" / "tiny.gguf");
    const std::string folder = (home_ / "models").string();
    struct Case {
        std::string argument, from;  // from: the working folder, under HOME
        std::string answer;          // standard error
        int status;
    };
    const Case cases[] = {
        {"./models/tiny.gguf", "", "model at " + folder + "/tiny.gguf\nrun it: vantor run ./models/tiny.gguf\n", 0},
        {"../tiny.gguf", "models/sub", "model at " + folder + "/tiny.gguf\nrun it: vantor run ../tiny.gguf\n", 0},
        {"./nothing", "", (home_ / "nothing").string() + " is not a model: pull takes a model name (gemma4, "
                                                         "org/repo) or the path of a model folder or .gguf file\n", 1},
    };
    fs::create_directories(home_ / "models" / "sub");
    for (const Case& c : cases) {
        auto environment = env();
        environment["PATH"] = "/usr/bin:/bin";
        const auto run = fixtures::runProcess(kBinary, {"pull", c.argument}, environment, home_ / c.from);
        EXPECT_EQ(run.status, c.status) << c.argument << "\n" << run.err;
        EXPECT_EQ(run.err, c.answer) << c.argument;
    }
    EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(ModelCommands, PulledModelIsListedAndServed) {
    Outcome pulled = runVantor({"pull", "org/repo", "ignored"}, env());
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "");
    EXPECT_THAT(pulled.err, ::testing::StartsWith("pulling manifest for org/repo\n3 files, 3 MB total\n"
                                                  "[1/3] pulling mtp/weights.safetensors (0 MB)\n"));
    EXPECT_THAT(pulled.err, ::testing::EndsWith("success: org/repo ready\nmodel at " + dest().string() +
                                                "\nrun it: vantor run org/repo\n"));
    EXPECT_FALSE(fs::exists(dest() / "README.md"));
    EXPECT_FALSE(fs::exists(dest() / "assets"));

    const std::size_t asked = hub_->requests().size();
    Outcome again = runVantor({"pull", "org/repo"}, env());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "model at " + dest().string() + "\nrun it: vantor run org/repo\n");
    Outcome local = runVantor({"pull", dest().string()}, env());
    EXPECT_EQ(local.status, 0);
    EXPECT_EQ(local.err, "model at " + dest().string() + "\nrun it: vantor run " + dest().string() + "\n");
    EXPECT_EQ(hub_->requests().size(), asked);

    Outcome listed = runVantor({"list"}, env());
    EXPECT_EQ(listed.status, 0);
    EXPECT_THAT(listed.out, ::testing::ContainsRegex("\norg/repo +chat +3 MB\n"));

    const std::string port = freePort();
    std::string models;
    Outcome served = runVantor({"serve", "--port", port}, env(), WhileServing{static_cast<std::uint16_t>(std::stoi(port)), [&] {
                                   models = httpGet(static_cast<std::uint16_t>(std::stoi(port)), "/v1/models");
                               }});
    EXPECT_TRUE(served.listened) << served.err;
    EXPECT_THAT(models, HasSubstr("\"org/repo\""));
}

// A local path has nothing to pull: anything but a model there is refused.
TEST_F(ModelCommands, PullOfALocalPathThatHoldsNoModelIsRefused) {
    for (const std::string path : {std::string("/etc/passwd"), home_.path().string(), std::string("/nonexistent/m")}) {
        Outcome run = runVantor({"pull", path}, env());
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.err, path + " is not a model: pull takes a model name (gemma4, org/repo) or the path of a "
                                  "model folder or .gguf file\n");
    }
    EXPECT_TRUE(hub_->requests().empty());
}

// A failed pull says what went wrong, as curl and the hub told it: each case
// runs at once beside the others (curl retries a name that does not resolve
// for a few seconds).
TEST_F(ModelCommands, FailedPullsSayWhatWentWrong) {
    hub_->requireToken("org/gated", "hf_right");
    fixtures::writeTinyModelHubRepo(hub_root_.path(), "org/gated");
    const std::string closed = "http://127.0.0.1:" + freePort();
    struct Case {
        std::string repo;
        std::map<std::string, std::string> env;  // over the fixture's own
        std::string line;                         // the failure line, after "error: "
    };
    const std::vector<Case> cases = {
        {"org/missing", {},
         "could not list org/missing: HTTP 404: no such repository (check the name); the hub said: Repository not "
         "found"},
        {"org/gated", {},
         "could not list org/gated: HTTP 401: this repository needs HF_TOKEN (a gated or private one); the hub "
         "said: Access to model org/gated is restricted. You must have access to it and be authenticated to access "
         "it. Please log in."},
        {"org/gated", {{"HF_TOKEN", "hf_wrong"}},
         "could not list org/gated: HTTP 401: the hub refused HF_TOKEN (check the token); the hub said: Access to "
         "model org/gated is restricted. You must have access to it and be authenticated to access it. Please log "
         "in."},
        {"org/repo", {{"HF_ENDPOINT", closed}},
         "could not list org/repo: cannot reach " + closed + " (Failed to connect to 127.0.0.1 port " +
             closed.substr(closed.rfind(':') + 1) + " after "},
        {"org/repo", {{"HF_ENDPOINT", "http://hub.invalid"}},
         "could not list org/repo: cannot reach http://hub.invalid (Could not resolve host: hub.invalid)"},
    };
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) {
        auto environment = env();
        for (const auto& [name, value] : c.env) environment[name] = value;
        runs.push_back(std::async(std::launch::async, [=] { return runVantor({"pull", c.repo}, environment); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        const Outcome run = runs[i].get();
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, ::testing::StartsWith("pulling manifest for " + cases[i].repo + "\nerror: " +
                                                   cases[i].line));
        // The failure line is the last: nothing repeats it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        EXPECT_THAT(run.err, Not(HasSubstr("PullFailed")));
    }
}

// Holds every request for one file of the hub stand-in until it goes away,
// so that a test acts while curl waits for that download.
class HeldDownload {
public:
    HeldDownload(fixtures::HubServer& hub, std::string target_end) : hub_(hub), state_(std::make_shared<State>()) {
        hub_.onRequest([state = state_, target_end](const fixtures::HubRequest& request) {
            if (!request.target.ends_with(target_end)) return;
            std::unique_lock lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldDownload() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
        hub_.onRequest(nullptr);
    }
    bool waitUntilHeld() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->held; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false, released = false;
    };
    fixtures::HubServer& hub_;
    std::shared_ptr<State> state_;
};

// Ctrl-C in the middle of a gated pull: SIGINT to the process group of
// vantor and its curl, as a terminal sends it. The token went with every
// request, and no file holds it afterwards.
TEST_F(ModelCommands, InterruptedPullLeavesNoFileWithTheToken) {
    const std::string token = "hf_secretTOKEN123";
    hub_->requireToken("org/repo", token);
    fixtures::TempDir tmp, logs;
    auto environment = env();
    environment.insert({{"HF_TOKEN", token}, {"TMPDIR", tmp.path().string()}, {"PATH", "/usr/bin:/bin"},
                        {"VANTOR_CACHE_LIMIT", "0"}});
    int wait_status = 0;
    {
        HeldDownload held(*hub_, fixtures::kTinyRepoBigFile);
        // setsid: a process group of its own, as a shell gives its foreground job.
        const pid_t pid = fixtures::startProcess("/usr/bin/setsid", {kBinary, "pull", "org/repo"}, environment,
                                                 logs / "out", logs / "err");
        const bool downloading = held.waitUntilHeld();
        ::kill(-pid, SIGINT);
        ::waitpid(pid, &wait_status, 0);
        ASSERT_TRUE(downloading) << fixtures::readFile(logs / "err");
    }
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGINT);
    const auto requests = hub_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().target.ends_with(fixtures::kTinyRepoBigFile));
    for (const auto& request : requests) {
        const auto header = request.headers.find("authorization");
        ASSERT_NE(header, request.headers.end()) << request.target;
        EXPECT_EQ(header->second, "Bearer " + token);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    const std::string said = fixtures::readFile(logs / "err");
    EXPECT_THAT(said, Not(HasSubstr(token)));
    // What was kept and how to go on.
    EXPECT_THAT(said, ::testing::EndsWith("\ninterrupted: what was downloaded is kept in " + dest().string() +
                                          " (a file cut short as .partial); run `vantor pull org/repo` again to "
                                          "resume\n"));
}

// A .partial that is already whole gets 416 on resume: the pull completes it
// when the 416's total is the partial's size and the listed one, and keeps
// reporting the error otherwise.
TEST_F(ModelCommands, ResumeAnswered416CompletesOnlyAWholePartial) {
    const std::string file = fixtures::kTinyRepoBigFile;
    const std::string served = fixtures::readFile(hub_root_ / "org/repo" / file);
    const auto listing = [&](std::size_t size) {
        return fmt::format(R"([{{"type":"file","path":"{}","size":{},"lfs":{{"size":{}}}}}])", file, size, size);
    };
    struct Case {
        const char* what;
        std::string partial;
        std::string listing;  // "" for the stand-in's own
        bool completes;
    };
    const Case cases[] = {
        {"whole", served, "", true},
        {"whole, the only file listed", served, listing(served.size()), true},
        {"longer than the file", served + "x", "", false},
        {"whole, but the listing is larger", served, listing(served.size() + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest());
        fixtures::writeFile(dest() / (file + ".partial"), c.partial);
        hub_ = std::make_unique<fixtures::HubServer>(hub_root_.path());
        hub_->redirectLargeFiles(true);
        if (!c.listing.empty()) hub_->replaceListing("org/repo", "", c.listing);
        Outcome run = runVantor({"pull", "org/repo"}, env());
        if (c.completes) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(fixtures::readFile(dest() / file) == served);
            EXPECT_FALSE(fs::exists(dest() / (file + ".partial")));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_THAT(run.err, HasSubstr("error: download failed for " + file +
                                           ": HTTP 416: the partial download does not match the file on the hub "
                                           "(delete it and rerun)\n"));
            EXPECT_THAT(run.err, Not(HasSubstr("PullFailed")));
            EXPECT_TRUE(fixtures::readFile(dest() / (file + ".partial")) == c.partial);
            EXPECT_FALSE(fs::exists(dest() / file));
        }
    }
}

TEST_F(ModelCommands, RunRefusesMediaModels) {
    struct Case {
        const char* model_type;
        std::vector<std::string> lines;  // after the first; empty when only the first is written
        const char* description;
    };
    const Case cases[] = {
        {"pictrel-klein", {"serve it for API/app use instead:", "  vantor --model \"{}\" --serve",
                           "  then POST /v1/images/generations"}, "an image generation model"},
        {"kokoro", {"serve it for API/app use instead:", "  vantor --model \"{}\" --serve",
                    "  then POST /v1/audio/speech (TTS) or /v1/audio/music-generations (music)"},
         "an audio generation model"},
        {"bert", {}, "an embedding encoder (use /v1/embeddings)"},
    };
    for (const Case& c : cases) {
        fixtures::TempDir folder;
        fixtures::writeFile(folder / "config.json", std::string(R"({"model_type":")") + c.model_type + "\"}");
        const std::string path = folder.path().string();
        Outcome run = runVantor({"run", path, "--port", freePort()}, env());
        std::string expected = "'" + path + "' is " + c.description +
                               " \u2014 `vantor run` starts a chat REPL, which it can't serve.\n";
        for (std::string line : c.lines) {
            if (const auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, path);
            expected += line + "\n";
        }
        EXPECT_EQ(run.status, 1) << c.model_type;
        EXPECT_EQ(run.err, expected);
    }
}

// A terminal of 200 columns under a private tmux server, running one shell command.
class Terminal {
public:
    Terminal(const std::string& command, const std::map<std::string, std::string>& env) : env_(env) {
        env_["PATH"] = "/usr/bin:/bin";
        env_["TERM"] = "xterm";
        tmux({"new-session", "-d", "-x", "200", "-y", "60", command});
    }
    ~Terminal() { tmux({"kill-server"}); }

    std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "0"}).out; }
    void keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"send-keys", "-t", "0"};
        args.insert(args.end(), keys.begin(), keys.end());
        tmux(args);
    }
    // Whether the text shows within the deadline.
    bool waitFor(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        return fixtures::waitFor([&] { return screen().find(text) != std::string::npos; }, deadline,
                                 std::chrono::milliseconds(100));
    }

private:
    fixtures::ProcessOutcome tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", (dir_ / "socket").string()});
        return fixtures::runProcess("/usr/bin/tmux", args, env_);
    }
    fixtures::TempDir dir_;
    std::map<std::string, std::string> env_;
};

// The command (its standard error into `err` when given), then its exit
// status on a line of its own, and the pane kept open.
std::string shellCommand(const std::vector<std::string>& args, const fs::path& err = {}) {
    std::string command = kBinary;
    for (const std::string& arg : args) command += " '" + arg + "'";
    if (!err.empty()) command += " 2>'" + err.string() + "'";
    return command + "; echo \"[exit $?]\"; sleep 600";
}

TEST_F(ModelCommands, PullInATerminalDrawsCurlsBar) {
    Terminal terminal(shellCommand({"pull", "org/repo"}), env());
    ASSERT_TRUE(terminal.waitFor("[exit ")) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_THAT(screen, HasSubstr("pulling manifest for org/repo\n3 files, 3 MB total\n"));
    EXPECT_THAT(screen, HasSubstr("[1/3] pulling mtp/weights.safetensors (0 MB)\n"));
    EXPECT_THAT(screen, HasSubstr("[3/3] pulling weights-extra.bin (3 MB)\n"));
    EXPECT_THAT(screen, HasSubstr("100.0%"));
    EXPECT_THAT(screen, HasSubstr("success: org/repo ready\n"));
    EXPECT_THAT(screen, HasSubstr("[exit 0]"));
}

TEST_F(ModelCommands, RunOnAnImageFolderInATerminal) {
    fixtures::TempDir folder;
    fixtures::writeFile(folder / "config.json", R"({"model_type":"pictrel-klein"})");
    Terminal terminal(shellCommand({"run", folder.path().string()}), env());
    ASSERT_TRUE(terminal.waitFor("[exit ")) << terminal.screen();
    const std::string path = folder.path().string();
    EXPECT_THAT(terminal.screen(),
                HasSubstr("'" + path + "' is an image generation model \u2014 `vantor run` starts a chat REPL, which "
                          "it can't serve.\nserve it for API/app use instead:\n  vantor --model \"" + path +
                          "\" --serve\n  then POST /v1/images/generations\n[exit 1]"));
}

// `run` downloads the model, serves it and chats; a blank line prompts again,
// and " /bye " or the end of input stops the server and frees the port.
TEST_F(ModelCommands, RunChatsInATerminalUntilTheUserLeaves) {
    bool first = true;  // downloads; the second run finds the model in place
    for (const std::vector<std::string>& leave : {std::vector<std::string>{" /bye ", "Enter"}, {"C-d"}}) {
        const std::string port = freePort();
        Terminal terminal(shellCommand({"run", "org/repo", "--ctx-size", "256", "--host", "127.0.0.1", "--port", port}),
                          env());
        ASSERT_TRUE(terminal.waitFor("\n>>> chat is live \u2014 /bye to exit\n>>> ")) << terminal.screen();
        EXPECT_EQ(terminal.screen().find("success: org/repo ready\n") != std::string::npos, first);
        first = false;
        terminal.keys({"  ", "Enter"});
        ASSERT_TRUE(terminal.waitFor("/bye to exit\n>>>   \n>>> ")) << terminal.screen();
        terminal.keys(leave);
        ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
        EXPECT_FALSE(portAnswers(static_cast<std::uint16_t>(std::stoi(port))));
    }
    EXPECT_TRUE(fs::exists(dest() / "tiny-llama.gguf"));
}

// The answer is greedy (--temp 0 sets the server's default): the random
// model's bytes, control characters among them, land on the screen the same
// way in every run.
TEST_F(ModelCommands, RunStreamsAnAnswerInATerminal) {
    const std::string port = freePort();
    Terminal terminal(shellCommand({"run", "org/repo", "--ctx-size", "256", "--temp", "0", "--host", "127.0.0.1",
                                    "--port", port}),
                      env());
    ASSERT_TRUE(terminal.waitFor(">>> chat is live \u2014 /bye to exit\n>>> ")) << terminal.screen();
    terminal.keys({"hello", "Enter"});
    ASSERT_TRUE(terminal.waitFor("tok/s]\n>>> ")) << terminal.screen();
    EXPECT_THAT(terminal.screen(), Not(HasSubstr("[server error")));
    terminal.keys({"/bye", "Enter"});
    ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
}

// How often `text` occurs in `screen`.
std::size_t occurrences(const std::string& screen, const std::string& text) {
    std::size_t count = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++count;
    return count;
}

// With a context of 32 tokens an answer fills what its prompt leaves, so from
// the second turn on the whole history no longer fits: the chat leaves out
// the oldest turns, says so once, and every turn still gets its answer.
TEST_F(ModelCommands, RunChatGoesOnPastTheContext) {
    const std::string port = freePort();
    Terminal terminal(shellCommand({"run", "org/repo", "--ctx-size", "32", "--temp", "0", "--host", "127.0.0.1",
                                    "--port", port}),
                      env());
    ASSERT_TRUE(terminal.waitFor(">>> chat is live \u2014 /bye to exit\n>>> ")) << terminal.screen();
    const std::vector<std::string> words = {"first", "second", "third"};
    for (std::size_t turn = 0; turn < words.size(); ++turn) {
        terminal.keys({words[turn], "Enter"});
        // The next prompt follows the answer.
        ASSERT_TRUE(fixtures::waitFor([&] { return occurrences(terminal.screen(), "\n>>> ") == turn + 3; },
                                      std::chrono::seconds(60), std::chrono::milliseconds(100)))
            << terminal.screen();
    }
    const std::string screen = terminal.screen();
    for (const std::string& word : words) EXPECT_THAT(screen, HasSubstr(">>> " + word + "\n"));
    EXPECT_EQ(occurrences(screen, "[context full: the oldest turns are left out from now on]\n"), 1u) << screen;
    EXPECT_THAT(screen, Not(HasSubstr("[server error")));
    terminal.keys({"/bye", "Enter"});
    ASSERT_TRUE(terminal.waitFor("[exit 0]")) << terminal.screen();
}

// The random model's greedy answer holds control characters: they show
// escaped. Ctrl-C during an answer stops it (the server finds the request
// closed) and the chat takes the next line; Ctrl-C at the prompt ends the
// run with the status of an interrupt. Standard error goes to a file, so
// that the screen shows the chat alone.
TEST_F(ModelCommands, RunChatCtrlCStopsTheAnswerThenLeaves) {
    const std::string port = freePort();
    fixtures::TempDir logs;
    const fs::path log = logs / "err";
    Terminal terminal(shellCommand({"run", "org/repo", "--ctx-size", "4096", "--temp", "0", "--host", "127.0.0.1",
                                    "--port", port, "--log-level", "info", "--log-file", "off"},
                                   log),
                      env());
    const auto prompts = [&] { return occurrences(terminal.screen(), "\n>>> "); };
    // What the screen shows after the user's line, up to the end of that line.
    const auto answer = [&](const std::string& line) {
        const std::string screen = terminal.screen();
        const auto at = screen.rfind(">>> " + line + "\n");
        if (at == std::string::npos) return std::string();
        const auto from = at + line.size() + 5;
        return screen.substr(from, screen.find('\n', from) - from);
    };
    const auto waitUntil = [](const std::function<bool()>& done) {
        return fixtures::waitFor(done, std::chrono::seconds(60), std::chrono::milliseconds(100));
    };
    ASSERT_TRUE(terminal.waitFor(">>> chat is live \u2014 /bye to exit\n>>> ")) << terminal.screen();
    ASSERT_EQ(prompts(), 2u);

    terminal.keys({"hello", "Enter"});
    ASSERT_TRUE(waitUntil([&] { return answer("hello").find("\\x") != std::string::npos; })) << terminal.screen();
    terminal.keys({"C-c"});
    ASSERT_TRUE(waitUntil([&] { return prompts() == 3; })) << terminal.screen();

    terminal.keys({"again", "Enter"});
    ASSERT_TRUE(waitUntil([&] { return !answer("again").empty(); })) << terminal.screen();
    terminal.keys({"C-c"});
    ASSERT_TRUE(waitUntil([&] { return prompts() == 4; })) << terminal.screen();
    EXPECT_THAT(terminal.screen(), Not(HasSubstr("[exit")));
    // The server finds each stopped answer's request closed and ends its generation.
    EXPECT_TRUE(waitUntil([&] { return occurrences(fixtures::readFile(log), "[client_disconnect]") == 2; }))
        << fixtures::readFile(log);

    terminal.keys({"C-c"});
    ASSERT_TRUE(terminal.waitFor("[exit 130]")) << terminal.screen();
    EXPECT_FALSE(portAnswers(static_cast<std::uint16_t>(std::stoi(port))));
}

}  // namespace model_commands_test
