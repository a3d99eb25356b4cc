import pytest

import pyorlix


def test_panic_exception_is_not_an_exception():
    assert issubclass(pyorlix.PanicException, BaseException)
    assert not issubclass(pyorlix.PanicException, Exception)
    with pytest.raises(pyorlix.PanicException) as info:
        raise pyorlix.PanicException("boom")
    assert info.value.args == ("boom",)
