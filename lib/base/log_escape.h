#pragma once
// Text from a request or from model output, inserted into a log line with its
// control characters escaped, so that each log call stays one line and a
// client cannot forge lines of its own:
//
//   base::logging::info("  > \"{}\"", base::logging::escaped(prompt_head));
//
// Line feed, carriage return and tab become \n, \r and \t; every other byte
// below 0x20 and 0x7f become \xNN (two lower-case hex digits). All other bytes,
// those of UTF-8 sequences included, are written as they are. Formatting
// writes straight into the log call's buffer, without heap allocation.
#include <string_view>

#include <fmt/format.h>

namespace base::logging {

struct Escaped {
    std::string_view text;
};

inline Escaped escaped(std::string_view text) { return Escaped{text}; }

}  // namespace base::logging

template <>
struct fmt::formatter<base::logging::Escaped> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }

    template <class Context>
    auto format(const base::logging::Escaped& value, Context& ctx) const {
        constexpr char kHex[] = "0123456789abcdef";
        auto out = ctx.out();
        for (const char c : value.text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte != 0x7f) {
                *out++ = c;
                continue;
            }
            *out++ = '\\';
            if (c == '\n') {
                *out++ = 'n';
            } else if (c == '\r') {
                *out++ = 'r';
            } else if (c == '\t') {
                *out++ = 't';
            } else {
                *out++ = 'x';
                *out++ = kHex[byte >> 4];
                *out++ = kHex[byte & 0xf];
            }
        }
        return out;
    }
};
