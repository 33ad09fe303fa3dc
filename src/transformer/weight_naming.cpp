/*
 * Looks tensors up by name, composing the longer names in a NameBuffer on the stack. The get
 * functions compose first, then take one of two paths: required turns a missing weight into a
 * logged failure, findWeight into an empty array. Both paths depend on the flag that composing
 * returns, because after a failure the buffer still holds the leading parts of the name.
 */
#include "transformer/weight_naming.h"

#include <charconv>
#include <string>

#include "base/logger.h"

namespace transformer {
namespace {

// full_name is built apart from the buffer, so a name too long for it is still reported whole.
base::Result<mx::array> required(const weight_map::WeightMap& map, bool fits, std::string_view name,
                                 std::string_view full_name) {
    if (fits) {
        if (const mx::array* found = map.find(name)) return *found;
    }
    base::logging::err("MISSING WEIGHT: {}", full_name);
    return base::fail("MissingWeight", std::string(full_name));
}

std::string layerName(std::string_view prefix, std::uint32_t layer, std::string_view suffix) {
    return std::string(prefix) + ".layers." + std::to_string(layer) + "." + std::string(suffix);
}

}  // namespace

bool NameBuffer::append(std::string_view part) {
    // len_ stays within kCapacity, so the subtraction cannot wrap. With len_ at 250, a part of 6
    // characters fills the buffer; one of 7 is refused and changes nothing.
    if (part.size() > kCapacity - len_) return false;
    part.copy(bytes_ + len_, part.size());
    len_ += part.size();
    return true;
}

bool NameBuffer::compose(std::string_view prefix, std::string_view stem) {
    len_ = 0;
    return append(prefix) && append(stem);
}

bool NameBuffer::composeLayer(std::string_view prefix, std::uint32_t layer, std::string_view suffix) {
    char digits[16];
    // A 32-bit index has at most 10 digits, so to_chars cannot run out of room.
    const auto end = std::to_chars(digits, digits + sizeof digits, layer).ptr;
    len_ = 0;
    return append(prefix) && append(".layers.") && append({digits, static_cast<std::size_t>(end - digits)}) &&
           append(".") && append(suffix);
}

// Only the whole string matches. Otherwise the result views the caller's own characters and lives
// no longer than they do.
std::string_view headPrefix(std::string_view prefix) {
    return prefix == "language_model.model" ? std::string_view("language_model") : prefix;
}

mx::array findWeight(const weight_map::WeightMap& map, std::string_view name) {
    const mx::array* found = map.find(name);
    return found ? *found : mx::array();
}

base::Result<mx::array> getWeightFmt(const weight_map::WeightMap& map, std::string_view prefix,
                                     std::string_view stem) {
    NameBuffer buf;
    const bool fits = buf.compose(prefix, stem);
    return required(map, fits, buf.view(), std::string(prefix) + std::string(stem));
}

mx::array getWeightFmtOpt(const weight_map::WeightMap& map, std::string_view prefix, std::string_view stem) {
    NameBuffer buf;
    return buf.compose(prefix, stem) ? findWeight(map, buf.view()) : mx::array();
}

base::Result<mx::array> getLayerWeight(const weight_map::WeightMap& map, std::string_view prefix,
                                       std::uint32_t layer, std::string_view suffix) {
    NameBuffer buf;
    const bool fits = buf.composeLayer(prefix, layer, suffix);
    return required(map, fits, buf.view(), layerName(prefix, layer, suffix));
}

mx::array getLayerWeightOpt(const weight_map::WeightMap& map, std::string_view prefix, std::uint32_t layer,
                            std::string_view suffix) {
    NameBuffer buf;
    return buf.composeLayer(prefix, layer, suffix) ? findWeight(map, buf.view()) : mx::array();
}

base::Result<mx::array> getLayerBias(const weight_map::WeightMap& map, std::string_view prefix, std::uint32_t layer,
                                     std::string_view suffix, std::uint32_t bits, std::uint8_t mode) {
    if (bits == 0) return mx::array();
    // Absence is a success here, so callers must test the array too. Mode 5 gives 5 & 3 = 1 and is
    // optional; mode 4 gives 0 and is required.
    if ((mode & 3) != 0) return getLayerWeightOpt(map, prefix, layer, suffix);
    return getLayerWeight(map, prefix, layer, suffix);
}

base::Result<mx::array> getBertLayerWeight(const weight_map::WeightMap& map, std::uint32_t layer,
                                           std::string_view suffix) {
    NameBuffer buf;
    // The prefix carries its own dot because compose puts nothing between its two parts.
    const std::string layer_prefix = "encoder.layer." + std::to_string(layer) + ".";
    const bool fits = buf.compose(layer_prefix, suffix);
    return required(map, fits, buf.view(), layer_prefix + std::string(suffix));
}

}  // namespace transformer
