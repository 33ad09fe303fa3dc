// The checks a GGUF model file passes before llama.cpp is handed it: the
// reader's of every size, type and offset, and those of the vocabulary,
// the special tokens and the architecture, each refusal saying what is wrong.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures/damaged_gguf.h"
#include "fixtures/gguf_writer.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tiny_llama_gguf.h"
#include "engines/llama/gguf_check.h"
#include "models/gguf_file.h"

namespace gguf_check_test {

using fixtures::GgmlType;
using fixtures::GgufType;
using fixtures::GgufValue;
using fixtures::GgufWriter;

// The detail of the file's refusal, or "" when it passes.
std::string refusal(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened gives a text of its own instead of "", so a missing fixture
    // fails the caller's comparison and can't pass for an accepted model.
    if (fd < 0) return "cannot open " + path;
    // The check is given an open descriptor, not a path, and this function closes it afterwards
    // whatever the result was.
    auto checked = gguf_check::checkModelFile(fd);
    ::close(fd);
    if (checked) return "";
    // A refusal must carry the name InvalidGguf whatever its cause. The expectation is non-fatal,
    // so the detail is still returned and the caller can compare it as well.
    EXPECT_EQ(checked.error().name, "InvalidGguf") << checked.error().detail;
    return checked.error().detail;
}

// Puts the bytes in a file of their own and checks that file. The directory is a local declared
// first, so it is still there while refusal() opens the path inside it.
std::string refusalOf(const std::string& bytes) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "m.gguf", bytes);
    return refusal((dir / "m.gguf").string());
}

// The tiny model after `change`.
std::string changed(const std::function<void(GgufWriter&)>& change) {
    // Each call starts from a new writer, so changes don't add up from one case to the next. The
    // bytes are made only after `change` has run, which is why a change can edit tensors and
    // metadata as values instead of patching a finished file.
    GgufWriter w = fixtures::tinyLlamaGgufWriter();
    change(w);
    return w.bytes();
}

// Finds a tensor by its exact name and returns a reference into the writer's own list, so an
// assignment through it changes what bytes() writes. The reference holds only while no tensor is
// added or removed. An unknown name throws, so a renamed fixture tensor can't turn a case into an
// unchanged model.
fixtures::GgufTensor& tensorOf(GgufWriter& w, const std::string& name) {
    for (auto& t : w.tensors()) {
        if (t.name == name) return t;
    }
    throw std::logic_error("no tensor " + name);
}

// New dimensions for a tensor, its data resized to match.
void reshape(fixtures::GgufTensor& t, std::vector<std::uint64_t> dims, double bytesPerValue) {
    t.dims = std::move(dims);
    // Needs at least two dimensions, as it multiplies the first two and ignores others. The factor
    // is a double because block types take a fractional number of bytes per value: {64, 64} at
    // 34.0 / 32 gives 4,096 * 1.0625 = 4,352 bytes, and {64, 284} at 2 gives 36,352. With the data
    // matching the new shape, the size is not what gets refused.
    t.bytes.resize(static_cast<std::size_t>(static_cast<double>(t.dims[0] * t.dims[1]) * bytesPerValue));
}

// Overwrites bytes in place without changing the length. T is named at each call because it sets
// how many bytes are written: a plain 1 would otherwise be an int. The copy goes through memcpy
// since the position need not be aligned for T. The caller must see to it that `at` plus the size
// of T stays inside the string.
template <class T>
void poke(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The tiny model with an array whose count says 2^50.
std::string longArray() {
    std::string bytes = changed([](GgufWriter& w) { w.set("general.tags", GgufValue::i32s({1})); });
    const std::string key = "general.tags";
    // In the file a key's text is followed by the u32 value type, the u32 element type and the u64
    // element count, so the count starts 8 bytes after the key's end. Only the count changes; the
    // array still holds its one element, and a reader that trusted the count would try to take
    // 2^50 of them.
    poke<std::uint64_t>(bytes, bytes.find(key) + key.size() + 8, 1ull << 50);
    return bytes;
}

// The counterpart of the refusals below: those cases are edits of the tiny model, so their
// messages mean something only if the unedited model passes.
TEST(GgufCheck, TheTinyModelAndRealVocabulariesPass) {
    EXPECT_EQ(refusalOf(fixtures::tinyLlamaGgufWriter().bytes()), "");
    for (const char* name : {"llama-spm", "llama-bpe", "gpt-2", "qwen2", "qwen35", "bert-bge"}) {
        // These vocabularies are read where they lie in the test data, through refusal(), with no
        // temporary copy.
        const std::string path = std::string(VANTOR_TEST_DATA_DIR) + "/tokenizer-vectors/vocab-gguf/ggml-vocab-" + name + ".gguf";
        EXPECT_EQ(refusal(path), "") << name;
    }
}

// Each form brings its own expected message, so a form added to the fixture is tested without a
// change here.
TEST(GgufCheck, TheDamagedFormsAreRefusedWithWhatIsWrong) {
    for (const fixtures::DamagedGguf& form : fixtures::damagedTinyGgufs())
        EXPECT_EQ(refusalOf(form.bytes), form.message) << form.name;
}

TEST(GgufCheck, EachCheckNamesWhatIsWrong) {
    const std::string good = fixtures::tinyLlamaGgufWriter().bytes();
    // One damaged file: `what` labels a failure, `bytes` is the whole file and `message` the
    // complete text expected, numbers included.
    struct Case {
        std::string what;
        std::string bytes;
        std::string message;
    };
    std::string version = good, magic = good, counts = good;
    // A GGUF header is the 4-byte magic, a u32 version at 4, a u64 tensor count at 8 and a u64
    // metadata pair count at 16. The three pokes below each spoil one of these fields in a
    // separate copy, leaving the rest of the file valid.
    poke<std::uint32_t>(version, 4, 1);
    magic[1] = 'X';
    poke<std::uint64_t>(counts, 16, 1ull << 40);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The numbers in the messages follow from the tiny model. The good file has 117,536 bytes, so
    // cutting 100 leaves 117,436, while output.weight would end at 98,144 + 19,380 = 117,524. Its
    // 19,380 bytes are 64 * 285 values at 34 bytes per 32. A change to the fixture's layout,
    // vocabulary or tensor order therefore changes these texts too.
    const std::vector<Case> cases = {
        {"version", version, "header: version 1 is not 2 or 3"},
        {"magic", magic, "header: not a GGUF file"},
        {"cut in the header", good.substr(0, 10), "header: runs past the end of the file (10 bytes)"},
        {"pair count", counts, "header: 1,099,511,627,776 metadata pairs and 21 tensors cannot fit in the file"},
        {"cut in the tensor data", good.substr(0, good.size() - 100),
         "tensor 'output.weight': 19,380 bytes at offset 98,144 run past the end of the file (117,436 bytes)"},
        {"array count", longArray(), "metadata: 'general.tags': an array of 1,125,899,906,842,624 elements runs past the end of the file"},
        {"alignment", changed([](GgufWriter& w) { w.set("general.alignment", GgufValue::u32(24)); }),
         "metadata: 'general.alignment' is not a u32 power of two of at least 32"},
        {"small alignment", changed([](GgufWriter& w) { w.set("general.alignment", GgufValue::u32(16)); }),
         "metadata: 'general.alignment' is not a u32 power of two of at least 32"},
        {"tensor type", changed([](GgufWriter& w) { tensorOf(w, "output.weight").type = static_cast<GgmlType>(31); }),
         "tensor 'output.weight': type 31 is not a ggml type"},
        {"row of blocks", changed([](GgufWriter& w) { tensorOf(w, "output.weight").dims = {48, 285}; }),
         "tensor 'output.weight': a row of 48 values is not a whole number of Q8_0 blocks of 32"},
        {"dimensions", changed([](GgufWriter& w) { tensorOf(w, "output_norm.weight").dims = {64, 1, 1, 1, 1}; }),
         "tensor 'output_norm.weight': 5 dimensions (1 to 4 are possible)"},
        {"zero dimension", changed([](GgufWriter& w) { tensorOf(w, "output_norm.weight").dims = {64, 0}; }),
         "tensor 'output_norm.weight': dimension 1 is 0"},
        {"offset", changed([](GgufWriter& w) { tensorOf(w, "output_norm.weight").offset = 8; }),
         "tensor 'output_norm.weight': its data is at offset 8, not at 91,264 where the tensors before it end"},
        {"name twice", changed([](GgufWriter& w) { tensorOf(w, "output_norm.weight").name = "blk.0.attn_norm.weight"; }),
         "tensor 'blk.0.attn_norm.weight': the name appears twice"},
        {"zero byte in a name", changed([](GgufWriter& w) { tensorOf(w, "output_norm.weight").name = std::string("out\0x", 5); }),
         "tensor 'out\\x00x': the name holds a zero byte"},
        {"zero byte in a key", changed([](GgufWriter& w) { w.set(std::string("general.name\0b", 14), GgufValue::u8(1)); }),
         "metadata: 'general.name\\x00b': the key holds a zero byte"},
        {"token read up to its zero byte", changed([](GgufWriter& w) {
             // The explicit length 3 keeps the zero byte and the "z" in the string; without it the
             // constructor would stop at the zero. The check compares only the text before the
             // zero, "a", which token 97 already has.
             w.find("tokenizer.ggml.tokens")->items[96] = GgufValue::str(std::string("a\0z", 3));
         }), "vocabulary: tokens 96 and 97 are both \"a\""},
        {"long name", changed([](GgufWriter& w) { tensorOf(w, "output_norm.weight").name = std::string(64, 'n'); }),
         "tensor 'nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn…': a name of 64 bytes is longer than 63"},
        {"empty token named as llama.cpp names it", changed([](GgufWriter& w) {
             // An empty token counts under the name made from its id, so token 3 becomes
             // "[EMPTY_3]". Spelling token 4 that way makes the two collide, though their stored
             // texts differ.
             auto& tokens = w.find("tokenizer.ggml.tokens")->items;
             tokens[3] = GgufValue::str("");
             tokens[4] = GgufValue::str("[EMPTY_3]");
         }), "vocabulary: tokens 3 and 4 are both \"[EMPTY_3]\""},
        {"tokens not strings", changed([](GgufWriter& w) { w.set("tokenizer.ggml.tokens", GgufValue::i32s({1, 2})); }),
         "vocabulary: 'tokenizer.ggml.tokens' is an array of 2 i32, not an array of string"},
        {"no vocabulary", changed([](GgufWriter& w) { w.set("tokenizer.ggml.model", GgufValue::str("no_vocab")); }),
         "vocabulary: 'tokenizer.ggml.model' is \"no_vocab\": the file has none"},
        {"no tokenizer kind", changed([](GgufWriter& w) { w.removeKey("tokenizer.ggml.model"); }),
         "vocabulary: 'tokenizer.ggml.model' is missing"},
        {"pieces without byte tokens", changed([](GgufWriter& w) { w.set("tokenizer.ggml.model", GgufValue::str("llama")); }),
         "vocabulary: no token for byte 0x00 ('<0x00>'), which a 'llama' vocabulary needs"},
        {"no tokens key", changed([](GgufWriter& w) { w.removeKey("tokenizer.ggml.tokens"); }),
         "vocabulary: 'tokenizer.ggml.tokens' is missing"},
        {"token types", changed([](GgufWriter& w) { w.find("tokenizer.ggml.token_type")->items.pop_back(); }),
         "vocabulary: 285 tokens but 284 token types"},
        {"token types of another type", changed([](GgufWriter& w) {
             // There are 285 values, one per token, so the count is right and only the element
             // type can be refused.
             w.set("tokenizer.ggml.token_type", GgufValue::f32s(std::vector<float>(285, 1.0f)));
         }), "vocabulary: 'tokenizer.ggml.token_type' is an array of 285 f32, not an array of i32"},
        {"scores", changed([](GgufWriter& w) { w.set("tokenizer.ggml.scores", GgufValue::f32s({0.0f})); }),
         "vocabulary: 285 tokens but 1 scores"},
        {"merge", changed([](GgufWriter& w) { w.find("tokenizer.ggml.merges")->items[2] = GgufValue::str("in "); }),
         "vocabulary: merge 2 \"in \" is not two words split by a space"},
        {"embedding rows", changed([](GgufWriter& w) { reshape(tensorOf(w, "token_embd.weight"), {64, 284}, 2); }),
         "vocabulary: 285 tokens but 'token_embd.weight' has 284 rows"},
        {"special token past the vocabulary",
         changed([](GgufWriter& w) { w.set("tokenizer.ggml.eot_token_id", GgufValue::u32(285)); }),
         "special tokens: 'tokenizer.ggml.eot_token_id' is 285, past the last token (284)"},
        {"special token as text", changed([](GgufWriter& w) { w.set("tokenizer.ggml.eos_token_id", GgufValue::str("1")); }),
         "special tokens: 'tokenizer.ggml.eos_token_id' is a string, not a token id"},
        {"no layers", changed([](GgufWriter& w) { w.set("llama.block_count", GgufValue::u32(0)); }),
         "llama: 'llama.block_count' is 0; it must be at least 1"},
        {"too many layers", changed([](GgufWriter& w) { w.set("llama.block_count", GgufValue::u32(513)); }),
         "llama: 'llama.block_count' is 513; at most 512 layers are possible"},
        {"negative epsilon",
         changed([](GgufWriter& w) { w.set("llama.attention.layer_norm_rms_epsilon", GgufValue::f32(-1.0f)); }),
         "llama: 'llama.attention.layer_norm_rms_epsilon' is -1.000000; it must be a number of at least 0"},
        {"epsilon not a number",
         changed([&](GgufWriter& w) { w.set("llama.attention.layer_norm_rms_epsilon", GgufValue::f32(nan)); }),
         "llama: 'llama.attention.layer_norm_rms_epsilon' is nan; it must be a number of at least 0"},
        {"heads in groups", changed([](GgufWriter& w) { w.set("llama.attention.head_count_kv", GgufValue::u32(3)); }),
         "llama: layer 0 has 4 query heads for 3 key/value heads"},
        {"heads per layer", changed([](GgufWriter& w) { w.set("llama.attention.head_count", GgufValue::i32s({4, 4, 4})); }),
         "llama: 'llama.attention.head_count' has 3 values for 2 layers"},
        {"rotary dimensions", changed([](GgufWriter& w) { w.set("llama.rope.dimension_count", GgufValue::u32(15)); }),
         "llama: 15 rotary dimensions for heads of 16"},
        {"embedding split", changed([](GgufWriter& w) { w.set("llama.attention.head_count", GgufValue::u32(6)); }),
         "llama: an embedding of 64 does not split into 6 heads"},
        {"shape", changed([](GgufWriter& w) { reshape(tensorOf(w, "blk.1.attn_k.weight"), {64, 64}, 34.0 / 32); }),
         "tensor 'blk.1.attn_k.weight': shape [64, 64], expected [64, 32]"},
        {"layer past the count", changed([](GgufWriter& w) { tensorOf(w, "blk.1.attn_norm.weight").name = "blk.2.attn_norm.weight"; }),
         "tensor 'blk.2.attn_norm.weight': layer 2 is past the 2 layers"},
        {"norm type", changed([](GgufWriter& w) {
             // F16 takes 2 bytes a value where F32 takes 4, so the data is halved along with the
             // type. The tensor's size then stays consistent and the refusal comes from the rule
             // on norm types.
             auto& t = tensorOf(w, "output_norm.weight");
             t.type = GgmlType::F16;
             t.bytes.resize(t.bytes.size() / 2);
         }), "tensor 'output_norm.weight': type F16; norm scales and vectors are F32"},
        {"integer weights", changed([](GgufWriter& w) { tensorOf(w, "token_embd.weight").type = static_cast<GgmlType>(25); }),
         "tensor 'token_embd.weight': weights of type I16"},
        {"architecture", changed([](GgufWriter& w) { w.set("general.architecture", GgufValue::u32(1)); }),
         "architecture: 'general.architecture' is a u32, not a string"},
    };
    // The comparison is of the full message, and a mismatch doesn't stop the loop, so one run
    // shows every case that differs.
    for (const Case& c : cases) EXPECT_EQ(refusalOf(c.bytes), c.message) << c.what;
}

// No cut of the file and no mutation of it makes the reader misbehave; what
// it accepts has its tensors inside the file.
TEST(GgufCheck, MutatedFilesAreReadSafely) {
    for (std::uint64_t i = 0; i < 400; ++i) {
        // The mutation is picked by the loop index and brings a description, which is printed with
        // a failure to tell which of the 400 it was.
        const fixtures::GgufMutation m = fixtures::mutateTinyGguf(5, i);
        fixtures::TempDir dir;
        fixtures::writeFile(dir / "m.gguf", m.bytes);
        const int fd = ::open((dir / "m.gguf").c_str(), O_RDONLY | O_CLOEXEC);
        // This calls the reader alone, not checkModelFile, so an accepted file has passed the
        // layout checks but not necessarily those of vocabulary or architecture.
        auto file = gguf_file::read(fd);
        ::close(fd);
        // Being refused is a good result for a mutated file, provided the error is InvalidGguf;
        // the bounds below apply to accepted files only.
        if (!file) {
            EXPECT_EQ(file.error().name, "InvalidGguf") << m.description;
            continue;
        }
        // Tensor offsets count from the start of the data section, so dataStart is added before
        // the end is compared with the file's size. Ending exactly at the last byte is allowed.
        for (const gguf_file::Tensor& t : file->tensors)
            EXPECT_LE(file->dataStart + t.offset + t.bytes, m.bytes.size()) << m.description << " " << t.name;
    }
}

}  // namespace gguf_check_test
