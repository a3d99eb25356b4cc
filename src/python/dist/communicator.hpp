// The method frame shared by `TcpCommunicator` and `LocalCommunicator`: the same nine methods, signatures and doc
// strings over two backends.
//
// Every collective method, in order:
//   1. binds its arguments by name;
//   2. borrows `self` shared;
//   3. takes `tensor`: gather and all_gather borrow it shared for the whole call; the others only check its type
//      here and borrow it exclusively once the other arguments are converted (RuntimeError "Already borrowed");
//   4. converts `output` / `input` (a sequence of Tensors, not a str) and `root` (an unsigned 64-bit int);
//   5. checks the list length against the world size (ValueError): all_gather on every rank, gather and scatter
//      on the root only; nothing has been sent yet;
//   6. clones the tensor values (storage shared, no element copied), each list item under a momentary shared
//      borrow (PanicException "Already mutably borrowed..." for an item borrowed exclusively);
//   7. runs the collective on the clones with the interpreter lock released;
//   8. with the lock held again, replaces the value of `tensor` (all_reduce, broadcast, reduce, scatter) or of
//      each output item (all_gather, gather on the root), each under a momentary exclusive borrow
//      (PanicException "Already borrowed..." stops the write-back at that item).
// Only shape, strides, offset and storage of a tensor are replaced; its grad slot and grad_fn stay. Because the
// collective writes through copy-on-write, a tensor that receives data ends with a buffer of its own, and a
// failure leaves every Python tensor as it was.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dist/interrupt.hpp"
#include "python/arguments.hpp"
#include "python/boundary.hpp"
#include "python/borrow.hpp"
#include "python/class_type.hpp"
#include "python/objects.hpp"
#include "python/tensor/tensor_object.hpp"

namespace orlix::py::dist_frame {

// Backend requirements (see tcp_communicator.cpp and local_communicator.cpp):
//   using Payload; static ClassDef& def();
//   using Handle; static Handle handle(const Payload&);    a reference that keeps the cluster alive
//   static std::uint64_t rank(const Handle&), size(const Handle&);
//   static void barrier(Handle&), all_reduce(Handle&, TensorData&),
//     broadcast(Handle&, TensorData&, u64), reduce(Handle&, TensorData&, u64),
//     all_gather(Handle&, const TensorData&, std::span<TensorData>),
//     gather(Handle&, const TensorData&, std::span<TensorData>, u64),
//     scatter(Handle&, TensorData&, std::span<const TensorData>, u64);
//   static void recycle(Handle&, StorageRef&&);          the buffer a written tensor gave up
//   static constexpr const char* kNames[9];                "Class.rank", ..., "Class.scatter" in table order

enum Method : int { kRank, kSize, kBarrier, kAllReduce, kBroadcast, kAllGather, kReduce, kGather, kScatter };

inline constexpr const char* kTensor[] = {"tensor"};
inline constexpr const char* kTensorRoot[] = {"tensor", "root"};
inline constexpr const char* kTensorOutput[] = {"tensor", "output"};
inline constexpr const char* kTensorOutputRoot[] = {"tensor", "output", "root"};
inline constexpr const char* kTensorInputRoot[] = {"tensor", "input", "root"};

template <class B>
struct Signatures {
  static constexpr FunctionSignature all_reduce{B::kNames[kAllReduce], kTensor, 1, 1};
  static constexpr FunctionSignature broadcast{B::kNames[kBroadcast], kTensorRoot, 2, 2};
  static constexpr FunctionSignature all_gather{B::kNames[kAllGather], kTensorOutput, 2, 2};
  static constexpr FunctionSignature reduce{B::kNames[kReduce], kTensorRoot, 2, 2};
  static constexpr FunctionSignature gather{B::kNames[kGather], kTensorOutputRoot, 3, 3};
  static constexpr FunctionSignature scatter{B::kNames[kScatter], kTensorInputRoot, 3, 3};
};

// The collectives' waits' check on a thread that released the lock: runs the due signal handlers, and reports an
// interrupt once one of them raised (its exception is kept for the call to raise).
class SignalCheck final : public orlix::dist::InterruptCheck {
 public:
  bool interrupted() override {
    if (!raised_) raised_ = signal_exception_unlocked();
    return raised_.has_value();
  }
  PythonException exception() && { return PythonException(std::move(*raised_)); }

 private:
  std::optional<Error> raised_;
};

// Runs the waiting work of one call (with the lock released) so that a signal handler that raises stops its
// waits; the call then raises the handler's exception.
template <class Work>
void interruptible(Work&& work) {
  SignalCheck check;
  orlix::dist::InterruptScope scope(check);
  try {
    std::forward<Work>(work)();
  } catch (const orlix::dist::Interrupted&) {
    throw std::move(check).exception();
  }
}

// A new list of objects of `def`'s class, one per payload, in order (the cluster constructors' results).
template <class Payload>
Outcome<Ref> object_list(ClassDef& def, std::vector<Payload> payloads) {
  std::vector<Ref> items;
  items.reserve(payloads.size());
  for (Payload& p : payloads) {
    ORLIX_PY_LET(obj, create_object(def, std::move(p)));
    items.push_back(std::move(*obj));
  }
  return list_from_objects(std::move(items));
}

// Type check of the `tensor` argument without a borrow.
inline Outcome<PyObject*> extract_arg_tensor(PyObject* o) {
  if (!is_tensor(o)) return conversion_error(o, "Tensor");
  return o;
}

// The values of list items, each cloned under a momentary shared borrow.
inline std::vector<orlix::TensorData> clone_items(const std::vector<Ref>& items) {
  std::vector<orlix::TensorData> out;
  out.reserve(items.size());
  for (const Ref& item : items) out.push_back(TensorRef::momentary(item.get())->data);
  return out;
}

// Replaces the value of each item in order, each under a momentary exclusive borrow.
inline void write_items(const std::vector<Ref>& items, std::vector<orlix::TensorData>& values) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    TensorMut t = TensorMut::momentary(items[i].get());
    t->data = std::move(values[i]);
  }
}

inline Error length_error(const char* what, std::size_t got, std::uint64_t size, const char* tail) {
  return value_error(std::string(what) + " list length (" + std::to_string(got) +
                     ") must equal communicator size (" + std::to_string(size) + ")" + tail);
}

template <class B>
Outcome<Ref> rank(PyObject* self) {
  ORLIX_PY_LET(c, (extract_ref<typename B::Payload>(self, B::def())));
  return py_int(B::rank(B::handle(**c)));
}

template <class B>
Outcome<Ref> size(PyObject* self) {
  ORLIX_PY_LET(c, (extract_ref<typename B::Payload>(self, B::def())));
  return py_int(B::size(B::handle(**c)));
}

template <class B>
Outcome<Ref> barrier(PyObject* self) {
  ORLIX_PY_LET(c, (extract_ref<typename B::Payload>(self, B::def())));
  typename B::Handle h = B::handle(**c);
  run_unlocked([&] { B::barrier(h); });
  return Ref::borrow(Py_None);
}

// all_reduce, broadcast, reduce: one tensor, borrowed exclusively, written back on every rank.
template <class B, const FunctionSignature& Sig, bool HasRoot, void (*Op)(typename B::Handle&, orlix::TensorData&,
                                                                          std::uint64_t)>
Outcome<Ref> in_place(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(Sig);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(c, (extract_ref<typename B::Payload>(self, B::def())));
  ORLIX_PY_LET(obj, a.convert(0, extract_arg_tensor));
  std::uint64_t root = 0;
  if constexpr (HasRoot) {
    ORLIX_PY_LET(r, a.convert(1, to_u64));
    root = *r;
  }
  ORLIX_PY_LET(tensor, extract_mut_Tensor(*obj));
  orlix::TensorData value = (*tensor)->data;
  typename B::Handle h = B::handle(**c);
  run_unlocked([&] { Op(h, value, root); });
  std::swap((*tensor)->data, value);
  // The buffer the tensor had may serve the next large call's result (when nothing else refers to it).
  B::recycle(h, std::move(value.storage));
  return Ref::borrow(Py_None);
}

template <class B>
void all_reduce_op(typename B::Handle& h, orlix::TensorData& t, std::uint64_t) {
  B::all_reduce(h, t);
}

template <class B>
Outcome<Ref> all_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return in_place<B, Signatures<B>::all_reduce, false, &all_reduce_op<B>>(self, args, nargs, kwnames);
}
template <class B>
Outcome<Ref> broadcast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return in_place<B, Signatures<B>::broadcast, true, &B::broadcast>(self, args, nargs, kwnames);
}
template <class B>
Outcome<Ref> reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return in_place<B, Signatures<B>::reduce, true, &B::reduce>(self, args, nargs, kwnames);
}

// all_gather and gather: `tensor` borrowed shared, the outputs written back (gather: on the root only).
template <class B, bool Rooted>
Outcome<Ref> gathering(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(Rooted ? Signatures<B>::gather : Signatures<B>::all_gather);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(c, (extract_ref<typename B::Payload>(self, B::def())));
  ORLIX_PY_LET(tensor, a.convert(0, extract_ref_Tensor));
  ORLIX_PY_LET(output, a.convert(1, extract_tensor_list));
  typename B::Handle h = B::handle(**c);
  const std::uint64_t me = B::rank(h), n = B::size(h);
  std::uint64_t root = 0;
  if constexpr (Rooted) {
    ORLIX_PY_LET(r, a.convert(2, to_u64));
    root = *r;
    if (me == root && output->size() != n) return length_error("Output", output->size(), n, " on root");
  } else if (output->size() != n) {
    return length_error("Output", output->size(), n, "");
  }
  orlix::TensorData input = (*tensor)->data;
  std::vector<orlix::TensorData> outs = clone_items(*output);
  run_unlocked([&] {
    if constexpr (Rooted) B::gather(h, input, outs, root);
    else B::all_gather(h, input, outs);
  });
  if (!Rooted || me == root) write_items(*output, outs);
  return Ref::borrow(Py_None);
}

template <class B>
Outcome<Ref> all_gather(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gathering<B, false>(self, args, nargs, kwnames);
}
template <class B>
Outcome<Ref> gather(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return gathering<B, true>(self, args, nargs, kwnames);
}

template <class B>
Outcome<Ref> scatter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(Signatures<B>::scatter);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(c, (extract_ref<typename B::Payload>(self, B::def())));
  ORLIX_PY_LET(obj, a.convert(0, extract_arg_tensor));
  ORLIX_PY_LET(input, a.convert(1, extract_tensor_list));
  ORLIX_PY_LET(root, a.convert(2, to_u64));
  ORLIX_PY_LET(tensor, extract_mut_Tensor(*obj));
  typename B::Handle h = B::handle(**c);
  const std::uint64_t n = B::size(h);
  if (B::rank(h) == *root && input->size() != n) return length_error("Input", input->size(), n, " on root");
  orlix::TensorData target = (*tensor)->data;
  const std::vector<orlix::TensorData> ins = clone_items(*input);
  run_unlocked([&] { B::scatter(h, target, ins, *root); });
  std::swap((*tensor)->data, target);
  B::recycle(h, std::move(target.storage));
  return Ref::borrow(Py_None);
}

// The method table, in the classes' order.
template <class B>
PyMethodDef methods[] = {
    noarg_method<rank<B>>("rank", "rank($self)\n--\n\nGet the rank of the current process within the process group."),
    noarg_method<size<B>>("size", "size($self)\n--\n\nGet the total number of processes in the process group."),
    noarg_method<barrier<B>>(
        "barrier",
        "barrier($self)\n--\n\nSynchronize all ranks in the process group (blocking barrier, releasing GIL)."),
    fast_method<all_reduce<B>>(
        "all_reduce",
        "all_reduce($self, tensor)\n--\n\nReduce and distribute a tensor to all processes in-place (releasing GIL)."),
    fast_method<broadcast<B>>("broadcast",
                              "broadcast($self, tensor, root)\n--\n\nBroadcast a tensor from the root process rank "
                              "to all other processes in-place (releasing GIL)."),
    fast_method<all_gather<B>>("all_gather",
                               "all_gather($self, tensor, output)\n--\n\nGather tensors from all processes into a "
                               "list of output tensors (releasing GIL)."),
    fast_method<reduce<B>>("reduce",
                           "reduce($self, tensor, root)\n--\n\nReduce a tensor from all processes to a single root "
                           "process in-place (releasing GIL)."),
    fast_method<gather<B>>("gather",
                           "gather($self, tensor, output, root)\n--\n\nGather tensors from all processes into a "
                           "single slice on the root process (releasing GIL)."),
    fast_method<scatter<B>>("scatter",
                            "scatter($self, tensor, input, root)\n--\n\nScatter a slice of tensors from the root "
                            "process to all processes in-place (releasing GIL)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py::dist_frame
