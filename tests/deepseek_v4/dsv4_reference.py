#!/usr/bin/python3
"""A float32 torch reference of DeepSeek-V4's hyper-connection mixing, mixture
of experts and output head, written from the model description over the same
safetensors folder the server reads. It unpacks the affine-quantized weights
itself and rounds to bfloat16 where the model does (the activations entering
a quantized product and each product's result).

usage: dsv4_reference.py <stage> <model folder or -> <inputs.safetensors> <outputs.safetensors> [args]

stages and their tensors (inputs -> outputs):
  hc    - hc_eps rms_eps H:iters...: for case i of the list, x<i> [n, H, D],
        fn<i> [H*D, M], scale<i> [3], base<i> [M], f<i> [n, D] -> collapsed<i> [n, D],
        post<i> [n, H], comb_t<i> [n, H, H] (comb_t[c][q] = comb[q][c]), new<i> [n, H, D]
  moe   <folder> layer: x [T, D] (normalised), ids [T] -> out [T, D],
        indices [T, k] (best first), weights [T, k]
  ffn   <folder> layer: x [n, H, D] (streams), ids [n] -> new [n, H, D]: pre-mixing
        with the layer's feed-forward mixer, RMS norm, experts, post-mixing
  head  <folder>: x [H, D] -> logits [V]
"""
import json
import math
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"

import torch

sys.dont_write_bytecode = True  # nothing cached into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402

torch.set_num_threads(2)


def bf16(t):
    return t.to(torch.bfloat16).to(torch.float32)


class Model:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.c = json.load(f)
        self.raw = read_safetensors(os.path.join(folder, "model.safetensors"))
        q = self.c["quantization"]
        self.bits, self.group = q["bits"], q["group_size"]

    def t(self, name):
        return torch.from_numpy(self.raw[name].astype("float32"))

    def linear(self, stem):
        """The dequantized weight [..., N, K] of an affine-quantized linear."""
        w = torch.from_numpy(self.raw[stem + ".weight"].astype("int64"))
        per_word = 32 // self.bits
        shifts = torch.arange(per_word) * self.bits
        codes = (w.unsqueeze(-1) >> shifts) & ((1 << self.bits) - 1)
        codes = codes.reshape(*w.shape[:-1], w.shape[-1] * per_word).to(torch.float32)
        scales = self.t(stem + ".scales").repeat_interleave(self.group, -1)
        biases = self.t(stem + ".biases").repeat_interleave(self.group, -1)
        return codes * scales + biases


def product(x, w):
    """bfloat16 activations times a dequantized weight [N, K], rounded to bfloat16."""
    return bf16(bf16(x) @ w.T)


def sinkhorn_weights(x, fn, scale, base, h, iters, eps, rms_eps):
    n, _, d = x.shape
    flat = x.reshape(n, h * d)
    mixes = flat @ fn
    ssq = (flat.double() ** 2).sum(-1, keepdim=True)
    r = (1.0 / torch.sqrt(ssq / (h * d) + rms_eps)).float()
    z = mixes * r
    pre = torch.sigmoid(z[:, :h] * scale[0] + base[:h]) + eps
    post = 2 * torch.sigmoid(z[:, h : 2 * h] * scale[1] + base[h : 2 * h])
    comb = (z[:, 2 * h :] * scale[2] + base[2 * h :]).reshape(n, h, h)
    comb = torch.softmax(comb, -1) + eps
    for it in range(iters):
        if it > 0:
            comb = comb / (comb.sum(-1, keepdim=True) + eps)
        comb = comb / (comb.sum(-2, keepdim=True) + eps)
    return pre, post, comb.transpose(1, 2)


def hc_pre_post(x, fn, scale, base, h, iters, eps, rms_eps, sublayer):
    pre, post, comb_t = sinkhorn_weights(x, fn, scale, base, h, iters, eps, rms_eps)
    collapsed = (pre.unsqueeze(-1) * x).sum(1)
    f = sublayer(collapsed)
    new = comb_t @ x + post.unsqueeze(-1) * f.unsqueeze(1)
    return collapsed, post, comb_t, new


def rms_norm(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def swiglu(gate, up, limit):
    g = torch.clamp(gate, max=limit)
    u = torch.clamp(up, -limit, limit)
    return bf16(g * torch.sigmoid(g) * u)


def moe(m, layer, x, ids):
    c = m.c
    p = "layers.%d.ffn." % layer
    k, limit = c["num_experts_per_tok"], c["swiglu_limit"]
    scores = x @ m.t(p + "gate.weight").T
    s = torch.sqrt(torch.nn.functional.softplus(scores.double())).float()
    if layer < c["num_hash_layers"]:
        indices = torch.from_numpy(m.raw[p + "gate.tid2eid"].astype("int64"))[ids.long()]
    else:
        biased = (s + m.t(p + "gate.bias")).double()
        indices = torch.stack([torch.sort(-row, stable=True).indices[:k] for row in biased])
    w = torch.gather(s, 1, indices)
    w = w / w.sum(-1, keepdim=True) * c["routed_scaling_factor"]
    w1, w2, w3 = (m.linear(p + "experts." + n) for n in ("w1", "w2", "w3"))
    out = []
    for t in range(x.shape[0]):
        routed = torch.zeros(x.shape[1])
        for j in range(k):
            e = int(indices[t, j])
            h = swiglu(product(x[t : t + 1], w1[e]), product(x[t : t + 1], w3[e]), limit)
            routed = routed + product(h, w2[e])[0] * w[t, j]
        out.append(routed)
    sh = swiglu(product(x, m.linear(p + "shared_experts.w1")), product(x, m.linear(p + "shared_experts.w3")), limit)
    shared = product(sh, m.linear(p + "shared_experts.w2"))
    return torch.stack(out) + shared, indices, w


def main():
    stage, pack, in_path, out_path = sys.argv[1:5]
    args = sys.argv[5:]
    inputs = {name: torch.from_numpy(a.astype("float32")) for name, a in read_safetensors(in_path).items()}
    out = {}
    if stage == "hc":
        eps, rms_eps = float(args[0]), float(args[1])
        for i, case in enumerate(args[2:]):
            h, iters = (int(v) for v in case.split(":"))
            f = inputs["f%d" % i]
            got = hc_pre_post(
                inputs["x%d" % i], inputs["fn%d" % i], inputs["scale%d" % i], inputs["base%d" % i],
                h, iters, eps, rms_eps, lambda _: f,
            )
            for name, value in zip(("collapsed", "post", "comb_t", "new"), got):
                out["%s%d" % (name, i)] = value
    elif stage == "moe":
        m = Model(pack)
        y, indices, w = moe(m, int(args[0]), inputs["x"], inputs["ids"])
        out = {"out": y, "indices": indices, "weights": w}
    elif stage == "ffn":
        m = Model(pack)
        c, layer = m.c, int(args[0])
        p = "layers.%d." % layer
        norm = m.t(p + "ffn_norm.weight")

        def sublayer(collapsed):
            return moe(m, layer, rms_norm(collapsed, norm, c["rms_norm_eps"]), inputs["ids"])[0]

        _, _, _, new = hc_pre_post(
            inputs["x"], m.t(p + "hc_ffn_fn").T, m.t(p + "hc_ffn_scale"), m.t(p + "hc_ffn_base"),
            c["hc_mult"], c["hc_sinkhorn_iters"], c["hc_eps"], c["rms_norm_eps"], sublayer,
        )
        out = {"new": new}
    elif stage == "head":
        m = Model(pack)
        c = m.c
        x = inputs["x"]
        h, d = x.shape
        flat = x.reshape(1, h * d)
        mixes = flat @ m.t("hc_head_fn").T
        ssq = (flat.double() ** 2).sum()
        r = float(1.0 / math.sqrt(float(ssq) / (h * d) + c["rms_norm_eps"]))
        pre = c["hc_eps"] + torch.sigmoid(mixes[0] * r * m.t("hc_head_scale")[0] + m.t("hc_head_base"))
        y = rms_norm((pre.unsqueeze(-1) * x).sum(0, keepdim=True), m.t("norm.weight"), c["rms_norm_eps"])
        out = {"logits": product(y, m.linear("head"))[0]}
    else:
        sys.exit("unknown stage " + stage)
    write_safetensors(out_path, out)


if __name__ == "__main__":
    main()
