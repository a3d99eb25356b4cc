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


_NEW_REPORT = """==11525==ERROR: AddressSanitizer: allocator is out of memory trying to allocate {size} bytes
    #0 0x7fde08eb94c8 in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95
    #1 0x7fddf6558f7e in std::__new_allocator<int>::allocate(unsigned long, void const*)
"""


@pytest.mark.parametrize("text, refused", [
    # An operator new beyond what a worker may hold: an ordinary build throws std::bad_alloc there.
    (_NEW_REPORT.format(size="0x4c00000000"), True),
    ("==1==ERROR: AddressSanitizer: requested allocation size 0xfffffffffffffff0 (0x1000 after adjustments for "
     "alignment, red zones etc.) exceeds maximum supported size of 0x10000000000 (thread T0)\n"
     "    #0 0x7f in operator new(unsigned long) asan_new_delete.cpp:95\n", True),
    # A small request that fails is a fault of its own (memory ran out), and so is every other report.
    (_NEW_REPORT.format(size="0x1000"), False),
    (_NEW_REPORT.format(size="0x4c00000000").replace("operator new(unsigned long)", "malloc"), False),
    ("==2==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011\n    #0 0x7f in f()\n", False),
])
def test_sanitizer_refusals_of_operator_new_are_told_from_faults(text, refused):
    assert fuzz.refused_by_sanitizer("pyorlix: internal failure: x\n" + text, 3072) is refused


def test_results_with_many_empty_lists_are_not_read_back():
    # No elements, but 1.4e8 nested lists: reading it back would take gigabytes and minutes.
    t = px.zeros([98, 121, 116, 101, 0])
    fuzz.check_result(px, t, "zeros")
    assert fuzz.snapshot(px, [t]) == {}
    small = px.zeros([2, 0])
    assert list(fuzz.snapshot(px, small).values())[0][2] == [[], []]


def test_a_worker_refuses_a_request_it_could_not_hold():
    # arange of 10^9 elements (8 GB) was granted and the worker killed by the memory watchdog, reported as a
    # fault; once capped, the request is refused like any allocation the module cannot have.
    code = ("import importlib.util, sys\n"
            f"spec = importlib.util.spec_from_file_location('s', {str(_PATH)!r})\n"
            "s = importlib.util.module_from_spec(spec); spec.loader.exec_module(s)\n"
            "import pyorlix as px\n"
            "s.cap_new_mappings(512)\n"
            "assert px.arange(0.0, 1000.0, 1.0).shape == [1000]\n"
            "try:\n"
            "    px.arange(0.001, 5e-324, -1e-12)\n"
            "except (MemoryError, px.PanicException):\n"
            "    print('refused')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert p.stdout.strip() == "refused", p.stdout + p.stderr[-2000:]
