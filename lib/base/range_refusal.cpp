#include "base/range_refusal.h"

#include <fmt/format.h>

namespace base {

std::string rangeRefusal(std::string_view field, std::uint64_t least, std::uint64_t most, std::string_view got,
                         std::string_view unit) {
    return fmt::format("'{}' must be from {} to {}{}{} (got {})", field, least, most, unit.empty() ? "" : " ", unit,
                       got);
}

}  // namespace base
