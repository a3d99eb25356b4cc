"""The training example runs end to end (a short run): the loss falls and the checkpoint round trip holds."""
import os
import pathlib
import re
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "train_mlp.py"


def test_train_mlp_example():
    proc = subprocess.run([sys.executable, str(EXAMPLE), "--epochs", "4", "--points", "600", "--batch", "50"],
                          capture_output=True, text=True, env=dict(os.environ), timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert len(re.findall(r"ms/epoch", out)) == 4
    first, last = re.search(r"final: loss ([\d.]+) -> ([\d.]+)", out).groups()
    assert float(last) < 0.8 * float(first)
    before, after = re.search(r"loss before save ([\d.]+), after load ([\d.]+)", out).groups()
    assert before == after
