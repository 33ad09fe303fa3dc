// Loading a tokenizer from a tokenizer.json document (or vocab.json with merges.txt).
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/json_read.h"
#include "base/json_string.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "base/text.h"

namespace tokenizer {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTokenizerFile = 268'435'456;
constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";  // U+2581

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Gives every byte a visible character, as GPT-2 style vocabularies expect. Printable bytes map to
// themselves and the other 68 take code points from 256 upward in byte order: 0x00 becomes 256 and
// the space, 0x20, becomes 288.
std::array<char32_t, 256> buildByteToChar() {
    std::array<char32_t, 256> table{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        table[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return table;
}

// The highest code point handed out is 256 + 67 = 323, hence 324 slots. Slots that no byte maps to
// stay −1, so the element type must hold both −1 and 255.
std::array<std::int16_t, 324> buildCharToByte() {
    std::array<std::int16_t, 324> table{};
    table.fill(-1);
    const auto& forward = byteToChar();
    for (int b = 0; b < 256; ++b) table[forward[b]] = static_cast<std::int16_t>(b);
    return table;
}

// Null means the key is absent or the value is not an object; a member holding JSON null still
// gives a valid pointer. The pointer refers into the document, which must outlive it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A token id: an integer from 0 to 2^32 - 2, so that one past the largest
// id still fits. Any other value is not an id.
std::optional<std::uint32_t> tokenIdOf(const json& value) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // as well, so the unsigned case is tested first.
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        if (id < UINT32_MAX) return static_cast<std::uint32_t>(id);
    } else if (value.is_number_integer()) {
        const auto id = value.get<std::int64_t>();
        if (id >= 0 && id < UINT32_MAX) return static_cast<std::uint32_t>(id);
    }
    return std::nullopt;
}

// An absent member, a non-string and an empty string all come back as an empty view. The view
// borrows from the document.
std::string_view stringMember(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// Sets *regex only when it returns true, as a view into the document's own string.
bool isSplitWithRegex(const json& object, std::string_view* regex) {
    if (stringMember(object, "type") != "Split") return false;
    const json* pattern = member(object, "pattern");
    if (!pattern || !pattern->is_object()) return false;
    const json* text = member(*pattern, "Regex");
    if (!text || !text->is_string()) return false;
    *regex = text->get_ref<const std::string&>();
    return true;
}

// The pre-tokenizer itself, then each object in its "pretokenizers" list.
template <class Pred>
bool preTokenizerAny(const json& pre, Pred pred) {
    if (pred(pre)) return true;
    const json* list = member(pre, "pretokenizers");
    if (!list || !list->is_array()) return false;
    // Looks a single level down and does not enter nested lists, whereas hasSplit recurses.
    for (const json& element : *list)
        if (element.is_object() && pred(element)) return true;
    return false;
}

// Whether a pre-tokenizer splits byte-level text itself: any Split entry.
bool hasSplit(const json& pre) {
    if (stringMember(pre, "type") == "Split") return true;
    const json* list = member(pre, "pretokenizers");
    if (!list || !list->is_array()) return false;
    for (const json& element : *list)
        if (hasSplit(element)) return true;
    return false;
}

// Only ever changes the settings that a matching normalizer names, so the effects of a sequence
// add up in order and a later BertNormalizer overrides an earlier one.
void readNormalizerSettings(const json& normalizer, Tokenizer& tok) {
    const std::string_view type = stringMember(normalizer, "type");
    if (type == "Prepend" && stringMember(normalizer, "prepend") == kSpaceMarker) tok.prepend_space_marker = true;
    if (type == "NFC") tok.nfc = true;
    if (type == "BertNormalizer") {
        const json* lower = member(normalizer, "lowercase");
        // A missing or non-boolean "lowercase" counts as true. It must be settled before
        // strip_accents, which falls back to it: with only "lowercase": false given, both end up
        // false.
        tok.lowercase = !(lower && lower->is_boolean()) || lower->get<bool>();
        const json* strip = member(normalizer, "strip_accents");
        tok.strip_accents = strip && strip->is_boolean() ? strip->get<bool>() : tok.lowercase;
    }
    if (type == "Sequence") {
        const json* list = member(normalizer, "normalizers");
        if (list && list->is_array())
            for (const json& element : *list) readNormalizerSettings(element, tok);
    }
}

// Metaspace pre-tokenizers put the space marker in front of the text
// themselves, unless it already starts with a space or a marker.
void readMetaspaceSettings(const json& pre, Tokenizer& tok) {
    if (stringMember(pre, "type") == "Metaspace") {
        const std::string_view scheme = stringMember(pre, "prepend_scheme");
        const json* add = member(pre, "add_prefix_space");
        // A non-empty prepend_scheme takes precedence over add_prefix_space. Any scheme but
        // "never" prepends, and "first" further limits it; with neither member present nothing is
        // prepended.
        const bool prepend = scheme.empty() ? (add && add->is_boolean() && add->get<bool>()) : scheme != "never";
        if (prepend) {
            tok.prepend_space_marker = true;
            tok.prepend_first_only = scheme == "first";
            tok.prepend_unless_marked = true;
        }
    }
    const json* list = member(pre, "pretokenizers");
    if (list && list->is_array())
        for (const json& element : *list) readMetaspaceSettings(element, tok);
}

// The vocabulary's member names in document order (the parsed object is sorted by name).
struct VocabOrder {
    std::vector<std::string> names;
    // The most recent key seen at depths 1, 2 and 3, which together form the path to the current
    // member.
    std::string keys[3];
};

TokenizerKind chooseKind(const json& root, const json& model) {
    const std::string_view type = stringMember(model, "type");
    if (type == "WordPiece") return TokenizerKind::wordpiece;
    // Older WordPiece documents carry no "type": they have a continuation prefix and no merges.
    if (type.empty() && member(model, "continuing_subword_prefix") && !member(model, "merges"))
        return TokenizerKind::wordpiece;
    // An explicit WordPiece type has already won by now. A BPE document with no ByteLevel entry,
    // or no pre-tokenizer at all, is taken as SentencePiece.
    const json* pre = member(root, "pre_tokenizer");
    if (pre && pre->is_object() && hasByteLevel(*pre)) return TokenizerKind::byte_level_bpe;
    return TokenizerKind::sentencepiece_bpe;
}

void loadVocab(const json& model, const VocabOrder& order, Tokenizer& tok) {
    const auto start = Clock::now();
    const json* vocab = member(model, "vocab");
    if (vocab && vocab->is_object()) {
        tok.vocab.reserve(vocab->size());
        tok.id_to_token.reserve(vocab->size());
        // Walks the names in document order because order decides ties: when two names share an
        // id, the later one in the document is what id_to_token keeps. Members whose value is not
        // an id are skipped.
        for (const std::string& name : order.names) {
            auto it = vocab->find(name);
            if (it == vocab->end()) continue;
            if (const auto id = tokenIdOf(*it)) tok.addVocabEntry(name, *id);
        }
    }
    base::logging::info("  loaded {} vocab entries in {}ms", tok.vocab.size(), elapsedMs(start));
}

void loadMerges(const json& model, Tokenizer& tok) {
    const json* merges = member(model, "merges");
    if (!merges) return;
    const auto start = Clock::now();
    if (merges->is_array()) {
        tok.merges.reserve(merges->size());
        std::uint32_t rank = 0;
        for (const json& element : *merges) {
            // The rank advances even for entries that are skipped below, so it stays equal to the
            // position in the list and a malformed entry does not shift the later ones.
            const std::uint32_t index = rank++;
            MergePair pair;
            if (element.is_string()) {
                const std::string& text = element.get_ref<const std::string&>();
                // Splits at the first space, so "# #" gives "#" and "#". An entry without a space
                // is dropped.
                const auto space = text.find(' ');
                if (space == std::string::npos) continue;
                pair = {text.substr(0, space), text.substr(space + 1)};
            } else if (element.is_array() && element.size() >= 2 && element[0].is_string() && element[1].is_string()) {
                pair = {element[0].get<std::string>(), element[1].get<std::string>()};
            } else {
                continue;
            }
            // A repeated pair keeps the rank of its last occurrence.
            tok.merges.insert_or_assign(std::move(pair), index);
        }
    }
    base::logging::info("  loaded {} merges in {}ms", tok.merges.size(), elapsedMs(start));
}

// Must run after loadVocab, since it checks which texts the vocabulary already holds.
void loadAddedTokens(const json& root, Tokenizer& tok) {
    const json* list = member(root, "added_tokens");
    if (!list || !list->is_array()) return;
    for (const json& entry : *list) {
        if (!entry.is_object()) continue;
        const std::string content(stringMember(entry, "content"));
        const json* idValue = member(entry, "id");
        // tokenIdOf never yields UINT32_MAX, so id + 1 below cannot wrap.
        const std::uint32_t id = idValue ? tokenIdOf(*idValue).value_or(0) : 0;
        tok.added.insert_or_assign(content, id);
        // encode gives the added id even where the vocabulary keeps another for the same text.
        tok.id_limit = std::max(tok.id_limit, id + 1);
        const json* special = member(entry, "special");
        if (special && special->is_boolean() && special->get<bool>()) tok.special_tokens.push_back({content, id});
        // A text already in the vocabulary keeps its id there; only new texts become entries,
        // which makes them findable by text and by id.
        if (!tok.vocab.contains(content)) tok.addVocabEntry(content, id);
    }
    tok.special_tokens.shrink_to_fit();
}

// The order of the names decides, not the order in the document: with both "<|im_end|>" and
// "<|endoftext|>" added, the end id is that of "<|im_end|>".
std::optional<std::uint32_t> firstAdded(const Tokenizer& tok, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (auto it = tok.added.find(name); it != tok.added.end()) return it->second;
    return std::nullopt;
}

void readPreTokenizerSettings(const json& root, Tokenizer& tok) {
    const json* pre = member(root, "pre_tokenizer");
    if (!pre || !pre->is_object()) {
        tok.rules = PreTokenizerRules::general;
        return;
    }
    readMetaspaceSettings(*pre, tok);
    // Set before the rules are chosen, because the last test below reads the limit: a digits-only
    // Split selects the general rules through it.
    if (preTokenizerAny(*pre, [](const json& o) { return splitRegexIsDigits13(o); })) tok.digit_run_limit = 3;
    // Rule set B splits words by case; the plain Llama-3 pattern does not
    // (and keeps contractions apart), which is rule set A with digits in threes.
    const bool caseAware = preTokenizerAny(*pre, [](const json& o) {
        std::string_view regex;
        return splitRegexIsLlama3(o) && isSplitWithRegex(o, &regex) && regex.find("\\p{Lu}") != std::string_view::npos;
    });
    // The narrowest test goes first. Every case-aware pattern also passes the plain Llama-3 test,
    // so with the branches swapped this one would never be reached.
    if (caseAware) {
        tok.rules = PreTokenizerRules::llama3;
    } else if (preTokenizerAny(*pre, [](const json& o) { return splitRegexIsLlama3(o); })) {
        tok.rules = PreTokenizerRules::general;
        tok.digit_run_limit = 3;
    }
    else if (hasSplit(*pre) || tok.digit_run_limit == 3)
        tok.rules = PreTokenizerRules::general;
    else
        tok.rules = PreTokenizerRules::gpt2;
}

// Whether no merge puts "▁" after text that does not itself end in "▁".
bool noMergeJoinsMarker(const MergeMap& merges) {
    // A single offending merge settles it: "a" with "▁b" returns false, while "▁" with "▁b" does
    // not. An empty map returns true.
    for (const auto& [pair, rank] : merges)
        if (pair.right.starts_with(kSpaceMarker) && !pair.left.ends_with(kSpaceMarker)) return false;
    return true;
}

}  // namespace

std::string_view kindName(TokenizerKind kind) {
    switch (kind) {
        case TokenizerKind::sentencepiece_bpe: return "SentencePiece BPE";
        case TokenizerKind::byte_level_bpe: return "byte-level BPE";
        case TokenizerKind::wordpiece: return "WordPiece";
    }
    return "unknown";
}

// Mixing the shifted left hash into the right one makes order count, so ("a", "b") and ("b", "a")
// normally land on different values. Working on views means no string is built to hash a pair.
std::size_t MergePairContext::hash(std::string_view left, std::string_view right) {
    std::size_t h = std::hash<std::string_view>{}(left);
    h ^= std::hash<std::string_view>{}(right) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Built on first use and shared from then on; buildCharToByte relies on this to invert the table
// whatever the initialisation order.
const std::array<char32_t, 256>& byteToChar() {
    static const std::array<char32_t, 256> table = buildByteToChar();
    return table;
}

// Returns −1 both for code points beyond the table and for those inside it that stand for no byte;
// 288 gives 32. char32_t is unsigned, so the upper bound is the only check needed.
int charToByte(char32_t cp) {
    static const std::array<std::int16_t, 324> table = buildCharToByte();
    return cp < table.size() ? table[cp] : -1;
}

void Tokenizer::addVocabEntry(std::string_view text, std::uint32_t id) {
    auto [it, inserted] = vocab.try_emplace(std::string(text), id);
    // try_emplace leaves an existing entry alone, so a repeated text has its id replaced here: the
    // last call wins.
    if (!inserted) it->second = id;
    id_to_token[id] = it->first;
    max_token_bytes = std::max(max_token_bytes, text.size());
    // For UINT32_MAX the sum would wrap to 0, so that id leaves the limit as it is.
    if (id != UINT32_MAX) id_limit = std::max(id_limit, id + 1);
}

std::optional<std::uint32_t> Tokenizer::tokenId(std::string_view text) const {
    auto it = vocab.find(text);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
}

// One past the largest id rather than a count of entries, so gaps are included: ids 0, 1 and 5
// give 6.
std::uint32_t Tokenizer::vocabSize() const { return id_limit; }

// Descends only through "Sequence" entries, to any depth. Values that are not objects have an
// empty type and give false.
bool hasByteLevel(const json& value) {
    const std::string_view type = stringMember(value, "type");
    if (type == "ByteLevel") return true;
    if (type != "Sequence") return false;
    const json* list = member(value, "pretokenizers");
    if (!list || !list->is_array()) return false;
    for (const json& element : *list)
        if (hasByteLevel(element)) return true;
    return false;
}

bool splitRegexIsLlama3(const json& object) {
    std::string_view regex;
    if (!isSplitWithRegex(object, &regex)) return false;
    // Both fragments must occur, the contraction list and digits in runs of up to three, but the
    // rest of the pattern is free.
    return regex.find("'s|'t|'re|'ve|'m|'ll|'d") != std::string_view::npos &&
           regex.find("\\p{N}{1,3}") != std::string_view::npos;
}

bool splitRegexIsDigits13(const json& object) {
    std::string_view regex;
    // Needs the whole pattern to be the digit rule; a longer pattern that merely contains it is
    // left to splitRegexIsLlama3.
    return isSplitWithRegex(object, &regex) && regex == "\\p{N}{1,3}";
}

// Turns a document into a ready Tokenizer, with steps that build on each other: the kind first,
// then vocabulary, merges and added tokens, and last the settings derived from them. JSON errors
// and exhausted memory come back as failed results instead of exceptions.
base::Result<Tokenizer> parseTokenizerContent(std::string_view text, std::string_view source) {
    try {
        auto start = Clock::now();
        VocabOrder order;
        // Records the vocabulary's names in document order while the document is parsed.
        json::parser_callback_t recordVocabOrder = [&order](int depth, json::parse_event_t event, json& parsed) {
            // Root members are reported at depth 1, so a token's key arrives at depth 3 with
            // "model" and "vocab" as the two keys above it. Deeper keys are ignored.
            if (event == json::parse_event_t::key && depth >= 1) {
                if (depth <= 3) order.keys[depth - 1] = parsed.get<std::string>();
                if (depth == 3 && order.keys[0] == "model" && order.keys[1] == "vocab")
                    order.names.push_back(order.keys[2]);
            }
            // Returning true keeps the value in the parsed document; the callback only observes.
            return true;
        };
        json root = json::parse(text.begin(), text.end(), recordVocabOrder, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
        base::logging::info("  parsed tokenizer ({} MB) in {}ms", text.size() / 1'048'576, elapsedMs(start));

        // Stands in when "model" is absent or not an object, so the loaders find no members and
        // the tokenizer gets an empty model instead of an error. Being static, it outlives the
        // reference bound to it.
        static const json kEmptyObject = json::object();
        const json* modelValue = member(root, "model");
        const json& model = modelValue && modelValue->is_object() ? *modelValue : kEmptyObject;

        Tokenizer tok;
        tok.kind = chooseKind(root, model);
        const json* ignoreMerges = member(model, "ignore_merges");
        // Other kinds ignore the flag even when the document sets it.
        tok.ignore_merges = tok.kind == TokenizerKind::byte_level_bpe && ignoreMerges && ignoreMerges->is_boolean() &&
                            ignoreMerges->get<bool>();
        loadVocab(model, order, tok);
        loadMerges(model, tok);
        loadAddedTokens(root, tok);
        // Only added tokens are searched, so a marker that appears just in the vocabulary leaves
        // the id unset.
        tok.bos_id = firstAdded(tok, {"<bos>", "<|startoftext|>", "[CLS]"});
        tok.eos_id = firstAdded(tok, {"<eos>", "<|im_end|>", "<|endoftext|>", "[SEP]"});
        base::logging::info("Tokenizer loaded: {} vocab, {} merges, {} special tokens ({})", tok.vocab.size(),
                      tok.merges.size(), tok.added.size(), kindName(tok.kind));

        if (const json* normalizer = member(root, "normalizer")) readNormalizerSettings(*normalizer, tok);
        readPreTokenizerSettings(root, tok);
        // Bytes can be spelled as tokens only if the vocabulary has such entries, and "<0x00>" is
        // taken as the sign for the whole set. It is read after the added tokens, which may supply
        // it.
        tok.byte_fallback = tok.kind == TokenizerKind::sentencepiece_bpe && tok.vocab.contains("<0x00>");
        tok.sp_split_before_marker = tok.kind == TokenizerKind::sentencepiece_bpe && noMergeJoinsMarker(tok.merges);
        return tok;
    } catch (const json::exception& e) {
        return base::fail("SyntaxError", std::string(source) + ": " + base::jsonReason(e));
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory);
    }
}

base::Result<Tokenizer> loadTokenizer(const std::string& folder) {
    auto text = base::readFileLimited(folder + "/tokenizer.json", kMaxTokenizerFile);
    if (!text) return std::unexpected(text.error());
    return parseTokenizerContent(*text);
}

base::Result<Tokenizer> loadTokenizerAny(const std::string& folder) {
    auto loaded = loadTokenizer(folder);
    // Only a missing tokenizer.json leads to the two-file form. Any other failure, such as a
    // syntax error, is returned so that it is not hidden by the fallback.
    if (loaded || loaded.error().name != base::errors::kFileNotFound) return loaded;

    auto vocab = base::readFileLimited(folder + "/vocab.json", kMaxTokenizerFile);
    if (!vocab) return std::unexpected(vocab.error());
    auto merges = base::readFileLimited(folder + "/merges.txt", kMaxTokenizerFile);
    if (!merges) return std::unexpected(merges.error());

    // Builds an equivalent tokenizer.json in memory so that one parser serves both forms. The
    // ByteLevel entry makes chooseKind pick byte-level BPE and, with no Split present, selects the
    // gpt2 rules. No added tokens are written, so the begin and end ids stay unset.
    std::string document = "{\"pre_tokenizer\":{\"type\":\"ByteLevel\"},\"model\":{\"type\":\"BPE\",\"vocab\":";
    // The vocabulary is spliced in as raw JSON, so a syntax error in it surfaces when the whole
    // document is parsed.
    document += base::trim(*vocab, base::kSpaceTabCrLf);
    document += ",\"merges\":[";
    bool first = true;
    std::string_view rest = *merges;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // Without a final newline, end is npos and substr takes all that remains, so the last line
        // is still read. Trimming "\r" handles CRLF files.
        const std::string_view line = base::trim(rest.substr(0, end), " \t\r");
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The "#version" header is not a merge; other lines that begin with "#" are ("# #").
        if (line.empty() || line.starts_with("#version")) continue;
        // The comma goes before each merge but the first, and only once a line has been accepted,
        // so skipped lines leave no stray separators.
        if (!first) document.push_back(',');
        first = false;
        // Merges may contain quotes or backslashes, which would break the document unescaped.
        base::appendJsonString(document, line, base::JsonEscapes::unicode_only);
    }
    document += "]}}";
    return parseTokenizerContent(document, "vocab.json");
}

}  // namespace tokenizer
