# The feed-forward half of a DeepSeek-V4 layer for a few tokens, in float64
# with torch, from the layer's tensors dequantized to float32: HC pre (the
# flattened RMS norm, the F16 projection, sigmoid pre and post weights and
# the Sinkhorn-normalised combination matrix), the RMS norm, routing (the
# token's hash-table row, or the best K of sqrt(softplus) router scores plus
# the selection bias), the clamped SwiGLU experts weighted by the normalised
# and scaled probabilities, the shared expert, the steering removal and HC
# post.
#   python3 ffn_reference.py <in.safetensors> <out.f64>
# The input holds the layers "L<n>." with state [T, H, E] and tokens [T];
# params [8] = rms eps, hc eps, Sinkhorn iterations, K, weight scale, clamp,
# steering scale, layer count. The output is, per layer, the output state
# [T, H, E], the feed-forward output before HC post [T, E], the ids [T, K] and the gap between the K-th and (K+1)-th
# selection scores [T] (infinite on hash layers), as float64 in that order.
import os
import sys

# Small products: more threads would only spin.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors  # noqa: E402

import hc_reference  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

torch.set_num_threads(1)
t = {k: torch.from_numpy(np.array(v)).to(torch.float64) for k, v in read_safetensors(sys.argv[1]).items()}
rms_eps, hc_eps, iters, K, weight_scale, clamp, steer_scale, layers = t["params"].tolist()
iters, K, layers = int(iters), int(K), int(layers)


def rms(x, w=None):
    y = x / torch.sqrt(rms_eps + (x * x).mean())
    return y if w is None else y * w


def hc_pre(state, fn, scale, base):
    return hc_reference.hc_split(state, fn, scale, base, rms_eps, hc_eps, iters)


def swiglu(g, u):
    if clamp > 1e-6:
        g = torch.clamp(g, max=clamp)
        u = torch.clamp(u, -clamp, clamp)
    return torch.nn.functional.silu(g) * u


def route(p, x, token):
    probs = torch.sqrt(torch.nn.functional.softplus(t[p + "gate_inp"] @ x))
    if p + "tid2eid" in t:
        ids = t[p + "tid2eid"][token].long()
        gap = float("inf")
    else:
        score = probs + t[p + "probs_b"] if p + "probs_b" in t else probs
        order = sorted(range(len(score)), key=lambda i: (-float(score[i]), i))
        ids = torch.tensor(order[:K])
        gap = float(score[order[K - 1]] - score[order[K]])
    w = probs[ids]
    w = w * weight_scale / max(float(w.sum()), 2.0**-14)
    return ids, w, gap


out = []
for layer in range(layers):
    p = "L%d." % layer
    states, tokens = t[p + "state"], t[p + "tokens"].long()
    res_states, res_y, res_ids, res_gaps = [], [], [], []
    for i in range(states.shape[0]):
        state = states[i]
        x, post, comb = hc_pre(state, t[p + "hc_fn"], t[p + "hc_scale"], t[p + "hc_base"])
        xn = rms(x, t[p + "ffn_norm"])
        ids, w, gap = route(p, xn, int(tokens[i]))
        y = torch.zeros_like(xn)
        for k in range(K):
            e = int(ids[k])
            y += w[k] * (t[p + "down_exps"][e] @ swiglu(t[p + "gate_exps"][e] @ xn, t[p + "up_exps"][e] @ xn))
        y += t[p + "down_sh"] @ swiglu(t[p + "gate_sh"] @ xn, t[p + "up_sh"] @ xn)
        if p + "steer" in t:
            d = t[p + "steer"]
            y = y - steer_scale * (d @ y) * d
        res_states.append(post[:, None] * y[None, :] + comb.T @ state)
        res_y.append(y)
        res_ids.append(ids.to(torch.float64))
        res_gaps.append(gap)
    out += [torch.stack(res_states).reshape(-1), torch.stack(res_y).reshape(-1), torch.stack(res_ids).reshape(-1), torch.tensor(res_gaps)]
torch.cat(out).numpy().astype("<f8").tofile(sys.argv[2])
