#pragma once
// Enumerations of the image library are identified by a raw text. Each keeps
// a table of rows in case order whose `raw` member is that text; parsing is
// an exact, case-sensitive match.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace raw_value {

template <class Enum, class Row, std::size_t N>
std::optional<Enum> parse(const std::array<Row, N>& rows, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].raw == raw) return Enum(static_cast<typename Enum::Case>(i));
    }
    return std::nullopt;
}

// Every case in declaration order.
template <class Enum, std::size_t N>
constexpr std::array<Enum, N> allCases() {
    return [] <std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Enum, N>{Enum(static_cast<typename Enum::Case>(I))...};
    }(std::make_index_sequence<N>{});
}

}  // namespace raw_value
