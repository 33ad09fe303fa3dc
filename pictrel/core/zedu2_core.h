#pragma once
// The image library's version.
#include <string_view>

namespace zedu2_core {

inline constexpr std::string_view version = "2.4.0";

}  // namespace zedu2_core
