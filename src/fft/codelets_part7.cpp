// Rows of part 7 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_7(row) row
#include "fft/detail/codelet_part.hpp"
