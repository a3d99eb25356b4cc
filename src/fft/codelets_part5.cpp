// Rows of part 5 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_5(row) row
#include "fft/detail/codelet_part.hpp"
