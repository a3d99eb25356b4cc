"""The surface fuzzer (tests/fuzz/surface.py): a short run of its cases in this process, and the driver's own
duties: it finds the whole surface, and a case that kills its worker is reported with a reproducer while the rest
of the run goes on."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import pyorlix as px

_PATH = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "surface.py"
_SPEC = importlib.util.spec_from_file_location("fuzz_surface", _PATH)
fuzz = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(fuzz)


def test_discovery_finds_every_kind_of_entry():
    entries, classes = fuzz.discover(px)
    names = {e.name for e in entries}
    kinds = {e.kind for e in entries}
    assert {"function", "constructor", "static", "method", "property", "binary", "unary", "subclass"} <= kinds
    # A sample of each kind, with the parameters read from the text signatures.
    assert {"relu", "init.xavier_uniform_", "Tensor", "Tensor.backward", "Tensor.__iadd__", "Tensor.__radd__",
            "Tensor.shape", "StateDict.load", "LrScheduler.step_decay", "Linear.forward"} <= names
    by_name = {e.name: e for e in entries}
    assert by_name["topk"].params == [("input", True), ("k", True), ("dim", False), ("largest", False)]
    assert "shutdown" not in names
    assert "Tensor" in classes and "PanicException" not in classes


def run_driver(tmp_path, *args):
    # Cases change process-wide state on purpose (no_grad regions left open, random seeds): they run in the
    # driver's workers, never in the test process.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, str(_PATH), "--reports", str(tmp_path), *args],
                          capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.parametrize("seed", [11, 12])
def test_cases_run_clean(seed, tmp_path):
    p = run_driver(tmp_path, "--seed", str(seed), "--cases", "600", "--jobs", "2", "--batch", "300")
    assert p.returncode == 0, p.stdout + p.stderr[-3000:]
    assert "600 cases" in p.stdout and "0 faults" in p.stdout


def test_a_crashing_case_is_reported_with_its_reproducer(tmp_path):
    p = run_driver(tmp_path, "--cases", "12", "--jobs", "2", "--batch", "6", "--inject-crash", "4")
    assert p.returncode == 1, p.stdout + p.stderr
    assert "12 cases" in p.stdout and "1 faults" in p.stdout
    report = (tmp_path / "fault-000.txt").read_text()
    assert report.startswith("crash: worker ended with status -6")
    assert "--replay 1:4" in report
    # Alone, case 4 is an ordinary case: the report says that the replay did not crash.
    assert "replayed alone:\nstatus 0" in report


def test_a_worker_ending_between_reads_is_not_a_crash(tmp_path, monkeypatch):
    # The parent reads a slow trickle: by the time it has the first line of a case, the worker has written the
    # rest of its batch and ended. What it wrote must still be read before the worker's status is judged.
    real_read, workers = fuzz.os.read, []

    class Watched(fuzz.Worker):
        def __init__(self, *args):
            super().__init__(*args)
            workers.append(self.proc)

    def trickle(fd, n):
        for proc in workers:
            if proc.stdout.fileno() == fd:
                proc.wait(timeout=60)
                return real_read(fd, min(n, 8))
        return real_read(fd, n)

    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
    monkeypatch.setattr(fuzz, "Worker", Watched)
    monkeypatch.setattr(fuzz.os, "read", trickle)
    status = fuzz.main(["--reports", str(tmp_path), "--seed", "11", "--cases", "4", "--jobs", "1"])
    assert workers and status == 0
    assert not (tmp_path / "found.jsonl").exists()
