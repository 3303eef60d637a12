// The data managers a caller chooses for the columns of a table about to be
// created, given in the form getdminfo shows them: a record of data-manager
// records {"TYPE", "NAME", "COLUMNS", "SPEC"}. Only the type and the group
// name are taken; tile shapes and bucket sizes are the writer's. Stateless.
#pragma once

#include "core/base/result.hpp"
#include "core/ms/ms_error.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ms {

// Gives each column that a data-manager record names in "COLUMNS" that
// record's "TYPE" and, as its group, "NAME" (the field name of the record
// when it has none). A type is stored as the descriptor reader stores it
// (tabledesc::set_dm_type): TiledShapeStMan for a column that gives no shape
// becomes StandardStMan. What no writer can store is left for the writer to
// refuse, as it refuses such a description without a choice. Every record is
// checked before any column changes: a record that is not a record, a TYPE
// that is missing, not a string or not one of StandardStMan,
// IncrementalStMan, TiledColumnStMan and TiledShapeStMan, a NAME that is not
// a string, a COLUMNS that is missing or not a list of names and a column
// that the description lacks are DmInfo errors, and then `desc` is unchanged.
Result<void, MsError> apply_dm_choice(tabledesc::TableDesc& desc,
                                      const record::TableRecord& dminfo);

}  // namespace tessaryl::ms
