// The tensor-op cost profile code of a head on its trunk.
#include "generate/mtp.h"
#include "transformer/nax_profile.h"

namespace mtp {
namespace {

struct ProfileRow {
    std::uint8_t code;
    std::uint32_t bits, group;
    bool mixedBit;
};
// The first column is the code handed back, and a head selects a row by its fallback bits and
// group together. For example, 4 bits with group 64 gives code 3 and reads the trunk's mixed flag,
// while 4 bits with group 32 gives code 2 and reads the uniform one. A pair not listed here yields
// 0.
constexpr ProfileRow kRows[] = {{1, 8, 32, false}, {2, 4, 32, false}, {3, 4, 64, true}};

}  // namespace

bool m5NaxQLinearMatches(const MtpLinear& p, std::uint32_t inWidth, std::uint32_t outRows, std::uint32_t bits,
                         std::uint32_t group) {
    if (!p.weight.valid() || !p.scales.valid() || !p.biases.valid()) return false;
    if (p.weight.dtype() != mx::uint32 || p.scales.dtype() != mx::bfloat16 || p.biases.dtype() != mx::bfloat16)
        return false;
    if (inWidth == 0 || outRows == 0) return false;
    for (const mx::array* a : {&p.weight, &p.scales, &p.biases})
        if (a->ndim() != 2 || a->shape(0) != static_cast<std::int64_t>(outRows)) return false;
    if (p.scales.shape(1) != p.biases.shape(1)) return false;
    // Bits and group are derived from the shapes, not from stored settings. In MLX's packed
    // layout, 4 bits over 4096 inputs take 4096 * 4 / 32 = 512 words per row, and group 64 gives
    // 64 scales per row.
    const auto inferred = transformer::affineParamsFromGeometry(p.weight, p.scales, inWidth);
    return inferred && inferred->bits == bits && inferred->group == group && inferred->mode == 0;
}

bool m5NaxNormMatches(const mx::array& norm, std::uint32_t length) {
    return norm.valid() && norm.dtype() == mx::bfloat16 && norm.ndim() == 1 && length > 0 &&
           norm.shape(0) == static_cast<std::int64_t>(length);
}

bool m5NaxDenseSidecarMatches(const MtpModel& head, const DenseHeadWidths& w, std::uint32_t bits, std::uint32_t group) {
    auto fits = [&](const MtpLinear& p, std::uint32_t in, std::uint32_t out) {
        return m5NaxQLinearMatches(p, in, out, bits, group);
    };
    // The query projection must have twice the query width in rows, while the output projection
    // takes that width once. With 32 heads of 128, q needs 8192 rows and o reads 4096 inputs.
    return fits(head.qProj, w.hidden, 2 * w.queryWidth) && fits(head.kProj, w.hidden, w.kvWidth) &&
           fits(head.vProj, w.hidden, w.kvWidth) && fits(head.oProj, w.queryWidth, w.hidden) &&
           fits(head.gateProj, w.hidden, w.intermediate) && fits(head.upProj, w.hidden, w.intermediate) &&
           fits(head.downProj, w.intermediate, w.hidden);
}

std::uint8_t MtpModel::m5NaxCostProfile(transformer::Transformer& trunk) const {
    if (isHy3()) return 0;
    const ProfileRow* row = nullptr;
    for (const ProfileRow& r : kRows)
        if (r.bits == fallbackBits && r.group == fallbackGroupSize) row = &r;
    if (!row) return 0;
    const bool flag = row->mixedBit ? trunk.nax_profile_mixed : trunk.nax_profile_uniform;
    if (!transformer::mtpNaxProfileEnabledForTrunk(trunk, flag, row->mixedBit)) return 0;
    const model::ModelConfig& c = trunk.config;
    const std::uint64_t qWidth = std::uint64_t{c.num_attention_heads} * c.head_dim;
    const std::uint64_t kvWidth = std::uint64_t{c.num_key_value_heads} * c.head_dim;
    // The query limit is half the 32-bit range because the dense check doubles that width in 32
    // bits: 2 * 2147483647 = 4294967294 still fits. The key/value width is not doubled, so it may
    // use the full range.
    if (qWidth < 1 || qWidth > 2'147'483'647ull || kvWidth < 1 || kvWidth > 4'294'967'295ull) return 0;
    const std::uint32_t H = c.hidden_size;
    if (fc.dtype() != mx::bfloat16 || fc.ndim() != 2 || fc.shape(0) != 2 * std::int64_t{H} || fc.shape(1) != static_cast<std::int64_t>(H))
        return 0;
    for (const mx::array* norm : {&embedNorm, &hiddenNorm, &finalNorm, &inputLayernorm, &postAttentionLayernorm})
        if (!m5NaxNormMatches(*norm, H)) return 0;
    if (!m5NaxNormMatches(qNorm, c.head_dim) || !m5NaxNormMatches(kNorm, c.head_dim)) return 0;
    if (isMoe) return 0;
    const DenseHeadWidths widths{H, static_cast<std::uint32_t>(qWidth), static_cast<std::uint32_t>(kvWidth),
                                 c.intermediate_size};
    if (!m5NaxDenseSidecarMatches(*this, widths, row->bits, row->group)) return 0;
    // The draft head exists only after bind or buildDraftHead has run, so asking for the profile
    // earlier gives 0.
    if (!draftHead || draftHeadBits != 3 || draftHeadGroupSize != 64) return 0;
    if (!m5NaxQLinearMatches(*draftHead, H, c.vocab_size, 3, 64)) return 0;
    return row->code;
}

}  // namespace mtp
