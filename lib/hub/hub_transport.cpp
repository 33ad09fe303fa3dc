/*
 * Parses answer heads line by line and copies what matters into a transfer's record. readLine
 * finds the header's name and take reads its value; takeAnswer then decides by status which size
 * is the whole resource's.
 */
#include "hub/hub_transport.h"

#include <charconv>

#include "base/text.h"

namespace hub_transport {

namespace {

// The whole text must be digits: empty text, "12x", "+12" and numbers beyond 64 bits all give
// none.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void AnswerHead::readLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        *this = {};
        const std::size_t space = line.find(' ');
        // "HTTP/1.1 206 Partial Content" and "HTTP/2 206" both have the status in the three
        // characters after the first space; an unreadable one becomes 0.
        if (space != std::string_view::npos) status = static_cast<long>(number(line.substr(space + 1, 3)).value_or(0));
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    for (std::string_view known : {"content-range", "content-length", "accept-ranges", "x-error-code", "x-error-message"}) {
        if (base::equalsIgnoringCase(name, known)) take(known, line.substr(colon + 1));
    }
}

void AnswerHead::take(std::string_view name, std::string_view value) {
    // Optional white space before the value; the line's end after it.
    value = base::trimRight(base::trimLeft(value, base::kSpaceTab));
    if (name == "content-range" && value.starts_with("bytes ")) {
        const std::string_view bounds = value.substr(6);
        const std::size_t slash = bounds.find('/');
        if (slash == std::string_view::npos) return;
        range_total = number(bounds.substr(slash + 1));
        if (bounds.front() != '*') range_start = number(bounds.substr(0, bounds.find('-')));
    } else if (name == "content-length") {
        length = number(value);
    } else if (name == "accept-ranges") {
        accepts_ranges = value == "bytes";
    } else if (name == "x-error-code") {
        error_code = value;
    } else if (name == "x-error-message") {
        hub_message = value;
    }
}

void takeAnswer(FileTransfer& transfer, const AnswerHead& head) {
    transfer.status = head.status;
    transfer.rangesAccepted = head.status == 206 || head.accepts_ranges;
    // The Content-Length of a 206 covers only the part sent, so the total comes from the range: a
    // 500-byte rest of a 1500-byte file must report 1500.
    if (head.status == 206 || head.status == 416) transfer.total = head.range_total;
    if (head.status == 200 && head.length) transfer.total = head.length;
    transfer.error_code = head.error_code;
    transfer.hub_message = head.hub_message;
}

}  // namespace hub_transport
