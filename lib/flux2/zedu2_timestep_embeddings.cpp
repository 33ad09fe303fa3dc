/*
 * Scalars become conditioning vectors in two stages: a fixed sinusoidal projection spreads each
 * value over many frequencies, then a small learned perceptron maps that to the model width.
 * Timestep and guidance share the projection, which holds no weights, but each has its own
 * perceptron, and the two results are added. Children are registered by name in the constructors
 * and looked up by the same strings in the calls, so the two must change together.
 */
#include "flux2/zedu2_timestep_embeddings.h"

#include "flux2/zedu2_layers.h"
#include "mx/ops.h"

namespace zedu2_timestep_embeddings {

Timesteps::Timesteps(int numChannels, bool flipSinToCos, float downscaleFreqShift, float scale)
    : numChannels_(numChannels), flipSinToCos_(flipSinToCos), downscaleFreqShift_(downscaleFreqShift), scale_(scale) {}

mx::array Timesteps::operator()(const mx::array& t) const {
    // Integer division drops an odd channel: 5 gives half = 2 and 4 output columns, so a following
    // linear1 must expect the even width.
    const int half = numChannels_ / 2;
    const mx::array k = mx::astype(mx::arange(half), mx::float32);
    // With 256 channels and shift 0, half is 128: k = 0 gives 1, k = 64 gives exp(-4.605) = 0.01.
    // The shift must differ from half, or the divisor is zero.
    const mx::array f = mx::exp(mx::divide(mx::multiply(k, mx::array(-9.2103405f)),
                                           mx::array(static_cast<float>(half) - downscaleFreqShift_)));
    // Shapes [N, 1] and [1, half] broadcast to one row of angles per timestep.
    const mx::array angles = mx::multiply(
        mx::multiply(mx::expand_dims(mx::astype(t, mx::float32), 1), mx::expand_dims(f, 0)), mx::array(scale_));
    const mx::array s = mx::sin(angles), c = mx::cos(angles);
    return flipSinToCos_ ? mx::concatenate({c, s}, 1) : mx::concatenate({s, c}, 1);
}

TimestepEmbedding::TimestepEmbedding(int inChannels, int timeEmbedDim, const std::string& activationFn)
    : activation_(activationFn) {
    register_child("linear1", zedu2_layers::linear(inChannels, timeEmbedDim));
    register_child("linear2", zedu2_layers::linear(timeEmbedDim, timeEmbedDim));
}

mx::array TimestepEmbedding::operator()(const mx::array& x) const {
    const mx::array h = zedu2_layers::call(*this, "linear1", x);
    mx::array a;
    if (activation_ == "gelu")
        a = mx::nn::gelu(h);
    else if (activation_ == "relu")
        a = mx::maximum(h, mx::array(0.0f));
    else
        a = mx::nn::silu(h);
    return zedu2_layers::call(*this, "linear2", a);
}

Zedu2TimestepGuidanceEmbeddings::Zedu2TimestepGuidanceEmbeddings(int embeddingDim, int timeEmbedDim,
                                                                 bool useGuidanceEmbeds)
    : timeProj_(embeddingDim, true, 0.0f, 1.0f), useGuidanceEmbeds_(useGuidanceEmbeds) {
    register_child("timestepEmbedder", std::make_shared<TimestepEmbedding>(embeddingDim, timeEmbedDim));
    if (useGuidanceEmbeds)
        register_child("guidanceEmbedder", std::make_shared<TimestepEmbedding>(embeddingDim, timeEmbedDim));
}

mx::array Zedu2TimestepGuidanceEmbeddings::operator()(const mx::array& timestep,
                                                      const std::optional<mx::array>& guidance) const {
    mx::array temb = child_as<TimestepEmbedding>("timestepEmbedder")(timeProj_(timestep));
    // The flag is tested before the lookup because guidanceEmbedder is registered only when it is
    // set; a guidance value given without it is ignored.
    if (useGuidanceEmbeds_ && guidance)
        temb = mx::add(temb, child_as<TimestepEmbedding>("guidanceEmbedder")(timeProj_(*guidance)));
    return temb;
}

PooledTextProjection::PooledTextProjection(int inputDim, int outputDim) {
    register_child("linear", std::make_shared<mx::nn::Linear>(inputDim, outputDim, /*bias=*/true));
}

mx::array PooledTextProjection::operator()(const mx::array& x) const { return zedu2_layers::call(*this, "linear", x); }

}  // namespace zedu2_timestep_embeddings
