// The real server binary as a process: exit statuses, standard output and
// standard error, the log file and the serve pre-flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "entry/main.h"
#include "fixtures/child_process.h"
#include "fixtures/dense_model.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/moe_model.h"
#include "fixtures/mtp_head.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "process_support.h"

namespace vantor_process_test {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace entry_test;

// The test harness tells a port's own listener from any other process.
TEST(VantorProcess, ListeningIsTheOwnersOnly) {
    Listener listener;
    // The port number alone must not be enough. The same port asked about with the parent process,
    // which does not hold this listener, has to come back false.
    EXPECT_TRUE(listensOn(::getpid(), listener.port()));
    EXPECT_FALSE(listensOn(::getppid(), listener.port()));
    // Copied out before the close, because the last check asks about this port once its listener
    // is gone.
    const std::uint16_t port = listener.port();
    listener.close();
    EXPECT_FALSE(listensOn(::getpid(), port));
}

TEST(VantorProcess, HelpGoesToStandardOutput) {
    // Help is also what an empty command line gives, and it wins over an unknown flag that follows
    // it, as in serve --help --bogus. A bad value ahead of it wins instead: --port abc --help is a
    // row of the error cases in CommandLineErrors.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"-h"}, {"--serve", "--help"}, {"serve", "--help", "--bogus"}}) {
        Outcome run = runVantor(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, entry::helpText());
        EXPECT_EQ(run.err, "");
    }
}

TEST(VantorProcess, VersionReport) {
    Outcome run = runVantor({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines;
    // Cuts the report at its line feeds. The line feed that ends the last line starts no further
    // entry, so "a\nb\n" gives two entries and the eight expected lines need eight line feeds.
    for (std::size_t start = 0; start < run.out.size();) {
        const std::size_t end = run.out.find('\n', start);
        lines.push_back(run.out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 8u) << run.out;
    EXPECT_EQ(lines[0], "vantor 26.8.6");
    // The MLX version is left open here, and ggml's is matched by shape only: digits and dots,
    // then an optional text in parentheses. The other lines are compared in full, so a change of
    // those versions has to be made here as well.
    EXPECT_THAT(lines[1], ::testing::StartsWith("mlx "));
    EXPECT_EQ(lines[2], "mlx-c fba4470b8907");
    EXPECT_EQ(lines[3], "nax off (requires M5-class GPU)");
    EXPECT_THAT(lines[4], ::testing::MatchesRegex("ggml [0-9.]+( \\(.+\\))?"));
    EXPECT_EQ(lines[5], "llama.cpp b10034");
    EXPECT_EQ(lines[6], "gguf 3");
    EXPECT_EQ(lines[7], "keel unknown");
}

TEST(VantorProcess, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the whole of standard error
    };
    // The rows sit on the edges of what the parser takes. 65536 is one past the highest port, 2Gb
    // fails on the case of its suffix and 1TB on a unit outside the list. Nine --model-dir flags
    // are one over the limit of eight, so the message names the ninth folder, i.
    const std::vector<Case> cases = {
        {{"--serve", "--port"},
         "unrecognized argument '--port' \u2014 this flag expects a value after it, or it is misspelled\n"},
        {{"--port", "abc", "--help"}, "--port: expected a whole number from 0 to 65535; got 'abc'\n"},
        {{"serve", "--port", "65536"}, "--port: expected a whole number from 0 to 65535; got '65536'\n"},
        {{"--model=x"},
         "unrecognized argument '--model=x' \u2014 flags take their value as a separate argument "
         "(--model <path>, not --model=<path>)\n"},
        {{"--model", "x", "y"}, "unrecognized argument 'y' \u2014 see --help for the flag list\n"},
        {{"--kv-quant", "3"}, "--kv-quant: expected one of {off, 4, 8, turbo2, turbo4}; got '3'\n"},
        {{"frob"}, "unknown command 'frob' (expected run, pull, list, or serve)\n"},
        {{"--model", "/nonexistent/m", "--serve"}, "--model /nonexistent/m: no such file or folder\n"},
        {{"run", "/nonexistent/m"}, "run /nonexistent/m: no such file or folder\n"},
        {{"pull"}, "usage: vantor pull <model>\n"},
        {{"run"}, "usage: vantor run <model> [options]\n"},
        {{"serve", "--prefix-cache-mem", "2Gb"},
         "--prefix-cache-mem: expected '<n>{MB,GB,KB}' or '0'/'off'; got '2Gb'\n"},
        {{"serve", "--prefix-cache-disk", "1TB"},
         "--prefix-cache-disk: expected '<n>{MB,GB,KB}' or '0'/'off'; got '1TB'\n"},
        {{"--max-resident-mem", "lots"}, "--max-resident-mem: expected '<n>{MB,GB,KB}' or 'auto'; got 'lots'\n"},
        {{"--llama-kv-quant", "q5"}, "--llama-kv-quant: expected off|q8|q4 (or 8/4), got 'q5'\n"},
        {{"--engine", "metal"}, "--engine: expected one of {auto, keel, llama}; got 'metal'\n"},
        {{"--kv-attn-mode", "sparse"}, "--kv-attn-mode: expected 'dense', 'fused' or 'auto'; got 'sparse'\n"},
        {{"--model-dir", "a", "--model-dir", "b", "--model-dir", "c", "--model-dir", "d", "--model-dir", "e",
          "--model-dir", "f", "--model-dir", "g", "--model-dir", "h", "--model-dir", "i"},
         "--model-dir: at most 8 folders (got one more: i)\n"},
    };
    for (const Case& c : cases) {
        // No row is given a port to wait for, so each process has to end by itself on the error,
        // even the rows that ask to serve.
        Outcome run = runVantor(c.args);
        // The first argument labels a failure. Every row needs at least one argument for front()
        // to be valid.
        EXPECT_EQ(run.status, 1) << c.args.front();
        EXPECT_EQ(run.err, c.err) << c.args.front();
        // Standard output must stay empty, so that a caller reading it through a pipe never takes
        // an error for an answer.
        EXPECT_EQ(run.out, "") << c.args.front();
    }
}

// A start-up error names what it concerns: a model folder without the
// config.json its loader reads gives that file's path.
TEST(VantorProcess, AStartUpErrorNamesItsFile) {
    fixtures::TempDir folder;
    // The folder exists and holds a weights file under transformer, so the check that gives "no
    // such file or folder" is passed and the start-up gets as far as reading config.json.
    fixtures::writeFile(folder / "transformer" / "weights.safetensors", "x");
    Outcome run = runVantor({"--model", folder.path().string(), "--serve", "--port", freePort()},
                            {{"HOME", folder.path().string()}});
    EXPECT_EQ(run.status, 1);
    // The error has to be the last line and to begin a line of its own. Progress lines may come
    // before it, which is why the whole text is not compared.
    EXPECT_THAT(run.err, ::testing::EndsWith("\nerror: FileNotFound: " + (folder / "config.json").string() + "\n"));
}

// A --kv-quant whose groups of 64 do not divide the model's heads (16
// values) would fail every request: serving, one prompt and `run` stop at
// start-up with the reason; a model of heads of 64 serves under it.
TEST(VantorProcess, KvQuantTheModelCannotTakeStopsStartUp) {
    fixtures::TempDir dir;
    const std::string small = (dir / "small").string(), whole = (dir / "whole").string();
    fixtures::writeDenseModel(small, fixtures::tinyLlamaSpec());
    fixtures::writeDenseModel(whole, fixtures::tinyHeadDim64Model());
    // The tail that all refusals share. The flag and its value as typed go in front of it, so
    // turbo2 reads "--kv-quant turbo2: the model's head size 16 is not a multiple of the group
    // 64".
    const std::string why = ": the model's head size 16 is not a multiple of the group 64\n";
    struct Case {
        std::vector<std::string> args;
        std::string line;  // the refusal; empty when the model serves
    };
    // The first three rows take the small model through the three ways of starting it. The last
    // one repeats the first with heads of 64 values, so only the head size separates the refusal
    // from the server that comes up.
    const std::vector<Case> cases = {
        {{"--model", small, "--serve", "--kv-quant", "4"}, "--kv-quant 4" + why},
        {{"--model", small, "--prompt", "Hi", "--max-tokens", "1", "--kv-quant", "turbo2"}, "--kv-quant turbo2" + why},
        {{"run", small, "--kv-quant", "8"}, "--kv-quant 8" + why},
        {{"--model", whole, "--serve", "--kv-quant", "4"}, ""},
    };
    for (const Case& c : cases) {
        const std::string port = freePort();
        std::vector<std::string> args = c.args;
        // The serving flags go to every row, so the one-prompt and run forms have to accept them
        // too. A fresh port for each row keeps one run from meeting the socket of the run before.
        args.insert(args.end(), {"--port", port, "--host", "127.0.0.1", "--log-file", "off"});
        // The refused rows get the wait for the port as well. That is what lets run.listened show
        // that the port was never opened, which the exit status alone would not tell.
        Outcome run = runVantor(args, {{"HOME", dir.path().string()}}, untilListening(port));
        if (c.line.empty()) {
            EXPECT_TRUE(run.listened) << run.err;
            EXPECT_EQ(run.status, 0) << run.err;
            continue;
        }
        EXPECT_FALSE(run.listened) << c.args.front();
        EXPECT_EQ(run.status, 1) << run.err;
        // The leading line feed demands that the refusal starts a line, so it cannot pass as the
        // tail of a longer message.
        EXPECT_THAT(run.err, HasSubstr("\n" + c.line)) << c.args.front();
        // The refusal must come before the tokenizer is loaded, not after the costly part of the
        // start-up.
        EXPECT_THAT(run.err, Not(HasSubstr("Loading tokenizer"))) << c.args.front();
        EXPECT_EQ(run.out, "") << c.args.front();
    }
}

// The buffer-pool cap is set and reported by the runs that use the pool
// (serving, one prompt), not by help, version, `list`, `pull` or a refused
// command line.
TEST(VantorProcess, CacheLimitLineOnlyWhereTheBufferPoolIsUsed) {
    fixtures::TempDir home;
    const std::filesystem::path model = home / "tiny.gguf";
    fixtures::writeTinyLlamaGguf(model);
    // The spaces around the number are deliberate: the value has to be read in spite of them.
    // 1073741824 bytes divided by 1048576 give the 1024 MB expected below.
    const std::map<std::string, std::string> env = {{"VANTOR_CACHE_LIMIT", " 1073741824 "},
                                                    {"HOME", home.path().string()}};
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {"list"}, {"pull"}, {"--port", "abc"}, {"frob"}}) {
        // The variable is set for these runs too, so a missing line means that the cap was not
        // touched, not that there was nothing to apply. The exit status is left out, since the
        // rows mix successes with refusals.
        EXPECT_THAT(runVantor(args, env).err, Not(HasSubstr("[mem]"))) << args.front();
    }
    // Stops after "(was " because the earlier cap that follows is not fixed by this test.
    const std::string line = "[mem] MLX buffer-pool cap 1024 MB (was ";
    const std::string port = freePort();
    Outcome served = runVantor({"serve", "--port", port, "--host", "127.0.0.1", "--log-file", "off"}, env,
                               untilListening(port));
    EXPECT_TRUE(served.listened) << served.err;
    // The line has to be the very first on standard error, ahead of all other start-up output.
    EXPECT_THAT(served.err, ::testing::StartsWith(line));
    // No tokens are needed: the cap is reported at start-up, so a limit of 0 keeps the run short
    // and still gives the line.
    Outcome answered = runVantor({"--model", model.string(), "--prompt", "Hi", "--max-tokens", "0"}, env);
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_THAT(answered.err, ::testing::StartsWith(line));
}

TEST(VantorProcess, ServeWritesAPrivateLogFileAndExitsCleanly) {
    fixtures::TempDir home;
    const std::string port = freePort();
    Outcome run = runVantor({"serve", "--port", port, "--host", "0.0.0.0"}, {{"HOME", home.path().string()}},
                            untilListening(port));
    EXPECT_TRUE(run.listened) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const auto folder = home / ".vantor/logs";
    const auto log = folder / ("vantor-" + port + ".log");
    EXPECT_THAT(run.err, HasSubstr("Logging to " + log.string() + " (rotates at 32 MB)\n"));
    EXPECT_THAT(run.err, HasSubstr("Listening on 0.0.0.0:" + port +
                                   " \u2014 reachable by every device on the network this machine is on.\n"
                                   "Restrict to this machine with --host 127.0.0.1 (the default without --host and "
                                   "--lan-share).\n"));
    // Every line after the file opened is in the file too.
    const std::string file = fixtures::readFile(log);
    // Both sides start at the "Logging to" line and are compared to the end, byte for byte.
    // Whatever was printed before the file was opened is on standard error only and is cut off
    // here.
    EXPECT_EQ(run.err.substr(run.err.find("Logging to")), file);
    struct stat info {};
    // Fatal, as the mode read next has no meaning when stat fails.
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner and nothing for others. The folders need 0700, since entering a folder takes the
    // execute bit.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The outer folder is created on the way to the logs folder, so it is checked separately: both
    // levels have to be private.
    ASSERT_EQ(::stat((home / ".vantor").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The server stays on this machine unless --host or --lan-share says
// otherwise, and every bind other machines can reach is warned about.
TEST(VantorProcess, DefaultBindAndOpenNetworkWarning) {
    fixtures::TempDir home;
    const std::string warning = "reachable by every device";
    const std::string loopback = "0100007F", any = "00000000";  // as /proc/net/tcp writes them
    struct Case {
        std::vector<std::string> extra;
        bool warns;
        std::string address;  // empty: an address of another machine, which cannot be bound here
    };
    const std::vector<Case> cases = {
        {{}, false, loopback},
        {{"--host", "127.0.0.1"}, false, loopback},
        {{"--host", "0.0.0.0"}, true, any},
        {{"--host", "192.168.1.20"}, true, ""},
        {{"--lan-share", "all"}, true, any},  // sharing needs every interface
        {{"--lan-share", "all", "--host", "127.0.0.1"}, false, loopback},
        {{"--lan-share", ""}, false, loopback},  // an empty share list is no share
    };
    for (const Case& c : cases) {
        const std::string port = freePort();
        std::vector<std::string> args{"--serve", "--log-file", "off", "--port", port};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string bound;
        WhileServing serving = untilListening(port);
        // The socket can be looked up only while the server is up, so the hook stores its address
        // in bound and the comparison waits until the process has ended.
        serving.check = [&] { bound = findListeningSocket(serving.port).local; };
        // The row without an address gets no hook, because its server never listens. It must end
        // by itself with status 1, and its warning must still be printed, so the warning comes
        // before the failed bind.
        Outcome run = runVantor(args, {{"HOME", home.path().string()}},
                                c.address.empty() ? std::nullopt : std::optional(serving));
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        EXPECT_EQ(run.status, c.address.empty() ? 1 : 0) << run.err;
        // The port follows the address as four upper-case hexadecimal digits: a server on loopback
        // port 8080 is listed as 0100007F:1F90.
        if (!c.address.empty()) EXPECT_EQ(bound, c.address + ":" + fmt::format("{:04X}", std::stoi(port)));
        if (c.warns) EXPECT_THAT(run.err, HasSubstr(warning));
        else EXPECT_THAT(run.err, Not(HasSubstr(warning)));
    }
    // --log-file off: no file was written anywhere under HOME.
    EXPECT_FALSE(std::filesystem::exists(home / ".vantor"));
}

TEST(VantorProcess, BusyPortStopsBeforeServing) {
    fixtures::TempDir home;
    // Holds the port for the whole test, so the server finds it taken however early or late it
    // looks.
    Listener listener;
    const std::string port = std::to_string(listener.port());
    Outcome run = runVantor({"serve", "--host", "127.0.0.1", "--port", port}, {{"HOME", home.path().string()}});
    EXPECT_EQ(run.status, 1);
    const std::string lines = "Port " + port +
                              " is already in use \u2014 another vantor instance may be running.\n"
                              "Stop it first (pkill -f vantor) or use a different port (--port " +
                              std::to_string(listener.port() + 1) + ").\n";
    EXPECT_THAT(run.err, ::testing::EndsWith(lines));
    // The same ending is expected in the log file, which means that the file is opened before the
    // port is probed. Moving the probe ahead of it would lose the reason from the log.
    EXPECT_THAT(fixtures::readFile(home / ".vantor/logs" / ("vantor-" + port + ".log")), ::testing::EndsWith(lines));
    // The model folders were scanned before the port was probed; a new HOME has
    // no models folder yet, which is no failed scan.
    const std::string root = (home / ".vantor/models").string();
    // One unbroken piece of text fixes the order: the note on the missing folder, the count of 0,
    // then the refusal directly after it with no other line between.
    EXPECT_THAT(run.err, HasSubstr("no models yet under " + root + " (no such folder)\nDiscovered 0 model(s) under " +
                                   root + ":\n" + lines));
    EXPECT_THAT(run.err, Not(HasSubstr("scan failed")));
}

TEST(VantorProcess, LogFileChoices) {
    fixtures::TempDir dir;
    // No HOME and no --log-file: no file and nothing said about it.
    const std::string port = freePort();
    // The environment is given as an empty map, so the server sees no HOME to derive a default log
    // path from.
    Outcome no_home = runVantor({"serve", "--port", port, "--host", "127.0.0.1"}, {}, untilListening(port));
    EXPECT_EQ(no_home.status, 0);
    EXPECT_THAT(no_home.err, Not(HasSubstr("Logging to")));
    EXPECT_THAT(no_home.err, Not(HasSubstr("log file")));

    // A path of 1,024 bytes is refused with a warning; serving goes on.
    const std::string long_path = (dir.path() / std::string(1024, 'x')).string().substr(0, 1024);
    const std::string port2 = freePort();
    Outcome too_long = runVantor({"--serve", "--log-file", long_path, "--port", port2, "--host", "127.0.0.1"}, {},
                                 untilListening(port2));
    EXPECT_EQ(too_long.status, 0);
    // The warning names the path in full and says that logging goes on to standard error only. The
    // status of 0 above shows that a log file that cannot be opened does not stop the server.
    EXPECT_THAT(too_long.err, HasSubstr("could not open log file " + long_path + ": InvalidLogPath (stderr only)\n"));

    // An explicit path, folders created on the way; outside serve mode no file is opened.
    const auto explicit_path = dir / "logs/a/server.log";
    const std::string port3 = freePort();
    Outcome serve = runVantor({"--serve", "--log-file", explicit_path.string(), "--port", port3, "--host", "127.0.0.1"},
                              {}, untilListening(port3));
    EXPECT_EQ(serve.status, 0);
    EXPECT_THAT(fixtures::readFile(explicit_path), ::testing::StartsWith("Logging to " + explicit_path.string()));
    const auto unused = dir / "unused.log";
    // The outcome is dropped on purpose. Only the absence of the file matters, whatever becomes of
    // a model path like m.
    runVantor({"--model", "m", "--log-file", unused.string()});
    EXPECT_FALSE(std::filesystem::exists(unused));
}

TEST(VantorProcess, ServesAGgufFileUntilSigterm) {
    fixtures::TempDir dir;
    fixtures::writeTinyLlamaGguf(dir / "Tiny-Q8_0.gguf");
    const std::string port = freePort();
    // Filled by the hook while the server runs and checked after it has ended, so they have to
    // outlive the call of runVantor.
    std::string health, models, metrics, chat;
    WhileServing serving{static_cast<std::uint16_t>(std::stoi(port)), [&] {
                             health = httpGet(std::stoi(port), "/health");
                             models = httpGet(std::stoi(port), "/v1/models");
                             chat = httpPostJson(std::stoi(port), "/v1/chat/completions",
                                                 R"({"messages":[{"role":"user","content":"Hello"}],"max_tokens":4,"temperature":0})");
                             // Asked for last, so that the counter already includes the chat
                             // answer: its 4 completion tokens are the 4 expected in
                             // vllm:generation_tokens_total.
                             metrics = httpGet(std::stoi(port), "/metrics");
                         }};
    Outcome run = runVantor({"--model", (dir / "Tiny-Q8_0.gguf").string(), "--serve", "--port", port, "--host",
                             "127.0.0.1", "--log-file", "off", "--metrics", "--max-concurrent", "4"},
                            {}, serving);
    // Fatal, because the stored replies say nothing about a server that never listened.
    ASSERT_TRUE(run.listened) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(health, ::testing::StartsWith("HTTP/1.1 200"));
    // The id is the file name without its .gguf ending.
    EXPECT_THAT(models, HasSubstr("\"id\":\"Tiny-Q8_0\""));
    EXPECT_THAT(models, HasSubstr("\"state\":\"ready\""));
    EXPECT_THAT(chat, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(chat, HasSubstr("\"object\":\"chat.completion\""));
    EXPECT_THAT(chat, HasSubstr("\"completion_tokens\":4"));
    EXPECT_THAT(metrics, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(metrics, HasSubstr("vllm:generation_tokens_total 4"));
    EXPECT_THAT(run.err, HasSubstr("[gguf] engine: llama (arch=llama, keel-lora=false)\n"));
    // No flag sets the context size here or the two limits in the registry line below, so these
    // lines also pin the defaults.
    EXPECT_THAT(run.err, HasSubstr("[args] serve: 127.0.0.1:" + port + ", ctx-size=8192\n"));
    EXPECT_THAT(run.err, HasSubstr("[registry] max_resident_models=3, max_resident_mem=unlimited\n"));
}

TEST(VantorProcess, ServesHeadlessFromAModelFolder) {
    fixtures::TempDir dir;
    std::filesystem::create_directories(dir / "tinyllama");
    // The model lies one level below the folder that is passed as --model-dir, so the scan has to
    // look into subfolders to find it.
    fixtures::writeTinyLlamaGguf(dir / "tinyllama" / "tinyllama.gguf");
    const std::string port = freePort();
    std::string models, metrics;
    WhileServing serving{static_cast<std::uint16_t>(std::stoi(port)), [&] {
                             models = httpGet(std::stoi(port), "/v1/models");
                             metrics = httpGet(std::stoi(port), "/metrics");
                         }};
    Outcome run = runVantor({"serve", "--model-dir", dir.path().string(), "--port", port, "--host", "127.0.0.1",
                             "--log-file", "off"},
                            {}, serving);
    ASSERT_TRUE(run.listened) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(models, HasSubstr("\"id\":\"tinyllama\""));
    // This server is started without --metrics, and the endpoint answers 503 rather than 404.
    // ServesAGgufFileUntilSigterm passes the flag and gets 200.
    EXPECT_THAT(metrics, ::testing::StartsWith("HTTP/1.1 503"));
    // The size is printed with one decimal, so this tiny file shows as 0.0 GB. It is still counted
    // and listed.
    EXPECT_THAT(run.err, HasSubstr("Discovered 1 model(s) under " + dir.path().string() + ":\n  - tinyllama (0.0 GB)\n"));
    EXPECT_THAT(run.err, HasSubstr("vantor 26.8.6 (headless \u2014 models load on demand)\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("Headless: no models under --model-dir")));
}

// Without --serve or --prompt a GGUF model ends with status 2 after its engine was chosen.
TEST(VantorProcess, GgufEngineChoiceAndOfflineRefusal) {
    fixtures::TempDir dir;
    fixtures::writeTinyLlamaGguf(dir / "tiny.gguf");
    // Writes a file with nothing but its architecture and, on request, the output_lora_rank key.
    // Both files name deepseek4, so that key alone moves the choice from llama to keel.
    auto writeArch = [&](const std::string& name, bool lora) {
        fixtures::GgufWriter writer;
        writer.set("general.architecture", fixtures::GgufValue::str("deepseek4"));
        if (lora) writer.set("deepseek4.attention.output_lora_rank", fixtures::GgufValue::u32(64));
        writer.write(dir / name);
    };
    writeArch("ds4-lora.gguf", true);
    writeArch("ds4-plain.gguf", false);
    {
        // The enclosing braces close the stream, and so flush the text to disk, before a server
        // process opens the file.
        std::ofstream junk(dir / "junk.gguf");
        junk << "not a gguf file at all";
    }
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The last row takes the tiny file, which goes to llama in the first row, and forces keel on
    // it: the flag overrides what the metadata says. A file whose metadata cannot be read falls
    // back to llama instead of ending the run there.
    const std::vector<Case> cases = {
        {{"--model", (dir / "tiny.gguf").string()}, "[gguf] engine: llama (arch=llama, keel-lora=false)"},
        {{"--model", (dir / "ds4-lora.gguf").string()}, "[gguf] engine: keel (arch=deepseek4, keel-lora=true)"},
        {{"--model", (dir / "ds4-plain.gguf").string()}, "[gguf] engine: llama (arch=deepseek4, keel-lora=false)"},
        {{"--model", (dir / "junk.gguf").string()}, "[gguf] route: metadata read failed (BadMagic); defaulting to llama"},
        {{"--model", (dir / "tiny.gguf").string(), "--engine", "keel"}, "[gguf] engine: keel (forced via --engine)"},
    };
    for (const Case& c : cases) {
        Outcome run = runVantor(c.args);
        // Status 2 separates the missing --prompt from the start-up errors, which end with 1.
        EXPECT_EQ(run.status, 2) << c.line;
        // The comparison is of the whole text, so nothing else may be printed, such as a line from
        // loading the model.
        EXPECT_EQ(run.err, c.line + "\nGGUF offline mode requires --prompt <text>\n");
    }
    // Serving opens the file on the keel engine at start-up: a file it
    // cannot open ends the server with the engine's line and the adapter's.
    Outcome keel = runVantor({"--model", (dir / "ds4-lora.gguf").string(), "--serve", "--port", freePort(), "--host",
                              "127.0.0.1", "--log-file", "off"},
                             {{"HOME", dir.path().string()}, {"KEEL_LOCK_FILE", (dir / "keel.lock").string()}});
    EXPECT_EQ(keel.status, 1);
    EXPECT_THAT(keel.err, HasSubstr("(keel engine, GGUF backend)"));
    EXPECT_THAT(keel.err, HasSubstr("keel: required metadata key is missing: deepseek4.block_count\n"));
    EXPECT_THAT(keel.err, HasSubstr("[keel] keel_engine_open rc=1 model=" + (dir / "ds4-lora.gguf").string()));
    EXPECT_THAT(keel.err, HasSubstr("could not load the model: EngineOpenFailed"));
}

// One prompt answered by llama.cpp: the answer between two line feeds on
// standard output, the progress on standard error.
TEST(VantorProcess, AnswersOnePromptWithAGgufFile) {
    fixtures::TempDir dir;
    const std::filesystem::path file = dir / "tiny.gguf";
    fixtures::writeTinyLlamaGguf(file);
    // A path relative to the folder the server starts in names the same file.
    const std::string relative = std::filesystem::relative(file).string();
    Outcome greedy = runVantor({"--model", relative, "--prompt", "Hello there", "--max-tokens", "5"});
    ASSERT_EQ(greedy.status, 0) << greedy.err;
    EXPECT_THAT(greedy.out, ::testing::MatchesRegex("\n.+\n"));
    // One piece of text, so the four lines must follow each other in this order. The model line
    // shows the full path although the argument was relative.
    EXPECT_THAT(greedy.err, HasSubstr("[gguf] engine: llama (arch=llama, keel-lora=false)\n"
                                      "vantor 26.8.6 (llama.cpp engine, GGUF backend)\n"
                                      "[llama] backend: CPU, model: " + file.string() + "\n"
                                      "[llama] engine ready (EOS=278, n_vocab=285)\n"));
    EXPECT_THAT(greedy.err, ::testing::EndsWith("[llama] generated 5 tokens (max=5)\n"));

    // Below a temperature of 0.01 decoding stays greedy.
    Outcome cool = runVantor({"--model", file.string(), "--prompt", "Hello there", "--max-tokens", "5", "--temp", "0.005"});
    // Equal text is a fair test because greedy decoding picks the same tokens on each run. A
    // temperature of 0.005 that sampled could give another answer.
    EXPECT_EQ(cool.out, greedy.out);

    Outcome none = runVantor({"--model", file.string(), "--prompt", "Hello there", "--max-tokens", "0"});
    EXPECT_EQ(none.status, 0);
    // With no tokens only the two line feeds that frame the answer are left. It is still a
    // success, not an error.
    EXPECT_EQ(none.out, "\n\n");
    EXPECT_THAT(none.err, HasSubstr("[llama] generated 0 tokens (max=0)\n"));
}

// The prompt is wrapped in the file's chat template; a file without one gets the raw text.
TEST(VantorProcess, GgufPromptWithoutAChatTemplateIsTheRawText) {
    fixtures::TempDir dir;
    fixtures::TinyLlamaSpec plain;
    // The default spec writes a chat template, so the two files differ in this one setting.
    plain.chatTemplate = false;
    fixtures::writeTinyLlamaGguf(dir / "templated.gguf");
    fixtures::writeTinyLlamaGguf(dir / "plain.gguf", plain);
    auto promptLine = [&](const std::string& name) {
        Outcome run = runVantor({"--model", (dir / name).string(), "--prompt", "Hello there", "--max-tokens", "1"});
        EXPECT_EQ(run.status, 0) << run.err;
        const auto at = run.err.find("[llama] prompt: ");
        // Returns the line without its line feed. If the marker is absent the result is empty, so
        // the comparison fails with a readable text instead of substr throwing on npos.
        return at == std::string::npos ? std::string() : run.err.substr(at, run.err.find('\n', at) - at);
    };
    // The tiny vocabulary spells "Hello there" in 3 tokens (with the start token); the
    // template adds the role markers around it.
    EXPECT_EQ(promptLine("plain.gguf"), "[llama] prompt: 3 tokens");
    // The template accounts for 18 of these 21 tokens, the other 3 being the text counted above.
    EXPECT_EQ(promptLine("templated.gguf"), "[llama] prompt: 21 tokens");
}

}  // namespace vantor_process_test

namespace vantor_process_test {

// One prompt answered by a model folder with its own MTP head (given by a
// relative path): the head drafts, and the answer is the one plain decoding
// gives with --no-mtp.
TEST(VantorProcess, AnswersOnePromptWithAnMtpHead) {
    fixtures::TempDir dir;
    fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    trunk.accept_all = true;
    fixtures::writeMoeModel(dir / "pair", trunk);
    // The head is written into the trunk's own folder and from the same spec. No flag names it in
    // the first run, so the server has to find it there.
    fixtures::writeMtpSidecar(dir / "pair", "mtp.safetensors", trunk, {.accept_all = true});
    const std::string relative = std::filesystem::relative(dir / "pair").string();
    Outcome mtp = runVantor({"--model", relative, "--prompt", "Hello there", "--max-tokens", "24"});
    ASSERT_EQ(mtp.status, 0) << mtp.err;
    EXPECT_THAT(mtp.err, HasSubstr("MTP head ready (depth=6).\n"));
    // Times, rates and accept counts change from run to run and are matched by pattern. The 24
    // tokens are fixed, so drafting several at once must not overshoot --max-tokens.
    EXPECT_THAT(mtp.err, ::testing::ContainsRegex("Decode \\(mtp\\): [0-9]+ms \\(24 tokens, [0-9.]+ tok/s; mtp accept="
                                                  "[0-9]+/[0-9]+ attempts, avg [0-9.]+ tokens/attempt\\)\n"));
    EXPECT_THAT(mtp.err, HasSubstr("  [spec-stats] mode=mtp attempts="));
    // The same folder with the head still in it: --no-mtp alone has to turn drafting off.
    Outcome plain = runVantor({"--model", relative, "--prompt", "Hello there", "--max-tokens", "24", "--no-mtp"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_THAT(plain.err, Not(HasSubstr("Decode (mtp)")));
    // Standard output goes on with statistics from "Prompt: " onwards, and those hold timings that
    // differ between the two runs. Only the text ahead of them can be compared.
    const auto answer = [](const std::string& out) { return out.substr(0, out.find("Prompt: ")); };
    EXPECT_EQ(answer(mtp.out), answer(plain.out));
    EXPECT_THAT(mtp.out, HasSubstr("Generation: 24 tokens,"));
}

}  // namespace vantor_process_test
