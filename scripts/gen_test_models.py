#!/usr/bin/python3
"""Writes the small ONNX models the tests load into the folder given as the only argument.

Run with Debian's /usr/bin/python3 (it has python3-onnx). Each model is made by one small
generator function listed in MODELS; add new models the same way. All models take one float
input named "input" and are tiny (no learned weights), so a run costs milliseconds.

Segmentation models (first input [1, 3, S, S], first output [1, 1, S', S']):
  seg_red_320/512/1024  output = the input's red plane, i.e. ((r / 255) - 0.485) / 0.229 per
                        pixel, so the mask is the min-max normalised red channel.
  seg_half_160          input 320, output [1, 1, 160, 160]: the red plane averaged over 2x2 blocks.
  logit_pattern_320     input 320, output ignores the picture: logit -20 at pixel (0, 0), +20 at
                        pixel (1, 0), 0 everywhere else (plus 0 x red, so it still reads the input).
  two_outputs_320       input 320, outputs "mask" (the red plane) and "extra" (the green plane).
  seg_weighted_1024     input 1024, output as seg_red_1024, but the model also holds 48 MiB of
                        weights that every run reads (so each loaded session costs real memory,
                        like a real model's, while a run stays cheap).

Input probe:
  identity_8            input 8, output [1, 3, 8, 8]: the input tensor unchanged, so a run shows
                        exactly the values the engine fed in (its normalisation included).

Face-parser-like model:
  face_parser_512       input 512, output [1, 19, 512, 512]: plane k is minus the squared distance
                        (in normalised input units) between the pixel's colour and PALETTE[k], so
                        the arg-max class of a pixel is the palette colour nearest to it.

Broken models, each refused with an error text:
  broken_3d_320         output [1, 320, 320] (three dimensions).
  broken_int64_320      output [1, 1, 320, 320] of int64.
  broken_fixed_100      input fixed at [1, 3, 100, 100], so a [1, 3, S, S] run is refused.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)

# Colours (8-bit RGB) that the face-parser-like model maps to classes 0..18, in the usual
# face-parsing order: background, skin, brows, eyes, glasses, ears, earring, nose, mouth, lips,
# neck, necklace, cloth, hair, hat.
PALETTE = [
    (0, 0, 0),        # 0 background
    (255, 200, 160),  # 1 skin
    (90, 50, 20),     # 2 left brow
    (100, 60, 30),    # 3 right brow
    (255, 255, 255),  # 4 left eye
    (230, 230, 255),  # 5 right eye
    (0, 255, 255),    # 6 glasses
    (255, 150, 120),  # 7 left ear
    (240, 140, 110),  # 8 right ear
    (255, 215, 0),    # 9 earring
    (200, 120, 90),   # 10 nose
    (120, 0, 0),      # 11 mouth
    (255, 0, 0),      # 12 upper lip
    (200, 0, 60),     # 13 lower lip
    (180, 130, 100),  # 14 neck
    (192, 192, 192),  # 15 necklace
    (0, 0, 255),      # 16 cloth
    (60, 30, 0),      # 17 hair
    (0, 128, 0),      # 18 hat
]


def image_input(size, name="input"):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, size, size])


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def channel_nodes(channel, out):
    """Slices one channel of "input" into [1, 1, S, S]."""
    return [
        const(out + "_s", np.array([channel], dtype=np.int64)),
        const(out + "_e", np.array([channel + 1], dtype=np.int64)),
        const(out + "_a", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["input", out + "_s", out + "_e", out + "_a"], [out]),
    ]


def model(nodes, inputs, outputs, name, initializer=()):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializer))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="morla-test-models")
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def seg_red(size):
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, size, size])
    return model(channel_nodes(0, "output"), [image_input(size)], [out], "seg_red_%d" % size)


def seg_half_160():
    nodes = channel_nodes(0, "red") + [
        helper.make_node("AveragePool", ["red"], ["output"], kernel_shape=[2, 2], strides=[2, 2])]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 160, 160])
    return model(nodes, [image_input(320)], [out], "seg_half_160")


def logit_pattern_320():
    pattern = np.zeros((1, 1, 320, 320), dtype=np.float32)
    pattern[0, 0, 0, 0] = -20.0
    pattern[0, 0, 0, 1] = 20.0
    nodes = channel_nodes(0, "red") + [
        const("zero", np.array(0.0, dtype=np.float32)),
        const("pattern", pattern),
        helper.make_node("Mul", ["red", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "pattern"], ["output"]),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 320, 320])
    return model(nodes, [image_input(320)], [out], "logit_pattern_320")


def two_outputs_320():
    nodes = channel_nodes(0, "mask") + channel_nodes(1, "extra")
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 1, 320, 320])
            for n in ("mask", "extra")]
    return model(nodes, [image_input(320)], outs, "two_outputs_320")


def identity_8():
    nodes = [helper.make_node("Identity", ["input"], ["output"])]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, 8, 8])
    return model(nodes, [image_input(8)], [out], "identity_8")


def seg_weighted_1024():
    # output = red + table[int(min(red) * 0)]: the table (all zeros) is read at run time, so it
    # can be neither folded away nor dropped when the session is built.
    table = numpy_helper.from_array(np.zeros(12 << 20, dtype=np.float32), "table")
    nodes = channel_nodes(0, "red") + [
        const("zero", np.array(0.0, dtype=np.float32)),
        helper.make_node("ReduceMin", ["red"], ["lowest"], keepdims=0),
        helper.make_node("Mul", ["lowest", "zero"], ["nothing"]),
        helper.make_node("Cast", ["nothing"], ["index"], to=TensorProto.INT64),
        helper.make_node("Gather", ["table", "index"], ["weight"]),
        helper.make_node("Add", ["red", "weight"], ["output"]),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 1024, 1024])
    return model(nodes, [image_input(1024)], [out], "seg_weighted_1024", [table])


def face_parser_512():
    # -|x - p|^2 = 2 x.p - |p|^2 - |x|^2, summed over the three channels.
    p = np.array([[(c / 255.0 - MEAN[i]) / STD[i] for i, c in enumerate(rgb)] for rgb in PALETTE],
                 dtype=np.float32)
    weight = (2.0 * p).reshape(19, 3, 1, 1).astype(np.float32)
    bias = (-(p * p).sum(axis=1)).astype(np.float32)
    nodes = [
        const("w", weight),
        const("b", bias),
        helper.make_node("Conv", ["input", "w", "b"], ["dot"]),
        helper.make_node("Mul", ["input", "input"], ["sq"]),
        const("channel_axis", np.array([1], dtype=np.int64)),
        helper.make_node("ReduceSum", ["sq", "channel_axis"], ["norm"], keepdims=1),
        helper.make_node("Sub", ["dot", "norm"], ["output"]),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 19, 512, 512])
    return model(nodes, [image_input(512)], [out], "face_parser_512")


def broken_3d_320():
    nodes = channel_nodes(0, "red") + [
        const("axes", np.array([1], dtype=np.int64)),
        helper.make_node("Squeeze", ["red", "axes"], ["output"]),
    ]
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 320, 320])
    return model(nodes, [image_input(320)], [out], "broken_3d_320")


def broken_int64_320():
    nodes = channel_nodes(0, "red") + [
        helper.make_node("Cast", ["red"], ["output"], to=TensorProto.INT64)]
    out = helper.make_tensor_value_info("output", TensorProto.INT64, [1, 1, 320, 320])
    return model(nodes, [image_input(320)], [out], "broken_int64_320")


def broken_fixed_100():
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 100, 100])
    return model(channel_nodes(0, "output"), [image_input(100)], [out], "broken_fixed_100")


MODELS = [
    ("seg_red_320.onnx", lambda: seg_red(320)),
    ("seg_red_512.onnx", lambda: seg_red(512)),
    ("seg_red_1024.onnx", lambda: seg_red(1024)),
    ("seg_half_160.onnx", seg_half_160),
    ("logit_pattern_320.onnx", logit_pattern_320),
    ("two_outputs_320.onnx", two_outputs_320),
    ("identity_8.onnx", identity_8),
    ("seg_weighted_1024.onnx", seg_weighted_1024),
    ("face_parser_512.onnx", face_parser_512),
    ("broken_3d_320.onnx", broken_3d_320),
    ("broken_int64_320.onnx", broken_int64_320),
    ("broken_fixed_100.onnx", broken_fixed_100),
]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_test_models.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, make in MODELS:
        path = os.path.join(out_dir, name)
        tmp = path + ".tmp"
        onnx.save(make(), tmp)
        os.replace(tmp, path)


if __name__ == "__main__":
    main()
