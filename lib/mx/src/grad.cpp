#include "grad.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "mx/ops.h"

namespace mx::detail {
namespace {

thread_local Tape* current = nullptr;
std::atomic<std::uint64_t> next_tape_id{1};

std::string shape_text(const Shape& s) {
    std::string t = "(";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
    return t + ")";
}

// The last index a strided part touches along each axis, plus one.
Shape part_stop(const Cotangent& c) {
    Shape stop(c.start.size());
    for (std::size_t i = 0; i < stop.size(); ++i) {
        int n = c.value.shape()[i];
        stop[i] = n == 0 ? c.start[i] : c.start[i] + (n - 1) * c.strides[i] + 1;
    }
    return stop;
}

bool boxes_overlap(const Shape& a0, const Shape& a1, const Shape& b0, const Shape& b1) {
    for (std::size_t i = 0; i < a0.size(); ++i)
        if (a1[i] <= b0[i] || b1[i] <= a0[i]) return false;
    return true;
}

// The sum of the cotangents an array received, as one array like `like`.
// Parts of slices are written into one buffer (in place, through
// slice_update) instead of each being padded to the whole shape.
array combine(const std::vector<Cotangent>& parts, const array& like) {
    array whole;
    for (const auto& c : parts)
        if (c.start.empty()) whole = whole.valid() ? add(whole, c.value) : c.value;
    bool fresh = !whole.valid();
    array acc = whole;
    std::vector<std::pair<Shape, Shape>> written;
    for (const auto& c : parts) {
        if (c.start.empty()) continue;
        if (!acc.valid()) acc = zeros(like.shape(), like.dtype());
        Shape stop = part_stop(c);
        bool overlaps = !fresh || std::any_of(written.begin(), written.end(), [&](const auto& w) {
            return boxes_overlap(w.first, w.second, c.start, stop);
        });
        array v = overlaps ? add(slice(acc, c.start, stop, c.strides), c.value) : c.value;
        acc = slice_update(acc, v, c.start, stop, c.strides);
        written.emplace_back(c.start, stop);
    }
    return acc;
}

}  // namespace

Tape* current_tape() { return current; }

NoTape::NoTape() : saved_(current) { current = nullptr; }
NoTape::~NoTape() { current = saved_; }

Tape::Tape(bool sealed) : id_(next_tape_id.fetch_add(1)), parent_(current), sealed_(sealed) { current = this; }

Tape::~Tape() {
    stop();
    for (auto& e : entries_) {
        e->tape = 0;
        e->inputs.clear();
        e->outputs.clear();
        e->vjp = nullptr;
    }
}

void Tape::stop() {
    if (!recording_) return;
    recording_ = false;
    current = parent_;
}

bool Tape::tracks(const array& a) const {
    const auto& g = a.desc().grad;
    return g && g->tape == id_;
}

bool Tape::tracked_outside(const array& a) const {
    for (const Tape* t = parent_; t; t = t->parent_)
        if (t->tracks(a)) return true;
    return false;
}

void Tape::add_entry(const std::shared_ptr<TapeEntry>& entry, const std::vector<array>& outputs) {
    entry->tape = id_;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        entry->outputs.push_back(outputs[i].desc_ptr());
        // Only floating-point results carry gradients; the others are
        // constants from here on (indices, masks, counts).
        if (!is_floating(outputs[i].dtype())) continue;
        outputs[i].desc().grad = entry;
    }
    entries_.push_back(entry);
}

std::vector<array> Tape::track(const std::vector<array>& primals) {
    NoTape off;
    std::vector<array> out;
    for (const auto& p : primals) {
        array t = alias(p, "primal");
        t.desc().weak = p.is_weak();
        auto entry = std::make_shared<TapeEntry>();
        entry->name = "primal";
        entry->primal = true;
        add_entry(entry, {t});
        out.push_back(t);
    }
    return out;
}

void Tape::record(const array& out, const VjpRule& vjp) {
    const ArrayDesc& d = out.desc();
    bool any = false;
    for (const auto& in : d.inputs) {
        if (tracks(in)) any = true;
        else if (sealed_ && tracked_outside(in))
            fail(d.name + ": a checkpointed function reads an array that needs a gradient but is not one of its inputs");
    }
    if (!any || !is_floating(d.dtype)) return;
    auto entry = std::make_shared<TapeEntry>();
    entry->name = d.name;
    entry->inputs = d.inputs;
    if (vjp)
        entry->vjp = [vjp](const std::vector<array>& inputs, const std::vector<array>& outputs,
                           const std::vector<array>& cotangents) { return vjp(inputs, outputs[0], cotangents[0]); };
    add_entry(entry, {out});
}

void Tape::record_outputs(const std::string& name, const std::vector<array>& inputs, const std::vector<array>& outputs,
                          MultiVjp vjp) {
    auto entry = std::make_shared<TapeEntry>();
    entry->name = name;
    entry->inputs = inputs;
    entry->vjp = std::move(vjp);
    add_entry(entry, outputs);
}

std::vector<array> Tape::backward(const std::vector<array>& outputs, const std::vector<array>& cotangents,
                                  const std::vector<array>& primals) {
    std::unordered_map<const ArrayDesc*, std::vector<Cotangent>> pending;
    auto pass = [&](const array& to, Cotangent c, const std::string& from) {
        if (!c.value.valid() || !tracks(to)) return;
        if (c.start.empty() && c.value.shape() != to.shape())
            throw std::logic_error("mx: the gradient rule of " + from + " gives shape " + shape_text(c.value.shape()) +
                                   " for an input of shape " + shape_text(to.shape()));
        c.value = astype(c.value, to.dtype());
        pending[&to.desc()].push_back(std::move(c));
    };
    for (std::size_t i = 0; i < outputs.size() && i < cotangents.size(); ++i) pass(outputs[i], cotangents[i], "the seed");

    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        TapeEntry& e = **it;
        if (e.primal) continue;
        std::vector<array> outs(e.outputs.size()), cots(e.outputs.size());
        bool any = false;
        for (std::size_t i = 0; i < e.outputs.size(); ++i) {
            std::shared_ptr<ArrayDesc> d = e.outputs[i].lock();
            if (!d) continue;
            outs[i] = array(d);
            auto found = pending.find(d.get());
            if (found == pending.end()) continue;
            cots[i] = combine(found->second, outs[i]);
            pending.erase(found);
            any = true;
        }
        if (!any) continue;
        if (!e.vjp) fail("no gradient for " + e.name + ": the operation has no backward rule");
        std::vector<Cotangent> in_cots = e.vjp(e.inputs, outs, cots);
        if (in_cots.size() != e.inputs.size())
            throw std::logic_error("mx: the gradient rule of " + e.name + " gives the wrong number of cotangents");
        for (std::size_t j = 0; j < in_cots.size(); ++j) pass(e.inputs[j], std::move(in_cots[j]), e.name);
    }

    std::vector<array> grads;
    for (const auto& p : primals) {
        auto found = pending.find(&p.desc());
        grads.push_back(found == pending.end() ? zeros_like(p) : combine(found->second, p));
    }
    return grads;
}

array alias(const array& a, const char* name, std::vector<array> after) {
    if (after.empty() && a.is_available()) {
        const ArrayDesc& d = a.desc();
        return make_leaf(d.dtype, d.shape, d.strides, d.offset, d.data);
    }
    std::vector<array> inputs{a};
    inputs.insert(inputs.end(), after.begin(), after.end());
    return make_view_node(a.dtype(), a.shape(), name,
                     [](const std::vector<array>& in, array& out) {
                         share(out, in[0], in[0].strides(), in[0].offset());
                     },
                     std::move(inputs), [](const std::vector<array>& in, const array&, const array& cot) {
                         std::vector<Cotangent> g(in.size());
                         g[0] = cot;
                         return g;
                     });
}

}  // namespace mx::detail
