// `TcpMesh`, `TcpCommunicator` and `create_tcp_loopback_cluster`: the TCP mesh in Python hands.
//
// A `TcpMesh` object builds one rank's mesh when it is constructed and holds it until a `TcpCommunicator` takes it
// out (once: a second communicator from the same object is refused). `create_tcp_loopback_cluster(n)` builds all n
// meshes of a job in this process over loopback and returns one ready communicator per rank. Builds and
// collectives run with the interpreter lock released. A `TcpMesh` build and the collectives stop when a signal
// handler raises meanwhile (Ctrl-C): the call raises the handler's exception (KeyboardInterrupt) within about a
// tenth of a second, the build releases what it made, and an interrupted collective closes its mesh, so that its
// peers fail at once and later calls on it fail.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dist/tcp/collectives.hpp"
#include "dist/tcp/mesh.hpp"
#include "python/boundary.hpp"
#include "python/dist/communicator.hpp"
#include "python/tables.hpp"
#include "runtime/palvar/detail/raw_lock.hpp"

namespace orlix::py {
namespace {

namespace pf = orlix::platform;

// The mesh slot of a TcpMesh object: a lock with a poison flag and the mesh until a communicator takes it.
struct MeshSlot {
  palvar::detail::RawLock lock;
  std::optional<orlix::dist::TcpMesh> mesh;
};

struct PyTcpMesh {
  std::unique_ptr<MeshSlot> slot;
};

struct PyTcpCommunicator {
  std::shared_ptr<orlix::dist::TcpMesh> mesh;
};

// A communicator owns its mesh through a shared handle, which every running call copies.
PyTcpCommunicator communicator_of(orlix::dist::TcpMesh mesh) {
  return PyTcpCommunicator{std::make_shared<orlix::dist::TcpMesh>(std::move(mesh))};
}

struct TcpBackend {
  using Payload = PyTcpCommunicator;
  using Handle = std::shared_ptr<orlix::dist::TcpMesh>;
  static ClassDef& def() { return tcp_communicator_class; }
  static Handle handle(const Payload& p) { return p.mesh; }
  static std::uint64_t rank(const Handle& h) { return h->rank(); }
  static std::uint64_t size(const Handle& h) { return h->world_size(); }
  static void barrier(Handle& h) {
    dist_frame::interruptible([&] { orlix::dist::tcp_barrier(*h); });
  }
  static void all_reduce(Handle& h, orlix::TensorData& t) {
    dist_frame::interruptible([&] { orlix::dist::tcp_all_reduce(*h, t); });
  }
  static void broadcast(Handle& h, orlix::TensorData& t, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::tcp_broadcast(*h, t, root); });
  }
  static void reduce(Handle& h, orlix::TensorData& t, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::tcp_reduce(*h, t, root); });
  }
  static void all_gather(Handle& h, const orlix::TensorData& t, std::span<orlix::TensorData> out) {
    dist_frame::interruptible([&] { orlix::dist::tcp_all_gather(*h, t, out); });
  }
  static void gather(Handle& h, const orlix::TensorData& t, std::span<orlix::TensorData> out, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::tcp_gather(*h, t, out, root); });
  }
  static void scatter(Handle& h, orlix::TensorData& t, std::span<const orlix::TensorData> in, std::uint64_t root) {
    dist_frame::interruptible([&] { orlix::dist::tcp_scatter(*h, t, in, root); });
  }
  static void recycle(Handle& h, orlix::StorageRef&& old) { h->spare().offer(std::move(old)); }
  static constexpr const char* kNames[] = {
      "TcpCommunicator.rank",   "TcpCommunicator.size",       "TcpCommunicator.barrier",
      "TcpCommunicator.all_reduce", "TcpCommunicator.broadcast", "TcpCommunicator.all_gather",
      "TcpCommunicator.reduce", "TcpCommunicator.gather",     "TcpCommunicator.scatter",
  };
};

// ---- TcpMesh --------------------------------------------------------------------------------------------------

constexpr const char* kMeshParams[] = {"rank", "size", "addresses"};
constexpr FunctionSignature kMeshNew{"TcpMesh.__new__", kMeshParams, 3, 3};

Outcome<std::vector<std::string>> to_str_list(PyObject* o) { return to_sequence<std::string>(o, to_string); }

Outcome<Ref> tcp_mesh_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<3> a(kMeshNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(rank, a.convert(0, to_u64));
  ORLIX_PY_LET(size, a.convert(1, to_u64));
  ORLIX_PY_LET(texts, a.convert(2, to_str_list));
  std::vector<pf::SocketAddr> addresses;
  addresses.reserve(texts->size());
  for (const std::string& text : *texts) {
    auto parsed = pf::SocketAddr::parse(text);
    if (!parsed) return value_error("Invalid SocketAddr: " + parsed.error());
    addresses.push_back(*parsed);
  }
  auto slot = std::make_unique<MeshSlot>();
  run_unlocked([&] {
    dist_frame::interruptible([&] { slot->mesh.emplace(orlix::dist::TcpMesh::connect(*rank, *size, addresses)); });
  });
  return create_object(tcp_mesh_class, PyTcpMesh{std::move(slot)});
}

PyType_Slot tcp_mesh_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<tcp_mesh_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyTcpMesh>)},
    {0, nullptr},
};

// ---- TcpCommunicator ------------------------------------------------------------------------------------------

constexpr const char* kCommParams[] = {"mesh"};
constexpr FunctionSignature kCommNew{"TcpCommunicator.__new__", kCommParams, 1, 1};

Outcome<Ref> tcp_communicator_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kCommNew);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(owner, a.convert(0, [](PyObject* o) { return extract_ref<PyTcpMesh>(o, tcp_mesh_class); }));
  MeshSlot& slot = *(*owner)->slot;
  std::optional<orlix::dist::TcpMesh> mesh;
  {
    palvar::detail::RawLockGuard guard(slot.lock);
    if (slot.lock.poisoned()) return runtime_error("Mutex poisoned: the TcpMesh lock was poisoned by a failed holder");
    if (!slot.mesh) return value_error("TcpMesh has already been used to construct a Communicator");
    mesh.swap(slot.mesh);
  }
  return create_object(tcp_communicator_class, communicator_of(std::move(*mesh)));
}

PyType_Slot tcp_communicator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<tcp_communicator_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<PyTcpCommunicator>)},
    {Py_tp_methods, dist_frame::methods<TcpBackend>},
    {0, nullptr},
};

// ---- create_tcp_loopback_cluster ------------------------------------------------------------------------------

constexpr const char* kClusterParams[] = {"world_size"};
constexpr FunctionSignature kLoopback{"create_tcp_loopback_cluster", kClusterParams, 1, 1};

Outcome<Ref> create_tcp_loopback_cluster(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<1> a(kLoopback);
  ORLIX_PY_TRY(a.bind(args, nargs, kwnames));
  ORLIX_PY_LET(n, a.convert(0, to_u64));
  if (*n == 0) return value_error("world_size must be greater than zero");
  std::vector<orlix::dist::TcpMesh> meshes = run_unlocked([&] {
    std::vector<orlix::dist::TcpMesh> built;
    dist_frame::interruptible([&] { built = orlix::dist::tcp_loopback_cluster_new(*n); });
    return built;
  });
  std::vector<PyTcpCommunicator> payloads;
  payloads.reserve(meshes.size());
  for (orlix::dist::TcpMesh& m : meshes) payloads.push_back(communicator_of(std::move(m)));
  return dist_frame::object_list(tcp_communicator_class, std::move(payloads));
}

}  // namespace

ClassDef tcp_mesh_class{
    "TcpMesh",
    "(rank, size, addresses)",
    "Python-exposed TcpMesh.",
    static_cast<int>(sizeof(Instance<PyTcpMesh>)),
    tcp_mesh_slots,
};

ClassDef tcp_communicator_class{
    "TcpCommunicator",
    "(mesh)",
    "Python-exposed TcpCommunicator.",
    static_cast<int>(sizeof(Instance<PyTcpCommunicator>)),
    tcp_communicator_slots,
};

PyMethodDef tcp_cluster_functions[] = {
    fast_method<create_tcp_loopback_cluster>(
        "create_tcp_loopback_cluster",
        "create_tcp_loopback_cluster(world_size)\n--\n\nCreate an in-process cluster backed by real loopback TCP "
        "sockets."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace orlix::py
