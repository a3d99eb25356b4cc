"""The clearing slot of a class, called directly: what the cyclic collector does to every object of an unreachable
cycle, done to one chosen object at a chosen moment."""
import ctypes

_get_slot = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(("PyType_GetSlot", ctypes.pythonapi))
_PY_TP_CLEAR = 51  # typeslots.h
_clear_function = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)


def clear_slot(obj):
    """Runs the clearing slot of obj's class on obj (the lock held, as the collector holds it); returns its status."""
    address = _get_slot(type(obj), _PY_TP_CLEAR)
    assert address, f"{type(obj).__name__} has no clearing slot"
    return _clear_function(address)(obj)
