"""shutdown() stops the global executor for good, so each case runs in its own interpreter."""
import subprocess
import sys
import textwrap


def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


def test_shutdown_twice():
    proc = run_child("""
        import pyorlix as px
        assert px.shutdown() is None
        assert px.shutdown() is None
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_shutdown_takes_no_arguments():
    proc = run_child("""
        import pyorlix as px
        try:
            px.shutdown(1)
        except TypeError as e:
            print(e)
    """)
    assert proc.stdout.strip() == "shutdown() takes 0 positional arguments but 1 was given"
