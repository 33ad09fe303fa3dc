/*
 * Refuses a GGUF model file whose metadata or tensor headers llama.cpp could not load or serve
 * text with. The file is parsed first, then the vocabulary is checked, and the token count this
 * yields is passed on to the special token ids and to the row counts and shapes of the tensors.
 * The hyper-parameters follow, read under the prefix the file names as its architecture, and from
 * them come the shapes expected of the tensors. The first failure ends the run and is returned as
 * the error, so later checks may rely on what earlier ones established. The parsed file is read
 * and not changed.
 */
#include "engines/llama/gguf_check.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gguf_check {

namespace {

using gguf_file::File;
using gguf_file::grouped;
using gguf_file::quoted;
using gguf_file::Tensor;
using gguf_file::Value;
using gguf_file::ValueType;

constexpr const char* kInvalid = "InvalidGguf";

std::unexpected<base::Error> invalid(std::string detail) { return base::fail(kInvalid, std::move(detail)); }

// What a value is, for a message: "a u32", "an i32", "an array of 3 string".
std::string kindOf(const Value& v) {
    if (v.type == ValueType::array)
        return "an array of " + grouped(v.count) + " " + std::string(gguf_file::typeName(v.elementType));
    const std::string_view name = gguf_file::typeName(v.type);
    return (name.starts_with('i') ? "an " : "a ") + std::string(name);
}

// ---- vocabulary ----

// llama.cpp reads the strings of the vocabulary as C strings: up to a zero byte.
std::string_view asRead(std::string_view text) { return text.substr(0, text.find('\0')); }

bool wordsOfMerge(std::string_view merge) {
    // The search starts at index 1, so the first word has at least one character and may itself
    // begin with a space: " a b" splits at index 2. An empty merge finds nothing and is refused.
    const std::size_t space = merge.find(' ', 1);
    // Something must follow the space: in "a " the space is at index 1, and 2 is not below the
    // size of 2, so the merge is refused.
    return space != std::string_view::npos && space + 1 < merge.size();
}

// An array of `count` elements of `element` under `key`, when the key is present.
base::Result<void> checkTokenArray(const File& file, std::string_view key, ValueType element, std::uint64_t count,
                                   std::string_view what) {
    const Value* v = file.find(key);
    // These arrays are optional, so an absent key passes; a present one has to fit the vocabulary.
    if (v == nullptr) return {};
    if (!v->isArrayOf(element))
        return invalid("vocabulary: " + quoted(key) + " is " + kindOf(*v) + ", not an array of " +
                       std::string(gguf_file::typeName(element)));
    // Token ids index these arrays, so a shorter one would be read past its end and a longer one
    // cannot belong to this vocabulary.
    if (v->count != count)
        return invalid("vocabulary: " + grouped(count) + " tokens but " + grouped(v->count) + " " + std::string(what));
    return {};
}

// The text llama.cpp files a token under: an empty one gets a name of its own.
std::string tokenKey(const std::string& text, std::size_t id) {
    // A text that begins with a zero byte counts as empty too. Token 7 with no text is filed as
    // "[EMPTY_7]", so several empty tokens do not clash with one another, but an empty token 7
    // does clash with a token spelled "[EMPTY_7]".
    const std::string_view read = asRead(text);
    return read.empty() ? "[EMPTY_" + std::to_string(id) + "]" : std::string(read);
}

// Compares tokens by the key llama.cpp would use, not by their full bytes: "ab\0c" and "ab\0d"
// differ in the file but are the same token here.
base::Result<void> checkUniqueTokens(const std::vector<std::string>& tokens) {
    std::unordered_map<std::string, std::size_t> ids;
    ids.reserve(tokens.size());
    for (std::size_t id = 0; id < tokens.size(); ++id) {
        const std::string key = tokenKey(tokens[id], id);
        // emplace leaves an existing entry alone, so on a clash `at` still holds the id of the
        // earlier token and the message can name both.
        auto [at, added] = ids.emplace(key, id);
        if (!added)
            return invalid("vocabulary: tokens " + grouped(at->second) + " and " + grouped(id) + " are both " +
                           quoted(key, '"'));
    }
    return {};
}

base::Result<void> checkMerges(const File& file) {
    const Value* merges = file.find("tokenizer.ggml.merges");
    if (merges == nullptr) return {};
    if (!merges->isArrayOf(ValueType::string))
        return invalid("vocabulary: 'tokenizer.ggml.merges' is " + kindOf(*merges) + ", not an array of string");
    for (std::size_t i = 0; i < merges->strings.size(); ++i) {
        // The test runs on the text up to a zero byte, while the message quotes the full string
        // from the file.
        if (!wordsOfMerge(asRead(merges->strings[i])))
            return invalid("vocabulary: merge " + grouped(i) + " " + quoted(merges->strings[i], '"') +
                           " is not two words split by a space");
    }
    return {};
}

// The embedding and output matrices hold one row per token.
base::Result<void> checkRows(const File& file, std::uint64_t tokens) {
    for (std::string_view name : {"token_embd.weight", "output.weight"}) {
        const Tensor* t = file.tensor(name);
        // dims[0] is the width of a row and dims[1] the number of rows. A tensor that is absent
        // passes, as output.weight may be when the embedding matrix also serves as the output; one
        // with fewer than two dimensions has no row count to compare here.
        if (t == nullptr || t->dims.size() < 2 || t->dims[1] == tokens) continue;
        return invalid("vocabulary: " + grouped(tokens) + " tokens but " + quoted(name) + " has " + grouped(t->dims[1]) +
                       " rows");
    }
    return {};
}

// A SentencePiece-style vocabulary spells a byte it has no piece for as the
// token "<0xNN>", or as the byte itself: llama.cpp fails on a text holding a
// byte with neither.
base::Result<void> checkByteTokens(const std::vector<std::string>& tokens) {
    // Holds views into the strings of `tokens`, which stay in place for the length of this call.
    std::unordered_set<std::string_view> texts;
    for (const std::string& t : tokens) texts.insert(asRead(t));
    for (int byte = 0; byte < 256; ++byte) {
        char hex[8];
        // Six characters and the closing zero fit the eight bytes. The digits are upper case, so
        // byte 10 is looked up as "<0x0A>", and a token "<0x0a>" does not stand for it.
        std::snprintf(hex, sizeof hex, "<0x%02X>", byte);
        const char raw[2] = {static_cast<char>(byte), 0};
        // Byte 0 has to have its hex token: as raw text it would be an empty string, which an
        // empty token in the set would match by mistake.
        if (texts.contains(hex) || (byte != 0 && texts.contains(raw))) continue;
        // Skipping the "<" and taking four characters turns "<0x0A>" into "0x0A" for the message.
        return invalid("vocabulary: no token for byte " + std::string(hex + 1, 4) + " ('" + hex +
                       "'), which a 'llama' vocabulary needs");
    }
    return {};
}

// The token count; the file's vocabulary is one llama.cpp can serve text with.
base::Result<std::uint64_t> checkVocabulary(const File& file) {
    // The kind and type of each value are settled before its contents are used, and the checks
    // that walk the token strings come after the count is known to be in range. The count returned
    // is at least 1.
    const Value* model = file.find("tokenizer.ggml.model");
    if (model == nullptr) return invalid("vocabulary: 'tokenizer.ggml.model' is missing");
    if (model->type != ValueType::string)
        return invalid("vocabulary: 'tokenizer.ggml.model' is " + kindOf(*model) + ", not a string");
    if (model->bytes == "none" || model->bytes == "no_vocab")
        return invalid("vocabulary: 'tokenizer.ggml.model' is " + quoted(model->bytes, '"') + ": the file has none");
    const Value* tokens = file.find("tokenizer.ggml.tokens");
    if (tokens == nullptr) return invalid("vocabulary: 'tokenizer.ggml.tokens' is missing");
    if (!tokens->isArrayOf(ValueType::string))
        return invalid("vocabulary: 'tokenizer.ggml.tokens' is " + kindOf(*tokens) + ", not an array of string");
    const std::uint64_t n = tokens->count;
    // checkSpecialTokens relies on this: it prints `tokens - 1` as the last id, which would wrap
    // around for a count of 0.
    if (n == 0) return invalid("vocabulary: no tokens");
    // llama.cpp numbers tokens with signed 32-bit integers, so a larger vocabulary would have ids
    // it cannot express.
    if (n > static_cast<std::uint64_t>(INT32_MAX)) return invalid("vocabulary: " + grouped(n) + " tokens are too many");
    if (auto ok = checkUniqueTokens(tokens->strings); !ok) return std::unexpected(ok.error());
    if (auto ok = checkTokenArray(file, "tokenizer.ggml.scores", ValueType::f32, n, "scores"); !ok)
        return std::unexpected(ok.error());
    if (auto ok = checkTokenArray(file, "tokenizer.ggml.token_type", ValueType::i32, n, "token types"); !ok)
        return std::unexpected(ok.error());
    if (auto ok = checkMerges(file); !ok) return std::unexpected(ok.error());
    if (auto ok = checkRows(file, n); !ok) return std::unexpected(ok.error());
    // Only this tokenizer kind falls back to byte tokens in the way checkByteTokens tests, so
    // other kinds are not held to it.
    if (model->bytes == "llama") {
        if (auto ok = checkByteTokens(tokens->strings); !ok) return std::unexpected(ok.error());
    }
    return n;
}

// Every "tokenizer.ggml.<name>_token_id" names a token of the vocabulary.
base::Result<void> checkSpecialTokens(const File& file, std::uint64_t tokens) {
    for (const auto& [key, value] : file.metadata) {
        // Keys are matched by prefix and suffix, which covers special tokens without a list of
        // their names.
        if (!key.starts_with("tokenizer.ggml.") || !key.ends_with("_token_id")) continue;
        // An array is ruled out before integer() is asked, since a list of ids is not one token
        // id.
        const std::optional<std::int64_t> id = value.type == ValueType::array ? std::nullopt : value.integer();
        if (!id) return invalid("special tokens: " + quoted(key) + " is " + kindOf(value) + ", not a token id");
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number and
        // lose the value to report. With 100 tokens, ids 0 to 99 pass and 100 is refused.
        if (*id < 0 || static_cast<std::uint64_t>(*id) >= tokens)
            return invalid("special tokens: " + quoted(key) + " is " + std::to_string(*id) + ", past the last token (" +
                           grouped(tokens - 1) + ")");
    }
    return {};
}

// ---- the architecture ----

// The hyper-parameters of an architecture, read under its prefix.
class Params {
public:
    Params(const File& file, std::string arch) : file_(file), arch_(std::move(arch)) {}

    const std::string& arch() const { return arch_; }
    // For the architecture "llama", the name "block_count" becomes "llama.block_count".
    std::string key(std::string_view name) const { return arch_ + "." + std::string(name); }
    const Value* find(std::string_view name) const { return file_.find(key(name)); }

    // A required positive integer.
    base::Result<std::int64_t> count(std::string_view name) const {
        // Absent, not an integer and below 1 are told apart so that the message says which it was.
        // Callers may divide by the result, as it is never 0.
        const Value* v = find(name);
        if (v == nullptr) return invalid(arch_ + ": the required key " + quoted(key(name)) + " is missing");
        const std::optional<std::int64_t> n = v->type == ValueType::array ? std::nullopt : v->integer();
        if (!n) return invalid(arch_ + ": " + quoted(key(name)) + " is " + kindOf(*v) + ", not a count");
        if (*n < 1) return invalid(arch_ + ": " + quoted(key(name)) + " is " + std::to_string(*n) + "; it must be at least 1");
        return *n;
    }

    // A count per layer, given once for all or as an array with one per layer;
    // none when the key is absent.
    base::Result<std::optional<std::vector<std::int64_t>>> perLayer(std::string_view name, std::int64_t layers) const {
        // Expects `layers` to be at least 1 and already held to kMaxLayers, because a single value
        // is expanded to that many entries.
        const Value* v = find(name);
        if (v == nullptr) return std::optional<std::vector<std::int64_t>>{};
        const std::uint64_t n = v->type == ValueType::array ? v->count : 1;
        // An array has to match the layer count exactly, since callers index it by layer without a
        // test of their own.
        if (v->type == ValueType::array && n != static_cast<std::uint64_t>(layers))
            return invalid(arch_ + ": " + quoted(key(name)) + " has " + grouped(n) + " values for " +
                           grouped(static_cast<std::uint64_t>(layers)) + " layers");
        std::vector<std::int64_t> values;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::optional<std::int64_t> x = v->integer(i);
            // Unlike count(), this accepts 0, because a single layer may have no heads of a kind.
            if (!x || *x < 0) return invalid(arch_ + ": " + quoted(key(name)) + " is " + kindOf(*v) + ", not a count");
            values.push_back(*x);
        }
        // One value of 8 for 32 layers becomes 32 eights, so the caller need not know which form
        // the file used.
        if (v->type != ValueType::array) values.assign(static_cast<std::size_t>(layers), values[0]);
        return std::optional<std::vector<std::int64_t>>{std::move(values)};
    }

private:
    // Held by reference: the file must outlive this object.
    const File& file_;
    std::string arch_;
};

base::Result<void> checkEpsilons(const File& file, const Params& p) {
    for (const auto& [key, value] : file.metadata) {
        // The dot keeps a longer architecture name from matching: keys under "qwen2moe." do not
        // start with "qwen2.". The suffix covers both the plain and the RMS norm epsilon.
        if (!key.starts_with(p.arch() + ".") || !key.ends_with("epsilon")) continue;
        const std::optional<double> eps = value.type == ValueType::array ? std::nullopt : value.number();
        // NaN needs the isfinite test, since a comparison such as NaN < 0 is false and would let
        // it through. Zero is accepted.
        if (!eps || !std::isfinite(*eps) || *eps < 0)
            return invalid(p.arch() + ": " + quoted(key) + " is " +
                           (eps ? std::to_string(*eps) : kindOf(value)) + "; it must be a number of at least 0");
    }
    return {};
}

// Query heads come in whole groups per key/value head, layer by layer.
base::Result<void> checkHeads(const Params& p, std::int64_t layers) {
    auto heads = p.perLayer("attention.head_count", layers);
    if (!heads) return std::unexpected(heads.error());
    auto kvHeads = p.perLayer("attention.head_count_kv", layers);
    if (!kvHeads) return std::unexpected(kvHeads.error());
    // With either key absent there is no pair to compare.
    if (!*heads || !*kvHeads) return {};
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::int64_t q = (**heads)[static_cast<std::size_t>(l)], kv = (**kvHeads)[static_cast<std::size_t>(l)];
        // 32 query heads over 8 key/value heads make groups of 4 and pass; 30 over 8 leave 6 and
        // fail. Zero key/value heads skip the test, which also keeps the remainder from dividing
        // by 0. Zero query heads need a test of their own because 0 % kv is 0.
        if (kv != 0 && (q == 0 || q % kv != 0))
            return invalid(p.arch() + ": layer " + std::to_string(l) + " has " + std::to_string(q) + " query heads for " +
                           std::to_string(kv) + " key/value heads");
    }
    return {};
}

// The shapes of the llama layout, for architectures that share it.
struct LlamaShapes {
    // q, k and v are widths over all heads of a layer, that is heads times head length. ff stays 0
    // when the file gives no single feed-forward length, and expectedShape then expects nothing of
    // those tensors.
    std::uint64_t embd = 0, vocab = 0, q = 0, k = 0, v = 0, ff = 0;
};

// The first dimension is the width of the input, the second that of the output. No result means
// there is no expectation for this name, and the caller lets the tensor pass.
std::optional<std::vector<std::uint64_t>> expectedShape(std::string_view name, const LlamaShapes& s) {
    using Dims = std::vector<std::uint64_t>;
    if (name == "token_embd.weight" || name == "output.weight") return Dims{s.embd, s.vocab};
    if (name == "output_norm.weight") return Dims{s.embd};
    if (!name.starts_with("blk.")) return std::nullopt;
    // Index 4 is just past "blk.", so the dot found is the one after the layer number:
    // "blk.12.attn_q.weight" gives "attn_q.weight". Without such a dot npos + 1 is 0, the part is
    // the whole name, and it matches nothing below.
    const std::string_view part = name.substr(name.find('.', 4) + 1);
    if (part == "attn_norm.weight" || part == "ffn_norm.weight") return Dims{s.embd};
    if (part == "attn_q.weight") return Dims{s.embd, s.q};
    if (part == "attn_k.weight") return Dims{s.embd, s.k};
    if (part == "attn_v.weight") return Dims{s.embd, s.v};
    // The reverse of the query matrix: it takes the joined heads back to the embedding width.
    if (part == "attn_output.weight") return Dims{s.q, s.embd};
    if (s.ff != 0 && (part == "ffn_gate.weight" || part == "ffn_up.weight")) return Dims{s.embd, s.ff};
    if (s.ff != 0 && part == "ffn_down.weight") return Dims{s.ff, s.embd};
    return std::nullopt;
}

std::string dimsText(const std::vector<std::uint64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    return out + "]";
}

// The layer number of "blk.<n>.…", or none.
std::optional<std::int64_t> layerOf(std::string_view name) {
    if (!name.starts_with("blk.")) return std::nullopt;
    std::int64_t n = 0;
    std::size_t i = 4;
    // Reading stops once n is above kMaxLayers, so a long run of digits cannot overflow it; the
    // largest value it can reach is 5129, from 512 and one more digit.
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && n <= kMaxLayers; ++i) n = n * 10 + (name[i] - '0');
    // No digit at all, or a number not followed by a dot, makes the name no layer name.
    if (i == 4 || i >= name.size() || name[i] != '.') return std::nullopt;
    return n;
}

// Norm scales and other vectors are F32 (llama.cpp's CPU back end
// multiplies and adds by no other type); other weights are of a
// floating-point or block type, not integers or F64.
base::Result<void> checkTensorType(const Tensor& t) {
    // Dereferenced without a test, so the tensor's type has to be one the table knows, which the
    // reader checks before.
    const gguf_file::TensorType& type = *gguf_file::tensorType(t.type);
    const bool integer = type.name.starts_with('I') && type.blockValues == 1;
    // The name test catches norm scales even where they have more than one dimension;
    // "blk.0.attn_norm.weight" contains "_norm.".
    const bool vector = t.dims.size() == 1 || t.name.find("_norm.") != std::string::npos;
    // Type number 0 is F32 in ggml.
    if (vector && t.type != 0)
        return invalid("tensor " + quoted(t.name) + ": type " + std::string(type.name) + "; norm scales and vectors are F32");
    if (integer || type.name == "F64")
        return invalid("tensor " + quoted(t.name) + ": weights of type " + std::string(type.name));
    return {};
}

// Tensors of the llama layout have the shapes the hyper-parameters give.
base::Result<void> checkLlamaLayout(const File& file, const Params& p, std::int64_t layers, std::uint64_t vocab) {
    // Runs after checkHeads, which has already refused head counts that are not integers or do not
    // divide.
    const Value* headsValue = p.find("attention.head_count");
    const Value* kvValue = p.find("attention.head_count_kv");
    // Heads given per layer give each layer shapes of its own, which llama.cpp checks as it loads.
    if ((headsValue && headsValue->type == ValueType::array) || (kvValue && kvValue->type == ValueType::array)) return {};
    auto embd = p.count("embedding_length");
    if (!embd) return std::unexpected(embd.error());
    auto heads = p.count("attention.head_count");
    if (!heads) return std::unexpected(heads.error());
    // Without a key/value count there are as many key/value heads as query heads.
    const std::optional<std::int64_t> kv = kvValue ? kvValue->integer() : *heads;
    // The division matters only when the head length is derived from it: 4096 over 32 heads gives
    // 128, while 4096 over 30 leaves a remainder. A file that states its key length may have any
    // embedding width.
    if (!p.find("attention.key_length") && *embd % *heads != 0)
        return invalid(p.arch() + ": an embedding of " + std::to_string(*embd) + " does not split into " +
                       std::to_string(*heads) + " heads");
    auto length = [&](std::string_view name) {
        const Value* v = p.find(name);
        const std::optional<std::int64_t> n = v ? v->integer() : std::nullopt;
        return n ? *n : *embd / *heads;
    };
    const std::int64_t keyLength = length("attention.key_length"), valueLength = length("attention.value_length");
    const Value* rope = p.find("rope.dimension_count");
    const std::optional<std::int64_t> ropeDims = rope ? rope->integer() : std::nullopt;
    // Rotary embedding turns pairs of values, so the count must be even, and it cannot cover more
    // values than a head has.
    if (ropeDims && (*ropeDims > keyLength || *ropeDims % 2 != 0))
        return invalid(p.arch() + ": " + std::to_string(*ropeDims) + " rotary dimensions for heads of " +
                       std::to_string(keyLength));
    const Value* ffValue = p.find("feed_forward_length");
    const std::optional<std::int64_t> ff = ffValue && ffValue->type != ValueType::array ? ffValue->integer() : std::nullopt;
    // With an embedding of 4096, 32 heads, 8 key/value heads and heads of 128, q is 4096 while k
    // and v are 1024.
    LlamaShapes s;
    s.embd = static_cast<std::uint64_t>(*embd);
    s.vocab = vocab;
    s.q = static_cast<std::uint64_t>(*heads * keyLength);
    s.k = static_cast<std::uint64_t>(kv.value_or(*heads) * keyLength);
    s.v = static_cast<std::uint64_t>(kv.value_or(*heads) * valueLength);
    s.ff = static_cast<std::uint64_t>(ff.value_or(0));
    for (const Tensor& t : file.tensors) {
        // Layers count from 0, so in a model of 32 the last is 31 and "blk.32." is refused.
        if (auto layer = layerOf(t.name); layer && *layer >= layers)
            return invalid("tensor " + quoted(t.name) + ": layer " + std::to_string(*layer) + " is past the " +
                           std::to_string(layers) + " layers");
        const auto shape = expectedShape(t.name, s);
        // The whole list is compared, so a tensor with an extra or a missing dimension fails too.
        if (shape && *shape != t.dims)
            return invalid("tensor " + quoted(t.name) + ": shape " + dimsText(t.dims) + ", expected " + dimsText(*shape));
    }
    return {};
}

// The architectures whose shapes expectedShape describes. Adding one here holds its tensors to
// those shapes, so its layout must really match.
bool hasLlamaLayout(std::string_view arch) { return arch == "llama" || arch == "qwen2" || arch == "qwen3"; }

base::Result<void> checkArchitecture(const File& file, std::uint64_t vocab) {
    const Value* archValue = file.find("general.architecture");
    if (archValue == nullptr) return invalid("architecture: 'general.architecture' is missing");
    if (archValue->type != ValueType::string)
        return invalid("architecture: 'general.architecture' is " + kindOf(*archValue) + ", not a string");
    const Params p(file, archValue->bytes);
    auto layers = p.count("block_count");
    if (!layers) return std::unexpected(layers.error());
    // Comes before checkHeads, which builds vectors of this length.
    if (*layers > kMaxLayers)
        return invalid(p.arch() + ": " + quoted(p.key("block_count")) + " is " + grouped(static_cast<std::uint64_t>(*layers)) +
                       "; at most " + std::to_string(kMaxLayers) + " layers are possible");
    // Called for the check alone; the values are dropped here.
    for (std::string_view name : {"context_length", "embedding_length"}) {
        if (auto n = p.count(name); !n) return std::unexpected(n.error());
    }
    if (auto ok = checkEpsilons(file, p); !ok) return ok;
    if (auto ok = checkHeads(p, *layers); !ok) return ok;
    // Tensor types are checked for every architecture, the shapes below just for those of the
    // llama layout.
    for (const Tensor& t : file.tensors) {
        if (auto ok = checkTensorType(t); !ok) return ok;
    }
    if (!hasLlamaLayout(p.arch())) return {};
    return checkLlamaLayout(file, p, *layers, vocab);
}

}  // namespace

base::Result<void> checkModel(const File& file) {
    // Has to come first, as both later checks measure against its token count.
    auto vocab = checkVocabulary(file);
    if (!vocab) return std::unexpected(vocab.error());
    if (auto ok = checkSpecialTokens(file, *vocab); !ok) return ok;
    return checkArchitecture(file, *vocab);
}

base::Result<void> checkModelFile(int fd) {
    auto file = gguf_file::read(fd);
    if (!file) return std::unexpected(file.error());
    return checkModel(*file);
}

}  // namespace gguf_check
