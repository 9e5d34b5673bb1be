#!/usr/bin/env python3
"""Station output of kestrum_flasher against kestrum_ecusim on loopback: the JSON run report
(validated against doc/run_report.schema.json, and field by field for a table of endings) and
the live progress under a pseudo-terminal, which must leave the log and standard output
byte for byte as they are without a terminal (time stamps aside).

Usage: station_output_test.py BUILD_DIR SOURCE_DIR [unittest options]"""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = SOURCE = ""


def program(name):
    for sub in ("", "sim"):
        path = os.path.join(BUILD, sub, name)
        if os.access(path, os.X_OK):
            return path
    raise unittest.SkipTest(name + " not built")


def wait_until(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def end_child(proc):
    """Ends one child we started, by its PID, and reaps it."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGKILL)
    proc.wait()


# ---- a tiny validator for the subset of JSON Schema the report schema uses ---------------

def validate(value, schema, root, path="$"):
    if "$ref" in schema:
        target = root
        for part in schema["$ref"].lstrip("#/").split("/"):
            target = target[part]
        return validate(value, target, root, path)
    types = schema.get("type")
    if types is not None:
        types = types if isinstance(types, list) else [types]
        ok = False
        for t in types:
            if t == "null" and value is None:
                ok = True
            elif t == "string" and isinstance(value, str):
                ok = True
            elif t == "boolean" and isinstance(value, bool):
                ok = True
            elif t == "integer" and isinstance(value, int) and not isinstance(value, bool):
                ok = True
            elif t == "number" and isinstance(value, (int, float)) and not isinstance(value, bool):
                ok = True
            elif t == "object" and isinstance(value, dict):
                ok = True
            elif t == "array" and isinstance(value, list):
                ok = True
        if not ok:
            raise AssertionError("%s: %r is not of type %s" % (path, value, types))
    if "enum" in schema and value not in schema["enum"]:
        raise AssertionError("%s: %r not one of %r" % (path, value, schema["enum"]))
    if isinstance(value, dict):
        for key in schema.get("required", []):
            if key not in value:
                raise AssertionError("%s: %s missing" % (path, key))
        props = schema.get("properties", {})
        for key, sub in value.items():
            if key in props:
                validate(sub, props[key], root, path + "." + key)
            elif schema.get("additionalProperties") is False:
                raise AssertionError("%s: unexpected %s" % (path, key))
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            validate(item, schema["items"], root, "%s[%d]" % (path, i))


# ---- a station: package, simulated ECU, flasher ------------------------------------------

class Station:
    def __init__(self, pkg_args=(), sim_args=()):
        self.dir = tempfile.mkdtemp(prefix="kestrum-station-")
        self.sim_args = list(sim_args)
        made = subprocess.run([program("kestrum_pkggen"), "-o", self.datflash] + list(pkg_args),
                              capture_output=True, text=True, timeout=120, check=True)
        self.package = re.search(r"^package: (.*)$", made.stdout, re.M).group(1)
        self.ecu = None
        self.port = 0

    @property
    def datflash(self):
        return os.path.join(self.dir, "datflash")

    def path(self, name):
        return os.path.join(self.dir, name)

    def start_ecu(self, extra=(), port=0):
        ports = self.path("ports")
        if os.path.exists(ports):
            os.remove(ports)
        args = [program("kestrum_ecusim"), "--ip", "127.0.0.1", "--port", str(port), "--udp_port", "0",
                "--package", self.package, "--port_file", ports] + self.sim_args + list(extra)
        with open(self.path("ecusim.err"), "ab") as err:
            self.ecu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        if not wait_until(lambda: read(ports).strip() != b"" or self.ecu.poll() is not None, 30):
            raise AssertionError("kestrum_ecusim did not start")
        self.port = int(read(ports).split()[0])

    def stop_ecu(self):
        if self.ecu is not None:
            end_child(self.ecu)
            self.ecu = None

    def flasher_args(self, extra=(), logfile=True):
        args = [program("kestrum_flasher"), "--use_eth", "--target_ip", "127.0.0.1", "--target_port", str(self.port),
                "--datflash_path", self.datflash, "--tester_serial_number", "KSTEST", "--connect_loop", "5"]
        if logfile:
            args += ["--logfile", self.path("flash.log")]
        return args + list(extra)

    def close(self):
        self.stop_ecu()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_plain(args, timeout=240):
    """The flasher without a terminal: standard output and error as bytes, exit status."""
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def run_on_pty(args, timeout=240):
    """The flasher with standard error on a pseudo-terminal and standard output on a pipe."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    terminal, out = b"", b""
    end = time.monotonic() + timeout
    try:
        streams = [master, proc.stdout.fileno()]
        while streams and time.monotonic() < end:
            ready, _, _ = select.select(streams, [], [], 0.2)
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal's other side closed
                    chunk = b""
                if not chunk:
                    streams.remove(fd)
                elif fd == master:
                    terminal += chunk
                else:
                    out += chunk
        proc.wait(timeout=max(1, end - time.monotonic()))
    finally:
        end_child(proc)
        proc.stdout.close()
        os.close(master)
    return proc.returncode, out, terminal


TIME_STAMP = re.compile(rb"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ", re.M)
CLOCK_LINES = re.compile(rb"(FLASH: (?:Start|End): )[\d.: ]+|(FLASH: Runtime: )\d+", re.M)
PORT = re.compile(rb"(Param:target_port Val:|FLASH: this run holds doip \* 127\.0\.0\.1 port )\d+")


def normalised(log):
    """A log without what differs between two equal runs: time stamps, clock lines, the port."""
    log = TIME_STAMP.sub(b"T ", log)
    log = CLOCK_LINES.sub(lambda m: (m.group(1) or m.group(2)) + b"#", log)
    return PORT.sub(rb"\1#", log)


class RunReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "doc", "run_report.schema.json")) as f:
            cls.schema = json.load(f)

    def report_of(self, station):
        with open(station.path("report.json")) as f:
            report = json.load(f)
        validate(report, self.schema, self.schema)
        self.assertEqual([], [n for n in os.listdir(station.dir) if ".tmp." in n], "temporary report left behind")
        return report

    def test_endings(self):
        ecu_current = ["--sw_version", "0221", "--block_versions", "0002", "0002"]
        cases = [
            # name, package options, ECU options, flasher options, exit status, checks
            ("success", [], [], [], 0),
            ("software current", [], ecu_current, [], 1),
            ("file error", [], ["--part_number", "5G0920999X"], [], 4),
            ("security access refused", [], ["--refuse_key"], [], 5),
            ("connection lost", [], ["--drop_after_transfer_data", "2", "--drop_before_answer"], [], 5),
            ("SIGTERM mid-download", ["--extern_size", "4194304"], ["--answer_delay_ms", "3"], [], 15),
            ("SIGINT mid-download", ["--extern_size", "4194304"], ["--answer_delay_ms", "3"], [], 130),
            ("SIGHUP mid-download", ["--extern_size", "4194304"], ["--answer_delay_ms", "3"], [], 129),
            ("SIGQUIT mid-download", ["--extern_size", "4194304"], ["--answer_delay_ms", "3"], [], 131),
            ("read identifications", [], [], ["--read_idents"], 0),
            # The package was unpacked by an earlier run: "PDX: Already unpacked" is no cause.
            ("file error, unpacked before", [], ["--part_number", "5G0920999X"], [], 4),
        ]
        signals = {15: signal.SIGTERM, 130: signal.SIGINT, 129: signal.SIGHUP, 131: signal.SIGQUIT}
        for name, pkg, sim, extra, status in cases:
            with self.subTest(name):
                station = Station(pkg, sim)
                try:
                    station.start_ecu()
                    if name.endswith("unpacked before"):
                        run_plain([program("kestrum_flasher"), "--test_odx_file", "FL_.*", "--datflash_path",
                                   station.datflash])
                    args = station.flasher_args(list(extra) + ["--report", station.path("report.json")])
                    if status in signals:
                        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                stderr=subprocess.DEVNULL)
                        try:
                            self.assertTrue(wait_until(
                                lambda: b"Download DataBlock    StartAddr:   0x00090000" in read(station.path("flash.log")),
                                120), read(station.path("flash.log")))
                            # The line is logged just before the download's first request; the
                            # 4 MiB at 3 ms an answer take seconds, so half a second lands inside.
                            time.sleep(0.5)
                            os.kill(proc.pid, signals[status])
                            proc.wait(timeout=60)
                        finally:
                            end_child(proc)
                        code = proc.returncode
                    else:
                        code, _, _ = run_plain(args)
                    log = read(station.path("flash.log")).decode(errors="replace")
                    self.assertEqual(status, code, log)
                    self.check_ending(name, self.report_of(station), log)
                finally:
                    station.close()

    def check_ending(self, name, r, log):
        texts = {0: "Programming Okay", 1: "No Update of this Software is needed", 4: "Problem with the flashfile",
                 5: "Error while flashing", 15: "Terminated by SIGTERM", 130: "Interrupted by SIGINT",
                 129: "Ended by SIGHUP", 131: "Ended by SIGQUIT"}
        signals = {15: "SIGTERM", 130: "SIGINT", 129: "SIGHUP", 131: "SIGQUIT"}
        code = r["result"]["code"]
        self.assertEqual(texts[code], r["result"]["text"])
        self.assertEqual(signals.get(code), r["result"]["signal"])
        self.assertEqual("read_idents" if name == "read identifications" else "flash", r["mode"])
        self.assertEqual("doip", r["target"]["transport"])
        self.assertEqual("127.0.0.1", r["target"]["ip"])
        self.assertTrue(r["program_version"].startswith("Kestrum Flasher 3.0.3 (10003)"))
        self.assertLessEqual(r["started"], r["ended"])
        names = [p["name"] for p in r["phases"]]
        self.assertEqual("connect", names[0])
        blocks = {b["block"]: b for b in r["blocks"]}
        before = r["identifications"]["before"]
        if name == "read identifications":
            self.assertIsNone(r["failure"])
            self.assertIsNone(r["package"]["archive"])
            for taken in (before, r["identifications"]["after"]):
                self.assertEqual(("5G0920861A", "0220", True), (taken["spare_part_number"], taken["software_version"],
                                                               taken["consistent"]))
                self.assertEqual([{"version": "0001", "state": 0}] * 2, taken["blocks"])
            return
        if code != 4:
            self.assertEqual("5G0920861A_0221.pdx", r["package"]["archive"])
            self.assertTrue(r["package"]["odx_file"].endswith("/FL_5G0920861A_0221.odx-f"))
            self.assertEqual("0221", r["package"]["software_version"])
            self.assertEqual("5G0920861A", before["spare_part_number"])
        if name == "success":
            self.assertIsNone(r["failure"])
            self.assertEqual("0220", before["software_version"])
            self.assertEqual([{"version": "0001", "state": 0}] * 2, before["blocks"])
            after = r["identifications"]["after"]
            self.assertEqual("0221", after["software_version"])
            self.assertTrue(after["consistent"])
            self.assertEqual([{"version": "0002", "state": 0}] * 2, after["blocks"])
            for j in (0, 1):
                b = blocks[j]
                self.assertEqual(("program", "programmed", "passed", "passed"),
                                 (b["decision"], b["result"], b["erase"], b["check"]))
                self.assertEqual(("0002", "0001", "0002"), (b["file_version"], b["ecu_version_before"],
                                                            b["ecu_version_after"]))
                self.assertEqual(b["bytes_total"], b["bytes"])
            self.assertEqual(16384, blocks[0]["bytes"])
            self.assertEqual(65536, blocks[1]["bytes"])
            self.assertEqual(2048, blocks[None]["bytes"])  # the flash driver
            self.assertEqual(16384 + 65536 + 2048, r["totals"]["bytes"])
            self.assertGreater(r["totals"]["bytes_per_s"], 0)
            for phase in ("choose_file", "security_access", "erase", "download", "check_memory", "reset"):
                self.assertIn(phase, names)
        elif name == "software current":
            self.assertIsNone(r["failure"])
            self.assertEqual("0221", before["software_version"])
            self.assertTrue(before["consistent"])
            self.assertIsNone(r["identifications"]["after"])
            self.assertEqual([], [b for b in r["blocks"] if b["result"] not in ("skipped", "not_reached")])
            self.assertEqual(0, r["totals"]["bytes"])
            self.assertNotIn("download", names)
        elif name.startswith("file error"):
            self.assertEqual("choose_file", r["failure"]["step"])
            self.assertEqual("ODX: Did not find any files", r["failure"]["reason"])
            self.assertEqual(r["failure"]["reason"], r["failure"]["first_error"])
            if name.endswith("unpacked before"):
                self.assertIn("PDX: Already unpacked: ", log)
            self.assertIsNone(r["package"]["odx_file"])
            self.assertEqual([], r["blocks"])
            self.assertIn(r["failure"]["first_error"], log)
        elif name == "security access refused":
            f = r["failure"]
            self.assertEqual("security_access", f["step"])
            self.assertIn("SID 0x27", f["first_error"])
            self.assertEqual(f["first_error"], f["reason"])
            self.assertIn(f["first_error"], log)
            self.assertIsNone(r["identifications"]["after"])
            self.assertEqual(["not_reached"] * 2, [b["result"] for b in r["blocks"]])
            self.assertEqual(0, r["totals"]["bytes"])
        elif name == "connection lost":
            f = r["failure"]
            self.assertEqual("download", f["step"])
            self.assertIn(f["first_error"], log)
            failed = [b for b in r["blocks"] if b["result"] == "failed"]
            self.assertEqual(1, len(failed), r["blocks"])
            self.assertEqual(f["block"], failed[0]["block"])
            self.assertLess(failed[0]["bytes"], failed[0]["bytes_total"])
        elif name.endswith("mid-download"):
            f = r["failure"]
            self.assertEqual(("download", 1, "ended by " + signals[code]), (f["step"], f["block"], f["reason"]))
            # The signal decided: no line of an earlier step (the unpacking's) stands for it.
            self.assertFalse((f["first_error"] or "").startswith("PDX: "), f["first_error"])
            self.assertEqual("failed", blocks[1]["result"])
            self.assertEqual(4194304, blocks[1]["bytes_total"])
            self.assertLess(blocks[1]["bytes"], 4194304)
            self.assertEqual(("programmed", "passed"), (blocks[0]["result"], blocks[0]["check"]))
            self.assertIsNone(r["identifications"]["after"])


class Progress(unittest.TestCase):
    def fresh_run(self, station, runner, extra=(), logfile=True):
        """One flash from the same start: a fresh ECU on the same package."""
        station.stop_ecu()
        shutil.rmtree(os.path.join(station.datflash, "Unpacked"), ignore_errors=True)
        log = station.path("flash.log")
        if os.path.exists(log):
            os.remove(log)
        station.start_ecu()
        try:
            code, out, err = runner(station.flasher_args(extra, logfile))
        finally:
            station.stop_ecu()
        return code, out, err, read(log)

    def test_terminal_shows_progress_and_leaves_log_and_stdout_alone(self):
        station = Station(["--extern_size", "1048576"], ["--answer_delay_ms", "1"])
        try:
            for logfile in (True, False):
                with self.subTest(logfile=logfile):
                    code_t, out_t, terminal, log_t = self.fresh_run(station, run_on_pty, logfile=logfile)
                    code_p, out_p, err_p, log_p = self.fresh_run(station, run_plain, logfile=logfile)
                    self.assertEqual((0, 0), (code_t, code_p), log_t + out_t)
                    self.assertEqual(normalised(log_p), normalised(log_t))
                    self.assertEqual(normalised(out_p), normalised(out_t))
                    self.assertEqual(b"", err_p)  # no terminal: nothing on standard error
                    for blob in (out_t, log_t):
                        self.assertNotIn(b"\x1b", blob)
                        self.assertNotIn(b"\r", blob)
                    if logfile:
                        self.assertEqual(b"", out_t)
                        self.assertIn(b"----- Finished -----", log_t)
                    else:
                        self.assertIn(b"----- Finished -----", out_t)
                    text = terminal.decode(errors="replace")
                    self.assertNotIn("[KSTRMF]", text)  # the log never goes to the terminal's stderr
                    for phase in ("Waiting for the ECU", "Reading identifications", "Security access",
                                  "Erasing block 1", "Downloading block 1", "Checking block 1", "Resetting the ECU"):
                        self.assertIn(phase, text)
                    # The in-place line: rewritten after a carriage return and line clear, with
                    # bytes, percentage, rate and time left.
                    self.assertRegex(text, r"\r\x1b\[K  Downloading block 1 \(2 of 2\): [\d.]+ [KM]iB / 1\.0 MiB +\d+%  "
                                           r"[\d.]+ [KM]?i?B/s  \d+:\d\d left")
                    self.assertIn("Downloaded block 1 (2 of 2): 1.0 MiB in", text)
                    self.assertIn("result 0 - Programming Okay", text)
                    self.assertIn("package:     5G0920861A_0221.pdx", text)
                    self.assertRegex(text, r"block 1 +programmed +1\.0 MiB")
        finally:
            station.close()

    def test_progress_option_overrides_the_terminal_check(self):
        station = Station()
        try:
            _, _, terminal, _ = self.fresh_run(station, run_on_pty, ["--progress", "never"])
            self.assertEqual(b"", terminal)
            code, out, err, _ = self.fresh_run(station, run_plain, ["--progress", "always"])
            self.assertEqual((0, b""), (code, out))
            self.assertIn(b"Downloading block 0", err)
            self.assertIn(b"result 0 - Programming Okay", err)
        finally:
            station.close()


if __name__ == "__main__":
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
