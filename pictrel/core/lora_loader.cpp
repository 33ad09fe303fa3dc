/*
 * Turns an adapter file into weight pairs keyed by the transformer's own layer paths. load reads
 * the file, takes the scale from its metadata, then has the pairs sorted, checked and renamed by
 * one of two mappings, chosen once for the whole file from its module names. Combined
 * query-key-value layers of the BFL layout become three pairs on the way. The results sit in
 * weights_, info_ and metadataScale_, so load has to run before the accessors are of use;
 * clearWeightsAfterFusion later empties weights_ alone.
 */
#include "core/lora_loader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "base/float_text.h"
#include "flux2/key_rules.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "lora/lora_file.h"
#include "mx/ops.h"

namespace lora_loader {
namespace {

using lora_config::LoRAInfo;
using lora_config::LoRAWeightPair;
using zedu2_debug::Zedu2Debug;

// A projects down to the rank and B back up; the Pair fields down and up used below follow these
// roles.
const lora_file::Suffix kSuffixes[] = {{".lora_A.weight", lora_file::Role::down},
                                       {".lora_B.weight", lora_file::Role::up}};

// Diffusers module names → the transformer's, in order.
const key_rules::Rule kDiffusersRules[] = {
    {"single_transformer_blocks.", "singleTransformerBlocks."},
    {"transformer_blocks.", "transformerBlocks."},
    {".attn.to_qkv_mlp_proj", ".attn.toQkvMlp"},
    {".attn.to_qkv_mlp", ".attn.toQkvMlp"},
    {".attn.to_out.0", ".attn.toOut"},
    {".attn.to_out", ".attn.toOut"},
    {".attn.to_q", ".attn.toQ"},
    {".attn.to_k", ".attn.toK"},
    {".attn.to_v", ".attn.toV"},
    {".attn.add_q_proj", ".attn.addQProj"},
    {".attn.add_k_proj", ".attn.addKProj"},
    {".attn.add_v_proj", ".attn.addVProj"},
    {".attn.to_add_out", ".attn.toAddOut"},
    {".linear_out", ".linearOut"},
    {".ff_context.", ".ffContext."},
    {"time_guidance_embed.", "timeGuidanceEmbed."},
    {"time_text_embed.", "timeGuidanceEmbed."},
    {"timestep_embedder.", "timestepEmbedder."},
    {"guidance_embedder.", "guidanceEmbedder."},
    {".linear_1", ".linear1"},
    {".linear_2", ".linear2"},
    {"double_stream_modulation_img.", "doubleStreamModulationImg."},
    {"double_stream_modulation_txt.", "doubleStreamModulationTxt."},
    {"single_stream_modulation.", "singleStreamModulation."},
    {"x_embedder", "xEmbedder"},
    {"context_embedder", "contextEmbedder"},
};
// Kept apart from the rules above because mapDiffusersPathToLayerPath applies them last, after the
// whole-path lookup and the ".lin" completion.
const key_rules::Rule kOutputRules[] = {{"norm_out.", "normOut."}, {"proj_out", "projOut"}};

// Reference names a diffusers-layout file may still use for whole layers.
const std::pair<const char*, const char*> kWholePaths[] = {
    {"img_in", "xEmbedder"},
    {"txt_in", "contextEmbedder"},
    {"final_layer.linear", "projOut"},
    {"time_in.in_layer", "timeGuidanceEmbed.timestepEmbedder.linear1"},
    {"time_in.out_layer", "timeGuidanceEmbed.timestepEmbedder.linear2"},
};

// none marks a rule for a layer outside the numbered blocks; it puts no condition on the block
// name.
enum class Block { none, doubleBlock, singleBlock };

// A BFL base path test: the block kind it must name and the part it must
// contain (or equal, for the global names).
struct BflRule {
    Block block;
    const char* part;
    const char* target;  // after "transformerBlocks.<i>" or "singleTransformerBlocks.<i>", else whole
    // When true the base path must equal part; otherwise finding part anywhere in it is enough.
    bool exact = false;
};

// The first row that fits wins. Combined qkv names have no row, since parseAndMapWeights sends
// them to splitQKVLoRA instead.
const BflRule kBflRules[] = {
    {Block::doubleBlock, ".img_attn.proj", ".attn.toOut"},
    {Block::doubleBlock, ".txt_attn.proj", ".attn.toAddOut"},
    {Block::doubleBlock, ".img_mlp.0", ".ff.activation.proj"},
    {Block::doubleBlock, ".img_mlp.2", ".ff.linearOut"},
    {Block::doubleBlock, ".txt_mlp.0", ".ffContext.activation.proj"},
    {Block::doubleBlock, ".txt_mlp.2", ".ffContext.linearOut"},
    {Block::singleBlock, ".linear1", ".attn.toQkvMlp"},
    {Block::singleBlock, ".linear2", ".attn.toOut"},
    {Block::none, "double_stream_modulation_img", "doubleStreamModulationImg.linear"},
    {Block::none, "double_stream_modulation_txt", "doubleStreamModulationTxt.linear"},
    {Block::none, "single_stream_modulation", "singleStreamModulation.linear"},
    {Block::none, "img_in", "xEmbedder", true},
    {Block::none, "txt_in", "contextEmbedder", true},
    {Block::none, "final_layer.linear", "projOut", true},
    {Block::none, "time_in.in_layer", "timeGuidanceEmbed.timestepEmbedder.linear1"},
    {Block::none, "time_in.out_layer", "timeGuidanceEmbed.timestepEmbedder.linear2"},
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole text as a 32-bit float: no leading blank, nothing after it.
std::optional<float> parseFloat(const std::string& text) {
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the text's end rejects trailing characters: "16" gives 16, "16 " gives
    // nullopt. Out-of-range numbers come back as an error and give nullopt too.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rows begin up to but not including end, with all columns; a must have two dimensions.
mx::array rows(const mx::array& a, int begin, int end) {
    return mx::slice(a, {begin, 0}, {end, a.shape(1)});
}

std::string oneDecimal(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    return text;
}

}  // namespace

base::Error fileNotFound(const std::string& path) { return {"fileNotFound", "LoRA file not found: " + path}; }
base::Error invalidFormat(const std::string& text) { return {"invalidFormat", "Invalid LoRA format: " + text}; }

// The order matters: nothing is stored in the members until the read has succeeded, so both error
// returns leave them untouched. Unusable pairs are only logged, so success does not promise that
// any layer was mapped.
base::Result<void> LoRALoader::load() {
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined gives false and is
    // reported as not found.
    if (!std::filesystem::exists(config_.filePath, error)) return std::unexpected(fileNotFound(config_.filePath));
    Zedu2Debug::info("[LoRA] Loading from: " + config_.filePath);
    // Names starting with "__" are the file's own; other names without an
    // A or B suffix are reported with the pairs.
    std::vector<std::string> skipped;
    // Called by the reader for tensor names: nullopt leaves a tensor out, otherwise the result is
    // its module name and its role. It fills skipped by reference, so that list is complete only
    // once the read is over.
    const lora_file::Naming naming = [&](const std::string& name) -> std::optional<std::pair<std::string, lora_file::Role>> {
        if (name.starts_with("__")) return std::nullopt;
        auto split = lora_file::splitSuffix(name, kSuffixes);
        if (!split) {
            skipped.push_back(name);
            return std::nullopt;
        }
        return std::pair{std::string(lora_file::withoutWrapperPrefixes(split->first)), split->second};
    };
    auto file = lora_file::read(config_.filePath, naming);
    if (!file) return std::unexpected(file.error());
    parseMetadata(*file);
    Zedu2Debug::info("[LoRA] Loaded " + std::to_string(file->tensors) + " tensors");
    parseAndMapWeights(skipped, file->pairs);
    Zedu2Debug::info("[LoRA] Mapped " + std::to_string(weights_.size()) + " layer pairs");
    return {};
}

const LoRAWeightPair* LoRALoader::getWeights(const std::string& layerPath) const {
    auto found = weights_.find(layerPath);
    return found == weights_.end() ? nullptr : &found->second;
}

std::vector<std::string> LoRALoader::layerPaths() const {
    std::vector<std::string> paths;
    for (const auto& [path, pair] : weights_) paths.push_back(path);
    return paths;
}

void LoRALoader::clearWeightsAfterFusion() {
    weights_.clear();
    // The size comes from the summary, which outlives the matrices, so it can still be asked for
    // after the map is cleared; without a summary 0.0 is logged.
    const float freed = info_ ? info_->memorySizeMB() : 0.0f;
    Zedu2Debug::info("[LoRA] Cleared weights after fusion, freed ~" + oneDecimal(freed) + " MB");
}

// The scale needs both values as clean numbers: with only one of them, or text that parseFloat
// refuses, it is 1.0. The rank seen in the tensors plays no part in it.
void LoRALoader::parseMetadata(const lora_file::File& file) {
    using float_text::floatText;
    const std::string* alphaText = file.metadataValue("lora_alpha");
    const std::string* rankText = file.metadataValue("lora_rank");
    const auto alpha = alphaText ? parseFloat(*alphaText) : std::nullopt;
    const auto rank = rankText ? parseFloat(*rankText) : std::nullopt;
    // Requiring a positive rank keeps the division from hitting zero. An alpha of 8 with rank 16
    // gives 0.5.
    if (alpha && rank && *rank > 0) {
        metadataScale_ = *alpha / *rank;
        Zedu2Debug::info("[LoRA] Found metadata: alpha=" + floatText(*alpha) + ", rank=" + floatText(*rank) +
                         ", computed scale=" + floatText(metadataScale_));
    } else {
        metadataScale_ = 1.0f;
        Zedu2Debug::verbose("[LoRA] No alpha/rank metadata found, using default scale=1.0");
    }
    if (const std::string* format = file.metadataValue("format")) Zedu2Debug::verbose("[LoRA] Format: " + *format);
    if (const std::string* software = file.metadataValue("software"))
        Zedu2Debug::verbose("[LoRA] Created with: " + *software);
}

// Files one pair under its final path and adds its element count to the caller's running total. A
// path already present has its pair replaced.
void LoRALoader::store(const std::string& layerPath, const mx::array& a, const mx::array& b, std::int64_t& parameters) {
    weights_.insert_or_assign(layerPath, LoRAWeightPair{{a}, {b}});
    parameters += static_cast<std::int64_t>(a.size() + b.size());
}

// Format and target are judged from all module names, including those of pairs that the loop then
// drops. info_ is set even if no pair was usable, with a rank of 0 in that case.
void LoRALoader::parseAndMapWeights(const std::vector<std::string>& skipped, std::vector<lora_file::Pair> pairs) {
    for (const std::string& name : skipped) Zedu2Debug::verbose("[LoRA] Skipping non-LoRA key: " + name);
    // Sorting fixes the order of the log lines and decides which pair supplies the reported rank.
    // pairs is a by-value parameter, so the reordering stays local.
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.module < b.module; });
    std::vector<std::string> basePaths;
    for (const lora_file::Pair& pair : pairs) basePaths.push_back(pair.module);
    const bool diffusers = isDiffusersFormat(basePaths);
    Zedu2Debug::info(std::string("[LoRA] Detected format: ") + (diffusers ? "Diffusers" : "BFL"));

    std::int64_t rank = 0, parameters = 0;
    for (const lora_file::Pair& pair : pairs) {
        const std::string& base = pair.module;
        // Has to come before the dereferences below, as either half may be absent.
        if (!pair.down || !pair.up) {
            Zedu2Debug::info("[LoRA] Warning: Missing pair for " + base);
            continue;
        }
        const mx::array &a = *pair.down, &b = *pair.up;
        if (!pair.matrices()) {
            Zedu2Debug::info("[LoRA] Warning: Skipping " + base + ": lora_A " + weight_loader::shapeText(a.shape()) +
                             " and lora_B " + weight_loader::shapeText(b.shape()) + " are not both matrices");
            continue;
        }
        // Only the first usable pair sets the rank for the summary; later pairs of another rank
        // are stored without comparison. The file's A is [rank, in], hence dimension 0, whereas
        // LoRAInjectedLinear holds its loraA as [in, rank].
        if (rank == 0) {
            rank = a.shape(0);
            Zedu2Debug::info("[LoRA] Detected rank: " + std::to_string(rank));
            Zedu2Debug::info("[LoRA] loraA dtype: " + std::string(mx::dtype_name(a.dtype())) +
                             ", loraB dtype: " + std::string(mx::dtype_name(b.dtype())));
        }
        if (diffusers) {
            store(mapDiffusersPathToLayerPath(base), a, b, parameters);
        } else if (isCombinedQKVLayer(base)) {
            // One file pair yields three entries here, so the layer count in the summary can
            // exceed the number of pairs in the file.
            for (const auto& [path, split] : splitQKVLoRA(base, a, b))
                store(path, split.loraA.array, split.loraB.array, parameters);
        } else {
            store(mapBFLPathToLayerPath(base), a, b, parameters);
        }
    }
    const auto target = detectTargetModel(basePaths);
    info_ = LoRAInfo{static_cast<std::int64_t>(weights_.size()), rank, parameters, target};
    Zedu2Debug::info("[LoRA] Info: " + std::to_string(weights_.size()) + " layers, rank=" + std::to_string(rank) +
                     ", params=" + std::to_string(parameters) + ", target=" + std::string(target.rawValue()));
}

// A single matching name settles the layout for every pair. A file that names no such block, for
// instance one with global layers only, is handled as BFL.
bool LoRALoader::isDiffusersFormat(const std::vector<std::string>& basePaths) {
    return std::any_of(basePaths.begin(), basePaths.end(), [](const std::string& path) {
        return contains(path, "transformer_blocks") || contains(path, "single_transformer_blocks");
    });
}

// Covers the double blocks' image and text attention. The single blocks' fused linear1 is not
// split, because its target toQkvMlp is one fused layer as well.
bool LoRALoader::isCombinedQKVLayer(const std::string& basePath) {
    return contains(basePath, ".img_attn.qkv") || contains(basePath, ".txt_attn.qkv");
}

std::string LoRALoader::mapDiffusersPathToLayerPath(const std::string& basePath) {
    // Longer names stand before the shorter ones they contain, such as ".attn.to_out.0" before
    // ".attn.to_out"; reversed, the shorter rule would match first and leave the ".0" behind.
    std::string path = key_rules::applyRules(basePath, kDiffusersRules);
    // Compared after the rules have run, and only as a whole: "img_in" becomes "xEmbedder", while
    // a longer path that merely contains it goes on.
    for (const auto& [whole, target] : kWholePaths)
        if (path == whole) return target;
    // Completes the short ending, so "norm_out.lin" becomes "norm_out.linear" and the output rules
    // then give "normOut.linear".
    if (path.ends_with(".lin")) path += "ear";
    return key_rules::applyRules(std::move(path), kOutputRules);
}

// "double_blocks.3.img_mlp.2" passes over the rows that do not fit, reaches ".img_mlp.2", and
// gives "transformerBlocks.3" + ".ff.linearOut". Global rows return their target as it stands.
std::string LoRALoader::mapBFLPathToLayerPath(const std::string& basePath) {
    for (const auto& rule : kBflRules) {
        const bool inBlock = rule.block == Block::doubleBlock ? contains(basePath, "double_blocks.")
                             : rule.block == Block::singleBlock ? contains(basePath, "single_blocks.")
                                                                : true;
        const bool named = rule.exact ? basePath == rule.part : contains(basePath, rule.part);
        if (!inBlock || !named) continue;
        if (rule.block == Block::doubleBlock)
            return "transformerBlocks." + std::to_string(extractBlockIndex(basePath, "double_blocks.")) + rule.target;
        if (rule.block == Block::singleBlock)
            return "singleTransformerBlocks." + std::to_string(extractBlockIndex(basePath, "single_blocks.")) +
                   rule.target;
        return rule.target;
    }
    // An unmatched name becomes its own key: the pair is stored and counted, but getWeights finds
    // it only under the file's name.
    Zedu2Debug::verbose("[LoRA] No mapping for: " + basePath);
    return basePath;
}

// Reads the digits right after the first occurrence of prefix: "double_blocks.12.img_attn.qkv"
// with "double_blocks." gives 12. A missing prefix, no digits, or a number too large for 64 bits
// gives 0, so callers cannot tell these from block 0.
std::int64_t LoRALoader::extractBlockIndex(const std::string& path, const std::string& prefix) {
    const std::size_t at = path.find(prefix);
    if (at == std::string::npos) return 0;
    const char* begin = path.data() + at + prefix.size();
    // Scanning for digits alone rules out a minus sign, which from_chars would accept, so the
    // index is never negative.
    const char* end = begin;
    while (end < path.data() + path.size() && *end >= '0' && *end <= '9') ++end;
    std::int64_t value = 0;
    if (begin == end || std::from_chars(begin, end, value).ec != std::errc()) return 0;
    return value;
}

// The weight change is B · A, and the rows of B are the outputs of query, key and value stacked in
// that order. Cutting B by rows therefore gives three independent layers that all use the same A.
std::vector<std::pair<std::string, LoRAWeightPair>> LoRALoader::splitQKVLoRA(const std::string& basePath,
                                                                            const mx::array& a, const mx::array& b) {
    const std::string block = "transformerBlocks." + std::to_string(extractBlockIndex(basePath, "double_blocks."));
    const int total = b.shape(0), n = total / 3;
    const bool image = contains(basePath, ".img_attn.qkv");
    const char* const names[3] = {image ? ".attn.toQ" : ".attn.addQProj", image ? ".attn.toK" : ".attn.addKProj",
                                  image ? ".attn.toV" : ".attn.addVProj"};
    // A B of 12 rows is cut into 0–4, 4–8 and 8–12. Ending at total rather than 3 * n puts any
    // remainder of the division into the value part.
    const int bounds[4] = {0, n, 2 * n, total};
    std::vector<std::pair<std::string, LoRAWeightPair>> out;
    for (int i = 0; i < 3; ++i) out.emplace_back(block + names[i], LoRAWeightPair{{a}, {rows(b, bounds[i], bounds[i + 1])}});
    return out;
}

// Recognizes the model by the highest block index of each kind, under either layout's names. An
// adapter that leaves out the last blocks, or one whole kind, does not match and comes out as
// unknown.
LoRAInfo::TargetModel LoRALoader::detectTargetModel(const std::vector<std::string>& basePaths) {
    std::int64_t maxDouble = -1, maxSingle = -1;
    auto note = [](std::int64_t& highest, std::int64_t index) { highest = std::max(highest, index); };
    for (const auto& path : basePaths) {
        // Testing the start of the path keeps "transformer_blocks." from also catching
        // "single_transformer_blocks.".
        if (path.starts_with("double_blocks.")) note(maxDouble, extractBlockIndex(path, "double_blocks."));
        else if (path.starts_with("single_blocks.")) note(maxSingle, extractBlockIndex(path, "single_blocks."));
        else if (path.starts_with("transformer_blocks.")) note(maxDouble, extractBlockIndex(path, "transformer_blocks."));
        else if (path.starts_with("single_transformer_blocks."))
            note(maxSingle, extractBlockIndex(path, "single_transformer_blocks."));
    }
    const std::int64_t d = std::max<std::int64_t>(maxDouble, 0), s = std::max<std::int64_t>(maxSingle, 0);
    Zedu2Debug::info("[LoRA] Detected structure: " + std::to_string(d + 1) + " double blocks, " + std::to_string(s + 1) +
                     " single blocks");
    // These are highest indices counted from 0, so 7 and 23 mean 8 double and 24 single blocks.
    if (d == 7 && s == 23) return LoRAInfo::TargetModel::klein9B;
    if (d == 7 && s == 47) return LoRAInfo::TargetModel::dev;
    if (d == 4 && s == 19) return LoRAInfo::TargetModel::klein4B;
    return LoRAInfo::TargetModel::unknown;
}

}  // namespace lora_loader
