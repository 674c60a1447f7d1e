#!/usr/bin/env python3
"""Baseline for the sessions-library scan: reads every session folder's
session.json under ROOT with Python's json module, takes the fields the
library lists (start, duration, keyframe count, poster picture) and sorts
newest first. Prints the milliseconds of the scan itself (without the
interpreter's start-up) after RUNS passes: the best and the median."""

import json
import os
import statistics
import sys
import time


def scan(root):
    sessions = []
    for name in sorted(os.listdir(root), reverse=True):
        folder = os.path.join(root, name)
        if not os.path.isdir(folder):
            continue
        path = os.path.join(folder, "session.json")
        try:
            with open(path, "rb") as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        if not isinstance(data, dict):
            continue
        keyframes = data.get("keyframes")
        poster = data.get("thumbnail_path") or ""
        if poster and not os.path.isfile(os.path.join(folder, poster)):
            poster = ""
        sessions.append({
            "id": data.get("session_id") or name,
            "start": data.get("start_time") or "",
            "duration": data.get("duration") or 0,
            "keyframes": len(keyframes) if isinstance(keyframes, list) else 0,
            "poster": poster,
        })
    sessions.sort(key=lambda s: s["start"], reverse=True)
    return sessions


def main():
    root = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    times = []
    count = 0
    for _ in range(runs):
        start = time.perf_counter()
        count = len(scan(root))
        times.append((time.perf_counter() - start) * 1000.0)
    print(f"{count} {min(times):.3f} {statistics.median(times):.3f}")


if __name__ == "__main__":
    main()
