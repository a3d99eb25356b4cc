// How a gradient pass stores the values it forms into a gradient slot's buffer.
#pragma once

namespace orlix_ops {

// Where a gradient pass stores each of its values v: `add` forms target + v (into a value a gradient slot holds);
// `first` forms 0.0 + v, the value a slot without a buffer holds once v is added into its implied zeros (adding 0.0
// to it again changes no bit, so such a slot can take the buffer as it is).
enum class GradStore : bool { first, add };

}  // namespace orlix_ops
