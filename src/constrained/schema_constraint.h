#pragma once
// Holds a request's output to a JSON schema: before each decoding step it
// says which tokens keep the text a valid prefix of an acceptable JSON value,
// and it follows the bytes of every token handed out. When no token fits (or
// a sampled token's bytes are refused) it logs a warning and stops
// constraining for the rest of the request ("free mode").
//
//   auto constraint = constrained::SchemaConstraint::initFromValue(schema, table);
//   const auto& allowed = (*constraint)->buildMask(stopIds);   // one byte per token id
//   (*constraint)->accept(token);
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "constrained/json_grammar.h"
#include "constrained/json_schema.h"

namespace constrained {

class SchemaConstraint {
public:
    // Compiles the schema. `table` (each id's bytes and the end-of-sequence
    // ids) is shared per model and must outlive the constraint. Errors: those
    // of parseNode.
    static base::Result<std::unique_ptr<SchemaConstraint>> initFromValue(const Json& schema, const TokenTable& table);
    // The constraint of a request's schema text over a model's table (null:
    // the model has none), logging that the schema is enforced; none without
    // a schema, and none with a warning when it does not compile.
    static std::unique_ptr<SchemaConstraint> forRequest(const std::optional<std::string>& schema, const TokenTable* table);

    // The allowed tokens at the current position, one byte per id of the
    // table (1 allowed). A complete value also allows the end-of-sequence
    // ids and the given stop ids. The grammar state is unchanged.
    const std::vector<std::uint8_t>& buildMask(std::span<const std::uint32_t> stopTokenIds);

    // Feeds the bytes of a token that was handed out.
    void accept(std::uint32_t token);

    bool freeMode() const { return free_; }
    bool canFinish() const { return grammar_.canFinish(); }

private:
    SchemaConstraint(std::unique_ptr<Arena> arena, const Node* root, const TokenTable& table);

    std::unique_ptr<Arena> arena_;
    Grammar grammar_;
    const TokenTable& table_;
    TokenMask bits_;
    std::vector<std::uint8_t> mask_;
    bool free_ = false;
};

}  // namespace constrained
