// The `StateDict` class: construction, insert, get and the text form. The trip to and from an archive file joins
// the class with the archive (its `save` and static `load` rows).
#include "python/state_dict.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "archive/state_archive.hpp"
#include "python/arguments.hpp"
#include "python/fields.hpp"
#include "python/objects.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py {
namespace {

constexpr const char* kNoParams[] = {nullptr};
constexpr FunctionSignature kNew{"StateDict.__new__", kNoParams, 0, 0};

Outcome<Ref> state_dict_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  ORLIX_PY_TRY(extract_arguments(kNew, args, nargs, kwnames, slots));
  return create_py_object_StateDict(orlix::NamedTensorMap());
}

// insert(name, tensor): the tensor's value (shape, strides and offset copied, storage shared; no grad slot, no
// grad_fn) under a copy of the name, replacing an entry of the same name.
constexpr const char* kInsertParams[] = {"name", "tensor"};
constexpr FunctionSignature kInsert{"StateDict.insert", kInsertParams, 2, 2};

Outcome<Ref> insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kInsert);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(dict, extract_mut<PyStateDict>(self));
  ORLIX_PY_LET(name, a.convert(0, to_string));
  ORLIX_PY_LET(tensor, a.convert(1, extract_ref_Tensor));
  orlix::insert_named_tensor((*dict)->map, *name, (*tensor)->data);
  return Ref::borrow(Py_None);
}

// get(name): a new Tensor over the stored value (same view, shared storage, no history), or None.
constexpr const char* kGetParams[] = {"name"};
constexpr FunctionSignature kGet{"StateDict.get", kGetParams, 1, 1};

Outcome<Ref> get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kGet);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(dict, extract_ref<PyStateDict>(self));
  ORLIX_PY_LET(name, a.convert(0, to_string));
  auto it = (*dict)->map.find(std::string_view(*name));
  if (it == (*dict)->map.end()) return Ref::borrow(Py_None);
  return create_py_object_Tensor(plain_var(it->second));
}

// save(path): writes the map to the archive file at `path`, replacing it atomically. Content and limit problems
// raise OSError with the archive's message; file-system problems the OSError subclass of their kind, with the
// error number and the path where the failure concerns one.
constexpr const char* kPathParams[] = {"path"};
constexpr FunctionSignature kSave{"StateDict.save", kPathParams, 1, 1};
constexpr FunctionSignature kLoad{"load", kPathParams, 1, 1};

Error archive_error(orlix_archive::ArchiveError e) {
  if (e.os_code != 0) return path_error_to_python(e.os_code, e.message, e.path);
  return io_error_to_python(e.kind, std::move(e.message));
}

Outcome<Ref> save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kSave);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(dict, extract_ref<PyStateDict>(self));
  ORLIX_PY_LET(path, a.convert(0, to_string));
  auto saved = orlix_archive::save_state_archive((*dict)->map, *path);
  if (!saved) return archive_error(std::move(saved).error());
  return Ref::borrow(Py_None);
}

// load(path), static: a new StateDict holding the tensors of the archive file at `path`.
Outcome<Ref> load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kLoad);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(path, a.convert(0, to_string));
  auto loaded = orlix_archive::load_state_archive(*path);
  if (!loaded) return archive_error(std::move(loaded).error());
  return create_py_object_StateDict(std::move(*loaded));
}

// A key as the text form shows it: in double quotes, with backslash escapes for '"', '\', tab, carriage return
// and line feed, and \u{hex} for the other control characters (C0, DEL and C1).
void append_quoted(std::string& out, std::string_view key) {
  auto hex = [&out](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  };
  out += '"';
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(key[i + 1]) <= 0x9f) {
      hex(static_cast<unsigned char>(key[++i]));  // U+0080..U+009F, two bytes in UTF-8
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

PyObject* state_dict_repr(PyObject* self) noexcept {
  return call_boundary([&]() -> Outcome<Ref> {
    ORLIX_PY_LET(dict, extract_ref<PyStateDict>(self));
    std::string text = "StateDict(keys=[";
    bool first = true;
    for (const auto& entry : (*dict)->map) {
      if (!first) text += ", ";
      first = false;
      append_quoted(text, entry.first);
    }
    text += "])";
    return py_str(text);
  });
}

PyMethodDef state_dict_methods[] = {
    fast_method<insert>("insert", "insert($self, name, tensor)\n--\n\nAdds or replaces the entry name."),
    fast_method<get>("get", "get($self, name)\n--\n\nThe tensor stored under name."),
    fast_method<save>("save", "save($self, path)\n--\n\nWrites the entries to an archive file at path."),
    static_method<load>("load", "load(path)\n--\n\nReads the archive file at path into a new StateDict."),
    kMethodEnd,
};

PyType_Slot state_dict_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<state_dict_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyStateDict>)},
    {Py_tp_repr, reinterpret_cast<void*>(&state_dict_repr)},
    {Py_tp_str, reinterpret_cast<void*>(&state_dict_repr)},
    {Py_tp_methods, state_dict_methods},
    {0, nullptr},
};

}  // namespace

ClassDef state_dict_class{
    "StateDict",
    "()",
    "Python-exposed StateDict class wrapping weight/bias checkpoints.",
    static_cast<int>(sizeof(Instance<PyStateDict>)),
    state_dict_slots,
};

}  // namespace orlix::py
