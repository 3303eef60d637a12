/*
 * Registers nothing: the hook takes the class and leaves it unchanged.
 */
#include "slice_writes.hpp"
namespace tessaryl::python {
void add_slice_write_methods(TableClass&) {}
}  // namespace tessaryl::python
