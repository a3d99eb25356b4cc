// Rows of part 6 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_6(row) row
#include "fft/detail/codelet_part.hpp"
