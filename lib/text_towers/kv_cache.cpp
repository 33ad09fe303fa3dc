/*
 * Keeps one layer's keys and values in at most one of two forms between calls: plain (keys_ and
 * values_) or quantized (quantized_). Each update restores the plain form, joins the new positions
 * on axis 2 and, once the length reaches the threshold, tries to pack the whole cache again. Both
 * forms share length_, so a change of form must fill one and reset the other.
 */
#include "text_towers/kv_cache.h"

#include "mx/ops.h"
#include "mx/quantized.h"

namespace kv_cache {
namespace {

// Positions [0, length) of axis 2.
mx::array firstPositions(const mx::array& a, std::int64_t length) {
    mx::Shape start(a.ndim(), 0), stop = a.shape();
    stop[2] = static_cast<int>(length);
    return mx::slice(a, start, stop);
}

}  // namespace

const KVCacheQuantizationConfig KVCacheQuantizationConfig::bits8{8, 64, 1024};
const KVCacheQuantizationConfig KVCacheQuantizationConfig::bits4{4, 64, 2048};
const KVCacheQuantizationConfig KVCacheQuantizationConfig::none{};

KVCache::KVCache(KVCacheQuantizationConfig config) : quantizationConfig(config) {}

std::pair<mx::array, mx::array> KVCache::update(const mx::array& keys, const mx::array& values) {
    const std::int64_t newLength = length_ + keys.shape(2);
    // Must come before the test of keys_, which is empty in the quantized state: otherwise the new
    // positions would replace the history instead of joining it.
    if (quantized_) dequantize();
    if (keys_ && length_ > 0) {
        keys_ = mx::concatenate({firstPositions(*keys_, length_), keys}, 2);
        values_ = mx::concatenate({firstPositions(*values_, length_), values}, 2);
    } else {
        keys_ = keys;
        values_ = values;
    }
    capacity_ = keys_->shape(2);
    length_ = newLength;
    std::pair<mx::array, mx::array> all{firstPositions(*keys_, length_), firstPositions(*values_, length_)};
    // Runs after the result is built, since quantizing resets keys_ and values_. With bits8, 1000
    // cached positions and 24 new ones reach 1024 and quantize here.
    if (quantizationConfig.bits > 0 && length_ >= quantizationConfig.quantizeThreshold) quantizeCache();
    return all;
}

void KVCache::quantizeCache() {
    const int bits = quantizationConfig.bits, group = quantizationConfig.groupSize;
    if (!keys_ || !values_ || length_ < 1 || quantized_ || bits < 1 || group < 1) return;
    const mx::array k = firstPositions(*keys_, length_), v = firstPositions(*values_, length_);
    if (k.ndim() != 4) return;
    const int d = k.shape(3);
    // With groups of 64, a head width of 128 passes; 96 is a multiple of 32 but not of 64, so the
    // cache stays plain.
    if (d % group != 0 || d % 32 != 0) return;
    const int rows = k.shape(0) * k.shape(1) * k.shape(2);
    std::vector<mx::array> qk = mx::quantize(mx::reshape(k, {rows, d}), group, bits);
    std::vector<mx::array> qv = mx::quantize(mx::reshape(v, {rows, d}), group, bits);
    quantized_ = Quantized{qk[0], qk[1], qk[2], qv[0], qv[1], qv[2], k.shape()};
    keys_.reset();
    values_.reset();
}

void KVCache::dequantize() {
    const int bits = quantizationConfig.bits, group = quantizationConfig.groupSize;
    const Quantized& q = *quantized_;
    keys_ = mx::reshape(mx::dequantize(q.keys, q.keyScales, q.keyBiases, group, bits), q.shape);
    values_ = mx::reshape(mx::dequantize(q.values, q.valueScales, q.valueBiases, group, bits), q.shape);
    // q refers into quantized_, so the reset has to follow both reshapes.
    quantized_.reset();
}

void KVCache::trim() {
    // While quantized, keys_ and values_ are empty, so without this return the next line would
    // clear the whole cache.
    if (quantized_) return;
    if (!keys_ || !values_ || length_ == 0) return clear();
    if (length_ >= capacity_) return;
    keys_ = firstPositions(*keys_, length_);
    values_ = firstPositions(*values_, length_);
    capacity_ = length_;
}

void KVCache::clear() {
    keys_.reset();
    values_.reset();
    quantized_.reset();
    length_ = 0;
    capacity_ = 0;
}

std::int64_t KVCache::estimatedMemoryBytes() const {
    if (quantized_) {
        const std::int64_t heads = quantized_->keys.valid() ? quantized_->keys.shape(1) : 128;
        return length_ * heads * quantizationConfig.bits / 8 * 2;
    }
    if (!keys_) return 0;
    return static_cast<std::int64_t>(keys_->size()) * 4 * 2;
}

}  // namespace kv_cache
