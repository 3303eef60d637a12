/*
 * Defines the imaging-column step with an empty body, so calling it leaves the table class
 * unchanged.
 */
#include "imaging_columns.hpp"
namespace tessaryl::python {
void add_imaging_column_methods(TableClass&) {}
}  // namespace tessaryl::python
