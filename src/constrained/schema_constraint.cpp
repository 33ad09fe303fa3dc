/*
 * Compiles a schema into nodes held by an arena, then uses a grammar over them to mark permitted
 * tokens. buildMask reads the grammar's position and accept advances it byte by byte, so each
 * sampled token has to reach accept before the next mask is built. Both share free_, which nothing
 * here clears once it is set.
 */
#include "constrained/schema_constraint.h"

#include <algorithm>

#include "base/logger.h"

namespace constrained {

SchemaConstraint::SchemaConstraint(std::unique_ptr<Arena> arena, const Node* root, const TokenTable& table)
    : arena_(std::move(arena)), grammar_(root), table_(table), mask_(table.size(), 0) {}

base::Result<std::unique_ptr<SchemaConstraint>> SchemaConstraint::initFromValue(const Json& schema,
                                                                                const TokenTable& table) {
    auto arena = std::make_unique<Arena>();
    auto root = parseNode(*arena, schema);
    if (!root) return std::unexpected(root.error());
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SchemaConstraint>(new SchemaConstraint(std::move(arena), *root, table));
}

std::unique_ptr<SchemaConstraint> SchemaConstraint::forRequest(const std::optional<std::string>& schema,
                                                               const TokenTable* table) {
    if (!schema) return nullptr;
    // With exceptions turned off, malformed text yields a discarded value, which the next
    // statement tests.
    const Json value = Json::parse(*schema, nullptr, false);
    // The null test comes first because the other branch dereferences table.
    auto built = table == nullptr || value.is_discarded()
                     ? base::Result<std::unique_ptr<SchemaConstraint>>(base::fail("InvalidSchema"))
                     : initFromValue(value, *table);
    if (!built) {
        base::logging::warn("[grammar] schema not applied ({}); sampling without a token mask", built.error().name);
        return nullptr;
    }
    // The mask holds one byte per vocabulary entry.
    base::logging::info("[grammar] enforcing JSON schema (vocab={}, mask={}b)", table->size(), table->size());
    return std::move(*built);
}

// The returned reference is to mask_, which the next call overwrites.
const std::vector<std::uint8_t>& SchemaConstraint::buildMask(std::span<const std::uint32_t> stopTokenIds) {
    if (free_) {
        std::fill(mask_.begin(), mask_.end(), 1);
        return mask_;
    }
    grammar_.allowedTokens(table_, bits_);
    bool any = false;
    for (std::size_t id = 0; id < mask_.size(); ++id) {
        mask_[id] = bits_.allowed(static_cast<std::int32_t>(id)) ? 1 : 0;
        any = any || mask_[id];
    }
    // Stop ids are added after this test, so they do not count as a fitting token.
    if (!any) {
        base::logging::warn("[grammar] no token satisfies the schema at this position — disabling further mask enforcement");
        free_ = true;
        std::fill(mask_.begin(), mask_.end(), 1);
        return mask_;
    }
    if (grammar_.depth() == 1 && grammar_.canFinish())
        for (std::uint32_t id : stopTokenIds)
            if (id < mask_.size()) mask_[id] = 1;
    return mask_;
}

void SchemaConstraint::accept(std::uint32_t token) {
    if (free_ || token >= table_.size()) return;
    for (char c : table_.bytes(static_cast<std::int32_t>(token))) {
        // Saved per byte, not per token: if the third byte is refused, the first two stay applied.
        Saved before = grammar_.save();
        if (grammar_.tryAdvance(c)) continue;
        grammar_.restoreFrom(before);
        base::logging::warn("[grammar] sampled token {} produced byte 0x{:x} that was rejected — disabling further mask enforcement",
                      token, static_cast<unsigned>(static_cast<std::uint8_t>(c)));
        free_ = true;
        return;
    }
}

}  // namespace constrained
