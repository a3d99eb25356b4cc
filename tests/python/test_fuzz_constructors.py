"""A short run of the constructor fuzzer (tests/fuzz/constructors.py): hostile numbers, indices and sequences whose
conversions change the data being read must end in a tensor or an ordinary exception, never a crash."""
import importlib.util
import pathlib

import pytest

_PATH = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "constructors.py"
_SPEC = importlib.util.spec_from_file_location("fuzz_constructors", _PATH)
fuzz = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(fuzz)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_constructors_survive_hostile_arguments(seed):
    fuzz.run(3000, seed)
