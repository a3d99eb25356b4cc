#include "python/class_type.hpp"

#include "base/failure.hpp"
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

#include "python/arguments.hpp"

namespace orlix::py {

PyTypeObject* create_type_object(ClassDef& def) {
  if (def.type != nullptr) return def.type;
  std::string doc;
  if (def.text_signature != nullptr) {
    doc.append(def.name).append(def.text_signature).append("\n--\n\n");
  }
  doc.append(def.doc);
  if (doc.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
    return nullptr;
  }
  def.composed_doc = std::move(doc);

  std::size_t n = 0;
  bool traversed = false;  // a class with a traversal slot takes part in the cyclic collector
  for (; def.slots[n].slot != 0; ++n) traversed = traversed || def.slots[n].slot == Py_tp_traverse;
  std::vector<PyType_Slot> slots(def.slots, def.slots + n);
  slots.push_back({Py_tp_doc, const_cast<char*>(def.composed_doc.c_str())});
  if (def.method_groups != nullptr) {
    def.merged_methods.clear();
    for (PyMethodDef* const* group = def.method_groups; *group != nullptr; ++group) {
      for (PyMethodDef* row = *group; row->ml_name != nullptr; ++row) def.merged_methods.push_back(*row);
    }
    def.merged_methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, def.merged_methods.data()});
  }
  slots.push_back({0, nullptr});

  // tp_name points into the PyType_Spec's name for heap types, so the name lives as long as the process.
  auto* qualified = new std::string(std::string("pyorlix.") + def.name);
  const unsigned int flags =
      Py_TPFLAGS_DEFAULT | (def.subclassable ? Py_TPFLAGS_BASETYPE : 0) | (traversed ? Py_TPFLAGS_HAVE_GC : 0);
  PyType_Spec spec{qualified->c_str(), def.basicsize, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    delete qualified;
    return nullptr;
  }
  def.type = reinterpret_cast<PyTypeObject*>(type);
  return def.type;
}

PyTypeObject* type_object(ClassDef& def) {
  if (def.type != nullptr) return def.type;
  if (create_type_object(def) != nullptr) return def.type;
  PyErr_Print();
  orlix::invariant_failure(std::string("failed to create type object for ") + def.name);
}

bool detail::is_instance_slow(PyObject* object, ClassDef& def) {
  PyTypeObject* type = type_object(def);
  return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

Error conversion_error_for(PyObject* object, const char* class_name) { return conversion_error(object, class_name); }

namespace {

// The references waiting to be released by the outermost `release_references` running on this thread, or null
// when none runs. The lock is held throughout, so one queue per thread.
thread_local std::deque<Ref>* t_release_queue = nullptr;

}  // namespace

void release_references(std::vector<Ref>&& references) noexcept {
  if (references.empty()) return;
  if (t_release_queue != nullptr) {
    for (Ref& r : references) t_release_queue->push_back(std::move(r));
    references.clear();
    return;
  }
  std::deque<Ref> queue(std::make_move_iterator(references.begin()), std::make_move_iterator(references.end()));
  references.clear();
  t_release_queue = &queue;
  while (!queue.empty()) {
    Ref r = std::move(queue.front());
    queue.pop_front();
    r.reset();  // may append the references of an object it frees
  }
  t_release_queue = nullptr;
}

void detail::collector_mismatch(PyTypeObject* type, bool payload_holds_references) {
  orlix::invariant_failure(std::string(type->tp_name) +
                           (payload_holds_references ? ": payload holds Python references but the class has no "
                                                       "traversal slot"
                                                     : ": class has a traversal slot but its payload lists no "
                                                       "references"));
}

Outcome<Ref> alloc_object(PyTypeObject* type) {
  allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* o = alloc(type, 0);
  if (o == nullptr) return Error::fetch();
  return Ref::steal(o);
}

Outcome<Ref> call_with_tuple(FastBody body, PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return Error::fetch();
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  return body(self, flat.data(), n, kwnames.get());
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

}  // namespace orlix::py
