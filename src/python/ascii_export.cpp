/*
 * Leaves the table class unchanged, as the function adds no methods.
 */
#include "ascii_export.hpp"
namespace tessaryl::python {
void add_ascii_export_methods(TableClass&) {}
}  // namespace tessaryl::python
