#!/usr/bin/python3
"""The FLUX.2 autoencoder in plain torch operations, float32, channels-first,
written from the model's formulas and independent of the array runtime it
checks. It reads the diffusers-layout checkpoint of a folder
("encoder.down_blocks.0.resnets.0.conv1.weight", kernels [out, in, kh, kw])
and the inputs the test wrote.

Usage: vae_reference.py run <folder> <inputs> <outputs> <levels>:<layers>:<groups>

Every input named "encode.<name>" (images) gives the output "<name>", the
posterior mean after the quant convolution; every input "decode.<name>"
(latents) gives "<name>", the post-quant convolution and decoder's image.
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from safetensors_io import read_safetensors, write_safetensors  # noqa: E402


class Autoencoder:
    def __init__(self, folder, geometry):
        levels, layers, groups = (int(v) for v in geometry.split(":"))
        raw = read_safetensors(os.path.join(folder, "diffusion_pytorch_model.safetensors"))
        self.w = {k: torch.from_numpy(v.astype("float32")) for k, v in raw.items() if v.dtype.kind == "f"}
        self.levels, self.layers, self.groups = levels, layers, groups

    def conv(self, x, name, stride=1):
        weight = self.w[name + ".weight"]
        return F.conv2d(x, weight, self.w[name + ".bias"], stride=stride, padding=weight.shape[-1] // 2)

    def group_norm(self, x, name):
        b, c, h, w = x.shape
        g = x.reshape(b, self.groups, c // self.groups, h, w)
        mean = g.mean(dim=(2, 3, 4), keepdim=True)
        var = ((g - mean) ** 2).mean(dim=(2, 3, 4), keepdim=True)
        y = ((g - mean) / torch.sqrt(var + 1e-6)).reshape(b, c, h, w)
        return y * self.w[name + ".weight"][None, :, None, None] + self.w[name + ".bias"][None, :, None, None]

    @staticmethod
    def silu(x):
        return x * torch.sigmoid(x)

    def resnet(self, x, name):
        h = self.conv(self.silu(self.group_norm(x, name + ".norm1")), name + ".conv1")
        h = self.conv(self.silu(self.group_norm(h, name + ".norm2")), name + ".conv2")
        if name + ".conv_shortcut.weight" in self.w:
            x = self.conv(x, name + ".conv_shortcut")
        return x + h

    def linear(self, x, name):
        return x @ self.w[name + ".weight"].T + self.w[name + ".bias"]

    def attention(self, x, name):
        b, c, h, w = x.shape
        t = self.group_norm(x, name + ".group_norm").reshape(b, c, h * w).transpose(1, 2)
        q, k, v = (self.linear(t, name + "." + p) for p in ("to_q", "to_k", "to_v"))
        weights = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(c), dim=-1)
        out = self.linear(weights @ v, name + ".to_out.0")
        return x + out.transpose(1, 2).reshape(b, c, h, w)

    def mid(self, x, net):
        x = self.resnet(x, net + ".mid_block.resnets.0")
        x = self.attention(x, net + ".mid_block.attentions.0")
        return self.resnet(x, net + ".mid_block.resnets.1")

    def out(self, x, net):
        return self.conv(self.silu(self.group_norm(x, net + ".conv_norm_out")), net + ".conv_out")

    def encode(self, images):
        h = self.conv(images, "encoder.conv_in")
        for i in range(self.levels):
            for j in range(self.layers):
                h = self.resnet(h, f"encoder.down_blocks.{i}.resnets.{j}")
            if i + 1 < self.levels:
                h = self.conv(h, f"encoder.down_blocks.{i}.downsamplers.0.conv", stride=2)
        moments = self.conv(self.out(self.mid(h, "encoder"), "encoder"), "quant_conv")
        return moments[:, : moments.shape[1] // 2]

    def decode(self, latents):
        h = self.conv(self.conv(latents, "post_quant_conv"), "decoder.conv_in")
        h = self.mid(h, "decoder")
        for i in range(self.levels):
            for j in range(self.layers + 1):
                h = self.resnet(h, f"decoder.up_blocks.{i}.resnets.{j}")
            if i + 1 < self.levels:
                h = h.repeat_interleave(2, dim=2).repeat_interleave(2, dim=3)
                h = self.conv(h, f"decoder.up_blocks.{i}.upsamplers.0.conv")
        return self.out(h, "decoder")


def main():
    _, folder, inputs, outputs, geometry = sys.argv[1:6]
    model = Autoencoder(folder, geometry)
    x = {k: torch.from_numpy(v.astype("float32")) for k, v in read_safetensors(inputs).items()}
    result = {}
    with torch.no_grad():
        for key, value in x.items():
            stage, name = key.split(".", 1)
            result[name] = model.encode(value) if stage == "encode" else model.decode(value)
    write_safetensors(outputs, {k: v.contiguous().numpy() for k, v in result.items()})


if __name__ == "__main__":
    main()
