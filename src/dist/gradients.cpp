#include "dist/gradients.hpp"

#include "ops/backend.hpp"

namespace orlix::dist {

void synchronize_gradients(const LocalCommunicator& comm, std::span<const Var> params) {
  if (comm.world_size < 2) return;
  const TensorData scale = TensorData::scalar(1.0 / static_cast<double>(comm.world_size));
  for (const Var& p : params) {
    if (!p.grad) continue;
    // The cell's lock is not held across the rendezvous: ranks that share parameters would otherwise wait on
    // each other's lock instead of meeting.
    TensorData g = p.grad->snapshot();
    local_all_reduce(comm, g);
    if (g.rank() == 0) {
      // The element-wise backend works on ranks 1 to 6: a value without axes is scaled as its one-element [1]
      // view over the same storage, then given its own shape back.
      TensorData line(Layout(ShapeVec{1}, ShapeVec{1}, g.offset()), std::move(g.storage));
      orlix_ops::mul_inplace(line, scale);
      g = TensorData(Layout(ShapeVec{}, ShapeVec{}, line.offset()), std::move(line.storage));
    } else {
      orlix_ops::mul_inplace(g, scale);
    }
    p.grad->replace(std::move(g));
  }
}

}  // namespace orlix::dist
