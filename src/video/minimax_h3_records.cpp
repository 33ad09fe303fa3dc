/*
 * Converts between the request's reference records, which name their kind by a string, and the
 * resolved sizes, which use an enum, and turns a finished result into the server's form. refRecord
 * and resolvedOf mirror each other, so a new size field has to be added to both.
 */
#include "video/minimax_h3_records.h"

#include <string>
#include <utility>

namespace minimax_h3 {

namespace {

// A name that is neither video nor audio counts as an image.
RefKind kindNamed(const std::string& name) {
    if (name == refKindName(RefKind::video)) return RefKind::video;
    if (name == refKindName(RefKind::audio)) return RefKind::audio;
    return RefKind::image;
}

}  // namespace

gen::H3Result toH3Result(GenResult result) {
    return gen::H3Result{std::move(result.video), std::move(result.audio), result.frames, result.width,
                         result.height};
}

RefMedia refRecord(const ResolvedRef& resolved) {
    RefMedia ref;
    ref.kind = std::string(refKindName(resolved.kind));
    ref.source = resolved.source;
    ref.ordinal = resolved.ordinal;
    ref.width = resolved.width;
    ref.height = resolved.height;
    ref.frames = resolved.frames;
    ref.latentFrames = resolved.latentFrames;
    ref.gridHeight = resolved.gridHeight;
    ref.gridWidth = resolved.gridWidth;
    ref.audioLatent = resolved.audioLatent;
    ref.audioOrdinal = resolved.audioOrdinal;
    return ref;
}

ResolvedRef resolvedOf(const RefMedia& ref) {
    // The values are matched by position, so their order must follow the field order of
    // ResolvedRef, with kind last.
    return ResolvedRef{ref.source,     ref.ordinal,   ref.width,       ref.height,       ref.frames,
                       ref.latentFrames, ref.gridHeight, ref.gridWidth, ref.audioLatent, ref.audioOrdinal,
                       kindNamed(ref.kind)};
}

}  // namespace minimax_h3
