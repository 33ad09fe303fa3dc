// LoRA adapter files: scale sources, key matching to modules, fused qkv
// splitting, the adapter stack, and deltas against a dense reference.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "models/lora.h"
#include "mx/ops.h"

namespace lora_test {

using fixtures::SafetensorsWriter;

// Writes adapter files from seeded numbers, loads them with lora::loadFile, and checks the key,
// scale, shape and values of the resulting parts. Since addPair derives its tensors from a seed, a
// test can produce the same numbers again and work out the expected result. The loaded factors are
// bfloat16, so expected values go through the same rounding first. The last test puts two adapters
// in a stack and compares the deltas with plain loops.
std::vector<float> valuesOf(mx::array a) {
    // A transposed or sliced array may share a buffer laid out in another order, so it is made
    // contiguous before its data is read in sequence.
    a = mx::astype(mx::contiguous(a), mx::float32);
    // MLX computes lazily; the data pointer can be read only after the evaluation.
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

// Rounds a float to bfloat16 and back, giving the value a loaded factor really holds.
float bf16(float v) { return fixtures::bf16ToFloat(fixtures::floatToBF16(v)); }

struct LoraFile {
    fixtures::TempDir tmp;
    std::string path = (tmp / "adapter.safetensors").string();
    // Writes the adapter and loads it with standard error captured, so a test can check what the
    // loader logged. A failed load is recorded as a test failure and returns an empty adapter, so
    // the caller should check the number of parts before using one.
    lora::Adapter load(const SafetensorsWriter& w, lora::KeyFamily family, std::string* log = nullptr) {
        w.write(path);
        testing::internal::CaptureStderr();
        auto adapter = lora::loadFile(path, family);
        std::string captured = testing::internal::GetCapturedStderr();
        if (log) *log = captured;
        EXPECT_TRUE(adapter) << adapter.error().name << " " << adapter.error().detail;
        return adapter.value_or(lora::Adapter{});
    }
};

// Returns a pointer into the adapter, which is valid only while the adapter lives and its parts
// stay unchanged, or null when no part has the key.
const lora::Part* partNamed(const lora::Adapter& adapter, const std::string& key) {
    for (const auto& part : adapter.parts)
        if (part.key == key) return &part;
    return nullptr;
}

// A down [rank, in] and up [out, rank] pair under `stem` with the given suffix style.
void addPair(SafetensorsWriter& w, const std::string& stem, int rank, int in, int out, std::uint64_t seed,
             const std::string& down = ".lora_A.weight", const std::string& up = ".lora_B.weight") {
    w.addF32(stem + down, {rank, in}, fixtures::seededFloats(seed, std::size_t(rank) * in));
    // The up tensor uses the next seed, so a pair takes two seeds and the tests step them by two
    // to keep pairs apart.
    w.addF32(stem + up, {out, rank}, fixtures::seededFloats(seed + 1, std::size_t(out) * rank));
}

TEST(Lora, FlatMetadataScaleAndModuleAlpha) {
    SafetensorsWriter w;
    w.setMetadata("lora_alpha", "16");
    // The spaces around the number must be ignored. With alpha 16 and rank 8 the scale of the
    // whole file is 2.
    w.setMetadata("lora_rank", " 8 ");
    addPair(w, "transformer.transformer_blocks.0.attn.to_q", 8, 4, 4, 1);
    addPair(w, "transformer_blocks.1.attn.to_k", 8, 4, 4, 3, ".lora_down.weight", ".lora_up.weight");
    // A module's own alpha goes before the one in the metadata: 4 over the rank of 8 gives 0.5,
    // where the file's value would give 2.
    w.addF32("transformer_blocks.1.attn.to_k.alpha", {}, {4.0f});
    LoraFile file;
    std::string log;
    lora::Adapter adapter = file.load(w, lora::KeyFamily::zedu2, &log);
    ASSERT_EQ(adapter.parts.size(), 2u);
    EXPECT_FLOAT_EQ(partNamed(adapter, "transformer_blocks.0.attn.to_q")->scale, 2.0f);
    EXPECT_FLOAT_EQ(partNamed(adapter, "transformer_blocks.1.attn.to_k")->scale, 0.5f);
    EXPECT_NE(log.find("[lora] adapter.safetensors: scale 2.0000 from the file's own alpha"), std::string::npos) << log;
}

TEST(Lora, ScaleSources) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> metadata;
        float scale;
    };
    // The expected scale is alpha over rank from the first source that gives both. The nested JSON
    // gives 32 / 16 = 2, though its alpha is a quoted string. When the JSON lacks a rank, the flat
    // keys give 6 / 3 = 2. A flat alpha of 0 is not usable, so the ss_ keys give 3 / 12 = 0.25.
    // Where nothing usable remains, as with "nan", the scale is 1.
    const Case cases[] = {
        {{}, 1.0f},
        {{{"lora_adapter_metadata", R"({"peft.lora_alpha":"\"32\"","peft.r":16})"}}, 2.0f},
        {{{"lora_adapter_metadata", R"({"lora_alpha":8})"}, {"lora_alpha", "6"}, {"r", "3"}}, 2.0f},
        {{{"lora_alpha", "6"}, {"lora_rank", "x"}, {"r", "2"}}, 1.0f},  // a present but bad lora_rank wins over r
        {{{"lora_alpha", "0"}, {"r", "2"}, {"ss_network_alpha", "3"}, {"ss_network_dim", "12"}}, 0.25f},
        {{{"lora_alpha", "nan"}, {"r", "2"}}, 1.0f},
    };
    for (const Case& c : cases) {
        SafetensorsWriter w;
        for (const auto& [k, v] : c.metadata) w.setMetadata(k, v);
        addPair(w, "x_embedder", 2, 3, 3, 5);
        LoraFile file;
        std::string log;
        lora::Adapter adapter = file.load(w, lora::KeyFamily::zedu2, &log);
        ASSERT_EQ(adapter.parts.size(), 1u);
        EXPECT_FLOAT_EQ(adapter.parts[0].scale, c.scale) << (c.metadata.empty() ? "" : c.metadata[0].first);
        if (c.metadata.empty())
            EXPECT_NE(log.find("scale 1.0000 (file declares no alpha)"), std::string::npos) << log;
    }
}

TEST(Lora, FusedQkvSplitsIntoThirds) {
    SafetensorsWriter w;
    const int rank = 2, in = 4, out = 6;
    // One pair covers three modules: its up tensor has 3 * 6 = 18 rows, six for each of q, k and
    // v, while the down tensor serves all three.
    addPair(w, "lora_unet_double_blocks_3_img_attn_qkv", rank, in, 3 * out, 11, ".lora_down.weight", ".lora_up.weight");
    LoraFile file;
    lora::Adapter adapter = file.load(w, lora::KeyFamily::zedu2);
    ASSERT_EQ(adapter.parts.size(), 3u);
    // Seed 12 repeats the up tensor, since addPair was given 11 and adds one.
    std::vector<float> up = fixtures::seededFloats(12, std::size_t(3 * out) * rank);
    const char* keys[] = {"transformer_blocks.3.attn.to_q", "transformer_blocks.3.attn.to_k",
                          "transformer_blocks.3.attn.to_v"};
    for (int k = 0; k < 3; ++k) {
        const lora::Part* part = partNamed(adapter, keys[k]);
        ASSERT_TRUE(part) << keys[k];
        // The factors are kept transposed from the file's layout, so an input row is multiplied by
        // a and then by b.
        EXPECT_EQ(part->a.shape(), (mx::Shape{in, rank}));
        EXPECT_EQ(part->b.shape(), (mx::Shape{rank, out}));
        EXPECT_EQ(part->b.dtype(), mx::bfloat16);
        // b[r][o] = up[k*out + o][r]
        std::vector<float> expected;
        // For k = 1, o = 2 and r = 1 the source row is 1 * 6 + 2 = 8, and the value is at 8 * 2 +
        // 1 = 17. The loop over r is the outer one to match the row order of b.
        for (int r = 0; r < rank; ++r)
            for (int o = 0; o < out; ++o) expected.push_back(bf16(up[std::size_t(k * out + o) * rank + r]));
        EXPECT_EQ(valuesOf(part->b), expected) << keys[k];
    }
}

TEST(Lora, KeyMatching) {
    SafetensorsWriter w;
    // These pairs mix prefixes, suffix styles, and dots or underscores between the parts of a
    // name. All must end up at the module names listed below.
    addPair(w, "transformer.transformer_blocks.0.attn.to_out.0", 2, 3, 3, 1);
    addPair(w, "lora_transformer_single_blocks_7_linear2", 2, 3, 3, 3, ".lora_down.weight", ".lora_up.weight");
    addPair(w, "base_model.model.proj_out", 2, 3, 3, 5, ".lora_A.default.weight", ".lora_B.default.weight");
    addPair(w, "diffusion_model.double_blocks.2.img_mlp.0", 2, 3, 3, 7, ".lora.down.weight", ".lora.up.weight");
    // A down tensor without its up tensor gives no part and no error, and so does a tensor that
    // belongs to no adapter.
    w.addF32("only_down.lora_A.weight", {2, 3}, {1, 2, 3, 4, 5, 6});
    w.addF32("unrelated.weight", {2}, {1, 2});
    LoraFile file;
    lora::Adapter adapter = file.load(w, lora::KeyFamily::zedu2);
    std::vector<std::string> keys;
    for (const auto& part : adapter.parts) keys.push_back(part.key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"proj_out", "single_transformer_blocks.7.attn.to_out",
                                              "transformer_blocks.0.attn.to_out", "transformer_blocks.2.ff.linear_in"}));

    // One pair whose ranks differ refuses the file, naming the tensor and both shapes.
    addPair(w, "bad_shapes", 2, 3, 3, 9);
    w.addF32("bad_shapes.lora_B.weight", {3, 5}, fixtures::seededFloats(1, 15));  // rank 5 against a rank-2 down
    // Calls loadFile directly, because load() would count the expected refusal as a test failure.
    w.write(file.path);
    const auto refused = lora::loadFile(file.path, lora::KeyFamily::zedu2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "LoraShapeMismatch");
    EXPECT_EQ(refused.error().detail, "LoRA tensor bad_shapes.lora_B.weight has shape [3, 5]; its down tensor "
                                      "bad_shapes.lora_A.weight has shape [2, 3], a rank of 2");

    // The krea2 names go through a table of their own, so transformer_blocks.4.attn.to_gate
    // becomes blocks.4.attn.gate. In blocks.x the x is no number, so that module simply keeps its
    // name.
    SafetensorsWriter krea;
    addPair(krea, "blocks.x.attn.wq", 2, 3, 3, 1);
    addPair(krea, "transformer_blocks.4.attn.to_gate", 2, 3, 3, 3);
    addPair(krea, "text_fusion.refiner_blocks.1.ff.down", 2, 3, 3, 5);
    addPair(krea, "time_embed.linear_2", 2, 3, 3, 7);
    LoraFile krea_file;
    adapter = krea_file.load(krea, lora::KeyFamily::krea2);
    keys.clear();
    for (const auto& part : adapter.parts) keys.push_back(part.key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"blocks.4.attn.gate", "blocks.x.attn.wq", "tmlp.2",
                                              "txtfusion.refiner_blocks.1.mlp.down"}));

    // Without a table every module keeps its own name.
    SafetensorsWriter plain;
    // Without a table the fused qkv is not split either, so there is one part and not three.
    addPair(plain, "double_blocks.1.img_attn.qkv", 2, 3, 3, 1);
    LoraFile plain_file;
    adapter = plain_file.load(plain, lora::KeyFamily::none);
    ASSERT_EQ(adapter.parts.size(), 1u);
    EXPECT_EQ(adapter.parts[0].key, "double_blocks.1.img_attn.qkv");
}

TEST(Lora, TemplatesAndNumbers) {
    // The placeholder takes digits only, and at least one. A template without a placeholder
    // returns an empty string on an exact match, which callers must tell apart from no match.
    EXPECT_EQ(lora::matchTemplate("blocks.12.attn.wq", "blocks.{}.attn.wq"), "12");
    EXPECT_EQ(lora::matchTemplate("blocks.x.attn.wq", "blocks.{}.attn.wq"), std::nullopt);
    EXPECT_EQ(lora::matchTemplate("blocks..attn.wq", "blocks.{}.attn.wq"), std::nullopt);
    EXPECT_EQ(lora::matchTemplate("blocks.attn.wq", "blocks.{}.attn.wq"), std::nullopt);
    EXPECT_EQ(lora::matchTemplate("proj_out", "proj_out"), "");
    EXPECT_EQ(lora::matchTemplate("proj_out2", "proj_out"), std::nullopt);
    EXPECT_EQ(lora::formatCanonical("blocks.{}.wq", "7"), "blocks.7.wq");
    EXPECT_EQ(lora::formatCanonical("proj_out", "7"), "proj_out");
    // With 94 digits the result has 95 characters and is filled in. With 96 it is too long, and
    // the template comes back unchanged, not cut off.
    EXPECT_EQ(lora::formatCanonical("b{}", std::string(94, '1')), "b" + std::string(94, '1'));
    EXPECT_EQ(lora::formatCanonical("b{}", std::string(96, '1')), "b{}");

    EXPECT_EQ(lora::jsonNumber(nlohmann::json(16)), 16.0f);
    EXPECT_EQ(lora::jsonNumber(nlohmann::json(0.5)), 0.5f);
    // Blanks and an inner pair of quotes are removed from a string, but the rest must be a number
    // to its end. Booleans and arrays give no number.
    EXPECT_EQ(lora::jsonNumber(nlohmann::json("\t\"2.5\" \n")), 2.5f);
    EXPECT_EQ(lora::jsonNumber(nlohmann::json("2.5x")), std::nullopt);
    EXPECT_EQ(lora::jsonNumber(nlohmann::json(true)), std::nullopt);
    EXPECT_EQ(lora::jsonNumber(nlohmann::json::array()), std::nullopt);
}

TEST(Lora, PathsAndBadFiles) {
    fixtures::TempDir tmp;
    fixtures::writeFile(tmp / "junk.safetensors", "not a safetensors file");
    // Opening a pipe that has no writer would block, so it has to be refused by its kind before it
    // is opened.
    ASSERT_EQ(::mkfifo((tmp / "pipe.safetensors").c_str(), 0600), 0);
    // Creates the sub folder, so that the path through ".." below leads to an existing file and is
    // refused for its form alone.
    fixtures::writeFile(tmp / "sub" / "ok.safetensors", "x");
    fixtures::writeFile(tmp / "notes.txt", "x");
    for (std::string path : {std::string(), std::string("relative.safetensors"), (tmp / "missing.safetensors").string(),
                             (tmp / "notes.txt").string(),
                             tmp.path().string(), (tmp / "pipe.safetensors").string(),
                             (tmp / "sub" / ".." / "junk.safetensors").string()}) {
        EXPECT_EQ(lora::validatePath(path).error().name, "BadLoraPath") << path;
        // Loading applies the same path check first, so a bad path gives the same error from both
        // calls.
        EXPECT_EQ(lora::loadFile(path, lora::KeyFamily::none).error().name, "BadLoraPath") << path;
    }
    EXPECT_TRUE(lora::validatePath((tmp / "junk.safetensors").string()));
    // The path check does not look at the contents, so this file passes it and fails only when MLX
    // reads it.
    EXPECT_EQ(lora::loadFile((tmp / "junk.safetensors").string(), lora::KeyFamily::none).error().name, "MlxError");
}

// x · (scale · B · A)ᵀ in double precision, from the bf16-rounded factors.
std::vector<float> denseReference(const std::vector<float>& x, int n, int in, const std::vector<float>& down,
                                  const std::vector<float>& up, int rank, int out, float scale) {
    std::vector<float> y(std::size_t(n) * out);
    for (int i = 0; i < n; ++i)
        for (int o = 0; o < out; ++o) {
            // The sums are kept in double, so the tolerance of the comparison is left for the
            // error of the code under test.
            double acc = 0;
            for (int j = 0; j < in; ++j) {
                double w = 0;
                // Adds up one entry of B times A, output o against input j. Both factors are
                // rounded to bfloat16 first, as otherwise the reference would use more exact
                // weights than the adapter holds.
                for (int r = 0; r < rank; ++r) w += double(bf16(up[std::size_t(o) * rank + r])) * bf16(down[std::size_t(r) * in + j]);
                acc += double(x[std::size_t(i) * in + j]) * w * scale;
            }
            y[std::size_t(i) * out + o] = static_cast<float>(acc);
        }
    return y;
}

TEST(Lora, StackAndDeltasMatchADenseReference) {
    const int n = 3, in = 8, rank = 4, out = 6;
    SafetensorsWriter first, second;
    first.setMetadata("lora_alpha", "8");
    first.setMetadata("lora_rank", "4");
    addPair(first, "blocks.0.attn.wq", rank, in, out, 21);
    addPair(first, "blocks.1.attn.wq", rank, in, out, 23);
    addPair(second, "blocks.0.attn.wq", rank, in, out, 31);
    LoraFile file_a, file_b;
    lora::Stack stack;
    stack.adapters[0] = file_a.load(first, lora::KeyFamily::krea2);
    stack.adapters[1] = file_b.load(second, lora::KeyFamily::krea2);
    // These are the user's scales, multiplied by each file's own. The first file has 8 / 4 = 2, so
    // 0.5 * 2 = 1; the second has no alpha, so 1 * 1 = 1. Both references below therefore use a
    // scale of 1.
    stack.scales = {0.5f, 1.0f};
    stack.paths[0] = file_a.path;
    stack.paths[1] = file_b.path;
    // The slots are filled by hand here, so the count has to be set along with them.
    stack.count = 2;

    std::array<lora::ActivePart, lora::kMaxAdapters> found;
    ASSERT_EQ(stack.findAll("blocks.0.attn.wq", found), 2u);
    EXPECT_FLOAT_EQ(found[0].scale, 0.5f * 2.0f);
    EXPECT_FLOAT_EQ(found[1].scale, 1.0f * 1.0f);
    EXPECT_EQ(stack.findAll("blocks.1.attn.wq", found), 1u);
    EXPECT_EQ(stack.findAll("blocks.9.attn.wq", found), 0u);
    // Two adapters have this module, but the span has room for one, so the result stops there
    // instead of writing past its end.
    EXPECT_EQ(stack.findAll("blocks.0.attn.wq", std::span(found).first(1)), 1u);
    // Looks both parts up again, because the calls before it were given the same array.
    ASSERT_EQ(stack.findAll("blocks.0.attn.wq", found), 2u);

    std::vector<float> xs = fixtures::seededFloats(99, std::size_t(n) * in);
    mx::array x(xs, {n, in});
    // Seeds 21 and 22 repeat the first adapter's down and up tensors, and 31 and 32 below those of
    // the second.
    std::vector<float> ref_a = denseReference(xs, n, in, fixtures::seededFloats(21, rank * in),
                                              fixtures::seededFloats(22, out * rank), rank, out, 1.0f);
    std::vector<float> ref_b = denseReference(xs, n, in, fixtures::seededFloats(31, rank * in),
                                              fixtures::seededFloats(32, out * rank), rank, out, 1.0f);
    std::vector<float> one = valuesOf(lora::delta(x, found[0]));
    // The sum must equal both single deltas added together, which shows that neither adapter is
    // dropped or counted twice.
    std::vector<float> sum = valuesOf(lora::deltaSum(x, std::span(found).first(2)));
    ASSERT_EQ(sum.size(), ref_a.size());
    for (std::size_t i = 0; i < sum.size(); ++i) {
        EXPECT_NEAR(one[i], ref_a[i], 1e-4f) << i;
        EXPECT_NEAR(sum[i], ref_a[i] + ref_b[i], 1e-4f) << i;
    }
    // A bfloat16 input gets a bfloat16 delta.
    EXPECT_EQ(lora::delta(mx::astype(x, mx::bfloat16), found[0]).dtype(), mx::bfloat16);

    // Afterwards the count is 0 and the slots are empty, so a lookup finds nothing rather than a
    // part of an adapter that was released.
    stack.deinit();
    EXPECT_EQ(stack.count, 0);
    EXPECT_TRUE(stack.adapters[0].parts.empty());
    EXPECT_TRUE(stack.paths[1].empty());
    EXPECT_EQ(stack.findAll("blocks.0.attn.wq", found), 0u);
}

}  // namespace lora_test
