// `LocalCommunicator`, `create_local_cluster` and `synchronize_gradients`: the in-process cluster in Python hands.
//
// The class has no constructor; `create_local_cluster(n)` returns its n objects, one per rank, and each rank's
// Python thread calls the collectives on its own object (the interpreter lock is released while a rank waits for
// the others). `synchronize_gradients(params, comm)` averages the gradients of a parameter list across the ranks.
// A rank whose wait is interrupted by a signal handler that raises (Ctrl-C) raises that exception and aborts the
// cluster, so the other ranks fail at once and later collectives on it fail.
#include <span>
#include <vector>

#include "dist/gradients.hpp"
#include "dist/local.hpp"
#include "python/dist/communicator.hpp"
#include "python/tables.hpp"

namespace orlix::py {
namespace {

struct PyLocalCommunicator {
  orlix::dist::LocalCommunicator comm;
};

struct LocalBackend {
  using Payload = PyLocalCommunicator;
  using Handle = orlix::dist::LocalCommunicator;
  static ClassDef& def() { return local_communicator_class; }
  static Handle handle(const Payload& p) { return p.comm; }
  static std::uint64_t rank(const Handle& h) { return h.rank; }
  static std::uint64_t size(const Handle& h) { return h.world_size; }
  static void barrier(Handle& h) {
    dist_frame::interruptible([&] { orlix::dist::local_barrier(h); });
  }
  static void all_reduce(Handle& h, orlix::TensorData& t) {
    dist_frame::interruptible([&] { orlix::dist::local_all_reduce(h, t); });
  }
  static void broadcast(Handle& h, orlix::TensorData& t, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::local_broadcast(h, t, root); });
  }
  static void reduce(Handle& h, orlix::TensorData& t, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::local_reduce(h, t, root); });
  }
  static void all_gather(Handle& h, const orlix::TensorData& t, std::span<orlix::TensorData> out) {
    dist_frame::interruptible([&] { orlix::dist::local_all_gather(h, t, out); });
  }
  static void gather(Handle& h, const orlix::TensorData& t, std::span<orlix::TensorData> out, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::local_gather(h, t, out, root); });
  }
  static void scatter(Handle& h, orlix::TensorData& t, std::span<const orlix::TensorData> in, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::local_scatter(h, t, in, root); });
  }
  static void recycle(Handle&, orlix::StorageRef&&) {}
  static constexpr const char* kNames[] = {
      "LocalCommunicator.rank",   "LocalCommunicator.size",       "LocalCommunicator.barrier",
      "LocalCommunicator.all_reduce", "LocalCommunicator.broadcast", "LocalCommunicator.all_gather",
      "LocalCommunicator.reduce", "LocalCommunicator.gather",     "LocalCommunicator.scatter",
  };
};

PyType_Slot local_communicator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyLocalCommunicator>)},
    {Py_tp_methods, dist_frame::methods<LocalBackend>},
    {0, nullptr},
};

constexpr const char* kClusterParams[] = {"world_size"};
constexpr FunctionSignature kCreate{"create_local_cluster", kClusterParams, 1, 1};

Outcome<Ref> create_local_cluster(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kCreate);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(n, a.convert(0, to_u64));
  std::vector<PyLocalCommunicator> payloads;
  for (orlix::dist::LocalCommunicator& h : orlix::dist::LocalCluster::create(*n)) payloads.push_back({std::move(h)});
  return dist_frame::object_list(local_communicator_class, std::move(payloads));
}

constexpr const char* kSyncParams[] = {"params", "comm"};
constexpr FunctionSignature kSync{"synchronize_gradients", kSyncParams, 2, 2};

Outcome<Ref> synchronize_gradients(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<2> a(kSync);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(params, a.convert(0, extract_tensor_list));
  ORLIX_PY_LET(comm, a.convert(1, [](PyObject* o) {
    return extract_ref<PyLocalCommunicator>(o, local_communicator_class);
  }));
  std::vector<orlix::Var> vars;
  vars.reserve(params->size());
  for (const Ref& p : *params) vars.push_back(*TensorRef::momentary(p.get()));
  const orlix::dist::LocalCommunicator handle = (*comm)->comm;
  run_unlocked([&] { dist_frame::interruptible([&] { orlix::dist::synchronize_gradients(handle, vars); }); });
  return Ref::borrow(Py_None);
}

}  // namespace

ClassDef local_communicator_class{
    "LocalCommunicator",
    nullptr,
    "Python-exposed LocalCommunicator.",
    static_cast<int>(sizeof(Instance<PyLocalCommunicator>)),
    local_communicator_slots,
};

PyMethodDef local_cluster_functions[] = {
    fast_method<create_local_cluster>(
        "create_local_cluster",
        "create_local_cluster(world_size)\n--\n\nCreate a new process cluster with `world_size` simulated ranks."),
    fast_method<synchronize_gradients>(
        "synchronize_gradients",
        "synchronize_gradients(params, comm)\n--\n\nSynchronize and average gradients across all ranks in a process "
        "group (releasing GIL)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
