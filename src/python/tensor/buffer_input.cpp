#include "python/tensor/buffer_input.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/failure.hpp"
#include "core/shape_vec.hpp"
#include "python/arguments.hpp"
#include "python/interpreter_lock.hpp"
#include "strided/kernels/matrix/detail/parallel.hpp"

namespace orlix::py {
namespace {

// ---- element kinds ----------------------------------------------------------------------------------------

// How the bytes of one element become its float. `Bits` is the unsigned integer of the element's width (the
// unit of a byte swap); `value` gives the float of the element's Python value.
template <class T>
struct Plain {  // an integer or floating type: the C conversion is the interpreter's (round to nearest-even)
  using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
               std::conditional_t<sizeof(T) == 2, std::uint16_t,
               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  static double value(Bits b) noexcept { return static_cast<double>(std::bit_cast<T>(b)); }
};

struct Bool8 {  // any non-zero byte reads as True
  using Bits = std::uint8_t;
  static double value(Bits b) noexcept { return b != 0 ? 1.0 : 0.0; }
};

// IEEE binary16, widened exactly by moving its fields: subnormals are normalised, and a NaN keeps its sign and
// payload (shifted into the top of the wider significand) without being made quiet, as numpy widens a half.
struct Half {
  using Bits = std::uint16_t;
  static double value(Bits h) noexcept {
    const std::uint64_t sign = static_cast<std::uint64_t>(h & 0x8000u) << 48;
    const std::uint32_t exp = h & 0x7c00u;
    std::uint64_t sig = h & 0x03ffu;
    std::uint64_t bits;
    if (exp == 0x7c00u) {
      bits = sign | 0x7ff0000000000000ull | (sig << 42);
    } else if (exp != 0) {
      bits = sign | ((static_cast<std::uint64_t>(h & 0x7fffu) + 0xfc000u) << 42);
    } else if (sig == 0) {
      bits = sign;
    } else {
      int shift = 0;  // normalise: 2^-14 * 0.sig = 2^(-14 - shift) * 1.xxx
      while ((sig & 0x0400u) == 0) {
        sig <<= 1;
        ++shift;
      }
      bits = sign | (static_cast<std::uint64_t>(1023 - 14 - shift) << 52) | ((sig & 0x03ffu) << 42);
    }
    return std::bit_cast<double>(bits);
  }
};

// A long double wider than a double: its bytes are not swapped (only the native order is exported) and only
// its first bytes hold the value, so it is read whole rather than through `Bits`.
struct LongDouble {};

template <class Kind>
double load(const std::byte* p, bool swap) noexcept {
  if constexpr (std::is_same_v<Kind, LongDouble>) {
    long double v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  } else {
    typename Kind::Bits b;
    std::memcpy(&b, p, sizeof b);
    if constexpr (sizeof b == 2) {
      if (swap) b = __builtin_bswap16(b);
    } else if constexpr (sizeof b == 4) {
      if (swap) b = __builtin_bswap32(b);
    } else if constexpr (sizeof b == 8) {
      if (swap) b = __builtin_bswap64(b);
    }
    return Kind::value(b);
  }
}

template <class Kind>
constexpr std::size_t kWidth = [] {
  if constexpr (std::is_same_v<Kind, LongDouble>) {
    return sizeof(long double);
  } else {
    return sizeof(typename Kind::Bits);
  }
}();

// One run of `n` elements `stride` bytes apart into out[0, n). The unit-stride form is a loop of its own so that
// the compiler widens several elements per instruction; a native double run is a plain copy.
template <class Kind, bool kSwap>
void convert_run(const std::byte* p, std::ptrdiff_t stride, std::uint64_t n, double* out) noexcept {
  constexpr std::size_t w = kWidth<Kind>;
  if constexpr (std::is_same_v<Kind, Plain<double>> && !kSwap) {
    if (stride == static_cast<std::ptrdiff_t>(w)) {
      std::memcpy(out, p, n * w);
      return;
    }
  }
  if (stride == static_cast<std::ptrdiff_t>(w)) {
    for (std::uint64_t j = 0; j < n; ++j) out[j] = load<Kind>(p + j * w, kSwap);
  } else {
    for (std::uint64_t j = 0; j < n; ++j) out[j] = load<Kind>(p + static_cast<std::ptrdiff_t>(j) * stride, kSwap);
  }
}

// ---- the walk over the exporter's layout -------------------------------------------------------------------

// The buffer's layout with axes of extent 1 dropped and neighbours that step as one axis merged (a C-ordered
// buffer becomes one run), in row-major order of the logical indices. Made from a view with strides and no
// extent 0.
struct Walk {
  std::vector<std::uint64_t> extent;
  std::vector<std::ptrdiff_t> stride;  // bytes

  Walk(const Py_buffer& view) {
    for (int d = 0; d < view.ndim; ++d) {
      const auto e = static_cast<std::uint64_t>(view.shape[d]);
      if (e == 1) continue;
      const std::ptrdiff_t s = view.strides[d];
      if (!extent.empty() && stride.back() == s * static_cast<std::ptrdiff_t>(e)) {
        extent.back() *= e;
        stride.back() = s;
      } else {
        extent.push_back(e);
        stride.push_back(s);
      }
    }
    if (extent.empty()) {
      extent.push_back(1);
      stride.push_back(view.itemsize);
    }
  }
};

// Without strides the exporter's buffer is C-ordered: the strides of its shape.
std::vector<Py_ssize_t> c_strides(const Py_buffer& view) {
  std::vector<Py_ssize_t> s(static_cast<std::size_t>(view.ndim));
  Py_ssize_t step = view.itemsize;
  for (int d = view.ndim; d-- > 0;) {
    s[static_cast<std::size_t>(d)] = step;
    step *= view.shape[d];
  }
  return s;
}

// Elements [first, end) of the row-major order into out[first, end): the multi-index of `first`, then runs
// along the last axis with a carry into the outer ones.
template <class Kind, bool kSwap>
void convert_range(const Walk& walk, const std::byte* base, double* out, std::uint64_t first,
                   std::uint64_t end) noexcept {
  const std::size_t rank = walk.extent.size();
  std::uint64_t index[PyBUF_MAX_NDIM];
  std::ptrdiff_t at = 0;
  std::uint64_t rest = first;
  for (std::size_t d = rank; d-- > 0;) {
    index[d] = rest % walk.extent[d];
    rest /= walk.extent[d];
    at += static_cast<std::ptrdiff_t>(index[d]) * walk.stride[d];
  }
  const std::size_t last = rank - 1;
  const std::ptrdiff_t step = walk.stride[last];
  std::uint64_t pos = first;
  while (pos < end) {
    const std::uint64_t run = std::min(end - pos, walk.extent[last] - index[last]);
    convert_run<Kind, kSwap>(base + at, step, run, out + pos);
    pos += run;
    index[last] += run;
    at += static_cast<std::ptrdiff_t>(run) * step;
    for (std::size_t d = last; d > 0 && index[d] == walk.extent[d]; --d) {
      at -= static_cast<std::ptrdiff_t>(walk.extent[d]) * walk.stride[d];
      index[d] = 0;
      ++index[d - 1];
      at += walk.stride[d - 1];
    }
  }
}

// Conversions of at least this many elements run with the interpreter lock released and are shared out to the
// workers in chunks of kChunkElements, claimed as the matrix kernels claim their tiles: each thread first takes
// the chunks of the run that belongs to the processor it is on (a conversion repeated on the same array reads
// them where the last one left them), then what is left of the others; a worker that wakes late takes fewer, and
// none is waited for once the chunks are gone. (10^6 doubles on 8 cores, best of 15: fixed parts of 2^16
// elements 105-130 us a call, chunks of 2^15 claimed in order 97-101 us, claimed from home runs 71-89 us, the
// calling thread alone about 600 us; below 2^16 elements releasing the lock and waking workers costs more than
// it saves.)
constexpr std::uint64_t kUnlockedElements = std::uint64_t{1} << 16;
constexpr std::uint64_t kChunkElements = std::uint64_t{1} << 15;

template <class Kind, bool kSwap>
void convert_all(const Walk& walk, const std::byte* base, double* out, std::uint64_t n) {
  const auto range = [&](std::uint64_t first, std::uint64_t end) noexcept {
    convert_range<Kind, kSwap>(walk, base, out, first, end);
  };
  if (n < kUnlockedElements) return range(0, n);
  // The view holds the exporter's memory in place, and nothing here touches a Python object (a thread that writes
  // the array meanwhile races with this read as with any other reader of its memory).
  // A runtime that refuses the work (after shutdown(), also one that lands while this call hands the chunks out)
  // leaves the chunks nobody took to the calling thread: a tensor is made whatever the runtime's state.
  run_unlocked([&] {
    const std::uint64_t chunks = (n - 1) / kChunkElements + 1;
    zuna::detail::for_each_claimed_tile(
        chunks, n, [&](std::uint64_t i) { range(i * kChunkElements, std::min(n, (i + 1) * kChunkElements)); },
        /*one_per_worker=*/true, zuna::detail::Refused::run_here);
  });
}

// ---- formats -------------------------------------------------------------------------------------------------

enum class Element : std::uint8_t {
  i8, i16, i32, i64, u8, u16, u32, u64, f16, f32, f64, flong, boolean,
  complex, text, bytes,  // not numbers: refused
  other,                 // not read through the buffer
};

constexpr bool kLittle = std::endian::native == std::endian::little;

Element signed_of(std::size_t size) {
  switch (size) {
    case 1: return Element::i8;
    case 2: return Element::i16;
    case 4: return Element::i32;
    case 8: return Element::i64;
    default: return Element::other;
  }
}

Element unsigned_of(std::size_t size) {
  switch (size) {
    case 1: return Element::u8;
    case 2: return Element::u16;
    case 4: return Element::u32;
    case 8: return Element::u64;
    default: return Element::other;
  }
}

struct Format {
  Element element = Element::other;
  bool swap = false;  // the elements' bytes are in the other order
};

// The element of a struct-module format of one item, checked against the exporter's item size.
Format parse_format(const char* format, Py_ssize_t itemsize) {
  Format f;
  if (format == nullptr) format = "B";  // the protocol's meaning of an absent format
  bool native = true;
  switch (*format) {
    case '@':
    case '^': ++format; break;  // native, '^' without alignment (numpy's unaligned arrays of native kinds)
    case '=': native = false; ++format; break;
    case '<': native = false; f.swap = !kLittle; ++format; break;
    case '>':
    case '!': native = false; f.swap = kLittle; ++format; break;
    default: break;
  }
  // Kinds that are not numbers are known by their code whatever the count before it ("3w", "5s"). 'Z' before a
  // float code is a complex number; alone it is ctypes' pointer to a wide string, whose elements (str or None) are
  // read one by one.
  const char* code = format;
  while (*code >= '0' && *code <= '9') ++code;
  if (*code == 'Z') {
    const bool complex = code[1] != '\0' && std::strchr("efdg", code[1]) != nullptr && code[2] == '\0';
    return {complex ? Element::complex : Element::other, false};
  }
  if ((*code == 'w' || *code == 'u') && code[1] == '\0') return {Element::text, false};
  if ((*code == 's' || *code == 'p' || *code == 'c') && code[1] == '\0') return {Element::bytes, false};
  if (format[0] == '\0' || format[1] != '\0') return f;  // a count, a record, several items: not read here

  // An integer's width is the exporter's item size: the struct module gives one code different sizes in native
  // and standard formats (a native "l" is a C long, "<l" always 4 bytes), and the item size says which is meant.
  Element e = Element::other;
  std::size_t size = static_cast<std::size_t>(itemsize);
  const char c = format[0];
  if (c == 'b' || c == 'h' || c == 'i' || c == 'l' || c == 'q' || c == 'n') {
    e = signed_of(size);
  } else if (c == 'B' || c == 'H' || c == 'I' || c == 'L' || c == 'Q' || c == 'N') {
    e = unsigned_of(size);
  } else if (c == 'e' && size == 2) {
    e = Element::f16;
  } else if (c == 'f' && size == 4) {
    e = Element::f32;
  } else if (c == 'd' && size == 8) {
    e = Element::f64;
  } else if (c == 'g' && native && size == sizeof(long double)) {
    e = sizeof(long double) == sizeof(double) ? Element::f64 : Element::flong;
  } else if (c == '?' && size == 1) {
    e = Element::boolean;
  }
  if (e == Element::other) return {Element::other, false};
  f.element = e;
  if (size == 1) f.swap = false;
  return f;
}

// One instantiation per element kind and byte order.
template <class Kind>
void convert_kind(bool swap, const Walk& walk, const std::byte* base, double* out, std::uint64_t n) {
  if (swap && !std::is_same_v<Kind, LongDouble>) return convert_all<Kind, true>(walk, base, out, n);
  convert_all<Kind, false>(walk, base, out, n);
}

void convert(Format f, const Walk& walk, const std::byte* base, double* out, std::uint64_t n) {
  switch (f.element) {
    case Element::i8: return convert_kind<Plain<std::int8_t>>(f.swap, walk, base, out, n);
    case Element::i16: return convert_kind<Plain<std::int16_t>>(f.swap, walk, base, out, n);
    case Element::i32: return convert_kind<Plain<std::int32_t>>(f.swap, walk, base, out, n);
    case Element::i64: return convert_kind<Plain<std::int64_t>>(f.swap, walk, base, out, n);
    case Element::u8: return convert_kind<Plain<std::uint8_t>>(f.swap, walk, base, out, n);
    case Element::u16: return convert_kind<Plain<std::uint16_t>>(f.swap, walk, base, out, n);
    case Element::u32: return convert_kind<Plain<std::uint32_t>>(f.swap, walk, base, out, n);
    case Element::u64: return convert_kind<Plain<std::uint64_t>>(f.swap, walk, base, out, n);
    case Element::f16: return convert_kind<Half>(f.swap, walk, base, out, n);
    case Element::f32: return convert_kind<Plain<float>>(f.swap, walk, base, out, n);
    case Element::f64: return convert_kind<Plain<double>>(f.swap, walk, base, out, n);
    case Element::flong: return convert_kind<LongDouble>(f.swap, walk, base, out, n);
    case Element::boolean: return convert_kind<Bool8>(f.swap, walk, base, out, n);
    default: invariant_failure("buffer input: element kind without a conversion");
  }
}

// The error the sequence route raises for the first element of a kind that is not a number: its float
// conversion's own, got from a value of the same Python type.
Error refused(Element e) {
  PyObject* sample = nullptr;
  if (e == Element::complex) sample = PyComplex_FromDoubles(0.0, 0.0);
  else if (e == Element::text) sample = PyUnicode_FromStringAndSize("", 0);
  else sample = PyBytes_FromStringAndSize("", 0);
  if (sample == nullptr) return Error::fetch();
  Ref held = Ref::steal(sample);
  auto v = to_f64(held.get());
  if (v.ok()) return type_error("buffer input: a value that is not a number converted to float");
  return std::move(v).error();
}

// Whether `o` is a complex number of a class that converts to float. Python's complex does not (and the
// interpreter's error is kept), numpy's complex scalars do, dropping the imaginary part with only a warning:
// complex128 is a subclass of complex, complex64 and clongdouble register as numbers.Complex without being
// numbers.Real. Only classes with `__complex__` are asked, so real numbers of other classes pass at the cost of
// one lookup in their class (the interpreter's type cache: it neither fails nor allocates).
Outcome<bool> is_complex_number(PyObject* o) {
  if (PyComplex_Check(o)) return true;
  // These live as long as the process (made once, under the interpreter lock).
  static PyObject* dunder = nullptr;
  static PyObject* complex_class = nullptr;
  static PyObject* real_class = nullptr;
  if (dunder == nullptr) {
    dunder = PyUnicode_InternFromString("__complex__");
    if (dunder == nullptr) return Error::fetch();
  }
  if (_PyType_Lookup(Py_TYPE(o), dunder) == nullptr) return false;
  if (complex_class == nullptr) {
    Ref numbers = Ref::steal(PyImport_ImportModule("numbers"));
    if (!numbers) return Error::fetch();
    Ref c = Ref::steal(PyObject_GetAttrString(numbers.get(), "Complex"));
    if (!c) return Error::fetch();
    Ref r = Ref::steal(PyObject_GetAttrString(numbers.get(), "Real"));
    if (!r) return Error::fetch();
    real_class = r.release();
    complex_class = c.release();
  }
  const int is_complex = PyObject_IsInstance(o, complex_class);
  if (is_complex <= 0) return is_complex == 0 ? Outcome<bool>(false) : Outcome<bool>(Error::fetch());
  const int is_real = PyObject_IsInstance(o, real_class);
  if (is_real < 0) return Error::fetch();
  return is_real == 0;
}

// Holds an exported buffer until the end of the scope (the lock is held whenever a scope ends).
struct HeldView {
  Py_buffer view{};
  bool held = false;
  void release() {
    if (held) PyBuffer_Release(&view);
    held = false;
  }
  ~HeldView() { release(); }
};

// Whether a failed request says only that this form cannot be had (the object is then read another way); a
// MemoryError and exceptions that are not errors travel on.
bool only_refused() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyErr_Clear();
  return true;
}

// The exporter's `tolist` method, or nothing when it has none.
Outcome<Ref> tolist_method(PyObject* data) {
  static PyObject* name = nullptr;  // lives as long as the process
  if (name == nullptr) {
    name = PyUnicode_InternFromString("tolist");
    if (name == nullptr) return Error::fetch();
  }
  Ref method = Ref::steal(PyObject_GetAttr(data, name));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Error::fetch();
    PyErr_Clear();
  }
  return method;
}

// What to read when the buffer does not give the values: what `tolist` gives, the exporter's method (numpy's
// arrays and scalars, memoryviews, array.array) or nothing; without it the one element of a 0-d sequence; else
// the object itself as a sequence.
Outcome<BufferInput> read_instead(PyObject* data, const Ref& tolist, bool no_dimensions) {
  BufferInput result;
  if (tolist) {
    Ref listed = Ref::steal(PyObject_CallNoArgs(tolist.get()));
    if (!listed) return Error::fetch();
    result.use = BufferInput::Use::element;
    result.element = std::move(listed);
    return result;
  }
  if (no_dimensions && PySequence_Check(data)) {
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return Error::fetch();
    Ref element = Ref::steal(PyObject_GetItem(data, empty.get()));
    if (!element) {
      if (!only_refused()) return Error::fetch();
      return result;
    }
    result.use = BufferInput::Use::element;
    result.element = std::move(element);
  }
  return result;
}

}  // namespace

Outcome<double> number_value(PyObject* o) {
  if (!PyFloat_Check(o) && !PyLong_Check(o)) {
    ORLIX_PY_LET(complex, is_complex_number(o));
    if (*complex) return refused(Element::complex);
  }
  return to_f64(o);
}

Outcome<BufferInput> read_buffer_input(PyObject* data) {
  BufferInput result;
  HeldView held;
  if (PyObject_GetBuffer(data, &held.view, PyBUF_RECORDS_RO) != 0) {
    // An exporter that cannot give this form, or will not export its kind (numpy's datetime arrays).
    if (!only_refused()) return Error::fetch();
    ORLIX_PY_LET(tolist, tolist_method(data));
    return read_instead(data, *tolist, false);
  }
  held.held = true;
  const Py_buffer& view = held.view;
  // The exporter's own code runs for the other reading only once its buffer is given back.
  const auto instead = [&](bool no_dimensions) -> Outcome<BufferInput> {
    held.release();
    ORLIX_PY_LET(tolist, tolist_method(data));
    return read_instead(data, *tolist, no_dimensions);
  };
  // Layouts beyond what the protocol allows, or with sub-offsets, which this reader does not follow.
  if (view.suboffsets != nullptr || view.ndim < 0 || view.ndim > PyBUF_MAX_NDIM || view.itemsize <= 0 ||
      (view.ndim > 0 && view.shape == nullptr))
    return instead(false);
  for (int d = 0; d < view.ndim; ++d) {
    if (view.shape[d] < 0) return instead(false);
  }

  const Format format = parse_format(view.format, view.itemsize);
  if (format.element == Element::other) return instead(view.ndim == 0);
  // An object without items whose buffer has dimensions exports its raw memory, not its values (numpy's datetime
  // and timedelta scalars give their 8 bytes): its `tolist()` tells the values, when it has one.
  if (view.ndim > 0 && !PySequence_Check(data)) {
    ORLIX_PY_LET(tolist, tolist_method(data));
    if (*tolist) {
      held.release();
      return read_instead(data, *tolist, false);
    }
  }

  // The shape up to its first extent 0, as nested lists give it; none at all reads as one number.
  ShapeVec shape;
  if (view.ndim == 0) shape.push_back(1);
  for (int d = 0; d < view.ndim; ++d) {
    shape.push_back(static_cast<std::uint64_t>(view.shape[d]));
    if (view.shape[d] == 0) break;
  }
  std::uint64_t n = 0;
  // An exporter whose strides repeat elements (numpy's broadcast views) may count more elements than 64 bits
  // hold: refused below as a buffer that cannot be allocated.
  const bool counted = checked_product(shape.span(), n);

  if (format.element == Element::complex || format.element == Element::text || format.element == Element::bytes) {
    if (counted && n == 0) {
      result.values = orlix::TensorData::uninit(std::move(shape));
      result.use = BufferInput::Use::values;
      return result;
    }
    return refused(format.element);
  }

  orlix::TensorData values = orlix::TensorData::uninit(std::move(shape));  // the allocation failure when too large
  if (n != 0) {
    std::vector<Py_ssize_t> strides_c;
    Py_buffer walked = view;
    if (walked.strides == nullptr) {
      strides_c = c_strides(view);
      walked.strides = strides_c.data();
    }
    const Walk walk(walked);
    convert(format, walk, static_cast<const std::byte*>(view.buf), values.mut_elements().data(), n);
  }
  result.values = std::move(values);
  result.use = BufferInput::Use::values;
  return result;
}

}  // namespace orlix::py
