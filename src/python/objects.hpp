// Building Python values from native ones, for bodies and attribute getters.
//
// Creating a small int, float or list fails only when the interpreter is out of memory. Getters and list builders
// then fail the call with the interpreter's MemoryError (raised unchanged by the call boundary); any other error
// the interpreter reports there is printed and fails the call with the internal failure "Python API call failed"
// (raised as PanicException).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python/interpreter_lock.hpp"
#include "python/outcome.hpp"

namespace orlix::py {

inline constexpr const char* kPythonApiFailed = "Python API call failed";

// Fails the call with the pending Python error when it is a MemoryError; otherwise prints it and fails the call
// with "Python API call failed".
[[noreturn]] void python_api_failed();

Ref py_int(std::uint64_t value);
Ref py_float(double value);
Ref py_bool(bool value);
Ref py_str(std::string_view text);

// A float as the messages print it: the fewest digits that read back as the same value, in positional notation
// without exponent and without a fractional part when integral (2.0 as "2", -1.0 as "-1", 0.5 as "0.5", 1e21 as
// "1" and 21 zeros); NaN, inf and -inf by name.
std::string number_text(double value);

// Moves the references into a new list of the same order; the list takes them over. On failure the references
// still held are released and the call fails as above.
Ref list_from_objects(std::vector<Ref> items);
// The same for a new tuple.
Ref tuple_from_objects(std::vector<Ref> items);

// The Python exception for an I/O error of the given kind (the kind names of the platform layer's OsError and the
// archive's errors): NotFound -> FileNotFoundError, PermissionDenied -> PermissionError, ConnectionRefused,
// ConnectionReset, ConnectionAborted, BrokenPipe, AlreadyExists -> FileExistsError, WouldBlock ->
// BlockingIOError, TimedOut -> TimeoutError, Interrupted -> InterruptedError; every other kind (InvalidData
// included) -> OSError. The exception's single argument is `text`.
Error io_error_to_python(std::string_view kind, std::string text);
// The exception Python itself raises for a failed system call on a path: OSError(code, text, path), which Python
// turns into the subclass of the error number (FileNotFoundError for ENOENT, PermissionError for EACCES,
// IsADirectoryError for EISDIR, ...), with `errno`, `strerror` and `filename` set.
Error path_error_to_python(int code, std::string_view text, std::string_view path);

}  // namespace orlix::py
