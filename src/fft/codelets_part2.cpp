// Rows of part 2 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_2(row) row
#include "fft/detail/codelet_part.hpp"
