#!/usr/bin/python3
"""Writes a tiny SenseVoice-shaped ONNX model that sherpa-onnx loads and
decodes deterministically: any input with a frame louder than digital silence
gives one word, digital silence gives nothing.

Layout of what sherpa-onnx expects of a SenseVoice model:
  inputs by position: features float [N, T, 560] (80 fbank bins x LFR 7),
  feature lengths int32 [N], language id int32 [N], text-norm id int32 [N];
  output 0: logits float [N, T + 4, V], CTC over tokens.txt with blank 0, the
  first four emitted tokens being language / emotion / event / itn tags;
  metadata: vocab_size, lfr_window_size, lfr_window_shift, normalize_samples,
  with_itn, without_itn, lang_auto/zh/en/ja/ko/yue, neg_mean, inv_stddev.

Usage: gen_sensevoice_model.py OUT_DIR [--word WORD] [--pad-to BYTES]
--pad-to grows model.int8.onnx to at least BYTES with an unknown protobuf
field of zero bytes (written sparse), for size checks on real-sized models.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEAT_DIM = 80 * 7
# Mean log-mel energy of a frame: digital silence sits at log(FLT_EPSILON)
# ~ -15.9; any audible signal is far above this threshold.
SILENCE_THRESHOLD = -8.0
TAGS = ["<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"]


def build(word: str) -> onnx.ModelProto:
    tokens = ["<blk>"] + TAGS + [word]
    vocab = len(tokens)
    word_id = vocab - 1

    w = np.zeros((1, 1, vocab), dtype=np.float32)
    w[0, 0, word_id] = 1.0
    b = np.full((1, 1, vocab), -100.0, dtype=np.float32)
    b[0, 0, 0] = 0.0
    b[0, 0, word_id] = 0.0
    prefix = np.full((1, 4, vocab), -100.0, dtype=np.float32)
    for i in range(4):
        prefix[0, i, i + 1] = 10.0

    inits = [
        numpy_helper.from_array(w, "word_onehot"),
        numpy_helper.from_array(b, "body_bias"),
        numpy_helper.from_array(prefix, "prefix_logits"),
        numpy_helper.from_array(np.array(SILENCE_THRESHOLD, dtype=np.float32), "threshold"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array([-1, 1, 1], dtype=np.int64), "n11"),
    ]
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["frame_mean"], axes=[2], keepdims=1),
        helper.make_node("ReduceMax", ["frame_mean"], ["loudest"], axes=[1], keepdims=1),
        # Use every input so none is pruned from the graph.
        helper.make_node("Add", ["x_length", "language"], ["aux_a"]),
        helper.make_node("Add", ["aux_a", "text_norm"], ["aux_b"]),
        helper.make_node("Cast", ["aux_b"], ["aux_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["aux_f", "zero"], ["aux_0"]),
        helper.make_node("Reshape", ["aux_0", "n11"], ["aux_n11"]),
        helper.make_node("Add", ["loudest", "aux_n11"], ["loudest2"]),
        helper.make_node("Sub", ["loudest2", "threshold"], ["score"]),
        helper.make_node("Mul", ["frame_mean", "zero"], ["zeros_t"]),
        helper.make_node("Mul", ["score", "word_onehot"], ["word_logit"]),
        helper.make_node("Add", ["zeros_t", "word_logit"], ["body_a"]),
        helper.make_node("Add", ["body_a", "body_bias"], ["body"]),
        helper.make_node("Mul", ["loudest2", "zero"], ["zeros_n"]),
        helper.make_node("Add", ["zeros_n", "prefix_logits"], ["prefix"]),
        helper.make_node("Concat", ["prefix", "body"], ["logits"], axis=1),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_sensevoice",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", FEAT_DIM]),
            helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T4", vocab])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    meta = {
        "vocab_size": str(vocab),
        "blank_id": "0",
        "lfr_window_size": "7",
        "lfr_window_shift": "6",
        "normalize_samples": "0",
        "with_itn": "14",
        "without_itn": "15",
        "lang_auto": "0",
        "lang_zh": "3",
        "lang_en": "4",
        "lang_yue": "7",
        "lang_ja": "11",
        "lang_ko": "12",
        "neg_mean": ",".join(["0"] * FEAT_DIM),
        "inv_stddev": ",".join(["1"] * FEAT_DIM),
        "comment": "tiny test model",
    }
    for k, v in meta.items():
        model.metadata_props.add(key=k, value=v)
    onnx.checker.check_model(model)
    return model, tokens


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--word", default="hello")
    ap.add_argument("--pad-to", type=int, default=0)
    args = ap.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    model, tokens = build(args.word)
    data = model.SerializeToString()
    model_path = os.path.join(args.out_dir, "model.int8.onnx")
    with open(model_path, "wb") as f:
        f.write(data)
        if args.pad_to > len(data):
            # Field 1000, length-delimited: unknown to ModelProto, skipped by parsers.
            tag = varint((1000 << 3) | 2)
            for length_bytes in range(1, 11):
                payload = args.pad_to - len(data) - len(tag) - length_bytes
                if len(varint(payload)) == length_bytes:
                    break
            header = tag + varint(payload)
            f.write(header)
            f.truncate(len(data) + len(header) + payload)
    with open(os.path.join(args.out_dir, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens):
            f.write(f"{t} {i}\n")


if __name__ == "__main__":
    main()
