// Safetensors weight maps: folder and single-file loading, tower filtering,
// float16 normalisation, bad files, and the weight-name prefix repair.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "models/weight_map.h"
#include "mx/ops.h"

namespace weights_test {

namespace fs = std::filesystem;
using fixtures::SafetensorsWriter;

// Sorting makes comparison with a literal list independent of the map's iteration order.
std::vector<std::string> sortedNames(const weight_map::WeightMap& map) {
    std::vector<std::string> names;
    for (const auto& [name, array] : map.map) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Arrays are lazy, so the cast must be evaluated before its buffer is read. Widening float16 or
// bfloat16 to float32 is exact, which lets callers compare the result with ==.
std::vector<float> valuesOf(mx::array a) {
    a = mx::astype(a, mx::float32);
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

// Checks what counts as a shard. Three regular files end in .safetensors, one of them with nothing
// before the suffix, and they must load; a directory, a pipe and a broken link with the same
// suffix must be passed over without an error.
TEST(Weights, FolderLoadsEveryShardAndIgnoresTheIndex) {
    fixtures::TempDir tmp;
    SafetensorsWriter a, b, dot;
    a.addF32("model.layers.0.w", {2, 2}, {1, 2, 3, 4});
    b.addF32("model.layers.1.w", {2}, {5, 6});
    b.addF32("model.layers.0.w", {1}, {9});  // the same name in two shards gives one entry
    dot.addI32("model.extra", {1}, {7});
    a.write(tmp / "model-00001-of-00002.safetensors");
    b.write(tmp / "model-00002-of-00002.safetensors");
    dot.write(tmp / ".safetensors");
    // The index names an array and a shard that do not exist. A loader that followed it would fail
    // or report model.ghost.
    fixtures::writeSafetensorsIndex(tmp / "model.safetensors.index.json", {{"model.ghost", "missing.safetensors"}}, 8);
    fs::create_directories(tmp / "folder.safetensors");
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that picked
    // by suffix alone could hang here instead of failing.
    ASSERT_EQ(::mkfifo((tmp / "pipe.safetensors").c_str(), 0600), 0);
    fs::create_symlink(tmp / "nowhere", tmp / "dangling.safetensors");

    testing::internal::CaptureStderr();
    auto map = model::loadWeightsOpt(tmp.path().string(), false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(map) << map.error().name << " " << map.error().detail;
    EXPECT_EQ(sortedNames(*map), (std::vector<std::string>{"model.extra", "model.layers.0.w", "model.layers.1.w"}));
    EXPECT_EQ(map->find("model.layers.1.w")->dtype(), mx::float32);
    EXPECT_EQ(valuesOf(*map->find("model.layers.1.w")), (std::vector<float>{5, 6}));
    EXPECT_NE(log.find("Loading model-00001-of-00002.safetensors..."), std::string::npos) << log;
    // Four arrays were written, but model.layers.0.w occurs twice, which leaves 3 weights. The
    // file count of 3 excludes the directory, the pipe and the link.
    EXPECT_NE(log.find("Loaded 3 weights from 3 file(s)"), std::string::npos) << log;
}

// The same eight names are loaded with the flag off and on. Off leaves the language model weight
// alone; on adds four vision, projector and embed_audio names.
TEST(Weights, TowersKeptOrDropped) {
    fixtures::TempDir tmp;
    SafetensorsWriter w;
    for (const char* name : {"language_model.model.embed.weight", "vision_tower.blocks.0.w", "multi_modal_projector.w",
                             "model.vision_tower.x", "embed_audio.w", "audio_tower.x", "model.encoder.vision_tower.x",
                             "language_model.audio_multi_modal_projector.x"})
        w.addF32(name, {1}, {1});
    w.write(tmp / "model.safetensors");
    auto plain = model::loadWeightsOpt(tmp.path().string(), false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(sortedNames(*plain), (std::vector<std::string>{"language_model.model.embed.weight"}));
    auto vision = model::loadWeightsOpt(tmp.path().string(), true);
    ASSERT_TRUE(vision);
    // Three names stay out even with the flag on: audio_tower.x, model.encoder.vision_tower.x and
    // language_model.audio_multi_modal_projector.x. The second differs from the kept
    // model.vision_tower.x by an extra path part, so the tower name occurring somewhere in the
    // path is not enough.
    EXPECT_EQ(sortedNames(*vision),
              (std::vector<std::string>{"embed_audio.w", "language_model.model.embed.weight", "model.vision_tower.x",
                                        "multi_modal_projector.w", "vision_tower.blocks.0.w"}));
}

// Conversion depends on name and rank: 2-D scales and biases and the 1-D norm become bfloat16,
// while a 2-D weight stays float16 and float32 is untouched. The expectations need 1-D narrowing
// to be switched on.
TEST(Weights, Float16Normalisation) {
    fixtures::TempDir tmp;
    std::vector<float> table = fixtures::seededFloats(1, 32);
    SafetensorsWriter w;
    w.addF16("model.layers.0.q.scales", {8, 4}, table);
    w.addF16("model.layers.0.q.biases", {8, 4}, table);
    // Same shape and values as the scales and biases above, so the name is what keeps this one
    // float16.
    w.addF16("model.layers.0.q.weight", {8, 4}, table);
    w.addF16("model.norm.weight", {4}, {0.5f, 1.5f, -2.0f, 65504.0f});
    w.addF32("model.f32", {4}, {1, 2, 3, 4});
    w.addBF16("model.bf16", {2}, {1, 2});
    w.write(tmp / "model.safetensors");

    testing::internal::CaptureStderr();
    auto map = model::loadWeightsOpt(tmp.path().string(), false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->find("model.layers.0.q.scales")->dtype(), mx::bfloat16);
    EXPECT_EQ(map->find("model.layers.0.q.biases")->dtype(), mx::bfloat16);
    EXPECT_EQ(map->find("model.layers.0.q.weight")->dtype(), mx::float16);
    EXPECT_EQ(map->find("model.norm.weight")->dtype(), mx::bfloat16);
    EXPECT_EQ(map->find("model.f32")->dtype(), mx::float32);
    // The converted values are the float16 values rounded to bfloat16.
    std::vector<float> expected;
    // The writer already rounds to float16, so the expectation must round twice in the same order.
    // Going from the float straight to bfloat16 could give a different last bit.
    for (float v : table) expected.push_back(fixtures::bf16ToFloat(fixtures::floatToBF16(fixtures::f16ToFloat(fixtures::floatToF16(v)))));
    EXPECT_EQ(valuesOf(*map->find("model.layers.0.q.scales")), expected);
    // Between 32768 and 65536 bfloat16 values are 256 apart. 65504 lies 224 above 65280 and 32
    // below 65536, so it rounds up to 65536, beyond the largest finite float16.
    EXPECT_EQ(valuesOf(*map->find("model.norm.weight")), (std::vector<float>{0.5f, 1.5f, -2.0f, 65536.0f}));
    // The count is 1 because model.norm.weight is the one 1-D float16 array; the converted scales
    // and biases are not counted.
    EXPECT_NE(log.find("[dtype] narrowed 1 1-D f16 tables to bf16 (VANTOR_F16_NARROW_1D=0 disables)"),
              std::string::npos)
        << log;
    // The counter was reset by the report.
    testing::internal::CaptureStderr();
    // A count carried over from the first load would read 2 here.
    ASSERT_TRUE(model::loadWeightsOpt(tmp.path().string(), false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[dtype] narrowed 1 "), std::string::npos);
}

TEST(Weights, NoUsableWeights) {
    fixtures::TempDir tmp;
    fixtures::writeFile(tmp / "config.json", "{}");
    testing::internal::CaptureStderr();
    auto empty = model::loadWeightsOpt(tmp.path().string(), false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(empty.error().name, "NoWeightFiles");
    EXPECT_NE(log.find("no usable weights loaded from " + tmp.path().string() + " (0 *.safetensors file(s) found)"),
              std::string::npos)
        << log;

    // The folder now has a well-formed shard whose single array is dropped even with the vision
    // flag on. The error stays NoWeightFiles, but the log counts 1 file, so that number means
    // files found, not files that gave weights.
    SafetensorsWriter towers;
    towers.addF32("audio_tower.w", {1}, {1});
    towers.write(tmp / "audio.safetensors");
    testing::internal::CaptureStderr();
    EXPECT_EQ(model::loadWeightsOpt(tmp.path().string(), true).error().name, "NoWeightFiles");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(1 *.safetensors file(s) found)"), std::string::npos);
    testing::internal::CaptureStderr();
    // The single-file loader drops the audio array too, and it words the result like an empty file
    // although this one is intact.
    EXPECT_EQ(model::loadWeightsSingleFile((tmp / "audio.safetensors").string()).error().name, "NoWeightFiles");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("corrupt or empty safetensors file?"), std::string::npos);

    // A folder that does not exist has its own error name, distinct from an existing folder
    // without usable weights.
    EXPECT_EQ(model::loadWeightsOpt((tmp / "missing").string(), false).error().name, "FileNotFound");
}

// A safetensors file is an 8-byte header length, a JSON header with byte offsets, then the data.
// Each damaged copy breaks one of these, and both the model loader and the lower-level loadFile
// must return an error for it.
TEST(Weights, DamagedFilesAreErrors) {
    SafetensorsWriter w;
    w.addF32("model.w", {4}, {1, 2, 3, 4});
    const std::string good = w.bytes();
    std::vector<std::string> damaged;
    std::string header_too_long = good;
    // Claims a header that runs 100 bytes past the end of the whole file.
    std::uint64_t huge = good.size() + 100;
    std::memcpy(header_too_long.data(), &huge, 8);
    damaged.push_back(header_too_long);
    damaged.push_back(good.substr(0, good.size() - 4));  // data ends before the last offset
    std::string offsets = good;
    // Four float32 values take 16 bytes, hence [0,16]. The replacement is also six characters
    // long, so the header length stays right and just the end offset is wrong.
    std::size_t at = offsets.find("[0,16]");
    ASSERT_NE(at, std::string::npos);
    offsets.replace(at, 6, "[0,99]");
    damaged.push_back(offsets);
    // Four bytes are too few even for the 8-byte length field.
    damaged.push_back("1234");
    fixtures::TempDir tmp;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        std::string path = (tmp / ("d" + std::to_string(i) + ".safetensors")).string();
        fixtures::writeFile(path, damaged[i]);
        auto single = model::loadWeightsSingleFile(path);
        ASSERT_FALSE(single) << i;
        EXPECT_EQ(single.error().name, "MlxError") << i;
        EXPECT_EQ(weight_map::loadFile(path).error().name, "MlxError") << i;
    }
    // A folder passed as a single file gives the same error as a damaged file.
    EXPECT_EQ(model::loadWeightsSingleFile(tmp.path().string()).error().name, "MlxError");
}

// The prefix functions are tested on names, so a scalar stands in for each weight.
weight_map::WeightMap namesOnly(std::initializer_list<const char*> names) {
    weight_map::WeightMap map;
    for (const char* name : names) map.map.insert_or_assign(name, mx::array(1.0f));
    return map;
}

TEST(Weights, WeightPrefix) {
    // A match needs the prefix, then a dot. "modelx.y" has another letter there and "model" has
    // nothing after it; an empty prefix still needs the dot, as in ".y".
    EXPECT_FALSE(model::hasWeightsUnder(namesOnly({"modelx.y"}), "model"));
    EXPECT_FALSE(model::hasWeightsUnder(namesOnly({"model"}), "model"));
    EXPECT_TRUE(model::hasWeightsUnder(namesOnly({"model.y"}), "model"));
    EXPECT_TRUE(model::hasWeightsUnder(namesOnly({".y"}), ""));

    model::ModelConfig cfg;
    // resolveWeightPrefix edits the config in place, so the prefix is set again before each case
    // that needs a different start.
    cfg.weight_prefix = "model";
    testing::internal::CaptureStderr();
    model::resolveWeightPrefix(cfg, namesOnly({"language_model.model.layers.0.w", "lm_head.weight"}));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg.weight_prefix, "language_model.model");
    EXPECT_NE(log.find("weight prefix: config implies \"model\", checkpoint uses \"language_model.model\" \xE2\x80\x94 "
                       "using the checkpoint's"),
              std::string::npos)
        << log;

    cfg.weight_prefix = "model";
    // The configured prefix already has weights, so it stays even though model.language_model has
    // some too.
    model::resolveWeightPrefix(cfg, namesOnly({"model.layers.0.w", "model.language_model.x"}));
    EXPECT_EQ(cfg.weight_prefix, "model");
    cfg.weight_prefix = "language_model.model";
    model::resolveWeightPrefix(cfg, namesOnly({"model.language_model.layers.0.w"}));
    EXPECT_EQ(cfg.weight_prefix, "model.language_model");
    cfg.weight_prefix = "backbone";
    // No weight lies under "backbone", yet it is kept although "model" has one: the repair does
    // not swap an arbitrary prefix for whichever one matches.
    model::resolveWeightPrefix(cfg, namesOnly({"model.layers.0.w"}));
    EXPECT_EQ(cfg.weight_prefix, "backbone");
    cfg.weight_prefix = "model";
    // With no known prefix in the checkpoint, the configured value is left alone.
    model::resolveWeightPrefix(cfg, namesOnly({"transformer.h.0.w"}));
    EXPECT_EQ(cfg.weight_prefix, "model");
}

}  // namespace weights_test
