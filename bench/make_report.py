#!/usr/bin/env python3
"""Writes bench/README.md from the JSON results of one benchmark run.

    make_report.py stamp RESULTS_DIR start|end [--build-dir DIR] [--mode full|quick] [--repetitions N]
    make_report.py report RESULTS_DIR OUT.md

`stamp` records the machine and the load average at the start and the end of
a run in RESULTS_DIR/run.json; `report` reads run.json and the programs'
Google Benchmark JSON files (decoder.json, packed.json, files.json,
tagstream.json, calibration.json, analysis.json) and writes the report.
tools/run-bench.sh calls both; nothing here runs a benchmark.
"""

import datetime
import json
import math
import os
import re
import signal
import statistics
import subprocess
import sys

# The instrument's USB FIFO link and what it carries in each stream format.
LINK_BYTES_PER_S = 40e6
PACKED_BITS_PER_TAG = 16 + 3  # standard profile: 2 bits of input, a marker bit, a 16-bit delta
LINK_TAGS_PER_S = {
    "packed": LINK_BYTES_PER_S * 8 / PACKED_BITS_PER_TAG,
    "delta32": LINK_BYTES_PER_S / 4,
    "raw64": LINK_BYTES_PER_S / 8,
}
LINK_PACKED_TAGS = LINK_TAGS_PER_S["packed"]
LINK_PACKED_TEXT = f"{LINK_PACKED_TAGS / 1e6:.2f}"  # million tags/s

PROGRAMS = ["decoder", "packed", "files", "analysis", "calibration", "sim", "tagstream"]  # in run order

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


# ---------------------------------------------------------------- machine facts

def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def cpu_facts():
    model, physical = "unknown", set()
    block = {}
    for line in read_text("/proc/cpuinfo").splitlines() + [""]:
        if not line.strip():
            if "physical id" in block and "core id" in block:
                physical.add((block["physical id"], block["core id"]))
            block = {}
            continue
        key, _, value = line.partition(":")
        block[key.strip()] = value.strip()
        if key.strip() == "model name" and model == "unknown":
            model = value.strip()
    return model, os.cpu_count() or 0, len(physical)


def memory_gib():
    m = re.search(r"MemTotal:\s+(\d+) kB", read_text("/proc/meminfo"))
    return round(int(m.group(1)) / 1024 / 1024, 1) if m else None


def cmake_cache(build_dir, key):
    m = re.search(r"^%s:[A-Z]+=(.*)$" % re.escape(key), read_text(os.path.join(build_dir, "CMakeCache.txt")),
                  re.M)
    return m.group(1) if m else ""


def compiler_version(build_dir):
    compiler = cmake_cache(build_dir, "CMAKE_CXX_COMPILER") or "c++"
    try:
        out = subprocess.run([compiler, "--version"], capture_output=True, text=True, check=False).stdout
        return out.splitlines()[0] if out else compiler
    except OSError:
        return compiler


def load_average():
    return [float(x) for x in read_text("/proc/loadavg").split()[:3]] or None


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def stamp(results_dir, when, build_dir, mode, repetitions):
    path = os.path.join(results_dir, "run.json")
    run = {}
    if when == "end" and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
    if when == "start":
        model, logical, physical = cpu_facts()
        run = {
            "cpu_model": model,
            "logical_cpus": logical,
            "physical_cores": physical,
            "memory_gib": memory_gib(),
            "kernel": os.uname().release,
            "build_type": cmake_cache(build_dir, "CMAKE_BUILD_TYPE") or "unknown",
            "sanitizers": cmake_cache(build_dir, "QARN_SANITIZE"),
            "compiler": compiler_version(build_dir),
            "mode": mode,
            "repetitions": repetitions,
        }
    run[when] = {"time": now_utc(), "load_avg": load_average()}
    os.makedirs(results_dir, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(run, f, indent=1)


# ---------------------------------------------------------------- results

class Results:
    """The rows of every program's JSON file, one per benchmark: the median
    when the run had repetitions, else the single run."""

    def __init__(self, results_dir):
        self.dir = results_dir
        self.rows = {}
        self.context = {}
        self.failures = []  # (program, case name or None, exit status)
        for program in PROGRAMS:
            for stem in result_stems(results_dir, program):
                path = os.path.join(results_dir, stem)
                case = read_text(path + ".case").strip() or None
                status = read_text(path + ".status").strip()
                if status and status != "0":
                    how = exit_text(status, read_text(path + ".log"))
                    self.failures.append((program, case, how))
                    if case:
                        self.rows.setdefault((program, case), {"error_occurred": True, "error_message": how})
                data = load_partial_json(read_text(path + ".json"))
                if data is None:
                    continue
                self.context.setdefault(program, data.get("context", {}))
                self.add(program, data)

    def add(self, program, data):
        iterations, medians = {}, {}
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            else:
                iterations.setdefault(name, []).append(b)
        for name, runs in iterations.items():
            self.rows[(program, name)] = runs[0] if len(runs) == 1 else median_row(runs)
        for name, b in medians.items():
            self.rows[(program, name)] = b

    def get(self, program, name):
        return self.rows.get((program, name))

    def names(self, program):
        return [n for (p, n) in self.rows if p == program]

    def load_names(self):
        """Names of the tag stream loads, as the program prints them."""
        out = {}
        for stem in result_stems(self.dir, "tagstream"):
            for line in read_text(os.path.join(self.dir, stem + ".log")).splitlines():
                m = re.match(r"load (\d+): (\S+)", line)
                if m:
                    out[int(m.group(1))] = m.group(2)
        return out


def result_stems(results_dir, program):
    """A program's result files: PROGRAM.*, or PROGRAM-1.*, PROGRAM-2.*, ...
    when each case ran in a process of its own."""
    stems = set()
    for f in os.listdir(results_dir) if os.path.isdir(results_dir) else []:
        m = re.fullmatch(re.escape(program) + r"(-\d+)?\.(json|status|case)", f)
        if m:
            stems.add((int(m.group(1)[1:]) if m.group(1) else 0, f.rsplit(".", 1)[0]))
    return [stem for _, stem in sorted(stems)]


def exit_text(status, log=""):
    """How a program ended, from its shell exit status and its output."""
    memory = ", out of memory" if "bad_alloc" in log else ""
    if status.isdigit() and int(status) > 128:
        number = int(status) - 128
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = "?"
        return f"ended by signal {number} ({name}, status {status}{memory})"
    return f"exited with status {status}{memory}"


def load_partial_json(text):
    """A results file; one whose program died mid-run lacks its closing
    brackets and keeps the benchmarks that finished."""
    try:
        return json.loads(text)
    except ValueError:
        pass
    end = text.rfind("}")
    for candidate in (text[:end + 1] + "]}", text.rstrip() + "]}"):
        try:
            return json.loads(candidate)
        except ValueError:
            continue
    return None


def median_row(runs):
    row = dict(runs[0])
    for key, value in runs[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = [r[key] for r in runs if isinstance(r.get(key), (int, float))]
            row[key] = statistics.median(values)
    return row


def failed(row):
    return row is not None and row.get("error_occurred")


def seconds(row, key="real_time"):
    return row[key] * TIME_UNITS.get(row.get("time_unit", "ns"), 1e-9)


# ---------------------------------------------------------------- formatting

def fmt_num(x, digits=3):
    """A number with about `digits` significant digits, without exponent."""
    if x is None:
        return "-"
    if x == 0:
        return "0"
    mag = abs(x)
    decimals = max(0, digits - 1 - math.floor(math.log10(mag)))
    return f"{x:,.{decimals}f}"


def fmt_ratio(x):
    if x is None:
        return "-"
    if x >= 10:
        return f"{x:.0f}×"
    if x >= 1:
        return f"{x:.1f}×"
    return f"{x:.2f}×"


def mb(x):
    return fmt_num(x / 1e6) if x is not None else "-"


def mtags(x):
    return fmt_num(x / 1e6) if x is not None else "-"


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join(" --- " for _ in head) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


NOT_RUN = "not run"


def missing_cells(row, width):
    """Cells for a benchmark that has no result (quick run) or failed."""
    text = NOT_RUN if row is None else "failed: " + str(row.get("error_message", "?"))
    return [text] + ["-"] * (width - 1)


# ---------------------------------------------------------------- sections

FILE_READ = ("a 256 MiB capture file from the page cache through `zr_stream_file_reader`, 65,536 tags a call, "
             "wall time")

DECODE_CASES = [
    # program, benchmark, stream, link format, what
    ("packed", "locked_decoding/w16_dense/1048576", "packed delta", "packed",
     "16-bit profile, 1 MiB pieces"),
    ("packed", "locked_decoding/w16_dense/4096", "packed delta", "packed", "16-bit profile, 4 KiB pieces"),
    ("packed", "locked_decoding/w16_sparse/1048576", "packed delta", "packed",
     "16-bit, overflow record before most tags"),
    ("files", "decoder_in_memory/packed_delta", "packed delta", "packed", "64 MiB of a capture file's payload"),
    ("decoder", "run_decoder/delta32/1048576", "delta32", "delta32", "1 MiB pieces"),
    ("decoder", "run_decoder/delta32/4096", "delta32", "delta32", "4 KiB pieces"),
    ("files", "decoder_in_memory/delta32", "delta32", "delta32", "64 MiB of a capture file's payload"),
    ("decoder", "run_decoder/raw64_ps/1048576", "raw64 \"ps\"", "raw64", "1 MiB pieces"),
    ("decoder", "run_decoder/raw64_ps/4096", "raw64 \"ps\"", "raw64", "4 KiB pieces"),
    ("files", "decoder_in_memory/raw64_ps", "raw64 \"ps\"", "raw64", "64 MiB of a capture file's payload"),
    ("decoder", "run_decoder/raw64_raw_cf/1048576", "raw64 \"raw_cf\"", "raw64", "1 MiB pieces"),
    ("files", "stream_file_read_tags/packed_delta/real_time", "packed delta", "packed", FILE_READ),
    ("files", "stream_file_read_tags/delta32/real_time", "delta32", "delta32", FILE_READ),
    ("files", "stream_file_read_tags/raw64_ps/real_time", "raw64 \"ps\"", "raw64", FILE_READ),
]

PROGRAM_FILES = {"decoder": "bench_decoder", "packed": "bench_packed", "files": "bench_files",
                 "tagstream": "bench_tagstream", "calibration": "bench_calibration", "analysis": "bench_analysis",
                 "sim": "bench_sim"}


SIM_CASES = [
    ("BM_InstrumentStream/packed:1/replay:1", "packed delta, Poisson 3.5 MHz ×4, replayed stretches (default)"),
    ("BM_InstrumentStream/packed:1/replay:0", "packed delta, Poisson 3.5 MHz ×4, every event generated"),
    ("BM_InstrumentStream/packed:2/replay:1",
     "packed delta, internal source 3.44 MHz ×4 (the internal-stream check's rate), replayed stretches (default)"),
    ("BM_InstrumentStream/packed:2/replay:0", "packed delta, internal source 3.44 MHz ×4, every event generated"),
    ("BM_InstrumentStream/packed:0/replay:1", "raw64, Poisson 1.18 MHz ×4 (always generated)"),
]


def sim_section(res):
    rows = []
    for name, what in SIM_CASES:
        row = res.get("sim", name)
        label = [what, f"`bench_sim` `{name}`"]
        if row is None or failed(row):
            rows.append(label + missing_cells(row, 4))
            continue
        rows.append(label + [fmt_num(row.get("link_MBps")), fmt_num(row.get("cpu_per_link_s")),
                             fmt_num(row.get("realtime_x")), fmt_num(row.get("lost_bytes"))])
    return "\n".join([
        "## The simulated instrument's own cost",
        "",
        "What the bench itself costs: the simulated instrument making a full link's stream on one thread, "
        "as CPU seconds per second of link (1 = one core) and model seconds per CPU second. A busy packed-delta "
        "stream repeats recorded stretches of 10 ms by default (sim/README.md, \"Replayed stretches\"); the "
        "rows with every event generated show what that saves. The end-to-end "
        "figures below measure the library only while the model keeps up (model speed 1); on a machine "
        "whose spare core is smaller than the model's cost, the model, not the host, sets the pace.",
        "",
        table(["Stream", "Benchmark", "Link MB/s", "CPU s per link s", "Model speed (× real time)", "Lost bytes"],
              rows),
    ])


def decode_rate(row):
    if row is None or failed(row):
        return None, None
    return row.get("bytes_per_second"), row.get("tags/s")


def fixed_width_ratio(row):
    """The row's rate over the fixed-width record loop of its program, bytes / tags ("-" where not measured)."""
    b, t = row.get("bytes/ref"), row.get("tags/ref")
    if b is None or t is None:
        return "-"
    return f"{b:.2f} / {t:.2f}"


def decoding_section(res):
    rows = []
    for program in ("decoder", "packed"):
        row = res.get(program, "bench_ref::fixed_width_reference/1048576")
        label = ["fixed-width 64-bit records (yardstick)", "plain loop, 1 MiB pieces, tags into reused storage",
                 f"`{PROGRAM_FILES[program]}` `fixed_width_reference/1048576`"]
        bps, tps = decode_rate(row)
        if bps is None:
            rows.append(label + missing_cells(row, 5))
            continue
        rows.append(label + [mb(bps), mtags(tps), "-", "-", "1 / 1"])
    for program, name, stream, fmt, what in DECODE_CASES:
        row = res.get(program, name)
        label = [stream, what, f"`{PROGRAM_FILES[program]}` `{name}`"]
        bps, tps = decode_rate(row)
        if bps is None:
            rows.append(label + missing_cells(row, 5))
            continue
        link = f"{LINK_TAGS_PER_S[fmt] / 1e6:.2f}"
        rows.append(label + [mb(bps), mtags(tps), link, fmt_ratio(bps / LINK_BYTES_PER_S), fixed_width_ratio(row)])
    return "\n".join([
        "## Decoding, one core",
        "",
        "Stream bytes decoded into time tags by one thread, per CPU second. \"Decode / link\" is the decoder's "
        "byte rate over the link's 40 MB/s: how many full links one core could decode. \"× fixed-width\" is "
        "its rate over that of a plain loop over fixed-width 64-bit records writing the same 16-byte tags, "
        "measured in the same program (bytes / tags; `bench/decoder_reference.hpp`). Synthetic profiles: "
        "`bench_decoder` 2 million events, gaps up to 200 ns; `bench_packed` exponential gaps of 60 ns "
        "(dense: about one record in ten an overflow count) or 400 µs (sparse); the 64 MiB capture-payload "
        "rows of `bench_files` use an easier profile than `bench_packed`'s. The benchmark programs compile "
        "the header-only decoders at -O2 (bench/CMakeLists.txt), whatever the build type.",
        "",
        table(["Stream", "Case", "Benchmark", "MB/s", "M tags/s", "Link, M tags/s", "Decode / link", "× fixed-width"],
              rows),
    ])


def tagstream_rows(res, prefix):
    out = []
    for name in res.names("tagstream"):
        if not name.startswith(prefix + "/"):
            continue
        args = dict(re.findall(r"(\w+):(\d+)", name))
        out.append((name, args, res.get("tagstream", name)))
    return out


def load_label(res, args):
    names = res.load_names()
    load = int(args.get("load", -1))
    kind, _, rate = names.get(load, f"load_{load}").partition("_")
    rate = re.sub(r"([0-9.])([A-Za-z])", r"\1 \2", rate)
    seconds = args.get("seconds", "30")
    return f"{kind.capitalize()} {rate} ×4" + ("" if seconds == "30" else f", {seconds} s")


def held(row):
    return (row is not None and not failed(row) and row.get("held") == 1 and row.get("dropped", 0) == 0)


def unthrottled(res, args):
    return res.load_names().get(int(args.get("load", -1)), "").startswith("unthrottled")


def best_tagstream(res, headroom=False):
    best = None
    for _, args, row in tagstream_rows(res, "BM_TagStream"):
        if unthrottled(res, args) != headroom:
            continue
        if held(row) and (best is None or row["tags/s"] > best[1]["tags/s"]):
            best = (args, row)
    return best


def tagstream_section(res):
    rows = []
    for name, args, row in tagstream_rows(res, "BM_TagStream"):
        label = [load_label(res, args)]
        if row is None or failed(row):
            rows.append(label + missing_cells(row, 10))
            continue
        rows.append(label + [
            mtags(row["tags/s"]), fmt_num(row["link_MBps"]),
            "yes" if held(row) else "**no**",
            fmt_num(row["dropped"]), fmt_num(row["lost_bytes"]),
            fmt_num(row["missing"]) + " / " + fmt_num(row["extra"]),
            fmt_num(row["reader_cpu"], 2), fmt_num(row["model_realtime"], 2),
            fmt_ratio(row["tags/s"] / LINK_PACKED_TAGS) + " / " + fmt_ratio(row["link_MBps"] * 1e6 / LINK_BYTES_PER_S),
        ])
    if not rows:
        rows.append(["-"] + missing_cells(None, 10))
    best = best_tagstream(res)
    if best:
        args, row = best
        headline = (f"Highest rate that held (every tag delivered and checked, none dropped, none lost): "
                    f"**{mtags(row['tags/s'])} M tags/s** ({load_label(res, args)}, {fmt_num(row['link_MBps'])} MB/s "
                    f"on the link), {fmt_ratio(row['tags/s'] / LINK_PACKED_TAGS)} of the link's "
                    f"{LINK_PACKED_TEXT} M packed tags/s.")
        if row.get("model_realtime", 1) < 0.98:
            headline += (f" The simulated instrument ran at {fmt_num(row['model_realtime'], 2)} of real time in "
                         "that run, so it, not the host, set the pace: the host took all it was given.")
    else:
        headline = "No load held in this run."
    top = best_tagstream(res, headroom=True)
    if top:
        args, row = top
        headline += (f" Headroom (the simulated link unthrottled): **{mtags(row['tags/s'])} M tags/s** held "
                     f"({load_label(res, args)}, {fmt_num(row['link_MBps'])} MB/s), "
                     f"{fmt_ratio(row['tags/s'] / LINK_PACKED_TAGS)} of the link, on one reader thread "
                     f"using {fmt_num(row['reader_cpu'], 2)} of a core.")
    return "\n".join([
        "## Tag stream end to end",
        "",
        "`bench_tagstream` `BM_TagStream`: the library's tag stream from a simulated instrument through the "
        "stand-in USB link (which itself moves at most 40 MB/s), collected with `zr_read_tags` for 30 s (60 s where the row says so) and "
        "every tag checked against the instrument's record of what it sent over the whole run "
        "(stream_check.hpp): per input and stretch of 2^30 ps, the instrument's count of the tags it put into "
        "its stream and a checksum of their times from its ground truth, against what was delivered, from the "
        "host's opening of the link (less at most 1,024 tags an input while the decoder joins) to the moment "
        "the run's time ran out (the caller reads on until the stream has reached it). Poisson inputs need overflow records for long "
        "gaps, so their tags cost more than 19 bits and fewer fit on the link.",
        "",
        headline,
        "",
        table(["Load (per input)", "M tags/s", "Link MB/s", "Held", "Dropped", "Lost bytes", "Missing / extra",
               "Reader CPU", "Model speed", "× link (tags / bytes)"], rows),
        "",
        "Unthrottled rows: the simulated link moves bytes as fast as the host reads them and the inputs offer "
        "2 to 5 times the link's tags for 10 s; their tags are counted per input and stretch against the "
        "instrument's count, without checksums (its ground truth is not kept tag by tag at these rates). "
        "Every row held only when the library dropped nothing, the instrument lost nothing "
        "(a host that falls behind fills the instrument's 8 MiB host queue within a fraction of a second, then "
        "its 800,000-byte stream queue, and then loses bytes), nothing was missing or extra, and the model kept "
        "to the wall clock (model speed at least 0.99: below it the load was not offered in full).",
        "",
        "Reader CPU: the library's reader thread's CPU seconds per second (1 = one core). Model speed: "
        "simulated seconds per wall second; below 1 the simulated instrument, not the host, set the pace, "
        "and the rate is a lower bound of what the host can take.",
    ])


def capture_section(res):
    rows = []
    for name, args, row in tagstream_rows(res, "BM_CaptureToFile"):
        label = [load_label(res, args) + (", into a stalling pipe" if args.get("stall") == "1" else ", into a file")]
        if row is None or failed(row):
            rows.append(label + missing_cells(row, 9))
            continue
        ok = held(row) and row.get("file_payload_ok", 1) == 1
        rows.append(label + [
            mtags(row["tags/s"]), fmt_num(row["link_MBps"]), fmt_num(row["payload_MB"]),
            "yes" if ok else "**no**", fmt_num(row["lost_bytes"]), fmt_num(row["missing"]) + " / " + fmt_num(row["extra"]),
            fmt_num(row["peak_rss_MB"]), fmt_num(row["model_realtime"], 2),
            fmt_ratio(row["link_MBps"] * 1e6 / LINK_BYTES_PER_S),
        ])
    if not rows:
        rows.append(["-"] + missing_cells(None, 9))
    return "\n".join([
        "## Capture to file",
        "",
        "`bench_tagstream` `BM_CaptureToFile`: `zr_capture_stream_to_file` for 30 s (60 s where the row says so) into a stream capture file "
        "that a second thread follows, decodes and tallies as it grows, checked as the tag stream is (the cut: every tag in the "
        "stream bytes the host had read 0.2 s before the capture's end); the stalling pipe's reader stops for "
        "200 ms every 2 s, as a slow disk would. MB/s is file payload per second of capture.",
        "",
        table(["Load (per input), target", "M tags/s", "MB/s", "Payload MB", "Held", "Lost bytes", "Missing / extra",
               "Peak RSS MB", "Model speed", "MB/s / link"], rows),
    ])


def calibration_section(res):
    rows = []
    handles = {"0": "USB FIFO handle (`ftdi://`)", "1": "serial handle, streams over USB"}
    for bench, what in [("BM_CalibrationRun", "default calibration run (`zr_calibrate`)"),
                        ("BM_CalibrationStep", "one host-sweep step (a run makes 216)"),
                        ("BM_CalibrationUpload", "upload of a three-delay-line calibration file")]:
        for name in res.names("calibration"):
            if not name.startswith(bench + "/"):
                continue
            row = res.get("calibration", name)
            serial = dict(re.findall(r"(\w+):(\d+)", name)).get("serial", "0")
            label = [what, handles.get(serial, serial)]
            if failed(row):
                rows.append(label + missing_cells(row, 3))
                continue
            wall = seconds(row)
            phases = ""
            if bench == "BM_CalibrationStep":
                phases = ", ".join(f"{k[:-3]} {fmt_num(row[k])}" for k in ("configure_ms", "start_ms", "collect_ms",
                                                                          "stop_ms") if k in row)
            rows.append(label + [fmt_wall(wall), fmt_wall(seconds(row, "cpu_time")), phases or "-"])
    if not rows:
        rows.append(["-", "-"] + missing_cells(None, 3))
    return "\n".join([
        "## Calibration",
        "",
        "`bench_calibration`: wall time of the caller's thread on the simulated instrument (CPU time of that "
        "thread beside it). A time, not a rate: no link ratio.",
        "",
        table(["What", "Handle", "Wall time", "CPU time", "Phases, ms"], rows),
    ])


def fmt_wall(s):
    return f"{fmt_num(s)} s" if s >= 1 else f"{fmt_num(s * 1e3)} ms"


ANALYSIS_CASES = [
    ("BM_AnalyzeCoincidences", "coincidences, whole analysis over 10 M tags", "half window {}"),
    ("BM_AnalyzeCoincidencesBatches", "coincidences, in 65536-tag batches as live", "half window {}"),
    ("BM_PairCounts", "six pair counts alone", "half window {}"),
    ("BM_SlidingWindowCount", "exported sliding-window count", "window {}"),
    ("BM_SlidingWindowCountBatches", "exported sliding-window count, 65536-tag batches", "window {}"),
    ("BM_XcorrHistogram", "cross-correlation histogram, 16 ps bins", "range ±{}"),
    ("BM_ExportedCrossCorrelation", "exported cross-correlation, 16 ps bins", "range ±{}"),
]


def fmt_ps(ps):
    for unit, scale in (("µs", 1e6), ("ns", 1e3)):
        if ps >= scale:
            return f"{ps / scale:g} {unit}"
    return f"{ps} ps"


def analysis_section(res):
    rows = []
    for bench, what, window in ANALYSIS_CASES:
        for name in res.names("analysis"):
            plain = re.fullmatch(re.escape(bench) + r"/(\d+)", name)
            sized = re.fullmatch(re.escape(bench) + r"/half_window_ps:(\d+)/tags:(\d+)", name)
            if not plain and not sized:
                continue
            row = res.get("analysis", name)
            shown = what
            if sized:
                shown = what.replace("10 M tags", f"{int(sized.group(2)) / 1e6:g} M tags")
            ps = int((plain or sized).group(1))
            label = [shown, window.format(fmt_ps(ps)), f"`{name}`"]
            if failed(row) or "items_per_second" not in row:
                rows.append(label + missing_cells(row, 2))
                continue
            rate = row["items_per_second"]
            rows.append(label + [mtags(rate), fmt_ratio(rate / LINK_PACKED_TAGS)])
    if not rows:
        rows.append(["-", "-", "-"] + missing_cells(None, 2))
    return "\n".join([
        "## Coincidences and cross-correlation, one core",
        "",
        "`bench_analysis`: 10 million tags on four inputs (2.5 MHz each, a tenth of input 0's events with a "
        "partner on input 1 2 ns later); the cross-correlation takes inputs 0 and 1. Tags per CPU second of one "
        "thread, over the link's " + LINK_PACKED_TEXT + " M packed tags/s.",
        "",
        table(["What", "Window", "Benchmark", "M tags/s", "Rate / link"], rows),
    ])


def summary_section(res):
    rows = []

    def add(figure, row, text, ratio):
        if row is None or failed(row):
            rows.append([figure, NOT_RUN if row is None else "failed", "-"])
        else:
            rows.append([figure, text, ratio])

    for fmt_name, program, name in [("Packed-delta decoding (16-bit, one core)", "packed",
                                     "locked_decoding/w16_dense/1048576"),
                                    ("delta32 decoding (one core)", "decoder", "run_decoder/delta32/1048576"),
                                    ("raw64 decoding (\"ps\", one core)", "decoder", "run_decoder/raw64_ps/1048576"),
                                    ("Packed-delta capture file read from the page cache (one thread)", "files",
                                     "stream_file_read_tags/packed_delta/real_time")]:
        row = res.get(program, name)
        bps, tps = decode_rate(row)
        add(fmt_name, row, f"{mb(bps)} MB/s, {mtags(tps)} M tags/s" if bps else "",
            fmt_ratio(bps / LINK_BYTES_PER_S) if bps else "-")

    best = best_tagstream(res)
    if best:
        args, row = best
        rows.append(["Tag stream end to end, highest rate held with 0 dropped",
                     f"{mtags(row['tags/s'])} M tags/s ({load_label(res, args)}), {fmt_num(row['link_MBps'])} MB/s",
                     fmt_ratio(row["tags/s"] / LINK_PACKED_TAGS)])
    else:
        rows.append(["Tag stream end to end, highest rate held with 0 dropped",
                     "none held" if tagstream_rows(res, "BM_TagStream") else NOT_RUN, "-"])

    captures = [(a, r) for _, a, r in tagstream_rows(res, "BM_CaptureToFile")
                if a.get("stall") == "0" and held(r) and r.get("file_payload_ok", 1) == 1]
    if captures:
        args, row = max(captures, key=lambda c: c[1]["link_MBps"])
        rows.append(["Capture to file, highest rate held",
                     f"{fmt_num(row['link_MBps'])} MB/s, {mtags(row['tags/s'])} M tags/s ({load_label(res, args)})",
                     fmt_ratio(row["link_MBps"] * 1e6 / LINK_BYTES_PER_S)])
    else:
        rows.append(["Capture to file, highest rate held",
                     "none held" if tagstream_rows(res, "BM_CaptureToFile") else NOT_RUN, "-"])

    for serial, handle in (("0", "USB FIFO handle"), ("1", "serial handle")):
        row = res.get("calibration", f"BM_CalibrationRun/serial:{serial}/iterations:1/real_time")
        add(f"Calibration, default run ({handle})", row, fmt_wall(seconds(row)) if row and not failed(row) else "",
            "-")

    for figure, name in [("Coincidences, live batches, ±5 ns window", "BM_AnalyzeCoincidencesBatches/5000"),
                         ("Coincidences, live batches, ±500 ns window", "BM_AnalyzeCoincidencesBatches/500000"),
                         ("Cross-correlation, ±10 ns, 16 ps bins", "BM_XcorrHistogram/10000")]:
        row = res.get("analysis", name)
        rate = row.get("items_per_second") if row and not failed(row) else None
        add(figure + " (one core)", row, f"{mtags(rate)} M tags/s" if rate else "",
            fmt_ratio(rate / LINK_PACKED_TAGS) if rate else "-")

    return "\n".join(["## Summary", "", table(["Figure", "Measured", "Rate / link"], rows)])


def duration(start, end):
    try:
        t0, t1 = (datetime.datetime.strptime(x["time"], "%Y-%m-%d %H:%M:%S UTC") for x in (start, end))
    except (KeyError, ValueError):
        return ""
    return f" ({(t1 - t0).total_seconds() / 60:.0f} minutes)"


def machine_section(res, run):
    start, end = run.get("start", {}), run.get("end", {})
    loads = []
    for program in PROGRAMS:
        ctx = res.context.get(program)
        if ctx and ctx.get("load_avg"):
            loads.append(f"{PROGRAM_FILES[program]} {ctx['load_avg'][0]:.1f}")
    cpus = run.get("logical_cpus", "?")
    cores = f"{cpus} logical CPUs"
    if run.get("physical_cores"):
        cores += f", {run['physical_cores']} physical cores"
    if run.get("memory_gib"):
        cores += f"; {run['memory_gib']} GiB memory"
    mode = run.get("mode", "full")
    reps = run.get("repetitions", 1)
    how = ("full run" if mode == "full" else "**quick run**: fewer cases (see the end)")
    if reps and int(reps) > 1:
        how += f"; short benchmarks repeated {reps} times, medians shown"
    sanit = run.get("sanitizers") or "none"
    rows = [
        ["CPU", run.get("cpu_model", "?")],
        ["Cores", cores],
        ["Date", f"{start.get('time', '?')} to {end.get('time', '?')}{duration(start, end)}"],
        ["Build", f"{run.get('build_type', '?')}, sanitizers: {sanit}; {run.get('compiler', '?')}; "
                  f"benchmark programs at -O2"],
        ["Kernel", run.get("kernel", "?")],
        ["Run", how],
    ]
    load_text = []
    if start.get("load_avg"):
        load_text.append(f"at the start {start['load_avg'][0]:.1f}")
    if loads:
        load_text.append("as each program started: " + ", ".join(loads))
    if end.get("load_avg"):
        load_text.append(f"at the end {end['load_avg'][0]:.1f}")
    rows.append(["Load average (1 min)", "; ".join(load_text) or "?"])
    peak = max([l[0] for l in ([start.get("load_avg"), end.get("load_avg")] +
                                [c.get("load_avg") for c in res.context.values()]) if l] or [0])
    out = ["## Machine and run", "", table(["", ""], rows)]
    for program, case, how in res.failures:
        what = f"`{PROGRAM_FILES[program]}`" + (f" `{case}`" if case else "")
        out += ["", f"**{what} {how} in this run: its results "
                    + ("are missing." if case else "from there on are missing.") + "**"]
    if isinstance(cpus, int) and peak > 0.5:
        out += ["", f"Other work shared the machine during this run (load average up to {peak:.1f} on {cpus} "
                    "CPUs): its figures are lower, and the tag stream's simulated instrument slower, than on an "
                    "idle machine."]
    return "\n".join(out)


def report(results_dir, out_path):
    res = Results(results_dir)
    run = {}
    if os.path.exists(os.path.join(results_dir, "run.json")):
        with open(os.path.join(results_dir, "run.json"), encoding="utf-8") as f:
            run = json.load(f)
    parts = [
        "# Benchmarks",
        "",
        "Speed of the decoders, the tag stream, capture to file, calibration and the analysis, measured in one "
        "run on one machine and set beside the instrument's USB link. This file is generated; to measure again "
        "and rewrite it:",
        "",
        "    tools/run-bench.sh            # full run, about 10 minutes",
        "    tools/run-bench.sh --quick    # short run (about 3 minutes) to check the set-up",
        "",
        "The script builds the benchmarks without sanitizers in `build-bench` (or `$QARN_BENCH_BUILD_DIR`), "
        "runs them, keeps their JSON results in `bench-results/` there and writes this file with "
        "`bench/make_report.py`. Measure on an idle machine: other load lowers every figure.",
        "",
        machine_section(res, run),
        "",
        "## What the figures mean",
        "",
        f"- **The link.** The instrument's USB FIFO link carries about 40 MB/s (40,000,000 bytes/s). In the "
        f"standard packed-delta profile (16-bit deltas in 8 ps quanta) a tag is a {PACKED_BITS_PER_TAG}-bit "
        f"record, so the link carries at most 40e6 × 8 / {PACKED_BITS_PER_TAG} = "
        f"{LINK_PACKED_TEXT} million tags/s; delta32 (4 bytes a tag) 10 million, raw64 (8 bytes) "
        "5 million.",
        "- **Rate / link** divides a measured rate by the link's: above 1× that step keeps up with a full link, "
        "and the figure is its margin. Decoding compares bytes per second with 40 MB/s; the tag stream and the "
        f"analysis compare tags per second with {LINK_PACKED_TEXT} million; capture to file compares "
        "file bytes per second with 40 MB/s. The tag stream and capture run through the stand-in link, which "
        "moves no more than 40 MB/s, so they stay at or below 1×; what matters there is that nothing was lost.",
        "- **One core**: decoding and analysis run on one thread and count per CPU second of that thread.",
        "- **Held**: every tag the simulated instrument made arrived, in order and with its time, with nothing "
        "dropped by the reader's queue nor lost in the instrument's buffer.",
        "- M = million (10^6), MB = 10^6 bytes.",
        "",
        summary_section(res),
        "",
        decoding_section(res),
        "",
        sim_section(res),
        "",
        tagstream_section(res),
        "",
        capture_section(res),
        "",
        calibration_section(res),
        "",
        analysis_section(res),
        "",
    ]
    if run.get("mode") == "quick":
        parts += ["## Quick run", "",
                  "This report comes from `tools/run-bench.sh --quick`: decoding only in 1 MiB and 4 KiB pieces, "
                  "the analysis at its middle window, one calibration run (USB handle), the tag stream at the "
                  "highest load only and one capture; rows marked \"not run\" need the full run.", ""]
    # The desktop program's soak is measured by hand (tests/soak/, its own
    # section, last in the file); a new report keeps that section.
    kept = ""
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as f:
            old = f.read()
        at = old.find("\n## Desktop program soak")
        if at >= 0:
            kept = old[at + 1:]
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
        if kept:
            f.write("\n" + kept)


def main(argv):
    if len(argv) >= 3 and argv[0] == "stamp":
        opts = {"--build-dir": ".", "--mode": "full", "--repetitions": "1"}
        rest = argv[3:]
        for i in range(0, len(rest) - 1, 2):
            opts[rest[i]] = rest[i + 1]
        stamp(argv[1], argv[2], opts["--build-dir"], opts["--mode"], int(opts["--repetitions"]))
        return 0
    if len(argv) == 3 and argv[0] == "report":
        report(argv[1], argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
