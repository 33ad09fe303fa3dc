/*
 * Answers a single prompt from start to end: opens the engine, encodes the prompt, syncs a fresh
 * session with it, then picks, prints and feeds back one token at a time. The token loop ends at
 * the end-of-sequence token or at maxTokens, and an error from opening, creating, syncing or
 * feeding ends the run at once.
 */
#include "engines/keel/keel_one_shot.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "engines/keel/arch_keel.h"
#include "keel/keel.h"

namespace engines::keel {
namespace {

// Writes by length, so a token's text may hold zero bytes or part of a character.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Milliseconds since the epoch with the lowest bit set, so the seed is never 0: 1000 becomes 1001
// and 1001 stays.
std::uint64_t clockSeed() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) | 1;
}

}  // namespace

base::Result<int> runOneShot(const std::string& file, const KeelSettings& settings, const std::string& prompt,
                             std::uint32_t maxTokens, float temperature, std::uint32_t contextSize) {
    auto engine = arch::keel::KeelEngine::open(file, openOptions(file, settings));
    if (!engine) {
        base::logging::err("[keel] engine open failed: {}", engine.error().name);
        return std::unexpected(engine.error());
    }
    const arch::keel::KeelEngine& keel = **engine;
    base::logging::info("[keel] engine ready (EOS={}, has_mtp={})", keel.eosToken(), keel.hasMtp());

    keel_tokens encoded{};
    keel_encode_chat_prompt(keel.handle(), nullptr, prompt.c_str(), 0, &encoded);
    const std::vector<std::uint32_t> tokens(encoded.items, encoded.items + encoded.length);
    keel_tokens_free(&encoded);
    base::logging::info("[keel] prompt: {} tokens", tokens.size());

    auto session = (*engine)->createSession(contextSize);
    if (!session) return std::unexpected(session.error());
    if (auto synced = (*session)->sync(tokens); !synced) return std::unexpected(synced.error());
    std::uint64_t rng = clockSeed();
    writeOut("\n");
    std::uint32_t generated = 0;
    while (generated < maxTokens) {
        const std::int32_t token = temperature <= 0.0f ? (*session)->argmax()
                                                       : (*session)->sample(temperature, 0, 1.0f, 0.05f, &rng);
        // Tested before the write, so the end token is neither printed, counted nor fed back.
        if (token == keel.eosToken()) break;
        writeOut(keel.tokenText(static_cast<std::uint32_t>(token)));
        // Standard output may be buffered; without the flush the answer would appear in blocks,
        // not token by token.
        std::fflush(stdout);
        ++generated;
        // The next choice depends on this token being in the session. On failure the text printed
        // so far stays on the output.
        if (auto fed = (*session)->eval(static_cast<std::uint32_t>(token)); !fed) return std::unexpected(fed.error());
    }
    writeOut("\n");
    std::fflush(stdout);
    base::logging::info("[keel] generated {} tokens (max={})", generated, maxTokens);
    return 0;
}

}  // namespace engines::keel
