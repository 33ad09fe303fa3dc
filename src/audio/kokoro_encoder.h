#pragma once
// The Kokoro phoneme encoder (ALBERT), its bidirectional LSTM, and the small
// operations every Kokoro block builds on: the weight lookup, composed
// tensor names, the axis slice, linear layers and layer norms. Everything
// here records array operations lazily; nothing is evaluated. Arrays are
// channels last, [1, time, channels]. Weights are looked up by name at each
// use and stay the weight map's.
//
// Errors of every function here: MissingKokoroWeight (logged once, with the
// name, by need()), NoSpaceLeft (a composed name longer than its buffer),
// MlxError (shapes that do not fit), OutOfMemory.
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/error_names.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace kokoro {

struct Config;

// ---- failures inside the blocks ----

// A failure on its way out of a block; guarded() turns it back into the
// block's result, so it never leaves the module.
struct Failure {
    base::Error error;
};

// The value of a result, or a Failure thrown with its error.
template <class T>
T value(base::Result<T> result) {
    if (!result) throw Failure{std::move(result.error())};
    return std::move(*result);
}
inline void value(base::Result<void> result) {
    if (!result) throw Failure{std::move(result.error())};
}

// fn's result, with a Failure, an allocation failure (OutOfMemory) or an
// array-runtime exception (MlxError) turned into the error.
template <class F>
auto guarded(F&& fn) -> base::Result<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (Failure& failure) {
        return std::unexpected(std::move(failure.error));
    } catch (const std::bad_alloc&) {
        return base::fail(base::errors::kOutOfMemory);
    } catch (const std::exception& e) {
        return base::fail("MlxError", e.what());
    }
}

// ---- names and lookups ----

// The buffer sizes tensor names are composed in.
inline constexpr std::size_t kNameBuffer = 256;
inline constexpr std::size_t kShortNameBuffer = 128;

// The parts joined when they fit `capacity` bytes. Error: NoSpaceLeft.
base::Result<std::string> composeName(std::size_t capacity, std::initializer_list<std::string_view> parts);

// The named tensor. Error: MissingKokoroWeight, after the error line
// "[kokoro] missing weight: <name>".
base::Result<mx::array> need(const weight_map::WeightMap& weights, std::string_view name);
// Whether the map holds the name (nothing is logged).
bool has(const weight_map::WeightMap& weights, std::string_view name);

// ---- small operations ----

// `a` cut to [start, stop) on `axis`.
base::Result<mx::array> sliceAxis(const mx::array& a, int axis, int start, int stop);
// x · weightᵀ (+ bias), weight [out, in].
base::Result<mx::array> linear(const mx::array& x, const mx::array& weight, const mx::array* bias);
// Layer normalisation over the last axis, without scale or shift where
// weight or bias is null.
base::Result<mx::array> layerNorm(const mx::array& x, const mx::array* weight, const mx::array* bias, float eps);

// ---- the ALBERT encoder ----

// Hidden states [1, T, plbert.hidden_size] of token ids [1, T] (int32):
// embeddings (word, position, token type 0), their layer norm and
// projection, then plbert.num_hidden_layers applications of the one shared
// layer "bert.encoder.albert_layer_groups.0.albert_layers.0".
base::Result<mx::array> albertForward(const weight_map::WeightMap& weights, const Config& config, const mx::array& ids);

// ---- the bidirectional LSTM ----

// One direction: input weights [4H, D], recurrent weights [4H, H] and the sum
// of the two biases [4H]; gates in the order input, forget, cell, output.
struct LstmDir {
    mx::array inputWeights, recurrentWeights, bias;
};

// The direction of prefix P with suffix S ("" forward, "_reverse"): P +
// ".bias_ih_l0" + S, ".bias_hh_l0", ".weight_ih_l0", ".weight_hh_l0", looked
// up in that order, each name composed in `nameCapacity` bytes.
base::Result<LstmDir> loadLstmDir(const weight_map::WeightMap& weights, std::size_t nameCapacity,
                                  std::string_view prefix, std::string_view suffix);

struct BiLstm {
    LstmDir forwardDir, reverseDir;
    std::int64_t hidden = 0;  // H

    // Both directions of the prefix, H from the forward recurrent weights.
    static base::Result<BiLstm> load(const weight_map::WeightMap& weights, std::size_t nameCapacity,
                                     std::string_view prefix);

    // One direction over x [1, T, D], unrolled step by step from zero state:
    // [1, T, H], row t the state at time t (for the reverse direction, after
    // reading x[T − 1] down to x[t]). T = 0 fails with MlxError.
    static base::Result<mx::array> runDir(std::int64_t hidden, const LstmDir& dir, const mx::array& x, int steps,
                                          bool reverse);
    // [1, T, 2H]: the forward direction's states, then the reverse one's.
    base::Result<mx::array> forward(const mx::array& x) const;
};

}  // namespace kokoro
