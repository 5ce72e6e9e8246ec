#!/usr/bin/python3
"""Writes studio_sky.ktx: the 3D view's image-based light, a soft studio sky.

A warm horizon fading to a pale blue zenith, a brighter patch towards the sun's side (the
sun's default direction, azimuth 37°) and a dim warm floor below the horizon. The light probe
is written already prefiltered, as Qt Quick 3D's own baker lays it out (a KTX cube map in
half floats with one mip level per roughness step, marked QT_IBL_BAKER_VERSION 1), so the
studio loads it without baking it at start-up, which takes a minute on a software renderer.
Run it again after changing the colours; the .ktx beside it is what the build uses.
"""
import struct
from pathlib import Path

import numpy as np

FACE = 64
LEVELS = 6  # 64, 32, 16, 8, 4, 2
SUN_AZIMUTH = np.radians(37.0)


def radiance(d):
    """Radiance for unit directions d (..., 3) in the view frame (Y up)."""
    y = np.clip(d[..., 1], -1.0, 1.0)
    azimuth = np.arctan2(d[..., 0], d[..., 2])
    up = np.clip(y, 0.0, 1.0)
    horizon = np.array([1.05, 0.98, 0.9])
    zenith = np.array([0.62, 0.74, 0.95])
    t = up[..., None] ** 0.6
    sky = (horizon + (zenith - horizon) * t) * 0.7
    glow = 0.5 * np.clip(np.cos(azimuth - SUN_AZIMUTH), 0, None) ** 6 * (1 - up) ** 2
    sky = sky + glow[..., None]
    down = np.clip(-y, 0.0, 1.0)[..., None]
    floor = np.array([0.3, 0.27, 0.24]) * (1 - 0.4 * down)
    return np.where((y >= 0)[..., None], sky, floor)


def face_directions(face, size):
    """Unit directions of a cube face's texel centres, in OpenGL's face order and layout."""
    c = (np.arange(size) + 0.5) / size * 2 - 1
    t, s = np.meshgrid(c, c, indexing="ij")  # rows (t) then columns (s)
    one = np.ones_like(s)
    d = [np.stack([one, -t, -s], -1), np.stack([-one, -t, s], -1),
         np.stack([s, one, t], -1), np.stack([s, -one, -t], -1),
         np.stack([s, -t, one], -1), np.stack([-s, -t, -one], -1)][face]
    return d / np.linalg.norm(d, axis=-1, keepdims=True)


def sample_sphere(n_theta=48, n_phi=96):
    """Directions and solid-angle weights of a latitude-longitude grid."""
    theta = (np.arange(n_theta) + 0.5) / n_theta * np.pi
    phi = (np.arange(n_phi) + 0.5) / n_phi * 2 * np.pi
    th, ph = np.meshgrid(theta, phi, indexing="ij")
    d = np.stack([np.sin(th) * np.sin(ph), np.cos(th), np.sin(th) * np.cos(ph)], -1).reshape(-1, 3)
    w = (np.sin(th) * (np.pi / n_theta) * (2 * np.pi / n_phi)).reshape(-1)
    return d, w


def prefiltered(dirs, roughness, samples, weights, values):
    """Radiance blurred by a lobe of the given roughness (a Phong lobe matching GGX)."""
    if roughness == 0:
        return radiance(dirs)
    alpha = roughness * roughness
    power = max(2.0 / (alpha * alpha) - 2.0, 1.0)
    flat = dirs.reshape(-1, 3)
    lobe = np.clip(flat @ samples.T, 0, None) ** power * weights
    out = (lobe @ values) / np.maximum(lobe.sum(axis=1, keepdims=True), 1e-12)
    return out.reshape(dirs.shape)


def main():
    samples, weights = sample_sphere()
    values = radiance(samples)
    header = b"\xabKTX 11\xbb\r\n\x1a\n"
    key, value = b"QT_IBL_BAKER_VERSION\x00", b"1\x00"
    pair = key + value
    pair_padded = pair + b"\x00" * ((4 - len(pair) % 4) % 4)
    kv = struct.pack("<I", len(pair)) + pair_padded
    GL_HALF_FLOAT, GL_RGBA, GL_RGBA16F = 0x140B, 0x1908, 0x881A
    out = bytearray(header)
    out += struct.pack("<13I", 0x04030201, GL_HALF_FLOAT, 2, GL_RGBA, GL_RGBA16F, GL_RGBA,
                       FACE, FACE, 0, 0, 6, LEVELS, len(kv))
    out += kv
    for level in range(LEVELS):
        size = FACE >> level
        roughness = level / (LEVELS - 1)
        faces = []
        for face in range(6):
            rgb = prefiltered(face_directions(face, size), roughness, samples, weights, values)
            rgba = np.concatenate([rgb, np.ones(rgb.shape[:-1] + (1,))], -1)
            faces.append(rgba.astype("<f2").tobytes())
        out += struct.pack("<I", len(faces[0]))
        for data in faces:
            out += data
    Path(__file__).with_name("studio_sky.ktx").write_bytes(bytes(out))


if __name__ == "__main__":
    main()
