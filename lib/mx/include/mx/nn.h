#pragma once
// Neural-network modules over the array runtime: nested parameter trees,
// modules with named parameters, children and lists of children, modules
// that are themselves lists, the common layers, quantizing a module's linear
// and embedding layers, and the gradient of a function of a module's trainable parameters.
//
// A module's parameter tree maps each parameter name to its array, each
// child's name to the child's tree and each list's name to a list of the
// children's trees. Flattened, the keys are dotted paths with list positions
// in decimal ("blocks.0.attn.toQ.weight").
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mx/array.h"

namespace mx::nn {

// A leaf array, a list of trees or a map from keys to trees.
class Tree {
public:
    using List = std::vector<Tree>;
    using Map = std::map<std::string, Tree>;

    Tree() : value_(Map{}) {}  // an empty map
    Tree(array leaf) : value_(std::move(leaf)) {}
    Tree(List list) : value_(std::move(list)) {}
    Tree(Map map) : value_(std::move(map)) {}

    bool is_leaf() const { return std::holds_alternative<array>(value_); }
    bool is_list() const { return std::holds_alternative<List>(value_); }
    bool is_map() const { return std::holds_alternative<Map>(value_); }
    // The contents; asking for another kind throws std::invalid_argument.
    const array& leaf() const;
    const List& list() const;
    List& list();
    const Map& map() const;
    Map& map();

private:
    std::variant<array, List, Map> value_;
};

// The leaves with their dotted paths: maps in key order, lists in position
// order.
std::vector<std::pair<std::string, array>> flatten(const Tree& tree);
// The tree of dotted paths; a key part made of digits is a list position
// (positions that no path names hold empty maps).
Tree unflatten(const std::vector<std::pair<std::string, array>>& leaves);
// The same structure with every leaf replaced by fn(leaf), in flatten()
// order.
Tree map_leaves(const Tree& tree, const std::function<array(const array&)>& fn);

class Module {
public:
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    Tree parameters() const;
    // The parameters that are not frozen; children and list entries stay in
    // the tree (as empty maps when nothing below them is trainable).
    Tree trainable_parameters() const;
    // Sets the parameters the tree names; the others keep their arrays. With
    // verify, a path that names no parameter, a list longer than the
    // module's, or an array of another shape is an error and nothing
    // changes; without, such entries are skipped.
    void update(const Tree& parameters, bool verify = true);

    // Freezes (or unfreezes) the parameters named in keys, or all of this
    // module's when keys is empty, here and, when recursive, in every module
    // below (with the same keys). Unknown names are ignored.
    void freeze(bool recursive = true, const std::vector<std::string>& keys = {});
    void unfreeze(bool recursive = true, const std::vector<std::string>& keys = {});

    bool has_parameter(const std::string& key) const;
    const array& parameter(const std::string& key) const;
    // A named child; throws when there is none or it is not an M.
    std::shared_ptr<Module> child(const std::string& key) const;
    template <class M>
    M& child_as(const std::string& key) const;
    const std::vector<std::shared_ptr<Module>>& child_list(const std::string& key) const;
    // Puts `module` where the named child was: this module's forward pass
    // and its parameter tree reach the new child from then on.
    void replace_child(const std::string& key, std::shared_ptr<Module> module);
    // The modules below this one that have no children, with their paths.
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> leaf_modules() const;

protected:
    Module() = default;
    void register_parameter(const std::string& key, array value);
    void register_child(const std::string& key, std::shared_ptr<Module> module);
    void register_list(const std::string& key, std::vector<std::shared_ptr<Module>> modules);

private:
    friend class ModuleList;
    friend void quantize(Module& model, int group_size, int bits, const std::string& mode);

    Tree collect(bool trainable_only) const;
    void check_key(const std::string& key) const;
    void apply_update(const Tree& values, bool verify, bool write, const std::string& path);
    void set_frozen(bool frozen, bool recursive, const std::vector<std::string>& keys);
    // Every slot that holds a module: named children, then list entries,
    // then the entries of a module that is a list.
    std::vector<std::shared_ptr<Module>*> module_slots();

    std::map<std::string, array> parameters_;
    std::map<std::string, std::shared_ptr<Module>> children_;
    std::map<std::string, std::vector<std::shared_ptr<Module>>> lists_;
    std::set<std::string> frozen_;
    // Set only in a ModuleList: its entries, and it has nothing else.
    std::optional<std::vector<std::shared_ptr<Module>>> entries_;
};

// A module that is a list of modules: its parameter tree is a list of its
// entries' trees, so a ModuleList child "mid" of three entries gives paths
// such as "mid.1.toQ.weight", and a list of ModuleLists nests positions
// ("down.1.0.2.conv.weight").
class ModuleList : public Module {
public:
    explicit ModuleList(std::vector<std::shared_ptr<Module>> entries);
    std::size_t size() const { return entries_->size(); }
    const std::shared_ptr<Module>& operator[](std::size_t i) const { return entries_->at(i); }
};

template <class M>
M& Module::child_as(const std::string& key) const {
    auto* m = dynamic_cast<M*>(child(key).get());
    if (!m) throw std::invalid_argument("mx: child '" + key + "' is not of the expected module type");
    return *m;
}

// y = x Wᵀ + b with W [output_dims, input_dims] and b [output_dims].
class Linear : public Module {
public:
    // Weight and bias drawn uniformly from ±1/√input_dims (global random
    // state), float32.
    Linear(int input_dims, int output_dims, bool bias = true);
    Linear(array weight, std::optional<array> bias = std::nullopt);

    array operator()(const array& x) const { return forward(x); }
    virtual array forward(const array& x) const;
    const array& weight() const { return parameter("weight"); }
    std::optional<array> bias() const;
};

// A linear layer over a quantized weight (see quantized.h): parameters
// "weight" (packed), "scales", "biases" (affine mode) and "bias". The layer
// is frozen when made.
class QuantizedLinear : public Linear {
public:
    QuantizedLinear(const Linear& linear, int group_size = 64, int bits = 4, const std::string& mode = "affine");
    QuantizedLinear(int input_dims, int output_dims, bool bias = true, int group_size = 64, int bits = 4,
                    const std::string& mode = "affine");
    QuantizedLinear(array weight, array scales, std::optional<array> biases, std::optional<array> bias,
                    int group_size, int bits, const std::string& mode);

    array forward(const array& x) const override;
    int group_size() const { return group_size_; }
    int bits() const { return bits_; }
    const std::string& mode() const { return mode_; }

private:
    QuantizedLinear(std::vector<array> packed, std::optional<array> bias, int group_size, int bits,
                    const std::string& mode);

    int group_size_, bits_;
    std::string mode_;
};

// A table of vectors looked up by integer ids: weight [num_embeddings, dims].
class Embedding : public Module {
public:
    // Weight drawn from a normal distribution of deviation 1/√dims (global
    // random state), float32.
    Embedding(int num_embeddings, int dims);
    explicit Embedding(array weight);

    // The rows of the ids: [..., dims] for ids [...].
    array operator()(const array& ids) const { return forward(ids); }
    virtual array forward(const array& ids) const;
    // x [..., dims] against every row: x Wᵀ, [..., num_embeddings] (an output
    // head tied to the table).
    virtual array as_linear(const array& x) const;
    const array& weight() const { return parameter("weight"); }
};

// An embedding over a quantized table (see quantized.h): parameters
// "weight" (packed), "scales" and "biases" (affine mode). Looked-up rows are
// dequantized into the scales' type; as_linear is the quantized product. The
// layer is frozen when made.
class QuantizedEmbedding : public Embedding {
public:
    QuantizedEmbedding(const Embedding& embedding, int group_size = 64, int bits = 4,
                       const std::string& mode = "affine");

    array forward(const array& ids) const override;
    array as_linear(const array& x) const override;
    int group_size() const { return group_size_; }
    int bits() const { return bits_; }
    const std::string& mode() const { return mode_; }

private:
    QuantizedEmbedding(std::vector<array> packed, int group_size, int bits, const std::string& mode);
    std::optional<array> biases() const;

    int group_size_, bits_;
    std::string mode_;
};

// Replaces every Linear and Embedding below `model` (named children, list
// entries, the entries of ModuleLists) that is not already quantized by its
// QuantizedLinear or QuantizedEmbedding with these settings. A weight whose
// last axis is not a multiple of group_size throws std::invalid_argument,
// and nothing is replaced then.
void quantize(Module& model, int group_size = 64, int bits = 4, const std::string& mode = "affine");

// Activations, each one pass over its input: x · sigmoid(x), and the exact
// GELU x/2 · (1 + erf(x/√2)).
array silu(const array& x);
array gelu(const array& x);

// A 1-D convolution over channels-last input [N, L, C_in]: weight
// [C_out, k, C_in / groups] and bias [C_out]; groups = C_in = C_out gives
// one filter per channel.
class Conv1d : public Module {
public:
    // Weight and bias drawn uniformly from ±1/√(C_in / groups · k) (global
    // random state), float32.
    Conv1d(int in_channels, int out_channels, int kernel_size, int stride = 1, int padding = 0, int dilation = 1,
           int groups = 1, bool bias = true);
    array operator()(const array& x) const;

private:
    int stride_, padding_, dilation_, groups_;
};

// A 2-D convolution over channels-last input [N, H, W, C_in]: weight
// [C_out, k, k, C_in] and bias [C_out].
class Conv2d : public Module {
public:
    // Weight and bias drawn uniformly from ±1/√(C_in·k·k) (global random
    // state), float32.
    Conv2d(int in_channels, int out_channels, int kernel_size, int stride = 1, int padding = 0, bool bias = true);
    array operator()(const array& x) const;

private:
    int stride_, padding_;
};

// x / √(mean(x²) + eps) · weight over the last axis; weight starts at ones.
class RMSNorm : public Module {
public:
    explicit RMSNorm(int dims, float eps = 1e-5f);
    array operator()(const array& x) const;

private:
    float eps_;
};

// (x − mean) / √(var + eps) · weight + bias over the last axis; weight
// starts at ones and bias at zeros, each only when asked for.
class LayerNorm : public Module {
public:
    explicit LayerNorm(int dims, float eps = 1e-5f, bool affine = true, bool bias = true);
    array operator()(const array& x) const;

private:
    float eps_;
};

// The transform of a function of a module: called with the module and the
// inputs, it returns fn's outputs and the gradients of the first output
// (one element) with respect to the module's trainable parameters, as a
// tree of the trainable parameters' shape. The module keeps its arrays.
using ModuleFn = std::function<std::vector<array>(Module& model, const std::vector<array>& inputs)>;
using ModuleValueAndGradFn =
    std::function<std::pair<std::vector<array>, Tree>(Module& model, const std::vector<array>& inputs)>;
ModuleValueAndGradFn value_and_grad(ModuleFn fn);

}  // namespace mx::nn
