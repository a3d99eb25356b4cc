#include "autograd/var.hpp"

#include "autograd/grad_mode.hpp"
#include "ops/backend.hpp"

namespace orlix {

void GradCell::accumulate(const TensorData& contribution) {
  std::lock_guard<std::mutex> guard(lock_);
  if (value_.rank() == 0 && contribution.rank() == 0) {
    // The element-wise entries take ranks 1 to 6; a value without axes is one element at its offset.
    const double c = contribution.storage_elements()[contribution.offset()];
    std::span<double> mine = value_.storage.make_mut();
    mine[value_.offset()] = mine[value_.offset()] + c;
    return;
  }
  orlix_ops::add_inplace(value_, contribution);
}

void GradCell::replace(TensorData value) {
  TensorData previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    previous = std::exchange(value_, std::move(value));
  }
  // `previous` is released outside the lock.
}

TensorData GradCell::snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return value_;
}

Var Var::leaf(TensorData d, bool requires_grad) {
  Var v(std::move(d));
  if (requires_grad) v.grad = new_grad_cell(v.data.shape());
  return v;
}

Arc<GradCell> new_grad_cell(const ShapeVec& shape) { return Arc<GradCell>::make(TensorData::zeros(shape)); }

bool should_record(std::span<const Var* const> inputs) noexcept {
  if (!grad_recording()) return false;
  for (const Var* v : inputs)
    if (v != nullptr && v->requires_grad()) return true;
  return false;
}

namespace {
thread_local std::vector<Arc<Node>>* t_release_queue = nullptr;
}  // namespace

NodeBase::~NodeBase() {
  if (t_release_queue != nullptr) {
    // An outer release is draining: leave the inputs' nodes to it.
    for (Var& v : inputs_)
      if (v.grad_fn) t_release_queue->push_back(std::move(v.grad_fn));
    return;
  }
  std::vector<Arc<Node>> queue;
  t_release_queue = &queue;
  for (Var& v : inputs_)
    if (v.grad_fn) queue.push_back(std::move(v.grad_fn));
  while (!queue.empty()) {
    Arc<Node> next = std::move(queue.back());
    queue.pop_back();
    next.reset();  // may append the inputs of `next`
  }
  t_release_queue = nullptr;
}

}  // namespace orlix
