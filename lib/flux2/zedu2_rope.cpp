/*
 * Turns integer token coordinates into cosine and sine tables and rotates attention heads with
 * them. A lookup derives a key from the ids, tries the cache under the lock, and on a miss
 * computes the tables unlocked before storing them. The rotation functions use no cache state;
 * they rely on both columns of a pair holding the same angle, which pairColumns provides. The id
 * generators at the end build the coordinate rows in the column order that the axes are read in.
 */
#include "flux2/zedu2_rope.h"

#include <algorithm>
#include <numeric>

#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_fused_kernels.h"
#include "mx/ops.h"

namespace zedu2_rope {
namespace {

using zedu2_debug::Zedu2Debug;

// Each value of a [S, d/2] table in two adjacent columns: [S, d].
mx::array pairColumns(const mx::array& t) {
    // A row (a, b) becomes ((a, a), (b, b)) after the repeat and (a, a, b, b) after the reshape.
    const int rows = t.shape(0), half = t.shape(1);
    return mx::reshape(mx::repeat(mx::expand_dims(t, 2), 2, 2), {rows, 2 * half});
}

}  // namespace

// The sum reads the member axesDims_, since the parameter has been moved from by then. This
// depends on axesDims_ being declared before totalDims_ in the class.
Zedu2RoPE::Zedu2RoPE(std::vector<int> axesDims, float theta, int cacheMaxSize)
    : axesDims_(std::move(axesDims)),
      theta_(theta),
      totalDims_(std::accumulate(axesDims_.begin(), axesDims_.end(), 0)),
      cacheMaxSize_(cacheMaxSize) {}

std::string Zedu2RoPE::cacheKey(const mx::array& ids) {
    const int rows = ids.shape(0), columns = std::min(ids.shape(1), 3);
    // Returning here keeps the slice below from starting at row -1 when there are no ids.
    if (rows == 0 || columns == 0) return "rope_" + std::to_string(rows);
    // The values are read through a raw pointer, so the row has to be int32, densely laid out and
    // evaluated first. For 2 text tokens and a 2 x 3 grid the last of 8 rows is (0, 1, 2, 0),
    // which gives "rope_8_0_1x2".
    mx::array last = mx::contiguous(mx::astype(mx::slice(ids, {rows - 1, 0}, {rows, columns}), mx::int32));
    last.eval();
    std::int32_t v[3] = {0, 0, 0};
    std::copy(last.data<std::int32_t>(), last.data<std::int32_t>() + columns, v);
    return "rope_" + std::to_string(rows) + "_" + std::to_string(v[0]) + "_" + std::to_string(v[1]) + "x" +
           std::to_string(v[2]);
}

RotaryTables Zedu2RoPE::computeEmbeddings(const mx::array& ids) const {
    std::vector<mx::array> cosBlocks, sinBlocks;
    const mx::array theta(theta_);
    for (std::size_t i = 0; i < axesDims_.size(); ++i) {
        // Each width d has to be even: d = 3 would give the exponents 0 and 2, hence four columns
        // instead of three. The ids need at least one column per axis.
        const int d = axesDims_[i];
        const int axis = static_cast<int>(i);
        const mx::array p = mx::astype(mx::reshape(mx::slice(ids, {0, axis}, {ids.shape(0), axis + 1}), {-1}), mx::float32);
        const mx::array e = mx::arange(0.0, static_cast<double>(d), 2.0, mx::float32);
        // For d = 4 and theta = 100 the exponents 0 and 2 give the frequencies 1 and 0.1. Position
        // 3 then has the angles 3 and 0.3, each filling two adjacent columns.
        const mx::array freq = mx::reciprocal(mx::power(theta, mx::divide(e, mx::array(static_cast<float>(d)))));
        const mx::array angle = mx::multiply(mx::expand_dims(p, 1), mx::expand_dims(freq, 0));
        cosBlocks.push_back(pairColumns(mx::cos(angle)));
        sinBlocks.push_back(pairColumns(mx::sin(angle)));
    }
    RotaryTables tables{mx::concatenate(cosBlocks, 1), mx::concatenate(sinBlocks, 1)};
    // Evaluating here lets the cache share finished tables between threads instead of deferred
    // work.
    mx::eval({tables.cos, tables.sin});
    return tables;
}

RotaryTables Zedu2RoPE::operator()(const mx::array& ids) {
    const std::string key = cacheKey(ids);
    {
        std::unique_lock hold(lock_);
        if (auto found = cache_.find(key); found != cache_.end()) {
            found->second.lastAccess = ++accessCounter_;
            // The tables are copied while the lock is held, because another thread may evict the
            // entry as soon as it is released. Logging waits until after the unlock.
            RotaryTables tables = found->second.tables;
            hold.unlock();
            Zedu2Debug::verbose("RoPE cache hit for " + key);
            return tables;
        }
    }
    Zedu2Debug::verbose("RoPE cache miss for " + key + ", computing...");
    // Two threads that miss on the same key may both compute it; insert_or_assign then keeps the
    // tables stored last.
    RotaryTables tables = computeEmbeddings(ids);
    std::lock_guard hold(lock_);
    const std::uint64_t now = ++accessCounter_;
    // Room is made before the insertion, so with a limit of 8 a ninth key pushes out the entry
    // with the smallest access stamp. The key is logged before erase invalidates the iterator.
    if (static_cast<int>(cache_.size()) >= cacheMaxSize_ && !cache_.empty()) {
        auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
            return a.second.lastAccess < b.second.lastAccess;
        });
        Zedu2Debug::verbose("RoPE cache evicted " + oldest->first);
        cache_.erase(oldest);
    }
    cache_.insert_or_assign(key, Entry{tables, now});
    return tables;
}

void Zedu2RoPE::clearCache() {
    {
        std::lock_guard hold(lock_);
        cache_.clear();
        // The counter restarts in the same locked step as the entries vanish, so no remaining
        // entry can carry a stamp above it.
        accessCounter_ = 0;
    }
    Zedu2Debug::verbose("RoPE cache cleared");
}

std::uint64_t Zedu2RoPE::accessCounter() const {
    std::lock_guard hold(lock_);
    return accessCounter_;
}

std::vector<std::string> Zedu2RoPE::cachedKeys() const {
    std::lock_guard hold(lock_);
    std::vector<std::pair<std::uint64_t, std::string>> order;
    // Stamps are unique, as each comes from its own increment under the lock, so sorting the pairs
    // orders them purely by last use.
    for (const auto& [key, entry] : cache_) order.emplace_back(entry.lastAccess, key);
    std::sort(order.begin(), order.end());
    std::vector<std::string> keys;
    for (auto& [access, key] : order) keys.push_back(std::move(key));
    return keys;
}

std::pair<mx::array, mx::array> Zedu2RoPE::apply(const mx::array& query, const mx::array& key, const mx::array& cos,
                                                 const mx::array& sin) const {
    return {applyRotary(query, cos, sin), applyRotary(key, cos, sin)};
}

mx::array rotateHalf(const mx::array& x) {
    mx::Shape pairs = x.shape();
    pairs.back() /= 2;
    pairs.push_back(2);
    // Splitting the last axis D into D/2 pairs lets a take the first and b the second member of
    // each pair; joining (-b, a) and restoring the shape puts them back in place.
    const mx::array v = mx::reshape(x, pairs);
    mx::Shape start(pairs.size(), 0), stop = pairs;
    stop.back() = 1;
    const mx::array a = mx::slice(v, start, stop);
    start.back() = 1;
    stop.back() = 2;
    const mx::array b = mx::slice(v, start, stop);
    return mx::reshape(mx::concatenate({mx::negative(b), a}, static_cast<int>(pairs.size()) - 1), x.shape());
}

mx::array applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const mx::array c = cos.dtype() == mx::float32 ? cos : mx::astype(cos, mx::float32);
    const mx::array s = sin.dtype() == mx::float32 ? sin : mx::astype(sin, mx::float32);
    // An empty result means the kernel did not take these inputs, and the plain operations run on
    // the same float32 tables.
    if (auto fused = zedu2_fused_kernels::applyRotaryEmb(x, c, s)) return *fused;
    return applyRotaryReference(x, c, s);
}

mx::array applyRotaryReference(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    // The tables become [1, 1, S, D] to broadcast over batch and heads. A pair (x0, x1) turns into
    // (x0·cos - x1·sin, x1·cos + x0·sin), so (1, 0) becomes (cos, sin).
    const mx::array c = mx::expand_dims(cos, {0, 1}), s = mx::expand_dims(sin, {0, 1});
    return mx::add(mx::multiply(x, c), mx::multiply(rotateHalf(x), s));
}

mx::array generateTextPositionIDs(int length) {
    const mx::array zero = mx::zeros({length}, mx::int32);
    return mx::stack({zero, zero, zero, mx::arange(length)}, 1);
}

mx::array generateImagePositionIDs(int height, int width) {
    // Rows repeat along the width and columns along the height, so flattening runs through the
    // grid row by row. In a 2 x 3 grid token 4 gets (0, 1, 1, 0).
    const mx::array rows = mx::broadcast_to(mx::expand_dims(mx::arange(height), 1), {height, width});
    const mx::array cols = mx::broadcast_to(mx::expand_dims(mx::arange(width), 0), {height, width});
    const mx::array zero = mx::zeros({height * width}, mx::int32);
    return mx::stack({zero, mx::reshape(rows, {-1}), mx::reshape(cols, {-1}), zero}, 1);
}

mx::array generateCombinedPositionIDs(int textLength, int height, int width) {
    // Text comes first, matching the order in which the single-stream blocks join their sequence.
    return mx::concatenate({generateTextPositionIDs(textLength), generateImagePositionIDs(height, width)}, 0);
}

}  // namespace zedu2_rope
