/*
 * Saves, reinstates and rewinds the recurrent state of hybrid layers. A checkpoint builds an
 * addition node per present array, evaluates them as one batch and keeps the results by layer
 * index, while restore only reassigns array handles. Rollback reads the per-step captures still
 * held in the entry, so it has to run before ssmFreeSpecCapture clears them.
 */
#include "kv/ssm_checkpoint.h"

#include <string>

#include "mx/ops.h"

namespace kv {
namespace {

// x + 0: a new array that owns its buffer once evaluated, so no later update
// of the live state can reach it.
mx::array ownedCopy(const mx::array& x) { return mx::add(x, mx::zeros({}, x.dtype())); }

}  // namespace

void SSMCheckpoint::deinit() {
    layers.clear();
    layers.shrink_to_fit();
    pos = 0;
}

base::Result<SSMCheckpoint> captureSsmCheckpoint(const std::vector<HybridState>& states, std::uint64_t pos) {
    SSMCheckpoint cp;
    auto copied = mx::capture([&] {
        std::vector<mx::array> pending;
        cp.layers.reserve(states.size());
        // Every state gets a snapshot, even one with no arrays, so layers[i] stays matched to
        // states[i].
        for (const HybridState& s : states) {
            SSMSnapshot snap;
            // The snapshot and the pending list hold the same lazy array, so evaluating the list
            // also fills the snapshot.
            if (s.conv_state.valid()) pending.push_back(snap.conv = ownedCopy(s.conv_state));
            if (s.ssm_state.valid()) pending.push_back(snap.ssm = ownedCopy(s.ssm_state));
            snap.has_state = s.has_conv_state;
            cp.layers.push_back(std::move(snap));
        }
        return pending;
    });
    if (!copied) return std::unexpected(copied.error());
    // A failed evaluation is not the capture's failure: the copies stay
    // pending and are computed when first read.
    (void)mx::capture([&] { mx::eval(*copied); });
    cp.pos = pos;
    return cp;
}

base::Result<void> ssmRestore(HybridState& state, const SSMSnapshot& snapshot) {
    state.conv_state = snapshot.conv;
    state.ssm_state = snapshot.ssm;
    state.has_conv_state = snapshot.has_state;
    return {};
}

void ssmSnapshotDeinit(SSMSnapshot& snapshot) {
    snapshot.conv = {};
    snapshot.ssm = {};
}

base::Result<void> ssmRollbackFromCapture(HybridState& state, std::uint32_t a) {
    if (!state.ssm_capture.valid()) return {};
    const mx::Shape cap = state.ssm_capture.shape();
    const int T = cap.at(0);
    if (static_cast<int>(a) >= T)
        return base::fail("RollbackOutOfRange", "step " + std::to_string(a) + " of a pass of " + std::to_string(T));
    const int step = static_cast<int>(a);
    auto ssm = mx::capture([&] {
        mx::Shape start(cap.size(), 0), stop = cap;
        start[0] = step;
        stop[0] = step + 1;
        // The slice keeps a leading axis of length 1, which the reshape drops to give the state's
        // own shape.
        return mx::reshape(mx::slice(state.ssm_capture, start, stop), mx::Shape(cap.begin() + 1, cap.end()));
    });
    if (!ssm) return std::unexpected(ssm.error());
    state.ssm_state = *ssm;
    if (!state.conv_capture.valid()) return {};
    auto conv = mx::capture([&] {
        const mx::Shape& c = state.conv_capture.shape();
        // With T = 4 and 7 captured rows, K - 1 is 3; a = 1 then takes rows 2 to 4, ending at step
        // 1's input.
        const int rows = c.at(1) - T;  // K - 1
        return mx::slice(state.conv_capture, {0, step + 1, 0}, {c[0], step + 1 + rows, c[2]});
    });
    if (!conv) return std::unexpected(conv.error());
    state.conv_state = *conv;
    return {};
}

void ssmFreeSpecCapture(HybridState& state) {
    state.ssm_capture = {};
    state.conv_capture = {};
}

}  // namespace kv
