/*
 * Holds the training configuration's text forms: the names of its enum-like values, its JSON
 * encoding and decoding, and three ready-made presets. One list of key and field pairs is walked
 * by a Writer to build JSON and by a Reader to fill a record, so both directions share the same
 * keys. Enum values pass through name tables indexed by their numeric case, whose row order must
 * therefore follow the case order. Both walkers collect an error while visiting, and the caller
 * has to check it after the walk before using the result.
 */
#include "core/lora_training_config.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "base/config_json.h"
#include "base/float_text.h"
#include "base/raw_value.h"
#include "core/file_url.h"

namespace lora_training_config {
namespace {

// `raw` is the text stored in JSON and parsed back, so changing it breaks existing files;
// `display` is not used for parsing. Both views refer to string literals and need no owner.
struct NamedRow {
    std::string_view raw;
    std::string_view display;
};

constexpr std::array<NamedRow, 4> kQuantizations{{{"bf16", "BFloat16 (full precision)"},
                                                  {"int8", "INT8 quantized"},
                                                  {"int4", "INT4 quantized"},
                                                  {"nf4", "NF4 quantized (QLoRA)"}}};
// Parallel to kQuantizations and indexed by the same case value, so a new row has to be added to
// both at the same place. int4 and nf4 both give 4.
constexpr std::array<int, 4> kQuantizationBits{16, 8, 4, 4};

// The four names stay distinct in JSON even though LoRATargetBlocks::fromTargetLayers folds them
// into two selections, so a loaded file is saved again with the name it had.
constexpr std::array<NamedRow, 4> kTargetLayers{{{"attention", "Attention (Q, K, V, O)"},
                                                 {"attention_output", "Attention + Output (same as attention)"},
                                                 {"attention_ffn", "Attention + FFN"},
                                                 {"all", "All linear layers"}}};

constexpr std::array<NamedRow, 4> kSchedulers{{{"constant", "Constant"},
                                               {"linear", "Linear decay"},
                                               {"cosine", "Cosine annealing"},
                                               {"cosine_with_restarts", "Cosine with restarts"}}};

constexpr std::array<NamedRow, 6> kTimestepSamplings{{{"uniform", "Uniform (default)"},
                                                      {"logit_normal", "Logit-Normal (detail focus)"},
                                                      {"flux_shift", "Flux Shift (composition focus)"},
                                                      {"content", "Content (subject/face focus)"},
                                                      {"style", "Style (artistic style focus)"},
                                                      {"balanced", "Balanced (content+style mix)"}}};

constexpr std::array<NamedRow, 2> kLossWeightings{{{"none", "None (standard MSE)"},
                                                   {"bell_shaped", "Bell-shaped (weights middle timesteps most)"}}};

template <class Enum, std::size_t N>
const NamedRow& row(const std::array<NamedRow, N>& rows, Enum value) {
    // The inner cast unwraps the class to its nested Case, the outer one makes it an index. There
    // is no bounds check: each case needs a row, and case 2 of kSchedulers must be the third row,
    // "cosine".
    return rows[static_cast<std::size_t>(static_cast<typename Enum::Case>(value))];
}

// Calls visit(key, field) for every field of a validation prompt, in order.
template <class Prompt, class Visit>
void visitPromptFields(Prompt& prompt, Visit& visit) {
    visit("prompt", prompt.prompt);
    visit("is_512", prompt.is512);
    visit("is_1024", prompt.is1024);
    visit("apply_trigger", prompt.applyTrigger);
    visit("seed", prompt.seed);
    visit("reference_image", prompt.referenceImage);
}

// Calls visit(key, field) for every field of the record, in order.
template <class Config, class Visit>
void visitFields(Config& c, Visit& visit) {
    // The key is a separate string, so renaming a member in code leaves the file format alone as
    // long as the literal stays. The order decides which of several bad fields is reported.
    visit("datasetPath", c.datasetPath);
    visit("validationDatasetPath", c.validationDatasetPath);
    visit("captionExtension", c.captionExtension);
    visit("triggerWord", c.triggerWord);
    visit("imageSize", c.imageSize);
    visit("enableBucketing", c.enableBucketing);
    visit("bucketResolutions", c.bucketResolutions);
    visit("shuffleDataset", c.shuffleDataset);
    visit("captionDropoutRate", c.captionDropoutRate);
    visit("controlPath", c.controlPath);
    visit("controlDropout", c.controlDropout);
    visit("rank", c.rank);
    visit("alpha", c.alpha);
    visit("dropout", c.dropout);
    visit("targetLayers", c.targetLayers);
    visit("learningRate", c.learningRate);
    visit("batchSize", c.batchSize);
    visit("epochs", c.epochs);
    visit("maxSteps", c.maxSteps);
    visit("warmupSteps", c.warmupSteps);
    visit("lrScheduler", c.lrScheduler);
    visit("weightDecay", c.weightDecay);
    visit("adamBeta1", c.adamBeta1);
    visit("adamBeta2", c.adamBeta2);
    visit("adamEpsilon", c.adamEpsilon);
    visit("maxGradNorm", c.maxGradNorm);
    visit("gradientAccumulationSteps", c.gradientAccumulationSteps);
    visit("timestepSampling", c.timestepSampling);
    visit("logitNormalMean", c.logitNormalMean);
    visit("logitNormalStd", c.logitNormalStd);
    visit("fluxShiftValue", c.fluxShiftValue);
    visit("lossWeighting", c.lossWeighting);
    visit("diffOutputPreservation", c.diffOutputPreservation);
    visit("diffOutputPreservationClass", c.diffOutputPreservationClass);
    visit("diffOutputPreservationMultiplier", c.diffOutputPreservationMultiplier);
    visit("diffOutputPreservationEveryNSteps", c.diffOutputPreservationEveryNSteps);
    visit("quantization", c.quantization);
    visit("gradientCheckpointing", c.gradientCheckpointing);
    visit("cacheLatents", c.cacheLatents);
    visit("cacheTextEmbeddings", c.cacheTextEmbeddings);
    visit("cpuOffloadTextEncoder", c.cpuOffloadTextEncoder);
    visit("compileTraining", c.compileTraining);
    visit("mixedPrecision", c.mixedPrecision);
    visit("outputPath", c.outputPath);
    visit("saveEveryNSteps", c.saveEveryNSteps);
    visit("keepOnlyLastNCheckpoints", c.keepOnlyLastNCheckpoints);
    visit("generateLearningCurve", c.generateLearningCurve);
    visit("learningCurveSmoothingWindow", c.learningCurveSmoothingWindow);
    visit("validationPrompt", c.validationPrompt);
    visit("validationPrompts", c.validationPrompts);
    visit("validationEveryNSteps", c.validationEveryNSteps);
    visit("numValidationImages", c.numValidationImages);
    visit("validationSeed", c.validationSeed);
    visit("validationWidth", c.validationWidth);
    visit("validationHeight", c.validationHeight);
    visit("validationSteps", c.validationSteps);
    visit("logEveryNSteps", c.logEveryNSteps);
    visit("evalEveryNSteps", c.evalEveryNSteps);
    visit("verbose", c.verbose);
    visit("enableEarlyStopping", c.enableEarlyStopping);
    visit("earlyStoppingPatience", c.earlyStoppingPatience);
    visit("earlyStoppingMinDelta", c.earlyStoppingMinDelta);
    visit("earlyStoppingOnOverfit", c.earlyStoppingOnOverfit);
    visit("earlyStoppingMaxValGap", c.earlyStoppingMaxValGap);
    visit("earlyStoppingGapPatience", c.earlyStoppingGapPatience);
    visit("earlyStoppingOnValStagnation", c.earlyStoppingOnValStagnation);
    visit("earlyStoppingMinValImprovement", c.earlyStoppingMinValImprovement);
    visit("earlyStoppingValStagnationPatience", c.earlyStoppingValStagnationPatience);
    visit("useEMA", c.useEMA);
    visit("emaDecay", c.emaDecay);
    visit("resumeFromCheckpoint", c.resumeFromCheckpoint);
}

// Separates the enum-like classes from plain values, so that the constrained overloads in Writer
// and Reader win over their general templates for these types.
template <class T>
concept RawValued = requires(const T& value) {
    { value.rawValue() } -> std::convertible_to<std::string_view>;
    T::fromRawValue(std::string_view{});
};

// Fills a JSON object; the first Float that is not finite is remembered and
// nothing more is written.
struct Writer {
    // Refers to the caller's object, which must outlive the writer and should already be a JSON
    // object.
    nlohmann::json& out;
    // Holds the key of the first non-finite float, or nothing if there was none; toJson turns it
    // into an error.
    std::optional<std::string> nonFinite;

    void operator()(const char* key, const float& value) {
        if (!std::isfinite(value)) {
            // Later bad values do not overwrite the first key. The field itself is not written.
            if (!nonFinite) nonFinite = key;
            return;
        }
        // The shortest decimal form of the 32-bit value (0.9, not 0.899999976158142).
        out[key] = std::stod(float_text::floatText(value));
    }
    // Paths are stored as file URLs, the form the Reader's path overload converts back.
    void operator()(const char* key, const std::filesystem::path& value) { out[key] = file_url::fileURL(value); }
    void operator()(const char* key, const std::vector<LoRATrainingConfig::ValidationPromptConfig>& prompts) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& prompt : prompts) {
            nlohmann::json object = nlohmann::json::object();
            // Each prompt gets its own writer over its own object, so its keys do not mix with
            // those of the outer record.
            Writer inner{object, std::nullopt};
            visitPromptFields(prompt, inner);
            list.push_back(std::move(object));
        }
        out[key] = std::move(list);
    }
    template <RawValued Enum>
    void operator()(const char* key, const Enum& value) {
        out[key] = std::string(value.rawValue());
    }
    template <class T>
    void operator()(const char* key, const std::optional<T>& value) {
        // An empty optional leaves its key out instead of writing null. A set one is dispatched
        // again by its inner type, so an optional path still becomes a URL and an optional enum
        // its raw name.
        if (value) (*this)(key, *value);
    }
    template <class T>
    void operator()(const char* key, const T& value) {
        // The fallback for types the JSON library converts by itself, such as integers, booleans,
        // strings and lists of integers.
        out[key] = value;
    }
};

// An explicit null counts as missing: an optional field then keeps its value, and a required one
// fails with the same error as an absent key.
bool isPresent(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Shared by the read overloads so that wrong JSON types are reported in one form, naming the key
// and the expected kind.
base::Result<void> mismatch(const char* key, const char* expected) {
    return base::fail("decodingError", std::string("Type mismatch for key \"") + key + "\": expected " + expected);
}

// Reads a JSON object's keys into the fields; the first failure is kept and
// ends the reading.
struct Reader {
    // Only a reference, so the JSON value must stay alive while the reader is in use.
    const nlohmann::json& in;
    // Starts as success. Once it holds an error, each later visit returns at once, which is how
    // the walk stops without the field list knowing about it.
    base::Result<void> status{};

    template <class T>
    void operator()(const char* key, T& field) {
        if (!status) return;
        // Presence is checked here, before any read overload runs, so those overloads can use at()
        // without meeting a missing key.
        if (!isPresent(in, key)) {
            status = base::fail("decodingError", std::string("No value associated with key \"") + key + "\"");
            return;
        }
        status = read(key, field);
    }
    // The more specialised overload for optional fields: a missing key is no error and leaves the
    // field untouched.
    template <class T>
    void operator()(const char* key, std::optional<T>& field) {
        if (!status || !isPresent(in, key)) return;
        // Reads into a temporary, so a value that fails to decode does not leave the optional set.
        // Going through read() picks the same path, enum or integer handling as for a required
        // field.
        T value{};
        status = read(key, value);
        if (status) field = std::move(value);
    }

    template <class T>
    base::Result<void> read(const char* key, T& field) {
        return config_json::readField(in, key, field);
    }
    base::Result<void> read(const char* key, std::uint64_t& field) {
        const nlohmann::json& value = in.at(key);
        // Accepts integers stored as unsigned, and signed ones that are not negative, as happens
        // when the JSON is built in code from an int. The unsigned test comes first because a
        // value above the signed 64-bit maximum would turn negative in the second. -1 and 3.0 are
        // both rejected.
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
            return mismatch(key, "an unsigned integer");
        field = value.get<std::uint64_t>();
        return {};
    }
    base::Result<void> read(const char* key, std::filesystem::path& field) {
        const nlohmann::json& value = in.at(key);
        if (!value.is_string()) return mismatch(key, "a URL string");
        auto path = file_url::pathOfFileURL(value.get<std::string>());
        // A string of the right JSON type can still fail to convert to a path, hence an error
        // separate from the type mismatch.
        if (!path) return base::fail("decodingError", std::string("Invalid URL string for key \"") + key + "\"");
        field = std::move(*path);
        return {};
    }
    template <RawValued Enum>
    base::Result<void> read(const char* key, Enum& field) {
        const nlohmann::json& value = in.at(key);
        if (!value.is_string()) return mismatch(key, "a string");
        auto parsed = Enum::fromRawValue(value.get<std::string>());
        // An unknown name is an error and does not fall back to a default: "int2" for quantization
        // gives: Cannot initialize quantization from invalid value "int2".
        if (!parsed)
            return base::fail("decodingError", "Cannot initialize " + std::string(key) + " from invalid value \"" +
                                                   value.get<std::string>() + "\"");
        field = *parsed;
        return {};
    }
    base::Result<void> read(const char* key, std::vector<LoRATrainingConfig::ValidationPromptConfig>& field) {
        const nlohmann::json& list = in.at(key);
        if (!list.is_array()) return mismatch(key, "a list of validation prompts");
        // Prompts gather in a local list that replaces the field only after every element has been
        // read, so a bad element does not leave a half-filled list. An empty array gives an empty
        // list.
        std::vector<LoRATrainingConfig::ValidationPromptConfig> prompts;
        for (const nlohmann::json& element : list) {
            if (!element.is_object()) return mismatch(key, "a list of validation prompts");
            LoRATrainingConfig::ValidationPromptConfig prompt;
            Reader inner{element};
            visitPromptFields(prompt, inner);
            // The inner error is passed on as it is: it names the prompt's own key, such as
            // "seed", but not the element's position in the list.
            if (!inner.status) return inner.status;
            prompts.push_back(std::move(prompt));
        }
        field = std::move(prompts);
        return {};
    }
};

// The values all three presets share.
LoRATrainingConfig presetBase(const std::filesystem::path& datasetPath, const std::filesystem::path& outputPath,
                              std::optional<std::string> triggerWord) {
    // Fields not assigned here or in preset(), such as maxSteps, validationSeed, controlPath and
    // resumeFromCheckpoint, keep what the record's default construction gives them.
    LoRATrainingConfig c;
    c.datasetPath = datasetPath;
    c.captionExtension = "txt";
    c.triggerWord = std::move(triggerWord);
    c.enableBucketing = false;
    c.bucketResolutions = {512, 768, 1024};
    c.shuffleDataset = true;
    c.captionDropoutRate = 0.0f;
    c.controlDropout = 0.0f;
    c.dropout = 0.0f;
    c.learningRate = 0.0001f;
    c.epochs = 10;
    c.warmupSteps = 100;
    c.lrScheduler = LRSchedulerType::cosine;
    c.weightDecay = 0.01f;
    c.adamBeta1 = 0.9f;
    c.adamBeta2 = 0.999f;
    c.adamEpsilon = 1e-8f;
    c.maxGradNorm = 1.0f;
    c.timestepSampling = TimestepSampling::uniform;
    c.logitNormalMean = 0.0f;
    c.logitNormalStd = 1.0f;
    c.fluxShiftValue = 1.0f;
    c.lossWeighting = LossWeighting::none;
    c.diffOutputPreservation = true;
    c.diffOutputPreservationMultiplier = 1.0f;
    c.diffOutputPreservationEveryNSteps = 1;
    c.gradientCheckpointing = true;
    c.cacheLatents = true;
    c.cacheTextEmbeddings = true;
    c.cpuOffloadTextEncoder = false;
    c.compileTraining = false;
    c.mixedPrecision = true;
    c.outputPath = outputPath;
    c.saveEveryNSteps = 500;
    c.keepOnlyLastNCheckpoints = 0;
    c.generateLearningCurve = true;
    c.learningCurveSmoothingWindow = 20;
    c.validationEveryNSteps = 500;
    c.numValidationImages = 1;
    c.validationWidth = 768;
    c.validationHeight = 768;
    c.validationSteps = 4;
    c.logEveryNSteps = 10;
    c.evalEveryNSteps = 10;
    c.verbose = false;
    // Early stopping is off in the presets, but its limits still get values, because they are
    // saved with the record and take effect if someone only flips this switch.
    c.enableEarlyStopping = false;
    c.earlyStoppingPatience = 5;
    c.earlyStoppingMinDelta = 0.01f;
    c.earlyStoppingOnOverfit = false;
    c.earlyStoppingMaxValGap = 0.5f;
    c.earlyStoppingGapPatience = 3;
    c.earlyStoppingOnValStagnation = true;
    c.earlyStoppingMinValImprovement = 0.1f;
    c.earlyStoppingValStagnationPatience = 2;
    c.useEMA = true;
    c.emaDecay = 0.99f;
    return c;
}

// What the presets set differently.
struct PresetRow {
    std::int64_t imageSize;
    std::int64_t rank;
    float alpha;
    LoRATargetLayers targetLayers;
    std::int64_t batchSize;
    std::int64_t gradientAccumulationSteps;
    TrainingQuantization quantization;
};

LoRATrainingConfig preset(const PresetRow& row, const std::filesystem::path& datasetPath,
                          const std::filesystem::path& outputPath, std::optional<std::string> triggerWord) {
    // The shared values come first and the row's values are laid over them, so a row member wins
    // over anything presetBase might set for the same field.
    LoRATrainingConfig c = presetBase(datasetPath, outputPath, std::move(triggerWord));
    c.imageSize = row.imageSize;
    c.rank = row.rank;
    c.alpha = row.alpha;
    c.targetLayers = row.targetLayers;
    c.batchSize = row.batchSize;
    c.gradientAccumulationSteps = row.gradientAccumulationSteps;
    c.quantization = row.quantization;
    return c;
}

}  // namespace

// Gives nullopt for a name that is not recognised; the Reader relies on this to report a decoding
// error. The other enum-like classes below follow the same pattern with their own tables.
std::optional<TrainingQuantization> TrainingQuantization::fromRawValue(std::string_view raw) {
    return raw_value::parse<TrainingQuantization>(kQuantizations, raw);
}
const std::array<TrainingQuantization, 4>& TrainingQuantization::allCases() {
    // A function-local static, so the returned reference stays valid for the whole program. The
    // count in the template argument must match the number of cases and table rows.
    static constexpr auto cases = raw_value::allCases<TrainingQuantization, 4>();
    return cases;
}
std::string_view TrainingQuantization::rawValue() const { return row(kQuantizations, *this).raw; }
std::string_view TrainingQuantization::displayName() const { return row(kQuantizations, *this).display; }
// Uses the case value directly as the index into the parallel bit table.
int TrainingQuantization::bits() const { return kQuantizationBits[value_]; }

std::optional<LoRATargetLayers> LoRATargetLayers::fromRawValue(std::string_view raw) {
    return raw_value::parse<LoRATargetLayers>(kTargetLayers, raw);
}
const std::array<LoRATargetLayers, 4>& LoRATargetLayers::allCases() {
    static constexpr auto cases = raw_value::allCases<LoRATargetLayers, 4>();
    return cases;
}
std::string_view LoRATargetLayers::rawValue() const { return row(kTargetLayers, *this).raw; }
std::string_view LoRATargetLayers::displayName() const { return row(kTargetLayers, *this).display; }

std::optional<LRSchedulerType> LRSchedulerType::fromRawValue(std::string_view raw) {
    return raw_value::parse<LRSchedulerType>(kSchedulers, raw);
}
const std::array<LRSchedulerType, 4>& LRSchedulerType::allCases() {
    static constexpr auto cases = raw_value::allCases<LRSchedulerType, 4>();
    return cases;
}
std::string_view LRSchedulerType::rawValue() const { return row(kSchedulers, *this).raw; }
std::string_view LRSchedulerType::displayName() const { return row(kSchedulers, *this).display; }

std::optional<TimestepSampling> TimestepSampling::fromRawValue(std::string_view raw) {
    return raw_value::parse<TimestepSampling>(kTimestepSamplings, raw);
}
const std::array<TimestepSampling, 6>& TimestepSampling::allCases() {
    static constexpr auto cases = raw_value::allCases<TimestepSampling, 6>();
    return cases;
}
std::string_view TimestepSampling::rawValue() const { return row(kTimestepSamplings, *this).raw; }
std::string_view TimestepSampling::displayName() const { return row(kTimestepSamplings, *this).display; }

std::optional<LossWeighting> LossWeighting::fromRawValue(std::string_view raw) {
    return raw_value::parse<LossWeighting>(kLossWeightings, raw);
}
const std::array<LossWeighting, 2>& LossWeighting::allCases() {
    static constexpr auto cases = raw_value::allCases<LossWeighting, 2>();
    return cases;
}
std::string_view LossWeighting::rawValue() const { return row(kLossWeightings, *this).raw; }
std::string_view LossWeighting::displayName() const { return row(kLossWeightings, *this).display; }

LoRATrainingConfig LoRATrainingConfig::minimal8GB(const std::filesystem::path& datasetPath,
                                                  const std::filesystem::path& outputPath,
                                                  std::optional<std::string> triggerWord) {
    // The values follow PresetRow's member order: image size 512, rank 8, alpha 8, target layers,
    // batch size 1, accumulation 1, quantization. In all three presets alpha equals rank, which is
    // a scale of 1 under the usual alpha / rank convention.
    return preset({512, 8, 8.0f, LoRATargetLayers::attention, 1, 1, TrainingQuantization::nf4}, datasetPath, outputPath,
                  std::move(triggerWord));
}

LoRATrainingConfig LoRATrainingConfig::balanced16GB(const std::filesystem::path& datasetPath,
                                                    const std::filesystem::path& outputPath,
                                                    std::optional<std::string> triggerWord) {
    // Batch size 1 with 2 accumulation steps means that two images contribute to one optimizer
    // step, while only one at a time goes through the model.
    return preset({512, 16, 16.0f, LoRATargetLayers::attentionOutput, 1, 2, TrainingQuantization::int8}, datasetPath,
                  outputPath, std::move(triggerWord));
}

LoRATrainingConfig LoRATrainingConfig::quality32GB(const std::filesystem::path& datasetPath,
                                                   const std::filesystem::path& outputPath,
                                                   std::optional<std::string> triggerWord) {
    // Batch size 2 with 2 accumulation steps gives 4 images per optimizer step, and the 1024 image
    // size has four times the pixels of the other two presets.
    return preset({1024, 32, 32.0f, LoRATargetLayers::attentionFFN, 2, 2, TrainingQuantization::bf16}, datasetPath,
                  outputPath, std::move(triggerWord));
}

base::Result<nlohmann::json> LoRATrainingConfig::toJson() const {
    nlohmann::json out = nlohmann::json::object();
    Writer writer{out, std::nullopt};
    visitFields(*this, writer);
    // JSON has no NaN or infinity, and the library would write null, which the Reader treats as a
    // missing value. Failing here prevents saving a file that could not be loaded again. The
    // partly filled object is dropped.
    if (writer.nonFinite)
        return base::fail("encodingError", "Unable to encode a non-finite Float at key \"" + *writer.nonFinite + "\"");
    return out;
}

// Only the listed keys are looked up, so unknown keys in the input are ignored. The record is
// returned only if the whole walk succeeded; otherwise the first error is.
base::Result<LoRATrainingConfig> LoRATrainingConfig::fromJson(const nlohmann::json& json) {
    // A value that is not an object is refused up front, which gives a clearer error than
    // reporting the first required key as missing.
    if (auto object = config_json::expectObject(json); !object) return std::unexpected(object.error());
    LoRATrainingConfig config;
    Reader reader{json};
    visitFields(config, reader);
    if (!reader.status) return std::unexpected(reader.status.error());
    return config;
}

base::Result<void> LoRATrainingConfig::save(const std::filesystem::path& path) const {
    // Encoding comes before the file is opened, because opening truncates it: a record that cannot
    // be encoded leaves an existing file untouched.
    auto json = toJson();
    if (!json) return std::unexpected(json.error());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json->dump(2) << '\n';
    // Closing flushes the buffer, so the stream is tested only afterwards. That one test covers a
    // failed open, a failed write and a failed flush, since each leaves the stream in a failed
    // state.
    out.close();
    if (!out) return base::fail("fileWriteError", "Cannot write " + path.string());
    return {};
}

base::Result<LoRATrainingConfig> LoRATrainingConfig::load(const std::filesystem::path& path) {
    return config_json::loadRecord<LoRATrainingConfig>(path);
}

}  // namespace lora_training_config
