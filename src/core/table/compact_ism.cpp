/*
 * Answers false for every job and leaves the outcome untouched.
 */
#include "core/table/compact_rows.hpp"

namespace tessaryl::table {

Result<bool, std::string> compact_ism(const CompactJob&, CompactOutcome&) { return false; }

}  // namespace tessaryl::table
