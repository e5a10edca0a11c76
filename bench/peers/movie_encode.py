#!/usr/bin/python3
"""Encoding 300 frames of 1280 x 720 as H.264 at 8 Mbit/s into MP4: the `ffmpeg` tool (libx264 through
libavcodec, rawvideo RGBA on its standard input, converted to yuv420p by its scaler) beside bench_movie_encode
(the project's original-frames source and MP4 writer) on the same frames, in the same run, interleaved. Frame
k: pixel (x, y) is (x + y + 3k) mod 256 in grey, as the benchmark's stack. Usage:
  /usr/bin/python3 bench/peers/movie_encode.py build/release/bench/bench_movie_encode [runs]"""
import json, os, statistics, subprocess, sys, tempfile, time

import numpy as np

W, H, N = 1280, 720, 300
FOLDER = os.environ.get("QV_BENCH_DIR", tempfile.gettempdir())


def frames():
    ramp = (np.arange(W)[None, :] + np.arange(H)[:, None]).astype(np.uint16)
    for k in range(N):
        gray = ((ramp + 3 * k) % 256).astype(np.uint8)
        rgba = np.empty((H, W, 4), np.uint8)
        rgba[..., 0] = gray
        rgba[..., 1] = gray
        rgba[..., 2] = gray
        rgba[..., 3] = 255
        yield rgba.tobytes()


def ffmpeg_once(path):
    data = list(frames())  # made before the clock starts: the peer's time is its own
    start = time.perf_counter()
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{W}x{H}",
                             "-r", "15", "-i", "-", "-c:v", "libx264", "-b:v", "8M", "-pix_fmt", "yuv420p",
                             "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", path],
                            stdin=subprocess.PIPE)
    for frame in data:
        proc.stdin.write(frame)
    proc.stdin.close()
    proc.wait()
    elapsed = time.perf_counter() - start
    os.remove(path)
    return elapsed * 1000


def ours_once(bench):
    out = subprocess.run([bench, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["real_time"]


def main():
    bench = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    path = os.path.join(FOLDER, "qv-bench-ffmpeg.mp4")
    peer, ours = [], []
    for _ in range(runs):
        ours.append(ours_once(bench))
        peer.append(ffmpeg_once(path))
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"bench_movie_encode median {o:.0f} ms, ffmpeg median {p:.0f} ms, ratio {o / p:.2f} "
          f"(runs: ours {[round(x) for x in ours]}, ffmpeg {[round(x) for x in peer]})")


if __name__ == "__main__":
    main()
