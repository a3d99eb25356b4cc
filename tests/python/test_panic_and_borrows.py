"""PanicException and the borrow flags of Tensor objects."""
import threading

import pytest

import pyorlix as px


def test_panic_exception_is_not_an_exception():
    assert issubclass(px.PanicException, BaseException)
    assert not issubclass(px.PanicException, Exception)


def test_panic_passes_except_exception_and_carries_the_text(capfd):
    t = px.Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], requires_grad=True)
    seed = px.ones([3, 2])
    caught = None
    try:
        try:
            t.backward(seed)
        except Exception:  # noqa: BLE001 - the point: this must not catch it
            pytest.fail("PanicException was caught as an Exception")
    except px.PanicException as e:
        caught = e
    assert caught is not None
    assert caught.args == ("backward_with_seed: seed shape [3, 2] must match tensor shape [2, 3]",)
    # The failure report went to standard error before the exception was raised.
    assert "backward_with_seed: seed shape [3, 2] must match tensor shape [2, 3]" in capfd.readouterr().err
    # Borrows were released: both tensors can be borrowed shared and exclusively again.
    t.backward(px.full([2, 3], 2.0))
    assert t.grad.tolist() == [[2.0] * 3] * 2
    seed.fill_(0.0)
    t.fill_(1.0)
    assert t.tolist() == [[1.0] * 3] * 2


def test_same_tensor_borrowed_shared_twice():
    t = px.Tensor([1.0, 2.0], requires_grad=True)
    t.backward(t)  # self and seed: two shared borrows of one object
    assert t.grad.tolist() == [1.0, 2.0]


class Reenter:
    """A float argument whose conversion runs Python code while the call holds its borrows."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


def test_shared_borrow_refused_while_exclusive_held():
    t = px.Tensor([1.0, 2.0])
    # fill_ holds t exclusively while it converts its value; zeros_like(t) then wants a shared borrow.
    with pytest.raises(RuntimeError) as info:
        t.fill_(Reenter(lambda: px.zeros_like(t)))
    assert str(info.value) == "Already mutably borrowed"
    assert type(info.value) is RuntimeError  # never prefixed with the argument name
    # Reading properties needs a shared borrow too.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.fill_(Reenter(lambda: t.shape))
    # The flag is free again afterwards.
    assert px.zeros_like(t).shape == [2]
    assert t.tolist() == [1.0, 2.0]


def test_exclusive_borrow_refused_while_borrowed():
    t = px.Tensor([1.0, 2.0])
    with pytest.raises(RuntimeError) as info:
        t.fill_(Reenter(lambda: t.fill_(5.0)))
    assert str(info.value) == "Already borrowed"
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.fill_(Reenter(lambda: t.requires_grad_()))
    t.fill_(3.0)
    assert t.tolist() == [3.0, 3.0]


def test_two_threads_sharing_a_tensor_release_their_borrows_one_by_one():
    # Two calls on two threads each hold a shared borrow of t while their float argument converts. When the first
    # call ends, the second still holds its borrow: a writer is refused until that one ends too.
    t = px.Tensor([1.0, 2.0])
    inside = [threading.Event(), threading.Event()]
    leave = [threading.Event(), threading.Event()]
    results = [None, None]

    def hold(i):
        def wait_inside():
            inside[i].set()
            assert leave[i].wait(10)

        results[i] = px.pow(t, Reenter(wait_inside)).tolist()

    threads = [threading.Thread(target=hold, args=(i,), daemon=True) for i in range(2)]
    try:
        for i, th in enumerate(threads):
            th.start()
            assert inside[i].wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            t.fill_(5.0)
        leave[0].set()
        threads[0].join(10)
        assert not threads[0].is_alive() and results[0] == [1.0, 2.0]
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            t.fill_(5.0)
    finally:
        for event in leave:
            event.set()
        for th in threads:
            th.join(10)
    assert not threads[1].is_alive() and results[1] == [1.0, 2.0]
    t.fill_(5.0)
    assert t.tolist() == [5.0, 5.0]


def test_data_setter_with_itself_and_while_borrowed():
    t = px.Tensor([1.0, 2.0])
    t.data = t  # value read before self is taken exclusively
    assert t.tolist() == [1.0, 2.0]

    def assign():
        t.data = px.Tensor([9.0])

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.fill_(Reenter(assign))
