// POST /v1/embeddings with 64 inputs to the server binary (request parsing,
// tokenization, the scheduler's inference thread, pooling and the JSON reply)
// against the embeddings batch called directly in this process on the same
// model and token lists (the anchor). Both take the best of their rounds;
// the ratio is anchor time / endpoint time (1.0: the endpoint adds nothing).
//
//   bench_embeddings_endpoint [rounds=5] [words per input=24]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/entry/process_support.h"
#include "fixtures/bert_model.h"
#include "fixtures/temp_dir.h"
#include "generate/embeddings.h"
#include "models/model.h"
#include "tokenizer/tokenizer.h"
#include "transformer/bert_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
// The batch size on both sides of the comparison: texts() builds this many strings, and they
// become the anchor's token lists as well as the request's input array.
constexpr int kInputs = 64;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One HTTP exchange on a fresh connection; the whole answer.
std::string post(std::uint16_t port, const std::string& path, const std::string& body) {
    // A new connection for each call, so connecting is part of every timed round. The answer is
    // complete only when recv returns 0, which means a round lasts until the server closes the
    // connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // An empty answer lacks the 200 status line main looks for, so a refused connection ends
        // up in the same failure path as an HTTP error.
        return {};
    }
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A view into request, which has to stay alive and unchanged until the loop has sent
    // everything.
    std::string_view rest = request;
    while (!rest.empty()) {
        // send may take only part of a large body, so the loop drops what was accepted and sends
        // the rest. MSG_NOSIGNAL makes a closed peer an error return here, where SIGPIPE would end
        // the process.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// Builds the inputs without randomness, so every run measures the same text. Lengths cycle through
// words down to words - 4 (24, 23, 22, 21, 20 by default), which gives the batch unequal rows.
// Input 1 starts at index 7 and steps by 3 modulo 17: "dog far green". With at least 5 words no
// two of the 64 inputs are equal, since start word and length repeat together only every 85
// inputs.
std::vector<std::string> texts(int words) {
    static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and",
                                   "runs", "far", "away", "into", "green", "hills", "at", "dawn"};
    std::vector<std::string> out;
    for (int i = 0; i < kInputs; ++i) {
        std::string text;
        for (int w = 0; w < words - (i % 5); ++w) {
            if (!text.empty()) text += ' ';
            text += kWords[(i * 7 + w * 3) % std::size(kWords)];
        }
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int words = argc > 2 ? std::atoi(argv[2]) : 24;
    const fixtures::BertGeometry g = fixtures::miniLmGeometry();
    fixtures::TempDir dir;
    const std::string folder = (dir.path() / "bert").string();
    fixtures::writeBertModelFolder(folder, g, "mean");
    const std::vector<std::string> inputs = texts(words);

    // The anchor: the batch on this process's own copy of the model.
    auto config = model::parseConfig(folder);
    auto weights = model::loadWeightsOpt(folder, false);
    auto tok = tokenizer::loadTokenizer(folder);
    // All three results are dereferenced below, so a failed load has to end the run here.
    if (!config || !weights || !tok) return 1;
    auto model = transformer::initBertTransformer(*config, *weights);
    if (!model) return 1;
    std::vector<std::vector<std::uint32_t>> ids;
    // Tokenized ahead of the timer: the anchor's time holds the batch alone, while the endpoint
    // pays for tokenization in each request.
    for (const std::string& text : inputs) ids.push_back(tok->encode(text));
    (void)generate::computeEmbeddingsBatch(*model, ids);  // warm-up
    // Larger than any real round, so the first measurement replaces it.
    double direct = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto t = Clock::now();
        if (!generate::computeEmbeddingsBatch(*model, ids)) return 1;
        direct = std::min(direct, since(t));
    }

    // The endpoint of the server binary serving the same folder.
    const std::uint16_t port = entry_test::freePortNumber();
    // The server gets its own copy of the model from the same folder. PATH falls back to an empty
    // string because getenv returns null for an unset variable.
    const pid_t server = fixtures::startProcess(entry_test::kBinary,
                                                {"--model", folder, "--serve", "--port", std::to_string(port), "--host",
                                                 "127.0.0.1", "--log-file", "off"},
                                                {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}},
                                                dir.path() / "out", dir.path() / "err");
    // Polls every 20 ms until the port answers, for at most 30 seconds. Running out of time is not
    // handled here: the warm-up request then fails and the run ends through the status check
    // below.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!entry_test::portAnswers(port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string body = nlohmann::json{{"input", inputs}}.dump();
    std::string answer = post(port, "/v1/embeddings", body);  // warm-up
    double endpoint = 1e30;
    // The condition tests the previous answer, at first the warm-up's. A failure therefore stops
    // the rounds and leaves the failing answer in place for the error message.
    for (int r = 0; r < rounds && answer.starts_with("HTTP/1.1 200"); ++r) {
        const auto t = Clock::now();
        answer = post(port, "/v1/embeddings", body);
        endpoint = std::min(endpoint, since(t));
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // Checked only after the server has been stopped and reaped, so a failed run leaves no child
    // process behind. It also keeps the 1e30 start value from being printed when the warm-up
    // failed.
    if (!answer.starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "the endpoint failed: %.200s\n", answer.c_str());
        return 1;
    }

    std::printf("embeddings endpoint: %d inputs of ~%d words, hidden %d, %d layers, best of %d\n", kInputs, words,
                g.hidden, g.layers, rounds);
    std::printf("  POST /v1/embeddings   %8.2f ms\n", endpoint * 1e3);
    std::printf("  batch called directly %8.2f ms  (anchor)\n", direct * 1e3);
    // For example, 8 ms direct against 10 ms through the endpoint gives 0.800.
    std::printf("  ratio                 %8.3f  (anchor / endpoint)\n", direct / endpoint);
    return 0;
}
