// The recurrent cells: one time step of an LSTM, a GRU or a vanilla RNN over a batch, built from two `Linear`
// values and the differentiable operations, so the reverse pass reaches both weights, both biases and the inputs.
//
// Every cell holds an input-side Linear (weight [G·H, input_size], optional bias [G·H]) and a hidden-side Linear
// (weight [G·H, H], optional bias [G·H]), G being its gate count (LSTM 4, GRU 3, RNN 1) and H the hidden size.
// The G·H rows are G consecutive blocks of H rows, one per gate, in the order each cell lists. The Python cell
// classes build a cell per call from clones of their parameters; the bidirectional wrapper keeps two LSTM
// sequence modules of its own.
//
// Shape failures are those of the operations: `Linear::forward` for x or h of rank below 2 or with the wrong last
// extent, the slice's "ranges.len() != ndim" for gates of rank above 2, "Incompatible shapes for broadcasting"
// for batch extents that are neither equal nor 1.
#pragma once

#include <cstdint>
#include <utility>

#include "nn/linear.hpp"

namespace orlix_nn {

struct CellLinears {
  Linear input;   // weight [G·H, input_size]
  Linear hidden;  // weight [G·H, H]
  std::uint64_t input_size = 0;
  std::uint64_t hidden_size = 0;

  // The deterministic start of Linear::make on both sides (weights 1.0, biases 0.0, both biases present exactly
  // when `bias`).
  static CellLinears make(std::uint64_t input_size, std::uint64_t hidden_size, std::uint64_t gates, bool bias);
};

// Gates, in row-block order: input i (sigmoid), forget f (sigmoid), candidate g (tanh), output o (sigmoid).
// c' = f ⊙ c + i ⊙ g, h' = o ⊙ tanh(c').
struct LSTMCellCore : CellLinears {
  static constexpr std::uint64_t kGates = 4;
  std::pair<orlix::Var, orlix::Var> forward(const orlix::Var& x, const orlix::Var& h, const orlix::Var& c) const;
};

// Gates: reset r (sigmoid), update z (sigmoid), candidate n (tanh). r = σ(i₀ + h₀), z = σ(i₁ + h₁),
// n = tanh(i₂ + r ⊙ h₂) (the hidden-side bias of block 2 is inside h₂, so r scales it too),
// h' = (1 − z) ⊙ n + z ⊙ h. Each side's blocks are sliced with that side's own batch extent.
struct GRUCellCore : CellLinears {
  static constexpr std::uint64_t kGates = 3;
  orlix::Var forward(const orlix::Var& x, const orlix::Var& h) const;
};

// h' = act(x·W_ihᵀ + b_ih + h·W_hhᵀ + b_hh), act relu or tanh. Nothing is sliced: x and h may have any rank of
// 2 or more as long as the two sides broadcast.
struct RNNCellCore : CellLinears {
  static constexpr std::uint64_t kGates = 1;
  bool relu = false;
  orlix::Var forward(const orlix::Var& x, const orlix::Var& h) const;
};

// An LSTM over a sequence from zero states: x [N, T, D'] -> the hidden states [N, T, H] in time order. Each step
// reads the first D = input_size features of x[:, t] (the rest are ignored; fewer fail in the slice). Failures:
// the index failure for x of rank 0 or 1, "ranges.len() != ndim" for any other rank than 3 (with T > 0),
// "cat: inputs must be non-empty" for T = 0.
struct LSTMCore {
  LSTMCellCore cell;
  std::uint64_t input_size = 0;
  std::uint64_t hidden_size = 0;

  // Both sides with a bias; weights 1.0, biases 0.0.
  static LSTMCore make(std::uint64_t input_size, std::uint64_t hidden_size);
  orlix::Var forward(const orlix::Var& x) const;
};

}  // namespace orlix_nn
