"""Reads an AI request body (JSON) on stdin and prints it back with every
base64 image replaced by what Pillow decodes: {"format", "size", "mean"}.
An empty string stays empty; anything Pillow cannot read becomes
{"error": ...}."""
import base64
import io
import json
import sys

from PIL import Image, ImageStat

IMAGE_KEYS = {"image_base64", "crop_base64"}


def decode(text):
    if text == "":
        return ""
    try:
        raw = base64.b64decode(text, validate=True)
        image = Image.open(io.BytesIO(raw))
        image.load()
        mean = [round(v) for v in ImageStat.Stat(image.convert("RGB")).mean]
        return {"format": image.format, "size": list(image.size), "mean": mean}
    except Exception as e:  # noqa: BLE001 - reported to the test
        return {"error": str(e)}


def walk(value, key=None):
    if isinstance(value, dict):
        return {k: walk(v, k) for k, v in value.items()}
    if isinstance(value, list):
        if key == "images":
            return [decode(v) for v in value]
        return [walk(v) for v in value]
    if key in IMAGE_KEYS and isinstance(value, str):
        return decode(value)
    return value


print(json.dumps(walk(json.load(sys.stdin))))
