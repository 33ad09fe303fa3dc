// A reference record carries every size it resolved to, back and forth.
#include "video/minimax_h3_records.h"

#include <gtest/gtest.h>

namespace minimax_h3_records_test {

TEST(MinimaxH3Records, ReferenceRecordKeepsItsResolvedSizes) {
    using minimax_h3::RefKind;
    for (RefKind kind : {RefKind::image, RefKind::video, RefKind::audio}) {
        const minimax_h3::ResolvedRef resolved{2, 5, 320, 256, 22, 7, 16, 20, 40, 3, kind};
        const minimax_h3::RefMedia record = minimax_h3::refRecord(resolved);
        EXPECT_EQ(record.kind, minimax_h3::refKindName(kind));
        EXPECT_FALSE(record.media || record.vision || record.audio);
        EXPECT_EQ(minimax_h3::resolvedOf(record), resolved);
    }
}

}  // namespace minimax_h3_records_test
