#!/usr/bin/env python3
"""One run of zr_verify_overflow_frequency against the simulated instrument
behind the stand-in FTDI run-time library, and the checks of its outcome.

    overflow_case.py --case NAME --program EXE --standin-dir DIR --work DIR
                     [--project-root DIR]

Each case is one row of CASES: the simulator settings, the program's
arguments, the exit code and what the reports and the instrument's
transcript must show. Every run gets a fresh work folder of its own (HOME,
TMPDIR, the stand-in's runtime folder, the output root), so cases run in
parallel. The "pass" case writes to the program's default output root under
--project-root instead.
"""

import argparse
import csv
import json
import os
import shutil
import subprocess
import sys
import time

CSV_HEADER = ("requested_hz,effective_hz,expected_decoded_hz,divider,overflow_required,channel,count,"
              "first_ps,last_ps,measured_hz,ppm_error,pass,stream_file")

# Stream starts and stops of the command protocol (to the instrument).
START_CODES = {0x12, 0x34}
STOP_CODES = {0x13, 0x14, 0x33, 0x35}

# The program's own settings file as shipped (every line commented out):
# the passing run reads it from its working folder, so it runs at the
# shipped settings and still shows which file it read.
SHIPPED_INI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "verification",
                           "overflow_frequency", "zr_verify_overflow_frequency.ini")

CASES = {
    # The shipped settings on the simulator's own settings; the argument's
    # mask of 0 stands for all four inputs, the shipped default.
    "pass": dict(sim=[], args=["--channel-mask=0"], ini=SHIPPED_INI, exit=0),
    # Inputs 0 and 2 lose their overflow records, which both frequencies
    # need: between two syncs their decoded times hardly advance, and a sync
    # puts them right again. The rate from the first to the last tag is off
    # when a capture ends some tags after a sync, which it does but for
    # about one capture in 100 to 1000 (a sync every 10 ms): so every run fails on
    # those inputs but for that chance, and inputs 1 and 3 always pass.
    "dropped_overflow_records": dict(
        sim=["fault.packed_overflow_lost = 5"],
        args=["frequencies_hz=10000,100000", "capture_s=0.5"], exit=2),
    # The stream stops producing after 64 bytes: no input has its tags.
    "stalled_stream": dict(sim=["fault.stall_after_bytes = 64"],
                           args=["frequencies_hz=10000", "capture_s=0.3"], exit=2),
    # The USB module disappears while the first frequency runs.
    "link_pulled": dict(sim=[], args=["frequencies_hz=10000,1000", "capture_s=5"], exit=1,
                        pull_after="Capture 1/2"),
    # The instrument's FIFO link drops after 100000 bytes of one stream: the
    # 1 kHz stream never sends that many, the 100 kHz one does within a few
    # tens of milliseconds, and the third frequency cannot set its source.
    "later_frequency_error": dict(sim=["fault.unplug = fifo:100000"],
                                  args=["frequencies_hz=1000,100000,1000", "capture_s=1"], exit=1),
}


def fail(message):
    raise AssertionError(message)


def expect(condition, message):
    if not condition:
        fail(message)


def write_sim_config(path, work, extra):
    temp = path + ".new"
    with open(temp, "w") as f:
        f.write("ftdi.runtime_dir = %s\n" % os.path.join(work, "run"))
        f.write("ftdi.modules = 1\n")
        f.write("transcript_path = %s\n" % os.path.join(work, "transcript.txt"))
        for line in extra:
            f.write(line + "\n")
    # The stand-in re-reads its file whenever it changes: replace it whole.
    os.replace(temp, path)


def run_program(case, args, work, standin_dir):
    env = dict(os.environ)
    env.update(QARN_SIM_CONFIG=os.path.join(work, "sim.conf"), HOME=os.path.join(work, "home"),
               TMPDIR=os.path.join(work, "tmp"), LD_LIBRARY_PATH=standin_dir)
    env.pop("QARN_TIMING_PORT", None)
    env.pop("QARN_TIMING_USB_SERIAL", None)
    proc = subprocess.Popen([args.program] + case["args"] + extra_args(case, work), cwd=os.path.join(work, "cwd"),
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out_lines = []
    if case.get("pull_after"):
        for line in proc.stdout:
            out_lines.append(line)
            if line.startswith(case["pull_after"]):
                # Pulled once the host has opened the FIFO for the stream and
                # a little later, so that the link mostly goes while the
                # capture reads; one that goes while the stream still starts
                # takes the same error path.
                deadline = time.monotonic() + 120
                while not fifo_opened(work) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(0.3)
                write_sim_config(env["QARN_SIM_CONFIG"], work, case["sim"] + ["ftdi.fault.unplugged = 1"])
                break
    try:
        rest, err = proc.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        proc.kill()
        rest, err = proc.communicate()
        fail("the program did not end:\n" + "".join(out_lines) + (rest or "") + (err or ""))
    return proc.returncode, "".join(out_lines) + rest, err


def extra_args(case, work):
    if case is CASES["pass"]:
        return []
    return ["output_root=" + os.path.join(work, "out")]


def line_value(text, key):
    for line in text.splitlines():
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    fail("no %s= line in:\n%s" % (key, text))


def check_reports(out, run_folder, root):
    """Parses the run's reports and the latest set; returns the JSON."""
    with open(os.path.join(run_folder, "overflow_frequency.json")) as f:
        report = json.load(f)
    with open(os.path.join(root, "latest.json")) as f:
        expect(json.load(f) == report, "latest.json differs from the run's JSON")
    with open(os.path.join(run_folder, "overflow_frequency.csv"), newline="") as f:
        text = f.read()
    expect(text.split("\n", 1)[0] == CSV_HEADER, "CSV header: " + text.split("\n", 1)[0])
    rows = list(csv.DictReader(text.splitlines()))
    expect(len(rows) == 4 * len(report["runs"]), "CSV rows %d for %d runs" % (len(rows), len(report["runs"])))
    for row, (run, ch) in zip(rows, [(r, c) for r in report["runs"] for c in range(4)]):
        expect(row["stream_file"] == run["stream_file"], "CSV path %r" % row["stream_file"])
        expect(int(row["channel"]) == ch and int(row["count"]) == run["channels"][ch]["count"], "CSV row %r" % row)
        expect(row["pass"] == ("1" if run["channels"][ch]["pass"] else "0"), "CSV pass of %r" % row)
    with open(os.path.join(run_folder, "overflow_frequency.summary.txt")) as f:
        summary = f.read()
    expect(summary in out, "the summary is not printed")
    with open(os.path.join(root, "latest_summary.txt")) as f:
        expect(f.read() == summary, "latest_summary.txt differs")
    expect(line_value(out, "latest_json") == os.path.join(root, "latest.json"), "latest_json line")
    return report


def transcript_frames(work):
    """(code, line number) of every frame sent to the instrument."""
    frames = []
    path = os.path.join(work, "transcript.txt")
    if not os.path.exists(path):
        return frames
    with open(path) as f:
        for n, line in enumerate(f):
            parts = line.split()
            if len(parts) == 12 and parts[2] == "->":
                frames.append((int(parts[3], 16), n))
    return frames


def fifo_opened(work):
    path = os.path.join(work, "transcript.txt")
    if not os.path.exists(path):
        return False
    with open(path) as f:
        return any(line.split()[2:3] == ["sync-fifo-open"] for line in f)


def expect_stream_stopped(work):
    frames = transcript_frames(work)
    starts = [n for code, n in frames if code in START_CODES]
    expect(starts, "no stream was started")
    expect(any(code in STOP_CODES and n > starts[-1] for code, n in frames),
           "the last stream start was never followed by a stop")


def stream_starts(work):
    return sum(1 for code, _ in transcript_frames(work) if code in START_CODES)


def judged_failures(err):
    """Input names of the stderr lines that explain failed runs, per run."""
    failed = {}
    for line in err.splitlines():
        if line.startswith("run ") and " failed:" in line:
            k = int(line.split()[1])
            failed[k] = sorted(part.split()[0] for part in line.split(" failed:", 1)[1].split(","))
    return failed


def check_case(name, code, out, err, work, project_root):
    case = CASES[name]
    expect(code == case["exit"], "exit %d, expected %d\nstdout:\n%s\nstderr:\n%s" % (code, case["exit"], out, err))
    if name == "pass":
        root = os.path.join(project_root, "logs", "verification", "overflow_frequency")
    else:
        root = os.path.join(work, "out")
    run_folder = line_value(out, "output")
    expect(os.path.dirname(run_folder) == root, "run folder %s outside %s" % (run_folder, root))
    report = check_reports(out, run_folder, root)
    runs = report["runs"]
    print("runs: " + "; ".join("%.3f Hz %s" % (r["requested_hz"], r.get("error") or ("pass" if r["pass"] else "fail"))
                                for r in runs))
    for run in runs:
        for ch in run["channels"]:
            expect(ch["order_violations"] == 0, "order violations in %r" % ch)

    if name == "pass":
        expect("Config: " + os.path.join(work, "cwd", "zr_verify_overflow_frequency.ini") in out, "Config line")
        expect("Device: QARN-TDC-QT000001\n" in out, "Device line")
        expect("Capture 1/3: requested 1000.000 Hz/channel\n" in out, "Capture line")
        expect(report["pass"] is True and report["complete"] is True, "verdict")
        expect(report["channel_mask"] == 15 and report["capture_s"] == 0.35, "settings %r" % report)
        expect([r["requested_hz"] for r in runs] == [1000, 10000, 100000], "frequencies")
        for k, run in enumerate(runs, 1):
            expect(run["pass"] and run["overflow_required"] and "error" not in run, "run %r" % run)
            expect(os.path.basename(run["stream_file"]) == "overflow_frequency_%02d.qntime" % k, run["stream_file"])
            expect(os.path.getsize(run["stream_file"]) > run["payload_bytes"] > 0, "capture file size")
            for ch in run["channels"]:
                expect(ch["pass"] and abs(ch["ppm_error"]) <= 25 and ch["count"] >= 64, "channel %r" % ch)
        expect(err == "", "stderr: " + err)
        expect_stream_stopped(work)
    elif name == "dropped_overflow_records":
        expect(report["pass"] is False and report["complete"] is True, "verdict")
        named = judged_failures(err)
        expect(named and all(set(chs) <= {"ch0", "ch2"} for chs in named.values()), "failing inputs named: " + err)
        expect(["ch0", "ch2"] in named.values(), "both inputs named for one run at least: " + err)
        for k, run in enumerate(runs, 1):
            expect(run["overflow_required"], "run %r" % run)
            expect(run["channels"][1]["pass"] and run["channels"][3]["pass"], "inputs 1 and 3 of %r" % run)
            for ch in (0, 2):
                c = run["channels"][ch]
                expect(c["count"] >= 64, "the inputs without overflow records still deliver tags: %r" % c)
                expect(c["pass"] or (c["ppm_error"] > 25 and "ch%d ppm_out_of_tolerance" % ch in err),
                       "input %d of run %d: %r" % (ch, k, c))
    elif name == "stalled_stream":
        expect(report["pass"] is False and report["complete"] is True, "verdict")
        expect(runs[0]["decoded_tags"] == 0, "tags of a stalled stream")
        expect(judged_failures(err) == {1: ["ch0", "ch1", "ch2", "ch3"]}, "failing inputs named: " + err)
        expect("too_few_tags" in err, err)
        expect_stream_stopped(work)
    elif name == "link_pulled":
        expect(report["pass"] is False and report["complete"] is False, "verdict")
        expect(len(runs) == 1 and runs[0]["error"], "the failed run is marked: %r" % runs)
        expect(err.strip().splitlines()[-1] == runs[0]["error"], "stderr: " + err)
        expect(runs[0]["error"].startswith(("read_stream_bytes: i/o error", "start_stream(mode): i/o error")),
               runs[0]["error"])
        expect(runs[0]["divider"] > 0 and runs[0]["decoded_tags"] == 0, "the run came as far as its capture")
        expect(stream_starts(work) == 1, "a stream was started after the link was gone")
    elif name == "later_frequency_error":
        expect(report["pass"] is False and report["complete"] is False, "verdict")
        expect(len(runs) == 3, "runs %r" % runs)
        expect(runs[0]["pass"] and "error" not in runs[0], "first run %r" % runs[0])
        expect("error" not in runs[1], "the capture that lost its link ends without an error: %r" % runs[1])
        expect(runs[2]["error"].startswith("set_calibration_freq: timeout"), "third run %r" % runs[2])
        expect(err.strip().splitlines()[-1] == runs[2]["error"], "stderr: " + err)
        expect("error=set_calibration_freq: timeout" in out, "summary marks the failed run")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--program", required=True)
    p.add_argument("--standin-dir", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--project-root")
    args = p.parse_args()
    case = CASES[args.case]
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    for sub in ("home", "tmp", "run", "cwd"):
        os.makedirs(os.path.join(work, sub))
    if args.case == "pass":
        shutil.rmtree(os.path.join(args.project_root, "logs"), ignore_errors=True)
    if case.get("ini"):
        shutil.copyfile(case["ini"], os.path.join(work, "cwd", "zr_verify_overflow_frequency.ini"))
    write_sim_config(os.path.join(work, "sim.conf"), work, case["sim"])
    started = time.monotonic()
    try:
        code, out, err = run_program(case, args, work, args.standin_dir)
        check_case(args.case, code, out, err, work, args.project_root)
    except AssertionError as e:
        print("FAILED %s after %.1f s: %s" % (args.case, time.monotonic() - started, e))
        return 1
    print("%s: exit %d as expected (%.1f s)" % (args.case, code, time.monotonic() - started))
    shutil.rmtree(work, ignore_errors=True)
    if args.case == "pass":
        shutil.rmtree(os.path.join(args.project_root, "logs"), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
