// Rows of part 3 of the codelet descriptor table (codelets.def).
#define OSTREL_ROW_3(row) row
#include "fft/detail/codelet_part.hpp"
