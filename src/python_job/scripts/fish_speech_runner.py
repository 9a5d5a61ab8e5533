"""Fish Speech S2-Pro: words to speech, in its own voice or the voice of a sample.

Reads "request.json" and "reference.wav" (empty for the model's own voice), writes "speech.wav"
(16-bit mono PCM at 44.1 kHz). The model's code is the "fish_speech" package under the model
folder's "src"; its weights are under "weights".
"""
import io
import os
import struct
import wave

import quillmoor_job as job

STAGES = 5
CODE = "src/fish_speech/__init__.py"
MODEL = "weights/model.safetensors"
CODEC = "weights/codec.safetensors"
TOKENIZER = "weights/tokenizer.json"
OUTPUT_RATE = 44100
MIN_RATE = 8000
MIN_SECONDS = 1.0
MAX_SECONDS = 60.0
PCM_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def read_request(args):
    request = job.read_request(args)
    return {
        "text": job.request_text(request, "text", 20000, required=True),
        "referenceText": job.request_text(request, "referenceText", 2000),
        "seed": job.request_number(request, "seed", 42, 0, 2147483647, whole=True),
        "temperature": float(job.request_number(request, "temperature", 0.7, 0.1, 1.5)),
        "topP": float(job.request_number(request, "topP", 0.7, 0.1, 1.0)),
    }


def wav_layout(data):
    """(channels, rate, bits, samples) of a PCM WAV file; refuses anything else."""
    def bad(detail):
        return job.JobError("bad-input", "reference.wav " + detail)

    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise bad("is not a WAV file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            fmt = body
        elif kind == b"data":
            samples = body
            break
        at += 8 + size + (size & 1)
    if fmt is None or len(fmt) < 16 or samples is None:
        raise bad("has no format or no sound")
    tag, channels, rate, _, align, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE and len(fmt) >= 40 and fmt[26:28] == b"\x01\x00" and fmt[28:40] == PCM_GUID_TAIL[2:]:
        tag = 1
    if tag != 1:
        raise bad("is not PCM")
    if bits not in (8, 16, 24, 32) or channels < 1 or align != channels * bits // 8:
        raise bad("has %d-bit samples in %d channels; 8 to 32 bits are read" % (bits, channels))
    if rate < MIN_RATE:
        raise bad("is sampled at %d Hz, below %d Hz" % (rate, MIN_RATE))
    frames = len(samples) // align
    if frames < rate * MIN_SECONDS:
        raise bad("is shorter than one second")
    return channels, rate, bits, samples[:min(frames, int(rate * MAX_SECONDS)) * align]


def reference_voice(args):
    """The sample as mono float samples in -1..1 with its rate, or None for the model's own voice."""
    path = job.job_file(args, "reference.wav")
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return None
    with open(path, "rb") as f:
        channels, rate, bits, samples = wav_layout(f.read())
    import numpy as np

    if bits == 8:
        values = (np.frombuffer(samples, dtype=np.uint8).astype(np.float32) - 128.0) / 128.0
    elif bits == 24:
        raw = np.frombuffer(samples, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        values = ((raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)) << 8 >> 8).astype(np.float32) / 8388608.0
    else:
        kind = "<i2" if bits == 16 else "<i4"
        values = np.frombuffer(samples, dtype=kind).astype(np.float32) / float(2 ** (bits - 1))
    return values.reshape(-1, channels).mean(axis=1), rate


def wav_bytes(samples, rate):
    """16-bit mono PCM at OUTPUT_RATE (resampled linearly when the model speaks at another rate)."""
    import numpy as np

    samples = np.asarray(samples, dtype=np.float32).reshape(-1)
    if len(samples) == 0 or not np.isfinite(samples).all():
        raise job.JobError("bad-output", "the model produced no speech")
    if rate != OUTPUT_RATE:
        count = max(1, round(len(samples) * OUTPUT_RATE / rate))
        samples = np.interp(np.arange(count) * (rate / OUTPUT_RATE), np.arange(len(samples)), samples)
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).round().astype("<i2")
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(OUTPUT_RATE)
        out.writeframes(pcm.tobytes())
    return buffer.getvalue()


def main():
    parser = job.parser("Fish Speech S2-Pro: words to speech")
    parser.add_argument("--device", choices=["cuda"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    request = read_request(args)
    reference = job.job_file(args, "reference.wav")
    with_sample = os.path.isfile(reference) and os.path.getsize(reference) > 0
    if with_sample:
        with open(reference, "rb") as f:
            wav_layout(f.read())
        if not request["referenceText"]:
            raise job.JobError("bad-input", "referenceText is empty")
    job.need_model_files(args, CODE, MODEL, CODEC, TOKENIZER)
    job.offline()

    job.stage(2, STAGES, "load")
    fish_speech = job.model_code(args, "fish_speech")
    device = job.pick_device(("cuda",), args.device)
    import torch

    dtype = torch.bfloat16 if torch.cuda.is_bf16_supported() else torch.float16
    engine = fish_speech.load_engine(job.model_path(args, MODEL), job.model_path(args, CODEC),
                                     job.model_path(args, TOKENIZER), device, dtype)

    job.stage(3, STAGES, "voice")
    voice = None
    if with_sample:
        samples, rate = reference_voice(args)
        voice = engine.encode_reference(samples, rate, request["referenceText"])

    job.stage(4, STAGES, "speak")
    speech, rate = engine.speak(request["text"], voice=voice, seed=request["seed"],
                                temperature=request["temperature"], top_p=request["topP"],
                                on_step=lambda i, n: job.step(i, n))
    del engine
    job.free_gpu()

    job.stage(5, STAGES, "save")
    job.write_output(args, "speech.wav", wav_bytes(speech, rate))


job.run(main)
