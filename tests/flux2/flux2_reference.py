#!/usr/bin/python3
"""The FLUX.2 transformer in plain torch operations, float32, written from the
model's formulas and independent of the array runtime it checks. It reads the
weights from the model's own-layout checkpoint of a folder
("transformerBlocks.0.attn.toQ.weight", ...) and the inputs the test wrote.

Usage: flux2_reference.py <stage> <folder> <inputs> <outputs> <heads>:<theta>:<axes>
(axes comma-separated, e.g. 2:2000:8,8,8,8).

Stages and their inputs / outputs:
  model      hiddenStates, encoderHiddenStates, timestep, [guidance], imgIds,
             txtIds, [reference, refIds] -> forward and, with a reference,
             extract and cached (the cached pass on the extraction's keys
             and values with the same inputs)
  blocks     x, c, cos, sin, img0..img5, txt0..txt5, h, mod0..mod2 ->
             img, txt (block 0's joint attention of x and c), c, x (block 0),
             h (single block 0)
"""
import math
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402


def tensors(path):
    return {k: torch.from_numpy(v.astype("float32")) for k, v in read_safetensors(path).items()}


class Model:
    def __init__(self, folder, geometry):
        heads, theta, axes = geometry.split(":")
        self.w = tensors(os.path.join(folder, "model.safetensors"))
        self.heads = int(heads)
        self.theta = float(theta)
        self.axes = [int(a) for a in axes.split(",")]

    def linear(self, x, name):
        return x @ self.w[name + ".weight"].T

    # ---- pieces ----
    @staticmethod
    def silu(x):
        return x * torch.sigmoid(x)

    @staticmethod
    def layer_norm(x):
        mean = x.mean(-1, keepdim=True)
        var = ((x - mean) ** 2).mean(-1, keepdim=True)
        return (x - mean) / torch.sqrt(var + 1e-6)

    def rms(self, x, name):
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-6) * self.w[name + ".weight"]

    @staticmethod
    def modulate(x, shift, scale):
        return x * (1 + scale[:, None, :]) + shift[:, None, :]

    def tables(self, ids):
        cos, sin = [], []
        for i, d in enumerate(self.axes):
            p = ids[:, i].float()
            freq = 1.0 / (self.theta ** (torch.arange(0, d, 2, dtype=torch.float32) / d))
            angle = p[:, None] * freq[None, :]
            cos.append(torch.cos(angle).repeat_interleave(2, dim=1))
            sin.append(torch.sin(angle).repeat_interleave(2, dim=1))
        return torch.cat(cos, 1), torch.cat(sin, 1)

    @staticmethod
    def rotate(x, cos, sin):
        """Pairs (x0, x1) at columns (2j, 2j+1) -> (x0 c - x1 s, x1 c + x0 s)."""
        c, s = cos[:, 0::2], sin[:, 0::2]
        x0, x1 = x[..., 0::2], x[..., 1::2]
        out = torch.empty_like(x)
        out[..., 0::2] = x0 * c - x1 * s
        out[..., 1::2] = x1 * c + x0 * s
        return out

    def split_heads(self, x):
        b, s, _ = x.shape
        return x.reshape(b, s, self.heads, -1).transpose(1, 2)

    @staticmethod
    def join_heads(x):
        b, _, s, _ = x.shape
        return x.transpose(1, 2).reshape(b, s, -1)

    @staticmethod
    def attend(q, k, v, mask=None):
        scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
        if mask is not None:
            scores = scores + mask
        return torch.softmax(scores, -1) @ v

    @staticmethod
    def extraction_mask(text, ref, total):
        mask = torch.zeros(total, total)
        mask[text : text + ref, text + ref :] = -float("inf")
        return mask

    def timestep_embedding(self, t, prefix):
        half = 128
        f = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
        a = t.float()[:, None] * f[None, :]
        proj = torch.cat([torch.cos(a), torch.sin(a)], 1)
        return self.linear(self.silu(self.linear(proj, prefix + ".linear1")), prefix + ".linear2")

    def modulation(self, name, temb, sets):
        o = self.linear(self.silu(temb), name + ".linear")
        d = temb.shape[1]
        return [tuple(o[:, 3 * d * k + d * j : 3 * d * k + d * (j + 1)] for j in range(3)) for k in range(sets)]

    # ---- layers ----
    def joint_attention(self, p, x, c, cos, sin, mode="plain", ref=0, cache=None):
        st, si = c.shape[1], x.shape[1]
        q, k, v = (self.split_heads(self.linear(x, p + n)) for n in ("toQ", "toK", "toV"))
        qt, kt, vt = (self.split_heads(self.linear(c, p + n)) for n in ("addQProj", "addKProj", "addVProj"))
        q, k = self.rms(q, p + "normQ"), self.rms(k, p + "normK")
        qt, kt = self.rms(qt, p + "normAddedQ"), self.rms(kt, p + "normAddedK")
        if cos is not None:
            q, k = self.rotate(q, cos[st : st + si], sin[st : st + si]), self.rotate(k, cos[st : st + si], sin[st : st + si])
            qt, kt = self.rotate(qt, cos[:st], sin[:st]), self.rotate(kt, cos[:st], sin[:st])
        keys, values, mask, entry = [kt, k], [vt, v], None, None
        if mode == "extract":
            mask = self.extraction_mask(st, ref, st + si)
            entry = (k[:, :, :ref], v[:, :, :ref])
        if mode == "cached":
            keys, values = [kt, cache[0], k], [vt, cache[1], v]
        out = self.attend(torch.cat([qt, q], 2), torch.cat(keys, 2), torch.cat(values, 2), mask)
        img = self.linear(self.join_heads(out[:, :, st:]), p + "toOut")
        txt = self.linear(self.join_heads(out[:, :, :st]), p + "toAddOut")
        return img, txt, entry

    def feed_forward(self, p, x):
        h = self.linear(x, p + ".activation.proj")
        a, b = h.chunk(2, -1)
        return self.linear(self.silu(a) * b, p + ".linearOut")

    def double_block(self, i, x, c, cos, sin, img, txt, mode="plain", ref=0, cache=None):
        p = "transformerBlocks.%d." % i
        nx = self.modulate(self.layer_norm(x), img[0][0], img[0][1])
        nc = self.modulate(self.layer_norm(c), txt[0][0], txt[0][1])
        ax, ac, entry = self.joint_attention(p + "attn.", nx, nc, cos, sin, mode, ref, cache)
        x = x + ax * img[0][2][:, None]
        c = c + ac * txt[0][2][:, None]
        x = x + self.feed_forward(p + "ff", self.modulate(self.layer_norm(x), img[1][0], img[1][1])) * img[1][2][:, None]
        c = c + self.feed_forward(p + "ffContext", self.modulate(self.layer_norm(c), txt[1][0], txt[1][1])) * txt[1][2][:, None]
        return c, x, entry

    def single_block(self, i, h, cos, sin, mod, mode="plain", text=0, ref=0, cache=None):
        p = "singleTransformerBlocks.%d.attn." % i
        n = self.modulate(self.layer_norm(h), mod[0], mod[1])
        proj = self.linear(n, p + "toQkvMlp")
        inner = self.heads * self.w[p + "normQ.weight"].shape[0]
        m = (proj.shape[-1] - 3 * inner) // 2
        q, k, v = (self.split_heads(proj[..., j * inner : (j + 1) * inner]) for j in range(3))
        gate, up = proj[..., 3 * inner : 3 * inner + m], proj[..., 3 * inner + m :]
        q, k = self.rms(q, p + "normQ"), self.rms(k, p + "normK")
        s = h.shape[1]
        if cos is not None:
            q, k = self.rotate(q, cos[:s], sin[:s]), self.rotate(k, cos[:s], sin[:s])
        keys, values, mask, entry = k, v, None, None
        if mode == "extract":
            mask = self.extraction_mask(text, ref, s)
            entry = (k[:, :, text : text + ref], v[:, :, text : text + ref])
        if mode == "cached":
            keys = torch.cat([k[:, :, :text], cache[0], k[:, :, text:]], 2)
            values = torch.cat([v[:, :, :text], cache[1], v[:, :, text:]], 2)
        attn = self.join_heads(self.attend(q, keys, values, mask))
        out = self.linear(torch.cat([attn, self.silu(gate) * up], -1), p + "toOut")
        return h + out * mod[2][:, None], entry

    # ---- the model ----
    def run(self, hidden, text, timestep, guidance, ids, mode="plain", reference=None, caches=None):
        x = self.linear(hidden, "xEmbedder")
        ref = 0
        if reference is not None:
            ref = reference.shape[1]
            x = torch.cat([self.linear(reference, "xEmbedder"), x], 1)
        c = self.linear(text, "contextEmbedder")
        temb = self.timestep_embedding(timestep * 1000, "timeGuidanceEmbed.timestepEmbedder")
        if guidance is not None and "timeGuidanceEmbed.guidanceEmbedder.linear1.weight" in self.w:
            temb = temb + self.timestep_embedding(guidance * 1000, "timeGuidanceEmbed.guidanceEmbedder")
        cos, sin = self.tables(ids)
        img = self.modulation("doubleStreamModulationImg", temb, 2)
        txt = self.modulation("doubleStreamModulationTxt", temb, 2)
        out_caches = {}
        i = 0
        while "transformerBlocks.%d.attn.toQ.weight" % i in self.w:
            cache = caches[("double", i)] if caches else None
            c, x, entry = self.double_block(i, x, c, cos, sin, img, txt, mode, ref, cache)
            out_caches[("double", i)] = entry
            i += 1
        nt = c.shape[1]
        h = torch.cat([c, x], 1)
        single = self.modulation("singleStreamModulation", temb, 1)[0]
        i = 0
        while "singleTransformerBlocks.%d.attn.toQkvMlp.weight" % i in self.w:
            cache = caches[("single", i)] if caches else None
            h, entry = self.single_block(i, h, cos, sin, single, mode, nt, ref, cache)
            out_caches[("single", i)] = entry
            i += 1
        image = h[:, nt + ref :]
        e = self.linear(self.silu(temb), "normOut.linear")
        d = image.shape[-1]
        out = self.layer_norm(image) * (1 + e[:, None, :d]) + e[:, None, d:]
        return self.linear(out, "projOut"), out_caches


def main():
    stage, folder, inputs, outputs, geometry = sys.argv[1:6]
    m = Model(folder, geometry)
    a = tensors(inputs)
    if stage == "model":
        g = a.get("guidance")
        base = (a["hiddenStates"], a["encoderHiddenStates"], a["timestep"], g)
        result = {"forward": m.run(*base, torch.cat([a["txtIds"], a["imgIds"]]))[0]}
        if "reference" in a:
            ids = torch.cat([a["txtIds"], a["refIds"], a["imgIds"]])
            result["extract"], caches = m.run(*base, ids, "extract", a["reference"])
            result["cached"] = m.run(*base, torch.cat([a["txtIds"], a["imgIds"]]), "cached", None, caches)[0]
    elif stage == "blocks":
        img, txt, _ = m.joint_attention("transformerBlocks.0.attn.", a["x"], a["c"], a["cos"], a["sin"])
        mods = [[tuple(a["%s%d" % (kind, 3 * k + j)] for j in range(3)) for k in range(2)] for kind in ("img", "txt")]
        c, x, _ = m.double_block(0, a["x"], a["c"], a["cos"], a["sin"], mods[0], mods[1])
        h, _ = m.single_block(0, a["h"], a["cos"], a["sin"], [a["mod%d" % j] for j in range(3)])
        result = {"img": img, "txt": txt, "c": c, "x": x, "h": h}
    else:
        raise SystemExit("unknown stage " + stage)
    write_safetensors(outputs, result)


if __name__ == "__main__":
    main()
