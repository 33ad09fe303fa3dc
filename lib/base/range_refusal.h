#pragma once
// The one text every refusal of a number out of its bounds uses, wherever the
// number comes from (a request field, a header, an engine's input):
//
//   base::rangeRefusal("steps", 2, 1000, "4294967295")
//       // "'steps' must be from 2 to 1000 (got 4294967295)"
//   base::rangeRefusal("input", 1, 510, "600", "phonemes")
//       // "'input' must be from 1 to 510 phonemes (got 600)"
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// "'<field>' must be from <least> to <most>[ <unit>] (got <got>)"; `got` is
// what was sent or counted, as it was written.
std::string rangeRefusal(std::string_view field, std::uint64_t least, std::uint64_t most, std::string_view got,
                         std::string_view unit = {});

}  // namespace base
