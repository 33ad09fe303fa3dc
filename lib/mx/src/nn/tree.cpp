#include <algorithm>
#include <stdexcept>

#include "mx/nn.h"

namespace mx::nn {
namespace {

// The alternative T of a tree's value, or an error naming what was asked.
template <class T, class V>
auto& item(V& value, const char* kind) {
    if (!std::holds_alternative<T>(value)) throw std::invalid_argument(std::string("mx: the tree item is not a ") + kind);
    return std::get<T>(value);
}

void flatten_into(const Tree& t, const std::string& path, std::vector<std::pair<std::string, array>>& out) {
    auto join = [&](const std::string& key) { return path.empty() ? key : path + "." + key; };
    if (t.is_leaf()) {
        out.emplace_back(path, t.leaf());
    } else if (t.is_list()) {
        for (std::size_t i = 0; i < t.list().size(); ++i) flatten_into(t.list()[i], join(std::to_string(i)), out);
    } else {
        for (const auto& [key, item] : t.map()) flatten_into(item, join(key), out);
    }
}

bool is_position(const std::string& part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Puts `leaf` at the path parts[at...] inside t, making maps and lists as
// the parts ask.
void insert(Tree& t, const std::vector<std::string>& parts, std::size_t at, const array& leaf, const std::string& path) {
    if (at == parts.size()) {
        t = Tree(leaf);
        return;
    }
    const std::string& part = parts[at];
    if (is_position(part)) {
        if (t.is_map() && t.map().empty()) t = Tree(Tree::List{});
        if (!t.is_list()) throw std::invalid_argument("mx: path '" + path + "' mixes a list with keys");
        std::size_t i = std::stoul(part);
        if (t.list().size() <= i) t.list().resize(i + 1);
        insert(t.list()[i], parts, at + 1, leaf, path);
    } else {
        if (!t.is_map()) throw std::invalid_argument("mx: path '" + path + "' mixes a list with keys");
        insert(t.map()[part], parts, at + 1, leaf, path);
    }
}

}  // namespace

const array& Tree::leaf() const { return item<array>(value_, "leaf"); }
const Tree::List& Tree::list() const { return item<List>(value_, "list"); }
Tree::List& Tree::list() { return item<List>(value_, "list"); }
const Tree::Map& Tree::map() const { return item<Map>(value_, "map"); }
Tree::Map& Tree::map() { return item<Map>(value_, "map"); }

std::vector<std::pair<std::string, array>> flatten(const Tree& tree) {
    std::vector<std::pair<std::string, array>> out;
    flatten_into(tree, "", out);
    return out;
}

Tree unflatten(const std::vector<std::pair<std::string, array>>& leaves) {
    Tree root;
    for (const auto& [path, leaf] : leaves) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (true) {
            std::size_t dot = path.find('.', start);
            parts.push_back(path.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); }))
            throw std::invalid_argument("mx: empty key in path '" + path + "'");
        insert(root, parts, 0, leaf, path);
    }
    return root;
}

Tree map_leaves(const Tree& tree, const std::function<array(const array&)>& fn) {
    if (tree.is_leaf()) return Tree(fn(tree.leaf()));
    if (tree.is_list()) {
        Tree::List out;
        for (const auto& item : tree.list()) out.push_back(map_leaves(item, fn));
        return Tree(std::move(out));
    }
    Tree::Map out;
    for (const auto& [key, item] : tree.map()) out.emplace(key, map_leaves(item, fn));
    return Tree(std::move(out));
}

}  // namespace mx::nn
