#pragma once
// Getting a sequence's recurrent state back, since it cannot be cut back to an
// earlier token count like keys and values:
// - SSMCheckpoint: an evaluated copy of every layer's state at one position,
//   taken between prefill chunks and restored layer by layer;
// - SSMSnapshot: one layer's state saved by reference before a draft;
// - ssmRollbackFromCapture: rewinds a layer to the state after the last
//   accepted step of a verify pass from that pass's per-step captures.
//
//   auto cp = transformer::captureSsmCheckpoint(states, 256);
//   for (std::size_t i = 0; i < states.size(); ++i) transformer::ssmRestore(states[i], cp->layers[i]);
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "kv/hybrid_state.h"
#include "mx/array.h"

namespace kv {

struct SSMSnapshot {
    mx::array conv;  // empty when the layer had no convolution state
    mx::array ssm;   // empty when the layer had no recurrent state
    bool has_state = false;
};

struct SSMCheckpoint {
    std::uint64_t pos = 0;  // tokens consumed when the state was taken
    std::vector<SSMSnapshot> layers;

    // Releases every array; pos becomes 0 and layers empty.
    void deinit();
};

// Owned, evaluated copies of every entry's state at position `pos` (copies
// that no later step of the sequence can change). Errors: MlxError.
base::Result<SSMCheckpoint> captureSsmCheckpoint(const std::vector<HybridState>& states, std::uint64_t pos);

// Installs a snapshot into one entry (new references to the snapshot's
// arrays; empty ones empty the entry). The captures are left alone.
base::Result<void> ssmRestore(HybridState& state, const SSMSnapshot& snapshot);
void ssmSnapshotDeinit(SSMSnapshot& snapshot);

// After a verify pass that captured per-step states: the recurrent state
// becomes the one after step a, and (when the convolution input was
// captured) the convolution state the K-1 input rows before step a + 1.
// Nothing happens without a recurrent capture. Errors: MlxError,
// "RollbackOutOfRange" for a at or past the pass length.
base::Result<void> ssmRollbackFromCapture(HybridState& state, std::uint32_t a);
// Releases both captures of one entry.
void ssmFreeSpecCapture(HybridState& state);

}  // namespace kv
