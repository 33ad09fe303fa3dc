#pragma once
// Gradient scopes. While a scope is open, every node that reads an array the
// scope tracks (its primals and everything computed from them) goes on the
// scope's tape with its backward rule; with no scope open nothing is
// recorded. The backward pass walks the tape from the last entry to the
// first and builds the cotangents as ordinary lazy nodes, so evaluating them
// frees intermediates as any evaluation does. The tape holds the inputs of
// its entries (what the rules read) until the scope ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph.h"

namespace mx::detail {

// The backward rule of an entry with several outputs: the cotangents of its
// inputs from the cotangents of its outputs (empty handles where an output
// has none). An output that no longer exists is an empty handle.
using MultiVjp = std::function<std::vector<Cotangent>(
    const std::vector<array>& inputs, const std::vector<array>& outputs, const std::vector<array>& cotangents)>;

struct TapeEntry {
    std::uint64_t tape = 0;  // the scope it belongs to; 0 once that scope has ended
    std::string name;
    std::vector<array> inputs;
    std::vector<std::weak_ptr<ArrayDesc>> outputs;
    MultiVjp vjp;          // empty: the operation has no backward rule
    bool primal = false;   // a tracked copy of a primal: where gradients end
};

class Tape {
public:
    // Opens a scope on this thread. A sealed scope (the forward pass of a
    // checkpointed function) refuses to read arrays that an enclosing scope
    // tracks, since the replay in the backward pass would see them as
    // constants.
    explicit Tape(bool sealed = false);
    ~Tape();
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    // Tracked copies of the arrays (sharing their storage).
    std::vector<array> track(const std::vector<array>& primals);
    // Ends recording (the entries stay for backward()).
    void stop();
    // The cotangents of `primals` (arrays returned by track()) given those
    // of `outputs` (an empty handle seeds nothing); zeros where none reaches.
    std::vector<array> backward(const std::vector<array>& outputs, const std::vector<array>& cotangents,
                                const std::vector<array>& primals);

    bool tracks(const array& a) const;
    // Records a node made by make_node() when one of its inputs is tracked.
    void record(const array& out, const VjpRule& vjp);
    // Records the outputs of a computation as one entry over `inputs`.
    void record_outputs(const std::string& name, const std::vector<array>& inputs, const std::vector<array>& outputs,
                        MultiVjp vjp);
    // Whether a scope enclosing this one tracks a.
    bool tracked_outside(const array& a) const;

private:
    void add_entry(const std::shared_ptr<TapeEntry>& entry, const std::vector<array>& outputs);

    std::uint64_t id_;
    Tape* parent_;
    bool sealed_;
    bool recording_ = true;
    std::vector<std::shared_ptr<TapeEntry>> entries_;
};

// The scope recording on this thread, or none.
Tape* current_tape();

// A new array over a's storage (no copy): a leaf when a is computed and
// nothing is to wait for, else a node computed only after the arrays
// `after`. Its gradient is a's.
array alias(const array& a, const char* name, std::vector<array> after = {});

// Suspends recording on this thread for its lifetime.
class NoTape {
public:
    NoTape();
    ~NoTape();
    NoTape(const NoTape&) = delete;
    NoTape& operator=(const NoTape&) = delete;

private:
    Tape* saved_;
};

}  // namespace mx::detail
