/*
 * Turns a LoRA safetensors file into low-rank pairs keyed by the generator's module names, and
 * applies such pairs to a layer's input. loadFile checks the path, lets place sort tensor names
 * into module and role while the file is read, then has targetsOf translate the module through the
 * table of the key family. The factors are transposed once at load, so delta needs just two matrix
 * products per call. Stack methods look parts up by key: fitAll checks shapes against a layer,
 * findAll hands out the pairs with the user scale folded in. Keys are compared as exact strings,
 * so a name no table row translates reaches only a layer of that same name.
 */
#include "models/lora.h"

#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/error_names.h"
#include "base/logger.h"
#include "base/text.h"
#include "models/files.h"
#include "models/mlx_helpers.h"
#include "mx/ops.h"

namespace lora {

namespace {

// The generator's own names are listed as aliases too, so files that already use them match. A
// fused "qkv" alias occurs in three rows, kinds 1, 2 and 3, because the generator has separate q,
// k and v layers there. "single_blocks.{}.linear1" stays kind 0, since its canonical module is
// itself one fused layer.
constexpr TemplateRow kZedu2[] = {
    {"x_embedder", "x_embedder", 0},
    {"x_embedder", "img_in", 0},
    {"context_embedder", "context_embedder", 0},
    {"context_embedder", "txt_in", 0},
    {"time_guidance_embed.linear_1", "time_guidance_embed.linear_1", 0},
    {"time_guidance_embed.linear_1", "time_in.in_layer", 0},
    {"time_guidance_embed.linear_2", "time_guidance_embed.linear_2", 0},
    {"time_guidance_embed.linear_2", "time_in.out_layer", 0},
    {"double_stream_modulation_img.linear", "double_stream_modulation_img.linear", 0},
    {"double_stream_modulation_img.linear", "double_stream_modulation_img.lin", 0},
    {"double_stream_modulation_txt.linear", "double_stream_modulation_txt.linear", 0},
    {"double_stream_modulation_txt.linear", "double_stream_modulation_txt.lin", 0},
    {"single_stream_modulation.linear", "single_stream_modulation.linear", 0},
    {"single_stream_modulation.linear", "single_stream_modulation.lin", 0},
    {"norm_out.linear", "norm_out.linear", 0},
    {"proj_out", "proj_out", 0},
    {"proj_out", "final_layer.linear", 0},
    {"transformer_blocks.{}.attn.to_q", "transformer_blocks.{}.attn.to_q", 0},
    {"transformer_blocks.{}.attn.to_q", "double_blocks.{}.img_attn.qkv", 1},
    {"transformer_blocks.{}.attn.to_k", "transformer_blocks.{}.attn.to_k", 0},
    {"transformer_blocks.{}.attn.to_k", "double_blocks.{}.img_attn.qkv", 2},
    {"transformer_blocks.{}.attn.to_v", "transformer_blocks.{}.attn.to_v", 0},
    {"transformer_blocks.{}.attn.to_v", "double_blocks.{}.img_attn.qkv", 3},
    {"transformer_blocks.{}.attn.to_out", "transformer_blocks.{}.attn.to_out", 0},
    {"transformer_blocks.{}.attn.to_out", "double_blocks.{}.img_attn.proj", 0},
    {"transformer_blocks.{}.attn.add_q_proj", "transformer_blocks.{}.attn.add_q_proj", 0},
    {"transformer_blocks.{}.attn.add_q_proj", "double_blocks.{}.txt_attn.qkv", 1},
    {"transformer_blocks.{}.attn.add_k_proj", "transformer_blocks.{}.attn.add_k_proj", 0},
    {"transformer_blocks.{}.attn.add_k_proj", "double_blocks.{}.txt_attn.qkv", 2},
    {"transformer_blocks.{}.attn.add_v_proj", "transformer_blocks.{}.attn.add_v_proj", 0},
    {"transformer_blocks.{}.attn.add_v_proj", "double_blocks.{}.txt_attn.qkv", 3},
    {"transformer_blocks.{}.attn.to_add_out", "transformer_blocks.{}.attn.to_add_out", 0},
    {"transformer_blocks.{}.attn.to_add_out", "double_blocks.{}.txt_attn.proj", 0},
    {"transformer_blocks.{}.ff.linear_in", "transformer_blocks.{}.ff.linear_in", 0},
    {"transformer_blocks.{}.ff.linear_in", "double_blocks.{}.img_mlp.0", 0},
    {"transformer_blocks.{}.ff.linear_out", "transformer_blocks.{}.ff.linear_out", 0},
    {"transformer_blocks.{}.ff.linear_out", "double_blocks.{}.img_mlp.2", 0},
    {"transformer_blocks.{}.ff_context.linear_in", "transformer_blocks.{}.ff_context.linear_in", 0},
    {"transformer_blocks.{}.ff_context.linear_in", "double_blocks.{}.txt_mlp.0", 0},
    {"transformer_blocks.{}.ff_context.linear_out", "transformer_blocks.{}.ff_context.linear_out", 0},
    {"transformer_blocks.{}.ff_context.linear_out", "double_blocks.{}.txt_mlp.2", 0},
    {"single_transformer_blocks.{}.attn.to_qkv_mlp_proj", "single_transformer_blocks.{}.attn.to_qkv_mlp_proj", 0},
    {"single_transformer_blocks.{}.attn.to_qkv_mlp_proj", "single_blocks.{}.linear1", 0},
    {"single_transformer_blocks.{}.attn.to_out", "single_transformer_blocks.{}.attn.to_out", 0},
    {"single_transformer_blocks.{}.attn.to_out", "single_blocks.{}.linear2", 0},
};
// Pins the row count, so a row dropped or added by accident stops the build; change the number
// together with the table.
static_assert(std::size(kZedu2) == 45);

// The eight block modules of the Krea transformer, each with its diffusers-style alias.
#define KREA_BLOCK(canon, alias)                                                                 \
    {canon ".attn.wq", canon ".attn.wq", 0}, {canon ".attn.wq", alias ".attn.to_q", 0},           \
        {canon ".attn.wk", canon ".attn.wk", 0}, {canon ".attn.wk", alias ".attn.to_k", 0},       \
        {canon ".attn.wv", canon ".attn.wv", 0}, {canon ".attn.wv", alias ".attn.to_v", 0},       \
        {canon ".attn.gate", canon ".attn.gate", 0}, {canon ".attn.gate", alias ".attn.to_gate", 0}, \
        {canon ".attn.wo", canon ".attn.wo", 0}, {canon ".attn.wo", alias ".attn.to_out", 0},     \
        {canon ".mlp.gate", canon ".mlp.gate", 0}, {canon ".mlp.gate", alias ".ff.gate", 0},      \
        {canon ".mlp.up", canon ".mlp.up", 0}, {canon ".mlp.up", alias ".ff.up", 0},              \
        {canon ".mlp.down", canon ".mlp.down", 0}, {canon ".mlp.down", alias ".ff.down", 0}

// 21 rows are written out and the three KREA_BLOCK uses add 16 each: 21 + 3 × 16 = 69, the count
// asserted below.
constexpr TemplateRow kKrea2[] = {
    {"first", "first", 0},
    {"first", "img_in", 0},
    {"tmlp.0", "tmlp.0", 0},
    {"tmlp.0", "tmlp.linear_in", 0},
    {"tmlp.0", "time_embed.linear_1", 0},
    {"tmlp.2", "tmlp.2", 0},
    {"tmlp.2", "tmlp.linear_out", 0},
    {"tmlp.2", "time_embed.linear_2", 0},
    {"tproj.1", "tproj.1", 0},
    {"tproj.1", "tproj.linear", 0},
    {"tproj.1", "time_mod_proj", 0},
    {"txtmlp.1", "txtmlp.1", 0},
    {"txtmlp.1", "txtmlp.linear_in", 0},
    {"txtmlp.1", "txt_in.linear_1", 0},
    {"txtmlp.3", "txtmlp.3", 0},
    {"txtmlp.3", "txtmlp.linear_out", 0},
    {"txtmlp.3", "txt_in.linear_2", 0},
    {"txtfusion.projector", "txtfusion.projector", 0},
    {"txtfusion.projector", "text_fusion.projector", 0},
    {"last.linear", "last.linear", 0},
    {"last.linear", "final_layer.linear", 0},
    KREA_BLOCK("blocks.{}", "transformer_blocks.{}"),
    KREA_BLOCK("txtfusion.layerwise_blocks.{}", "text_fusion.layerwise_blocks.{}"),
    KREA_BLOCK("txtfusion.refiner_blocks.{}", "text_fusion.refiner_blocks.{}"),
};
#undef KREA_BLOCK
static_assert(std::size(kKrea2) == 69);

// Canonical and alias are equal in these rows. They still matter for underscore names:
// "blocks_4_attn_qkv_proj" matches here and comes out as "blocks.4.attn.qkv_proj". The fused
// qkv_proj is kind 0, so its factors are not split.
constexpr TemplateRow kMinimaxH3[] = {
    {"blocks.{}.attn.qkv_proj", "blocks.{}.attn.qkv_proj", 0},
    {"blocks.{}.attn.out_proj", "blocks.{}.attn.out_proj", 0},
    {"blocks.{}.mlp.fc1", "blocks.{}.mlp.fc1", 0},
    {"blocks.{}.mlp.fc2", "blocks.{}.mlp.fc2", 0},
    {"blocks.{}.adaln_proj.linear", "blocks.{}.adaln_proj.linear", 0},
    {"token_refiner.blocks.{}.attn.qkv_proj", "token_refiner.blocks.{}.attn.qkv_proj", 0},
    {"token_refiner.blocks.{}.attn.out_proj", "token_refiner.blocks.{}.attn.out_proj", 0},
    {"token_refiner.blocks.{}.mlp.fc1", "token_refiner.blocks.{}.mlp.fc1", 0},
    {"token_refiner.blocks.{}.mlp.fc2", "token_refiner.blocks.{}.mlp.fc2", 0},
    {"final_layer.adaln_proj.linear", "final_layer.adaln_proj.linear", 0},
};
static_assert(std::size(kMinimaxH3) == 10);

// The whole trimmed text must be a number: "16" gives 16, while "16abc" and an empty text give
// none. strtof also accepts "inf" and "nan", which is why usable tests for finite values
// afterwards.
std::optional<float> parseFloat(std::string_view text) {
    text = base::trim(text, "\t\n\r \"");  // a metadata value may be a quoted JSON text
    if (text.empty()) return std::nullopt;
    // strtof needs a terminating zero, which a trimmed view does not have.
    std::string copy(text);
    char* end = nullptr;
    float value = std::strtof(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Guards the divisions in fileScale: a zero rank would give an infinite scale, and a NaN would
// spread through the layer's output.
bool usable(std::optional<float> alpha, std::optional<float> rank) {
    return alpha && rank && std::isfinite(*alpha) && std::isfinite(*rank) && *alpha > 0 && *rank > 0;
}

// alpha ÷ rank from the file's metadata, when it declares both.
std::optional<float> fileScale(const lora_file::File& file) {
    // Three sources are tried in turn, and the first with a usable alpha and rank wins: this JSON
    // document, the plain lora_alpha keys, then the ss_network keys. An alpha of 16 with a rank of
    // 32 gives 0.5.
    if (const std::string* text = file.metadataValue("lora_adapter_metadata")) {
        // With exceptions turned off, malformed JSON yields a discarded value, and the plain keys
        // below still get their chance.
        nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
        if (!doc.is_discarded() && doc.is_object()) {
            std::optional<float> alpha, rank;
            for (const auto& [key, value] : doc.items()) {
                std::string_view last = key;
                // Keys may carry a component prefix: "transformer.lora_alpha" is compared as
                // "lora_alpha". When several keys end alike, the last one visited sets the value.
                if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
                if (last == "lora_alpha") alpha = jsonNumber(value);
                else if (last == "r" || last == "lora_rank") rank = jsonNumber(value);
            }
            if (usable(alpha, rank)) return *alpha / *rank;
        }
    }
    auto numberAt = [&](std::string_view key) -> std::optional<float> {
        const std::string* text = file.metadataValue(key);
        return text ? parseFloat(*text) : std::nullopt;
    };
    std::optional<float> alpha = numberAt("lora_alpha");
    // "r" is consulted only when "lora_rank" is absent; a "lora_rank" that does not parse is not
    // replaced by it.
    std::optional<float> rank = file.metadataValue("lora_rank") ? numberAt("lora_rank") : numberAt("r");
    if (usable(alpha, rank)) return *alpha / *rank;
    // Both values are overwritten, so an alpha from one naming scheme is never divided by a rank
    // from the other.
    alpha = numberAt("ss_network_alpha");
    rank = numberAt("ss_network_dim");
    if (usable(alpha, rank)) return *alpha / *rank;
    return std::nullopt;
}

// Leaves the name untouched when the prefix is missing, so calls can be chained on the same view.
bool stripPrefix(std::string_view& name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return true;
}

// The role suffixes of the trainers' files, tried in this order.
constexpr lora_file::Suffix kSuffixes[] = {
    {".lora_A.default.weight", lora_file::Role::down},   {".lora_A.weight", lora_file::Role::down},
    {".lora_down.default.weight", lora_file::Role::down}, {".lora_down.weight", lora_file::Role::down},
    {".lora.down.default.weight", lora_file::Role::down}, {".lora.down.weight", lora_file::Role::down},
    {".lora_B.default.weight", lora_file::Role::up},     {".lora_B.weight", lora_file::Role::up},
    {".lora_up.default.weight", lora_file::Role::up},    {".lora_up.weight", lora_file::Role::up},
    {".lora.up.default.weight", lora_file::Role::up},    {".lora.up.weight", lora_file::Role::up},
    {".alpha", lora_file::Role::alpha},
};

// What place learns from one tensor name. The module is an owned copy, since the view it was cut
// from ends with the tensor name.
struct Placed {
    std::string module;
    lora_file::Role role;
    bool underscore;  // the module is named in the underscore form
};

// The module a tensor belongs to and its role. Names with the prefix
// "lora_unet_" or "lora_transformer_" are in the underscore form (every dot
// of a module name an underscore); a double block's "to_out.0" is its "to_out".
std::optional<Placed> place(const std::string& tensorName) {
    std::string_view name = tensorName;
    bool underscore = stripPrefix(name, "lora_unet_");
    // The strip stands left of the || so that it runs even when the first prefix was found; the
    // flag stays true if either matched.
    underscore = stripPrefix(name, "lora_transformer_") || underscore;
    // Wrapper prefixes are dropped from dotted names only; an underscore name has already lost its
    // own prefix.
    if (!underscore) name = lora_file::withoutWrapperPrefixes(name);
    auto split = lora_file::splitSuffix(name, kSuffixes);
    if (!split) return std::nullopt;
    std::string_view module = split->first;
    // Removes ".0" or "_0": "transformer_blocks.3.attn.to_out.0" becomes
    // "transformer_blocks.3.attn.to_out", the form the tables list.
    if ((!underscore && module.ends_with(".to_out.0")) || (underscore && module.ends_with("_to_out_0")))
        module.remove_suffix(2);
    return Placed{std::string(module), split->second, underscore};
}

// The first element of a module's alpha tensor, as float32.
std::optional<float> alphaOf(const std::optional<mx::array>& alpha) {
    // No alpha, an empty tensor and a failed evaluation all come back as none, so the caller falls
    // back to the file's scale instead of failing the load.
    if (!alpha) return std::nullopt;
    auto first = mlx_helpers::checked([&] {
        // The cast comes before data<float>(), which reads raw memory and would misread an alpha
        // stored in another element type.
        mx::array f = mx::astype(*alpha, mx::float32);
        f.eval();
        return f.size() == 0 ? std::optional<float>() : std::optional<float>(f.data<float>()[0]);
    });
    return first ? *first : std::nullopt;
}

// One layer a pair feeds: its canonical key, and the kind of the table row that matched.
struct Target {
    std::string key;
    std::uint8_t kind;
};

// Maps one module of the file to the layers it adapts. "double_blocks.7.img_attn.qkv" yields three
// targets, to_q, to_k and to_v of "transformer_blocks.7.attn", with kinds 1, 2 and 3; an unfused
// name yields one.
std::vector<Target> targetsOf(const std::string& module, bool underscore, KeyFamily family) {
    std::vector<Target> targets;
    for (const TemplateRow& row : table(family)) {
        std::string alias(row.alias);
        // The alias is rewritten rather than the module, because an underscore in a module name
        // may be a real one and cannot be turned back into a dot reliably. The braces survive, so
        // matchTemplate still finds the index.
        if (underscore) {
            for (std::size_t i = 0; i < alias.size() && i < 128; ++i)
                if (alias[i] == '.') alias[i] = '_';
        }
        auto index = matchTemplate(module, alias);
        if (!index) continue;
        // The key is built from the canonical column, so it has its dots even when the file used
        // underscores.
        targets.push_back({formatCanonical(row.canonical, *index), row.kind});
        // Three is the most a name can yield, the thirds of one fused projection, so the rest of
        // the table need not be searched.
        if (targets.size() == 3) break;
    }
    // An unmatched name is kept as its own key and applied whole. With KeyFamily::none the table
    // is empty and every module takes this way.
    if (targets.empty()) targets.push_back({module, 0});
    return targets;
}

}  // namespace

// The spans point at constants with static storage, so they stay valid for the whole run.
std::span<const TemplateRow> table(KeyFamily family) {
    switch (family) {
        case KeyFamily::zedu2: return kZedu2;
        case KeyFamily::krea2: return kKrea2;
        case KeyFamily::minimax_h3: return kMinimaxH3;
        case KeyFamily::none: return {};
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it acts
    // like none.
    return {};
}

// Splits the template at its hole and requires the text before and after it to frame a run of
// digits. "transformer_blocks.12.attn.to_q" against "transformer_blocks.{}.attn.to_q" gives "12".
std::optional<std::string> matchTemplate(std::string_view name, std::string_view templ) {
    std::size_t hole = templ.find("{}");
    if (hole == std::string_view::npos) {
        if (name == templ) return std::string();
        return std::nullopt;
    }
    std::string_view head = templ.substr(0, hole);
    std::string_view tail = templ.substr(hole + 2);
    // The length test keeps head and tail from overlapping in a short name, and keeps the unsigned
    // subtraction below from wrapping.
    if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
    std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (middle.empty()) return std::nullopt;
    // Digits only: otherwise the hole could swallow further name components and match a deeper
    // module.
    for (char c : middle)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(middle);
}

std::string formatCanonical(std::string_view templ, std::string_view index) {
    std::size_t hole = templ.find("{}");
    // The missing hole is tested first, so the template has at least two characters when 2 is
    // subtracted.
    if (hole == std::string_view::npos || templ.size() - 2 + index.size() > 96) return std::string(templ);
    std::string out(templ.substr(0, hole));
    out.append(index);
    out.append(templ.substr(hole + 2));
    return out;
}

// Booleans, null, arrays and objects give none. Strings go through parseFloat, so "16" and 16 read
// the same.
std::optional<float> jsonNumber(const nlohmann::json& value) {
    if (value.is_number()) return value.get<float>();
    if (value.is_string()) return parseFloat(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Turns the file's [rank, in] and [out, rank] into the [in, rank] and [rank, out] that delta
// multiplies by. Evaluating here puts the cost and any failure into the load, not the first
// forward pass; loadFile calls it inside checked for that reason.
mx::array prepTransposed(const mx::array& a) {
    mx::array out = mx::astype(mx::contiguous(mx::transpose(a, {1, 0})), mx::bfloat16);
    out.eval();
    return out;
}

base::Result<void> validatePath(std::string_view path) {
    if (path.empty() || path[0] != '/') return base::fail(base::errors::kBadLoraPath, std::string(path));
    // The name is checked before anything is opened: no other file of the machine is probed.
    if (!path.ends_with(".safetensors")) return base::fail(base::errors::kBadLoraPath, std::string(path));
    // Compares whole components, so "/a/../b.safetensors" is refused while "/a/..b.safetensors"
    // passes. The <= lets the last component be tested; start then moves past the end and stops
    // the loop.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return base::fail(base::errors::kBadLoraPath, std::string(path));
        start = end + 1;
    }
    if (!files::RegularFile::open(std::string(path))) return base::fail(base::errors::kBadLoraPath, std::string(path));
    return {};
}

base::Result<Adapter> loadFile(const std::string& path, KeyFamily family) {
    if (auto valid = validatePath(path); !valid) return std::unexpected(valid.error());
    // Read the file that was checked, through its open descriptor.
    auto opened = files::RegularFile::open(path);
    if (!opened) return base::fail(base::errors::kBadLoraPath, path);
    // Each module's name form is the one its first tensor has.
    std::unordered_map<std::string, bool> underscored;
    // Besides naming tensors, this callback fills underscored as a side effect, so the read must
    // finish before targetsOf needs the map. A name without a known role suffix gives none.
    const lora_file::Naming naming = [&](const std::string& tensorName) {
        auto placed = place(tensorName);
        if (!placed) return std::optional<std::pair<std::string, lora_file::Role>>();
        underscored.try_emplace(placed->module, placed->underscore);
        return std::optional(std::pair{placed->module, placed->role});
    };
    auto file = lora_file::read(opened->fdPath(), naming);
    mlx_helpers::countCall();
    // Any read failure is reported as MlxError, with the original error name leading the detail
    // text.
    if (!file) return base::fail("MlxError", file.error().name + ": " + file.error().detail);

    std::optional<float> scale_of_file = fileScale(*file);
    std::string_view file_name = files::lastComponent(path);
    if (scale_of_file) base::logging::info("[lora] {}: scale {:.4f} from the file's own alpha", file_name, *scale_of_file);
    else base::logging::info("[lora] {}: scale {:.4f} (file declares no alpha)", file_name, 1.0f);

    Adapter adapter;
    for (const lora_file::Pair& pair : file->pairs) {
        if (!pair.down || !pair.up) continue;  // half a pair adapts nothing
        // A pair whose factors cannot multiply would fail inside a layer's forward pass.
        const lora_file::Factors factors = lora_file::factorsOf(pair);
        // A mismatched pair rejects the whole file, unlike half a pair, which is skipped.
        if (auto ranked = lora_file::checkRank(factors); !ranked) return std::unexpected(ranked.error());
        const mx::array& down = *pair.down;  // [rank, in]
        const mx::array& up = *pair.up;      // [out, rank]
        int rank = down.shape(0);
        const std::optional<float> alpha = alphaOf(pair.alpha);
        // The pair's own alpha comes first: alpha 8 at rank 16 gives 0.5. Without one the file's
        // scale applies, and without that 1.
        float scale = alpha ? *alpha / static_cast<float>(rank) : scale_of_file.value_or(1.0f);
        // at() relies on every pair's module having been recorded by naming above.
        for (const Target& target : targetsOf(pair.module, underscored.at(pair.module), family)) {
            auto part = mlx_helpers::checked([&] {
                // The down factor serves each target in full; only the up factor is divided. b is
                // filled in by one of the branches below.
                Part p{target.key, prepTransposed(down), {}, scale, factors, target.kind == 0 ? 1 : 3};
                if (target.kind == 0) {
                    p.b = prepTransposed(up);
                } else {
                    // The rows of up lie in the order q, k, v. With 9216 rows a third is 3072, so
                    // kind 2 takes rows 3072 up to, not including, 6144.
                    int third = up.shape(0) / 3;
                    int start = (target.kind - 1) * third;
                    p.b = prepTransposed(mx::slice(up, {start, 0}, {start + third, up.shape(1)}, {1, 1}));
                }
                return p;
            });
            if (!part) return std::unexpected(part.error());
            adapter.parts.push_back(std::move(*part));
        }
    }
    adapter.parts.shrink_to_fit();
    return adapter;
}

// Slots are read up to count, which must not exceed kMaxAdapters. A user scale of 0.8 on a part
// scale of 0.5 gives an active scale of 0.4.
std::size_t Stack::findAll(std::string_view key, std::span<ActivePart> out) const {
    std::size_t written = 0;
    for (std::size_t slot = 0; slot < count && written < out.size(); ++slot) {
        for (const Part& part : adapters[slot].parts) {
            if (part.key != key) continue;
            out[written++] = ActivePart{part.a, part.b, scales[slot] * part.scale};
            // One file may reach the same key twice, by a fused name and a separate one; only the
            // first part counts. fitAll stops at the same part, and the two must stay in step.
            break;
        }
    }
    return written;
}

base::Result<void> fits(const Part& part, int in, int out) {
    return lora_file::checkFits(part.source, part.key, in, out, part.share);
}

// Stops at the first misfit in slot order. A key that no adapter has succeeds, since there is
// nothing to fit.
base::Result<void> Stack::fitAll(std::string_view key, int in, int out) const {
    for (std::size_t slot = 0; slot < count; ++slot) {
        for (const Part& part : adapters[slot].parts) {
            if (part.key != key) continue;
            if (auto fit = fits(part, in, out); !fit) return fit;
            break;
        }
    }
    return {};
}

void Stack::deinit() {
    // Runs over all slots rather than up to count, so a slot filled before count was raised is
    // released too.
    for (std::size_t slot = 0; slot < kMaxAdapters; ++slot) {
        adapters[slot].parts.clear();
        paths[slot].clear();
        scales[slot] = 0.0f;
    }
    count = 0;
}

mx::array delta(const mx::array& x, const ActivePart& part) {
    // Multiplying x by a first keeps the intermediate as narrow as the rank; forming a · b would
    // build a full [in, out] matrix.
    mx::array out = mx::multiply(mx::matmul(mx::matmul(x, part.a), part.b), mx::array(part.scale, mx::float32));
    // The float32 scale can widen a bfloat16 product, so the result is cast back and the layer's
    // output keeps its type.
    if (out.dtype() != x.dtype()) out = mx::astype(out, x.dtype());
    return out;
}

mx::array deltaSum(const mx::array& x, std::span<const ActivePart> parts) {
    // parts[0] is read unchecked, so callers must skip layers without active parts. Every delta is
    // taken from the same x; adapters add up and do not feed one another.
    mx::array sum = delta(x, parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) sum = mx::add(sum, delta(x, parts[i]));
    return sum;
}

}  // namespace lora
