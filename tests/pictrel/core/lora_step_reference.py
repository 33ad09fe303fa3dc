#!/usr/bin/python3
"""One LoRA training step in plain torch, float32: the FLUX.2 reference of
tests/flux2/flux2_reference.py with low-rank adapters added to its linear layers, the
main and preservation losses, their gradients with respect to the adapter
matrices, and the clipped AdamW update (no bias correction, zero moments).

Usage: lora_step_reference.py step <folder> <inputs> <outputs> <heads>:<theta>:<axes>

Inputs: hidden, text, preservation, sigma, imgIds, txtIds, target,
[guidance], count (noisy tokens kept, 0 for all), hyper (lr, weight decay,
beta1, beta2, eps, DOP multiplier, bell 0/1), scale, and for each adapted
layer path P "lora.P.loraA" [in, rank] and "lora.P.loraB" [rank, out].
Outputs: main, dop, and for each matrix M ("P.loraA", "P.loraB") "grad.M"
(main + multiplier * preservation) and "new.M" (after the update).
"""
import math
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "flux2"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
from flux2_reference import Model, tensors  # noqa: E402
from safetensors_io import write_safetensors  # noqa: E402


class LoRAModel(Model):
    def __init__(self, folder, geometry, adapters, scale):
        super().__init__(folder, geometry)
        self.adapters = adapters  # path -> (A, B)
        self.scale = scale
        self.attention_off = False

    def linear(self, x, name):
        y = super().linear(x, name)
        if name not in self.adapters:
            return y
        a, b = self.adapters[name]
        s = 0.0 if self.attention_off and ".attn." in name else self.scale
        return y + s * ((x @ a) @ b)


def loss(pred, target, count, sigma, bell):
    if count > 0:
        pred = pred[:, :count]
    d = (pred - target) ** 2
    if not bell:
        return d.mean()
    z = (sigma * 1000.0 - 500.0) / 1000.0
    w = torch.exp(-2.0 * z * z)
    return (w[:, None, None] * d).sum() / (w.sum() * d.shape[1] * d.shape[2])


def main():
    torch.set_num_threads(1)  # tiny tensors: threads only add overhead
    stage, folder, inputs, outputs, geometry = sys.argv[1:6]
    assert stage == "step"
    a = tensors(inputs)
    lr, wd, b1, b2, eps, multiplier, bell = a["hyper"].tolist()
    names = sorted({k[len("lora."):].rsplit(".", 1)[0] for k in a if k.startswith("lora.")})
    adapters = {n: (a["lora.%s.loraA" % n].clone().requires_grad_(True),
                    a["lora.%s.loraB" % n].clone().requires_grad_(True)) for n in names}
    m = LoRAModel(folder, geometry, adapters, float(a["scale"][0]))
    count = int(a["count"].flatten()[0])
    guidance = a.get("guidance")
    ids = torch.cat([a["txtIds"], a["imgIds"]])
    sigma = a["sigma"]
    params = [p for n in names for p in adapters[n]]

    main_loss = loss(m.run(a["hidden"], a["text"], sigma, guidance, ids)[0], a["target"], count, sigma, bell > 0.5)
    g_main = torch.autograd.grad(main_loss, params)
    with torch.no_grad():
        m.attention_off = True
        base = m.run(a["hidden"], a["preservation"], sigma, guidance, ids)[0]
        m.attention_off = False
        if count > 0:
            base = base[:, :count]
    dop_loss = loss(m.run(a["hidden"], a["preservation"], sigma, guidance, ids)[0], base, count, sigma, False)
    g_dop = torch.autograd.grad(dop_loss, params)
    grads = [gm + multiplier * gd for gm, gd in zip(g_main, g_dop)]

    norm = math.sqrt(sum(float((g * g).sum()) for g in grads))
    c = min(1.0 / (norm + 1e-6), 1.0)
    result = {"main": main_loss.detach().reshape(1), "dop": dop_loss.detach().reshape(1)}
    i = 0
    for n in names:
        for which, p in zip(("loraA", "loraB"), adapters[n]):
            g = grads[i] * c
            mom = (1 - b1) * g
            v = (1 - b2) * g * g
            new = p.detach() * (1 - lr * wd) - lr * mom / (torch.sqrt(v) + eps)
            result["grad.%s.%s" % (n, which)] = grads[i]
            result["new.%s.%s" % (n, which)] = new
            i += 1
    write_safetensors(outputs, result)


if __name__ == "__main__":
    main()
