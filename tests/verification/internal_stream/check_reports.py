"""Checks the JSON reports of a passing zr_verify_internal_stream_xcorr run
on the simulated instrument: python3 check_reports.py RUN_JSON LATEST_JSON."""
import json
import sys


def fail(text):
    sys.exit(text)


run_path, latest_path = sys.argv[1], sys.argv[2]
with open(run_path, encoding="utf-8") as f:
    run = json.load(f)
with open(latest_path, encoding="utf-8") as f:
    if json.load(f) != run:
        fail("latest.json differs from the run's report")

if run["verification"] != "internal_stream_xcorr" or run["format"] != "packed_delta":
    fail("wrong verification or format: %r" % run)
# The capture holds what the source sent: all four inputs at the applied rate.
percent = run["throughput"]["expected_percent"]
if not 90.0 <= percent <= 115.0:
    fail("expected_percent %.3f is not close to 100" % percent)
counts = run["channel_counts"]
if run["decoded_tags"] != sum(counts[k] for k in ("ch0", "ch1", "ch2", "ch3")):
    fail("decoded_tags is not the sum of the input counts")
if min(counts.values()) < 0.9 * max(counts.values()):
    fail("inputs differ in their counts: %r" % counts)
# Every period of the source fires every input within a few hundred ps, so
# each pair finds nearly every tag of its first input and a narrow peak.
xcorr = run["xcorr"]
if xcorr["total_coincidences"] < 0.9 * counts["ch0"]:
    fail("main pair: %d coincidences of %d tags" % (xcorr["total_coincidences"], counts["ch0"]))
if abs(xcorr["peak_ps"]) > 80 or xcorr["moment_fit"]["sigma_ps"] > 60:
    fail("main pair peak not at the removed offset: %r" % xcorr)
if abs(xcorr["moment_fit"]["fwhm_ps"] - 2.354820045 * xcorr["moment_fit"]["sigma_ps"]) > 0.002:
    fail("fwhm is not 2.354820045 sigma")
pairs = run["pairwise_xcorr"]["pairs"]
if sorted(pairs) != ["ch0_ch1", "ch0_ch2", "ch0_ch3", "ch1_ch2", "ch1_ch3", "ch2_ch3"]:
    fail("pairs: %r" % sorted(pairs))
if run["pairwise_xcorr"]["summary"]["pair_count"] != 6:
    fail("pair_count")
for name, pair in pairs.items():
    if pair["total_coincidences"] < 0.9 * counts["ch%d" % pair["channel_a"]]:
        fail("%s has too few coincidences" % name)
dnl = run["dnl"]
if dnl["fine_code_count"] != 8192 or dnl["freq_steps"] != 72 or dnl["total_tags_requested"] != 200000:
    fail("dnl block: %r" % dnl)
for name, ch in dnl["channels"].items():
    if ch["sample_count"] == 0 or ch["low_code"] is None or ch["used_codes"] < 100:
        fail("%s has no fine-code range: %r" % (name, ch))
