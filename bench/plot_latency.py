#!/usr/bin/env python3
"""Plots the latency distributions that bench/report collected: one figure, two panels.

Usage: plot_latency.py SAMPLES_DIR OUTPUT.png
Left: notification to press report (90 and 144 Hz frames) and runtime pose to publication, as
cumulative distributions in milliseconds, with the frame periods marked. Right: the frame update's
own time, as the share of frames slower than a given time (log scales)."""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def load(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return sorted(float(line) for line in f if line.strip())


def main():
    directory, output = sys.argv[1], sys.argv[2]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))

    for name, label in [("press_90.txt", "notification -> press, 90 Hz"),
                        ("press_144.txt", "notification -> press, 144 Hz"),
                        ("pose_90.txt", "runtime pose -> publication, 90 Hz"),
                        ("pose_unpaced.txt", "runtime pose -> publication, frames back to back")]:
        values = [v / 1000.0 for v in load(directory, name)]
        if values:
            n = len(values)
            left.step(values, [(i + 1) / n for i in range(n)], where="post",
                      label=f"{label} (n={n})")
    for hz, style in [(90, ":"), (144, "--")]:
        left.axvline(1000.0 / hz, color="grey", linestyle=style, linewidth=1)
        left.text(1000.0 / hz, 0.45, f" {hz} Hz period", color="grey", rotation=90,
                  va="bottom")
    left.set_xlabel("latency (ms)")
    left.set_ylabel("share of samples at or below")
    left.set_title("Event and pose latency")
    left.grid(alpha=0.3)
    left.legend(fontsize=8, loc="lower right")

    for name, label in [("frame_idle.txt", "idle, back to back"),
                        ("frame_pulse.txt", "during a trigger pulse, back to back"),
                        ("frame_relay.txt", "relay writing back to back"),
                        ("frame_paced_relay.txt", "relay writing, 90 Hz frames")]:
        values = load(directory, name)
        if values:
            n = len(values)
            right.step(values, [1.0 - i / n for i in range(n)], where="post",
                       label=f"{label} (n={n})")
    right.set_xscale("log")
    right.set_yscale("log")
    right.axvline(100.0, color="grey", linestyle=":", linewidth=1)
    right.text(100.0, 0.05, " 100 us", color="grey")
    right.set_xlabel("frame update (us)")
    right.set_ylabel("share of frames slower")
    right.set_title("Frame update time (RunFrame in the staged driver)")
    right.grid(alpha=0.3, which="both")
    right.legend(fontsize=8, loc="upper right")

    fig.tight_layout()
    fig.savefig(output, dpi=110)


if __name__ == "__main__":
    main()
