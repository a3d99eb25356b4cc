// The reverse pass over a recorded graph.
//
// `backward_with_seed` lists the nodes reachable from the root depth-first in post-order (each node once, at its
// first complete visit), puts the seed into the root's grad slot (replacing what it held), and runs the nodes from
// the last listed to the first, so every node runs after every node that consumes its output. The pass changes
// nothing in the graph: a second pass starts from the gradients the first one left, except in the root's cell.
#pragma once

#include <span>
#include <unordered_set>
#include <vector>

#include "autograd/var.hpp"
#include "core/seeded_hash.hpp"

namespace orlix {

// Node identities (addresses of the shared nodes) already listed, with randomly seeded hashing.
using VisitedNodes = std::unordered_set<const Node*, SeededPointerHash, std::equal_to<>,
                                        dwellmire::StdAllocator<const Node*>>;
using NodeOrder = std::vector<Arc<Node>, dwellmire::StdAllocator<Arc<Node>>>;

// Appends `node` and every node it reaches that is not yet visited, in depth-first post-order. Iterative: a
// chain of any length uses bounded stack.
void collect_topo_order(const Arc<Node>& node, VisitedNodes& visited, NodeOrder& order);

// The seed must have the root's shape ("backward_with_seed: seed shape {} must match tensor shape {}").
void backward_with_seed(const Var& root, TensorData seed);

// Sums a gradient of a broadcast result back to the operand's `target` shape: leading axes are summed away, then
// every target axis of extent 1 that the gradient stretched is summed keeping extent 1.
TensorData unbroadcast_grad(TensorData grad, std::span<const std::uint64_t> target);

}  // namespace orlix
