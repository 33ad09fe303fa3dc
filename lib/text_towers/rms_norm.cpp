/*
 * Divides each vector along the last axis by its root mean square, then applies the weight; a
 * positive eps keeps an all-zero vector finite.
 */
#include "text_towers/rms_norm.h"

#include "mx/ops.h"

namespace rms_norm {

RMSNorm::RMSNorm(int dimensions, float eps) : eps_(eps) { register_parameter("weight", mx::ones({dimensions})); }

mx::array RMSNorm::operator()(const mx::array& x) const {
    const mx::array meanSquare = mx::mean(mx::multiply(x, x), -1, true);
    const mx::array scale = mx::rsqrt(mx::add(meanSquare, mx::array(eps_, mx::float32)));
    return mx::multiply(parameter("weight"), mx::multiply(x, scale));
}

}  // namespace rms_norm
