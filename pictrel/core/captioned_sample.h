#pragma once
// One training picture of a dataset folder and its processed caption.
#include <string>

namespace captioned_sample {

struct CaptionedSample {
    std::string filename;  // relative to the dataset folder
    std::string caption;

    bool operator==(const CaptionedSample&) const = default;
};

}  // namespace captioned_sample
