// Small node types for driving the reverse pass in tests.
#pragma once

#include <string>
#include <vector>

#include "autograd/var.hpp"
#include "ops/backend.hpp"
#include "tensor_values.hpp"

namespace testing_nodes {

using orlix::Arc;
using orlix::GradCell;
using orlix::TensorData;
using orlix::Var;

// Scales the incoming gradient by a constant into every input; logs its tag when it runs.
class ScaleNode final : public orlix::NodeBase {
 public:
  ScaleNode(std::string tag, double factor, orlix::VarList inputs, Arc<GradCell> out, std::vector<std::string>* log)
      : NodeBase(std::move(inputs), std::move(out)), tag_(std::move(tag)), factor_(factor), log_(log) {}
  std::string_view name() const noexcept override { return "scale"; }
  void backward(const TensorData& grad, std::span<const Arc<GradCell>> slots) override {
    if (log_ != nullptr) log_->push_back(tag_);
    if (fail_) orlix::invariant_failure("node " + tag_ + " failed");
    TensorData f = TensorData::full(std::vector<std::uint64_t>{1}, factor_);
    for (const auto& slot : slots)
      if (slot) slot->accumulate(orlix_ops::broadcast_binary(grad, f, orlix_ops::BinaryOp::Mul));
  }
  bool fail_ = false;

 private:
  std::string tag_;
  double factor_;
  std::vector<std::string>* log_;
};

// Records y = factor * (sum of inputs' data) with a ScaleNode, following the recording contract.
inline Var scale(const std::string& tag, double factor, std::vector<Var> inputs, std::vector<std::string>* log = nullptr) {
  TensorData data = inputs.at(0).data;
  orlix::VarList list(inputs.begin(), inputs.end());
  Arc<GradCell> cell = orlix::new_grad_cell(data.shape());
  Arc<orlix::Node> node = Arc<ScaleNode>::make(tag, factor, std::move(list), cell, log);
  return Var(std::move(data), std::move(cell), std::move(node));
}

using orlix_test::values;

}  // namespace testing_nodes
