// The TaQL engine's column fill through the direct NumPy fill: numeric
// scalar columns are copied from the mapped data files into the engine's
// buffer, viewed as a NumPy array.
#pragma once

#include "core/taql/dispatch.hpp"
#include "core/taql/eval.hpp"

namespace tessaryl::python {

// A fill for taql::ExecOptions; call it (the engine does) with the
// interpreter lock held: the copy itself releases it.
taql::ColumnFill direct_column_fill();

// The same over listed rows (taql::RowsFill): runs of consecutive rows are
// copied as stretches.
taql::RowsFill direct_rows_fill();

}  // namespace tessaryl::python
