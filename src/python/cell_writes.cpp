/*
 * Registers nothing: calling the function leaves the class unchanged.
 */
#include "cell_writes.hpp"
namespace tessaryl::python {
void add_cell_write_methods(TableClass&) {}
}  // namespace tessaryl::python
