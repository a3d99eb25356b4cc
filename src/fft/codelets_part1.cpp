// Rows of part 1 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_1(row) row
#include "fft/detail/codelet_part.hpp"
