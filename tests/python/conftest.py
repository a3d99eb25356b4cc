import pytest

import pyorlix


@pytest.fixture
def t23():
    """A 2x3 tensor with distinct values."""
    return pyorlix.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
