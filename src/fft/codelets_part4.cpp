// Rows of part 4 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_4(row) row
#include "fft/detail/codelet_part.hpp"
