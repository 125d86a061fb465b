#!/usr/bin/env python3
"""Times `mozaro preview` as the page uses it, over HTTP on the loopback address: a 1080p frame
update while a control is dragged (the bare samples the page takes, and a PNG in the same run),
a one-minute 1080p25 clip played at half resolution, one frame back after stepping to a frame
and right after a seek, and seeks across the clip. Prints a Markdown table; every figure comes from this one run.

preview-bench.py --mozaro build/bin/mozaro [--work DIR] [--updates N] [--seeks N]
"""
import argparse
import http.client
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_inputs(work):
    """A 1080p 8-bit picture with fine detail everywhere (noise compresses badly, as photos do)
    and a one-minute 1080p25 H.264 clip with AAC sound, key frames 10 s apart (x264's default)."""
    still = os.path.join(work, "still.png")
    clip = os.path.join(work, "clip.mp4")
    ff = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
    if not os.path.exists(still):
        subprocess.run(ff + ["-f", "lavfi", "-i", "testsrc2=size=1920x1080,noise=alls=40:allf=t", "-frames:v", "1",
                             still], check=True)
    if not os.path.exists(clip):
        subprocess.run(ff + ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60",
                             "-f", "lavfi", "-i", "sine=frequency=440:duration=60",
                             "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             "-shortest", clip], check=True)
    return still, clip


class Preview:
    """`mozaro preview INPUT` on a free port, and one kept-alive connection to it, as a page has."""

    def __init__(self, mozaro, path):
        self.process = subprocess.Popen([mozaro, "preview", path, "--gpu", "off"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise RuntimeError("mozaro preview did not start: " + line + self.process.stderr.read())
        self.port = int(m.group(1))
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        panel = self.get("/api/panel")
        self.index = {p["name"]: p["index"] for p in panel["params"]}

    def get(self, path):
        self.connection.request("GET", path, headers={"Host": "127.0.0.1:%d" % self.port})
        response = self.connection.getresponse()
        return json.loads(response.read())

    def frame(self, frame=0, values=None, downsample=1, format="rgba"):
        """Seconds from the request to the last byte of the picture, and the effect's render ms."""
        body = json.dumps({"frame": frame, "values": values or {}, "downsample": downsample, "format": format})
        start = time.perf_counter()
        self.connection.request("POST", "/api/frame", body=body,
                                headers={"Host": "127.0.0.1:%d" % self.port, "Content-Type": "application/json"})
        response = self.connection.getresponse()
        picture = response.read()
        seconds = time.perf_counter() - start
        if response.status != 200:
            raise RuntimeError("frame %d: %d %s" % (frame, response.status, picture[:200]))
        if format == "rgba":
            w, h = int(response.getheader("X-Frame-Width")), int(response.getheader("X-Frame-Height"))
            assert len(picture) == w * h * 4, "a picture of the wrong size"
        return seconds, float(response.getheader("X-Render-Ms"))

    def stop(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait(timeout=30)


def ms(seconds):
    return "%.0f ms" % (seconds * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mozaro", required=True)
    parser.add_argument("--work", help="folder for the generated inputs (kept); default: a temporary one")
    parser.add_argument("--updates", type=int, default=40)
    parser.add_argument("--seeks", type=int, default=12)
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="mozaro-preview-bench-")
    os.makedirs(work, exist_ok=True)
    rows = []
    try:
        still, clip = make_inputs(work)

        # Updates: Tile Scale dragged from 40 % up, one render per value, as a slider sends them;
        # the page's bare samples and a PNG alternate so that both see the same machine.
        preview = Preview(args.mozaro, still)
        scale = str(preview.index["Tile Scale"])
        preview.frame(values={scale: "39"})  # the first render sets up the worlds
        bare, png, render = [], [], []
        for i in range(args.updates):
            for format, into in (("rgba", bare), ("png", png)):
                seconds, render_ms = preview.frame(values={scale: str(40 + i)}, format=format)
                into.append(seconds)
                if format == "rgba":
                    render.append(render_ms / 1000)
        preview.stop()
        rows.append(("1080p update, bare RGBA samples (the page's), median / 90th percentile",
                     "%s / %s" % (ms(statistics.median(bare)), ms(statistics.quantiles(bare, n=10)[-1]))))
        rows.append(("  of which the effect's render through the standalone host, median", ms(statistics.median(render))))
        rows.append(("1080p update as an 8-bit PNG, median, same run", ms(statistics.median(png))))

        # The clip: played at half resolution as fast as frames come, one request at a time as the
        # page asks for them; then at full resolution on to frame 100 and one frame back.
        preview = Preview(args.mozaro, clip)
        preview.frame(0, downsample=2)
        played = 125
        start = time.perf_counter()
        for f in range(1, played + 1):
            preview.frame(f, downsample=2)
        rate = played / (time.perf_counter() - start)
        rows.append(("clip at half resolution, frames shown per second (its rate: 25)", "%.1f" % rate))
        # One frame back after stepping to frame 100 (and to four later frames, for a median).
        backs = []
        for at in (100, 400, 700, 1000, 1300):
            for f in range(at - 10, at + 1):
                preview.frame(f)
            backs.append(preview.frame(at - 1)[0])
        rows.append(("one frame back after stepping to frame 100 (and 400, 700, 1000, 1300), median / longest",
                     "%s / %s" % (ms(statistics.median(backs)), ms(max(backs)))))

        # Seeks far apart (beyond the frames kept around the play head), anywhere in the clip.
        rng = random.Random(20)
        seeks = []
        last = 100
        for _ in range(args.seeks):
            f = rng.randrange(0, 1500)
            while abs(f - last) < 60:
                f = rng.randrange(0, 1500)
            seconds, _ = preview.frame(f)
            seeks.append(seconds)
            last = f
        rows.append(("seek to a frame of the 1-minute clip, median / longest",
                     "%s / %s" % (ms(statistics.median(seeks)), ms(max(seeks)))))
        # One frame back right after a seek: the frame before the one asked for comes with it.
        backs = []
        for at in (1100, 250, 1450, 600, 900):
            preview.frame(at)
            backs.append(preview.frame(at - 1)[0])
        rows.append(("one frame back right after a seek, median / longest",
                     "%s / %s" % (ms(statistics.median(backs)), ms(max(backs)))))
        preview.stop()
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    load = os.getloadavg()[0]
    print()
    print("mozaro preview on %d processors (%s), CPU render, load average %.1f at the end"
          % (os.cpu_count(), cpu_name(), load))
    print()
    print("| job | time |")
    print("|---|---|")
    for name, value in rows:
        print("| %s | %s |" % (name, value))


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


if __name__ == "__main__":
    sys.exit(main())
