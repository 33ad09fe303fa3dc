// The BFL transformer layout: "double_blocks." and "single_blocks." with
// fused q/k/v matrices, short global names and a final modulation that
// stores its shift rows first.
#include <charconv>
#include <vector>

#include "base/float_text.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "mx/ops.h"

namespace weight_loader {
namespace {

using zedu2_debug::Zedu2Debug;

// Where a rule looks: inside a double-stream block (the pattern anywhere),
// inside a single-stream block (key begins "single_blocks." and contains
// the pattern), or the whole key.
enum class Scope { doubleBlock, singleBlock, exact };
// What happens to the array besides renaming: nothing, a split of its rows into three targets, or
// an exchange of its two row halves.
enum class Operation { keep, splitQkv, swapHalves };

// One line of the key translation. A splitQkv rule must list three targets, in q, k, v order,
// because the mapping indexes all three; the other operations read only the first.
struct Rule {
    Scope scope;
    const char* pattern;
    std::vector<const char*> targets;  // block suffixes, or the whole name
    Operation operation = Operation::keep;
    const char* mappingLog = nullptr;  // info line, followed by the shape
    const char* splitLog = nullptr;    // verbose line, followed by the key and shape
};

const std::vector<Rule>& rules() {
    using enum Scope;
    // Built on the first call and kept for the life of the process, so the mapping can hold a
    // pointer to a rule. The first matching rule wins, so a new pattern that overlaps an existing
    // one must be placed with care.
    static const std::vector<Rule> table = {
        {doubleBlock, ".img_attn.qkv.weight", {".attn.toQ.weight", ".attn.toK.weight", ".attn.toV.weight"},
         Operation::splitQkv, nullptr, "Splitting img_attn QKV: "},
        {doubleBlock, ".txt_attn.qkv.weight", {".attn.addQProj.weight", ".attn.addKProj.weight", ".attn.addVProj.weight"},
         Operation::splitQkv},
        {doubleBlock, ".img_attn.proj.weight", {".attn.toOut.weight"}},
        {doubleBlock, ".txt_attn.proj.weight", {".attn.toAddOut.weight"}},
        {doubleBlock, ".img_attn.norm.query_norm.scale", {".attn.normQ.weight"}},
        {doubleBlock, ".img_attn.norm.key_norm.scale", {".attn.normK.weight"}},
        {doubleBlock, ".txt_attn.norm.query_norm.scale", {".attn.normAddedQ.weight"}},
        {doubleBlock, ".txt_attn.norm.key_norm.scale", {".attn.normAddedK.weight"}},
        {doubleBlock, ".img_mlp.0.weight", {".ff.activation.proj.weight"}},
        {doubleBlock, ".img_mlp.2.weight", {".ff.linearOut.weight"}},
        {doubleBlock, ".txt_mlp.0.weight", {".ffContext.activation.proj.weight"}},
        {doubleBlock, ".txt_mlp.2.weight", {".ffContext.linearOut.weight"}},
        {singleBlock, ".linear1.weight", {".attn.toQkvMlp.weight"}},
        {singleBlock, ".linear2.weight", {".attn.toOut.weight"}},
        {singleBlock, ".norm.query_norm.scale", {".attn.normQ.weight"}},
        {singleBlock, ".norm.key_norm.scale", {".attn.normK.weight"}},
        {exact, "img_in.weight", {"xEmbedder.weight"}, Operation::keep, "BFL: mapping img_in -> xEmbedder: "},
        {exact, "txt_in.weight", {"contextEmbedder.weight"}, Operation::keep,
         "BFL: mapping txt_in -> contextEmbedder: "},
        {exact, "time_in.in_layer.weight", {"timeGuidanceEmbed.timestepEmbedder.linear1.weight"}, Operation::keep,
         "BFL: mapping time_in.in_layer -> timestepEmbedder.linear1: "},
        {exact, "time_in.out_layer.weight", {"timeGuidanceEmbed.timestepEmbedder.linear2.weight"}, Operation::keep,
         "BFL: mapping time_in.out_layer -> timestepEmbedder.linear2: "},
        // The guidance-distilled checkpoint's guidance embedder.
        {exact, "guidance_in.in_layer.weight", {"timeGuidanceEmbed.guidanceEmbedder.linear1.weight"}, Operation::keep,
         "BFL: mapping guidance_in.in_layer -> guidanceEmbedder.linear1: "},
        {exact, "guidance_in.out_layer.weight", {"timeGuidanceEmbed.guidanceEmbedder.linear2.weight"}, Operation::keep,
         "BFL: mapping guidance_in.out_layer -> guidanceEmbedder.linear2: "},
        {exact, "double_stream_modulation_img.lin.weight", {"doubleStreamModulationImg.linear.weight"}},
        {exact, "double_stream_modulation_txt.lin.weight", {"doubleStreamModulationTxt.linear.weight"}},
        {exact, "single_stream_modulation.lin.weight", {"singleStreamModulation.linear.weight"}},
        {exact, "final_layer.adaLN_modulation.1.weight", {"normOut.linear.weight"}, Operation::swapHalves},
        {exact, "final_layer.linear.weight", {"projOut.weight"}},
    };
    return table;
}

bool matches(const Rule& rule, const std::string& key) {
    switch (rule.scope) {
        case Scope::doubleBlock: return key.find(rule.pattern) != std::string::npos;
        // The prefix is needed here because these patterns are short: ".norm.query_norm.scale" is
        // also the tail of the double-stream ".img_attn.norm.query_norm.scale".
        case Scope::singleBlock: return key.starts_with("single_blocks.") && key.find(rule.pattern) != std::string::npos;
        case Scope::exact: return key == rule.pattern;
    }
    return false;
}

// Cuts along the first axis only and keeps the other axes whole, so it serves vectors and matrices
// alike. The array needs at least one axis, which is why the mapping turns scalars away
// beforehand.
mx::array rows(const mx::array& a, int begin, int end) {
    mx::Shape start(a.ndim(), 0), stop = a.shape();
    start[0] = begin;
    stop[0] = end;
    return mx::slice(a, start, stop);
}

// Rows [0, h), [h, 2h) and [2h, n) with h = n / 3.
std::vector<mx::array> splitQkv(const mx::array& a) {
    // A [9216, 3072] matrix gives three of [3072, 3072]. Running the last part to n keeps the
    // remainder when n is not a multiple of three: 10 rows split into 3, 3 and 4.
    const int n = a.shape(0), h = n / 3;
    return {rows(a, 0, h), rows(a, h, 2 * h), rows(a, 2 * h, n)};
}

// Rows [n/2, n) followed by rows [0, n/2).
mx::array swapHalves(const mx::array& a) {
    // Rows 0, 1, 2, 3 come out as 2, 3, 0, 1, so the shift rows that BFL stores first end up last.
    // The shape is unchanged, so a later shape check could not tell whether the swap had been
    // done.
    const int n = a.shape(0), half = n / 2;
    return mx::concatenate({rows(a, half, n), rows(a, 0, half)}, 0);
}

// dtype, shape, and mean, max and min of the absolute float32 values, with
// whether any is NaN and how many exceed 1e30.
std::string statistics(const mx::array& tensor) {
    using float_text::floatText;
    const mx::array x = mx::astype(tensor, mx::float32), a = mx::abs(x);
    const mx::array mean = mx::mean(a), max = mx::max(a), min = mx::min(a);
    // Infinities count towards numInf, since they exceed 1e30; NaN compares false and shows up
    // only in hasNaN.
    const mx::array hasNaN = mx::any(mx::isnan(x)), numInf = mx::sum(mx::greater(a, mx::array(1e30f)));
    // Evaluates the five results together, so that they share the cast and the absolute values
    // instead of each item() call starting its own evaluation.
    mx::eval({mean, max, min, hasNaN, numInf});
    return "dtype=" + std::string(mx::dtype_name(tensor.dtype())) + ", shape=" + shapeText(tensor.shape()) +
           ", mean=" + floatText(mean.item<float>()) + ", max=" + floatText(max.item<float>()) +
           ", min=" + floatText(min.item<float>()) + ", hasNaN=" + (hasNaN.item<bool>() ? "true" : "false") +
           ", numInf=" + std::to_string(numInf.item<std::int64_t>());
}

}  // namespace

// Reads the number between the prefix and the next dot: "double_blocks.12.img_attn.proj.weight"
// gives 12. A missing prefix, a missing dot or text that is not entirely a number gives 0, the
// same value as a real block 0.
std::int64_t Zedu2WeightLoader::extractBlockIndex(const std::string& key, const std::string& prefix) {
    if (!key.starts_with(prefix)) return 0;
    const std::size_t dot = key.find('.', prefix.size());
    if (dot == std::string::npos) return 0;
    std::string_view text(key.data() + prefix.size(), dot - prefix.size());
    // from_chars accepts a minus sign but no plus, so a single leading plus is removed by hand.
    // "+-3" is left as it is and fails to parse, instead of being read as -3.
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` with the end of the text rejects trailing characters such as "1a", and
    // `error` covers numbers too large for 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// Works in three passes: each raw entry is taken out and stored under its new name, the result is
// summarised in the log, and bfloat16 arrays are then converted.
WeightTable Zedu2WeightLoader::mapBFLTransformerWeights(WeightTable& weights) {
    std::vector<std::string> doubleKeys;
    for (const auto& [key, tensor] : weights)
        if (key.starts_with("double_blocks.")) doubleKeys.push_back(key);
    Zedu2Debug::info("BFL format: found " + std::to_string(doubleKeys.size()) + " double_blocks keys");
    for (std::size_t i = 0; i < doubleKeys.size() && i < 5; ++i) Zedu2Debug::verbose("  double_block key: " + doubleKeys[i]);

    WeightTable result;
    std::vector<std::string> snapshot;
    // The keys are copied first because the loop below removes entries from `weights`; walking the
    // map itself would leave the iterator on an extracted node.
    for (const auto& [key, tensor] : weights) snapshot.push_back(key);
    for (const auto& key : snapshot) {
        // Extracting takes the entry out of the table for good, whether or not a rule matches, so
        // the raw table shrinks as the result grows and is empty after the loop.
        auto node = weights.extract(key);
        if (node.empty()) continue;
        const mx::array tensor = std::move(node.mapped());
        const Rule* rule = nullptr;
        for (const auto& r : rules())
            if (matches(r, key)) {
                rule = &r;
                break;
            }
        // A scalar cannot be split or swapped: it is dropped like an unknown key.
        if (!rule || (rule->operation != Operation::keep && tensor.ndim() == 0)) {
            Zedu2Debug::verbose("BFL format: unmapped key " + key);
            continue;
        }
        // Stays empty for exact rules, whose target is already the whole name. For block rules it
        // holds the list and index: "double_blocks.3.img_attn.qkv.weight" yields
        // "transformerBlocks.3.attn.toQ.weight" and its K and V companions.
        std::string base;
        if (rule->scope == Scope::doubleBlock)
            base = "transformerBlocks." + std::to_string(extractBlockIndex(key, "double_blocks."));
        if (rule->scope == Scope::singleBlock)
            base = "singleTransformerBlocks." + std::to_string(extractBlockIndex(key, "single_blocks."));
        if (rule->mappingLog) Zedu2Debug::info(rule->mappingLog + shapeText(tensor.shape()));
        switch (rule->operation) {
            case Operation::keep: result.insert_or_assign(base + rule->targets[0], tensor); break;
            case Operation::splitQkv: {
                if (rule->splitLog)
                    Zedu2Debug::verbose(rule->splitLog + key + " shape=" + shapeText(tensor.shape()));
                const auto parts = splitQkv(tensor);
                // The parts follow the order of the targets, so rows [0, h) become q, the next h
                // rows k and the rest v.
                for (std::size_t i = 0; i < 3; ++i) result.insert_or_assign(base + rule->targets[i], parts[i]);
                break;
            }
            case Operation::swapHalves: {
                const mx::array swapped = swapHalves(tensor);
                result.insert_or_assign(rule->targets[0], swapped);
                Zedu2Debug::info("BFL: Swapped normOut.linear.weight halves (dim=" + std::to_string(tensor.shape(0) / 2) +
                                 "): " + shapeText(tensor.shape()) + " -> " + shapeText(swapped.shape()));
                break;
            }
        }
    }
    Zedu2Debug::info("Input dict cleared \u2014 freed raw BFL weight entries");
    Zedu2Debug::info("Mapped " + std::to_string(result.size()) + " BFL format weights");

    std::vector<std::string> blockKeys;
    std::size_t singleCount = 0;
    for (const auto& [key, tensor] : result) {
        // The result is sorted as text, so the sample printed below follows that order, with block
        // 10 ahead of block 2.
        if (key.starts_with("transformerBlocks.")) blockKeys.push_back(key);
        if (key.starts_with("singleTransformerBlocks.")) ++singleCount;
    }
    Zedu2Debug::info("  - transformerBlocks keys: " + std::to_string(blockKeys.size()));
    Zedu2Debug::info("  - singleTransformerBlocks keys: " + std::to_string(singleCount));
    Zedu2Debug::verbose("transformerBlocks keys:");
    for (std::size_t i = 0; i < blockKeys.size() && i < 10; ++i)
        Zedu2Debug::verbose("  - " + blockKeys[i] + ": " + shapeText(result.at(blockKeys[i]).shape()));

    Zedu2Debug::info("=== Raw BFL Weight Statistics (BEFORE conversion) ===");
    // Logged before the conversion so that the dtype and range of the five probes can be compared
    // with the second log below.
    logProbeStatistics(result, statistics);
    std::size_t converted = 0;
    for (auto& [key, tensor] : result)
        if (tensor.dtype() == mx::bfloat16) {
            // Assigning through the reference replaces the array in place, so the keys and the
            // map's order stay as they are during the loop.
            tensor = mx::astype(tensor, mx::float16);
            ++converted;
        }
    Zedu2Debug::info("Converted " + std::to_string(converted) + " bfloat16 weights to float16 (direct)");
    Zedu2Debug::info("=== BFL Weight Statistics (AFTER processing) ===");
    logProbeStatistics(result, statistics);
    return result;
}

}  // namespace weight_loader
