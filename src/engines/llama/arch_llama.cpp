/*
 * Wraps the flat C shim over llama.cpp in an engine that owns the model handle and sessions that
 * each own a context. Opening checks the file first; sessions are then created from the engine and
 * keep it alive. A session mirrors its context's tokens in history_ and marks with prefilled_ how
 * many leading ones came from prompt prefills, and sync relies on both to decide what to reuse.
 * Whatever changes the context must therefore change these two with it.
 */
#include "engines/llama/arch_llama.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "base/switches.h"
#include "engines/llama/gguf_check.h"
#include "llama_shim/llama_shim.h"
#include "models/files.h"

namespace arch::llama {

namespace {

constexpr std::size_t kErrCap = 256;
// Every layer on the GPU (there is none here: llama.cpp then runs on the CPU).
constexpr std::int32_t kAllLayers = 999;

// Reads at most kErrCap bytes, so a message that fills the buffer without a final zero doesn't run
// past its end.
std::string errText(const char* buf) { return std::string(buf, strnlen(buf, kErrCap)); }

}  // namespace

std::uint32_t kvQuantTypeCode(base::settings::LlamaKvQuant quant) {
    switch (quant) {
        case base::settings::LlamaKvQuant::library_default: return 0;
        case base::settings::LlamaKvQuant::q8_0: return 8;
        case base::settings::LlamaKvQuant::q4_0: return 2;
    }
    // Reached only by a value outside the enumeration, which then counts as the library default.
    return 0;
}

// VANTOR_LLAMA_THREADS, a positive count, caps llama.cpp's threads (the shim
// otherwise runs every physical core).
static void applyThreadSwitch() {
    const std::optional<std::string>& text = base::switches().llama_threads;
    if (!text) return;
    std::int32_t n = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, n);
    // The whole text must be a number that fits: "8" sets 8 threads, while "8x", "0", "-2" and an
    // overflowing count leave the shim's choice alone.
    if (ec == std::errc() && at == end && n > 0) vantor_llama_set_threads(n);
}

// The file checked for what llama.cpp would take on trust. Errors:
// EngineOpenFailed, its detail the path and what is wrong.
static base::Result<void> checkFile(const std::string& path) {
    auto file = files::RegularFile::open(path);
    if (!file) return base::fail("EngineOpenFailed", path + ": " + file.error().name);
    auto checked = gguf_check::checkModelFile(file->fd());
    if (!checked) {
        const base::Error& e = checked.error();
        return base::fail("EngineOpenFailed", path + ": " + (e.detail.empty() ? e.name : e.detail));
    }
    return {};
}

base::Result<std::shared_ptr<LlamaEngine>> LlamaEngine::open(const std::string& path) {
    if (auto checked = checkFile(path); !checked) {
        base::logging::err("[llama] refusing the model file: {}", base::logging::escaped(checked.error().detail));
        return std::unexpected(checked.error());
    }
    // Comes before the open call, so the cap is already set when the shim loads the model.
    applyThreadSwitch();
    char err[kErrCap] = {};
    vantor_llama_engine* handle = vantor_llama_open(path.c_str(), kAllLayers, err, kErrCap);
    if (handle == nullptr) {
        base::logging::err("[llama] open failed: {} (model={})", errText(err), path);
        return base::fail("EngineOpenFailed", errText(err));
    }
    // The constructor is private, which rules out make_shared. The engine must be owned by a
    // shared_ptr, since createSessionWithKvQuant calls shared_from_this.
    return std::shared_ptr<LlamaEngine>(new LlamaEngine(handle, path));
}

LlamaEngine::~LlamaEngine() { vantor_llama_close(handle_); }

base::Result<std::vector<std::int32_t>> LlamaEngine::tokenizeText(std::string_view text, bool addSpecial) const {
    // Empty text gives no ids at all, even when addSpecial is set.
    if (text.empty()) return std::vector<std::int32_t>{};
    constexpr std::size_t kMaxLen = std::numeric_limits<std::int32_t>::max();
    const auto length = static_cast<std::int32_t>(std::min(text.size(), kMaxLen));
    // Starts with one id per byte and 16 to spare, so "hello" gets room for 21. The cap keeps the
    // sum at 2,147,483,647, the largest count the shim's 32-bit parameter can carry.
    std::size_t capacity = std::min<std::size_t>(text.size(), 2'147'483'631) + 16;
    for (;;) {
        std::vector<std::int32_t> ids(capacity);
        std::int32_t n = vantor_llama_tokenize(handle_, text.data(), length, addSpecial, true, ids.data(),
                                               static_cast<std::int32_t>(capacity));
        if (n >= 0) {
            ids.resize(static_cast<std::size_t>(n));
            return ids;
        }
        // A negative result is the needed count negated: -40 with room for 21 leads to a second
        // try with 40. The smallest 32-bit value is a failure, and so is a count that already
        // fitted, as retrying it would loop forever. Widening to 64 bits first keeps the negation
        // from overflowing.
        if (n == std::numeric_limits<std::int32_t>::min() || static_cast<std::size_t>(-static_cast<std::int64_t>(n)) <= capacity) {
            return base::fail("TokenizeFailed");
        }
        capacity = static_cast<std::size_t>(-static_cast<std::int64_t>(n));
    }
}

std::string LlamaEngine::detokenizeOne(std::int32_t token) const {
    // Ids outside the vocabulary give empty text and never reach the shim.
    if (token < 0 || token >= nVocab()) return {};
    std::string piece(64, '\0');
    for (;;) {
        std::int32_t n = vantor_llama_token_to_piece(handle_, token, piece.data(), static_cast<std::int32_t>(piece.size()));
        if (n >= 0) {
            piece.resize(static_cast<std::size_t>(n));
            return piece;
        }
        // A piece over 64 bytes reports its size as a negative number, so -100 brings a retry with
        // 100 bytes. A size that should have fitted ends the loop with empty text.
        if (static_cast<std::size_t>(-n) <= piece.size()) return {};
        piece.assign(static_cast<std::size_t>(-n), '\0');
    }
}

base::Result<std::unique_ptr<LlamaSession>> LlamaEngine::createSessionWithKvQuant(std::uint32_t contextSize,
                                                                                 std::uint32_t kType,
                                                                                 std::uint32_t vType) {
    char err[kErrCap] = {};
    vantor_llama_session* handle = vantor_llama_session_create_kv_quant(handle_, contextSize, kType, vType, err, kErrCap);
    if (handle == nullptr) {
        base::logging::err("[llama] session_create_kv_quant failed: {} (ctx={}, type_k={}, type_v={})", errText(err),
                     contextSize, kType, vType);
        return base::fail("SessionCreateFailed", errText(err));
    }
    // The session holds a shared reference to the engine, so the model stays loaded until its last
    // session is gone.
    return std::unique_ptr<LlamaSession>(new LlamaSession(shared_from_this(), handle, contextSize));
}

std::int32_t LlamaEngine::eosToken() const { return vantor_llama_eos_token(handle_); }
std::int32_t LlamaEngine::nVocab() const { return vantor_llama_n_vocab(handle_); }
std::size_t LlamaEngine::maxTokenBytes() const {
    return static_cast<std::size_t>(std::max(vantor_llama_max_token_bytes(handle_), 0));
}
bool LlamaEngine::isEog(std::int32_t token) const { return vantor_llama_is_eog(handle_, token); }

std::string LlamaEngine::chatTemplate() const {
    const char* text = vantor_llama_chat_template(handle_);
    return text == nullptr ? std::string() : std::string(text);
}

std::optional<std::string> LlamaEngine::renderUserTurn(const std::string& content) const {
    const char* roles[] = {"user"};
    const char* contents[] = {content.c_str()};
    std::string text(4096, '\0');
    std::int32_t needed = vantor_llama_apply_chat_template(handle_, roles, contents, 1, true, text.data(),
                                                           static_cast<std::int32_t>(text.size()));
    // The call returns the full length even when the text didn't fit: for 5,000 against 4,096 the
    // buffer grows to 5,000 and the turn is rendered again.
    if (needed > static_cast<std::int32_t>(text.size())) {
        text.assign(static_cast<std::size_t>(needed), '\0');
        needed = vantor_llama_apply_chat_template(handle_, roles, contents, 1, true, text.data(), needed);
    }
    if (needed < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

LlamaGeometry LlamaEngine::geometry() const {
    const vantor_llama_geometry g = vantor_llama_geometry_of(handle_);
    // A negative value becomes 0; cast directly, -1 would turn into 4,294,967,295.
    auto count = [](std::int32_t value) { return static_cast<std::uint32_t>(std::max(value, 0)); };
    return {count(g.n_vocab), count(g.n_embd),      count(g.n_layer),     count(g.n_head),
            count(g.n_head_kv), count(g.n_ff), count(g.n_ctx_train), count(g.quant_bits)};
}

// The body runs before the members are destroyed, so the context is freed while engine_ still
// keeps its model open.
LlamaSession::~LlamaSession() { vantor_llama_session_free(handle_); }

// Runs before the ids are cast to signed, so none can turn negative on its way to the shim. With
// no vocabulary every id is refused.
base::Result<void> LlamaSession::checkIds(std::span<const std::uint32_t> tokens) const {
    const auto nVocab = static_cast<std::uint32_t>(std::max(engine_->nVocab(), 0));
    for (std::uint32_t t : tokens) {
        if (t >= nVocab) return base::fail(base::errors::kInvalidTokenId, "token id " + std::to_string(t) + " out of range");
    }
    return {};
}

base::Result<std::uint32_t> LlamaSession::sync(std::span<const std::uint32_t> prompt) {
    if (auto ok = checkIds(prompt); !ok) return std::unexpected(ok.error());
    // A prompt of exactly contextSize_ tokens is accepted, but the session is then full and the
    // next eval fails with ContextFull.
    if (prompt.size() > contextSize_) return base::fail(base::errors::kContextFull);
    // Stops at prefilled_ even if later tokens match too. Say history_ holds 700 tokens, 600 of
    // them prefilled, and a 650-token prompt repeats its start: common stops at 600. If the shim
    // puts the micro-batch start at 512, the context is cut to 512, the other 138 tokens are
    // decoded and 512 is returned.
    std::size_t common = 0;
    while (common < prefilled_ && common < prompt.size() &&
           history_[common] == static_cast<std::int32_t>(prompt[common])) {
        ++common;
    }
    // The kept state must be the one a cold prefill of this prompt computes:
    // llama.cpp gives a row other bits in a micro-batch of other rows, so
    // only whole micro-batches of earlier prefills stay, and the prompt's
    // last token is decoded again in its own (tokens decoded one at a time
    // never count, they were never prefilled).
    if (common == prompt.size() && common != 0) --common;
    common = static_cast<std::size_t>(vantor_llama_session_micro_batch_start(handle_, static_cast<std::int32_t>(common)));
    // Context and history are cut to the same length, so a position in one still names the same
    // token in the other.
    if (common < history_.size()) {
        vantor_llama_session_trim(handle_, static_cast<std::int32_t>(common));
        history_.resize(common);
    }
    // Lowered before the decode, so that after a failure it doesn't count tokens that were just
    // dropped.
    prefilled_ = common;
    const std::size_t rest = prompt.size() - common;
    // Only an empty prompt gets here, since a full match gave up its last token above. The context
    // is then already emptied and nothing is left to decode.
    if (rest == 0) return static_cast<std::uint32_t>(common);
    std::vector<std::int32_t> tail(prompt.begin() + static_cast<std::ptrdiff_t>(common), prompt.end());
    char err[kErrCap] = {};
    std::int32_t rc = vantor_llama_session_sync(handle_, tail.data(), static_cast<std::int32_t>(tail.size()), err, kErrCap);
    if (rc != 0) {
        base::logging::err("[llama] session_sync rc={} err={}", rc, errText(err));
        // Chunks decoded before the failure stay in the context: drop them.
        vantor_llama_session_trim(handle_, static_cast<std::int32_t>(history_.size()));
        return base::fail("SessionSyncFailed", errText(err));
    }
    // Recorded only once the shim has succeeded; on failure history_ still describes the kept
    // prefix, which is the length the context is trimmed back to.
    history_.insert(history_.end(), tail.begin(), tail.end());
    prefilled_ = history_.size();
    return static_cast<std::uint32_t>(common);
}

base::Result<void> LlamaSession::eval(std::uint32_t token) {
    std::uint32_t one[1] = {token};
    if (auto ok = checkIds(one); !ok) return ok;
    // Checked before the shim is called, so a full session reports ContextFull and its context
    // isn't touched.
    if (full()) return base::fail(base::errors::kContextFull);
    char err[kErrCap] = {};
    std::int32_t rc = vantor_llama_session_eval(handle_, static_cast<std::int32_t>(token), err, kErrCap);
    if (rc != 0) {
        base::logging::err("[llama] session_eval rc={} err={}", rc, errText(err));
        return base::fail("SessionEvalFailed", errText(err));
    }
    // prefilled_ stays as it is, so the next sync decodes this token again even when the new
    // prompt contains it.
    history_.push_back(static_cast<std::int32_t>(token));
    return {};
}

// All three go together: tokens left in history_ would make the next sync reuse positions the
// context no longer holds.
void LlamaSession::reset() {
    vantor_llama_session_reset(handle_);
    history_.clear();
    prefilled_ = 0;
}

std::int32_t LlamaSession::argmax() { return vantor_llama_session_argmax(handle_); }

std::int32_t LlamaSession::sample(float temperature, std::int32_t topK, float topP, float minP, std::uint64_t* rngState,
                                  std::span<const std::uint8_t> allowed) {
    // An empty span becomes a null pointer, which stands for no restriction. Otherwise the mask
    // needs a byte for every vocabulary id, as its length isn't passed on.
    return vantor_llama_session_sample_allowed(handle_, temperature, topK, topP, minP,
                                               allowed.empty() ? nullptr : allowed.data(), rngState);
}

// The span is a view of the shim's own row, one value per vocabulary id; copy it to keep it past
// the next decode.
std::span<const float> LlamaSession::logits() const {
    const float* row = vantor_llama_session_logits(handle_);
    if (row == nullptr) return {};
    return {row, static_cast<std::size_t>(std::max(engine_->nVocab(), 0))};
}

}  // namespace arch::llama
