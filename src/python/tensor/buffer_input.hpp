// Tensor data read from an object that exports a buffer of numbers (a numpy array or scalar, a memoryview, an
// array.array, a ctypes array ...): one pass over the exporter's memory into the new tensor's storage.
//
// The result is exactly what the nested-sequence route gives for the exporter's `tolist()`:
//   - the shape is the buffer's, cut after its first extent 0 (nested empty lists carry no deeper extents:
//     [[], []] is [2, 0] whatever the exporter's trailing extents), and [1] for a buffer without dimensions
//     (its one element is a number, and a number gives a one-element tensor);
//   - each element is the float of its Python value: a float64 is kept to the bit (NaN payloads, -0.0), a
//     float32, float16 or long double widens as the interpreter's float() of the scalar does, an integer rounds
//     to nearest-even as float(int) does (large 64-bit values included), a bool is 1.0 or 0.0;
//   - elements whose Python value is not a number (complex, str, bytes) refuse the data with the error the
//     route gives for that value, unless there are no elements at all.
// Any other buffer (objects, records, pointers, a format this reader does not know, a layout with sub-offsets,
// an exporter that will not give one) is not used, nor is the buffer of an object without items (numpy's datetime
// scalars export their raw bytes): the data is then what the exporter's `tolist()` gives, the reference followed
// here, read by the caller as any data; an exporter without `tolist()` gives its one element when it has no
// dimensions, else the caller reads it as a sequence, as before buffers were read.
//
// Formats follow the struct module's syntax: one optional byte-order character ('@', '^' or none: native order
// and sizes; '=', '<', '>', '!': standard sizes in that order) and one element code. Elements may be unaligned and
// strides negative or 0.
#pragma once

#include <Python.h>

#include "python/outcome.hpp"
#include "tensor/tensor_data.hpp"

namespace orlix::py {

struct BufferInput {
  enum class Use {
    not_used,  // no buffer, or one this reader does not convert: read `data` as a sequence
    values,    // `values` holds the tensor
    element,   // read `element` instead: the exporter's `tolist()`, or the one element of a 0-d sequence
  };
  Use use = Use::not_used;
  orlix::TensorData values;
  Ref element;
};

// Reads `data` through the buffer protocol. The caller has excluded Tensor, str, bytes, and Python floats and
// ints (with their subclasses: numpy's float64 reads as the float it is). Large copies run with the interpreter
// lock released (the exporter's memory stays valid while its buffer is held), shared out to the workers.
Outcome<BufferInput> read_buffer_input(PyObject* data);

// The float of one number of the data (an element of nested sequences, or the data itself), as float() gives it;
// a complex number is refused whatever its class, with the interpreter's error for a complex.
Outcome<double> number_value(PyObject* o);

}  // namespace orlix::py
