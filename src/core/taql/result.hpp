// The outcome of a TaQL statement: an in-memory result table (TaqlTable),
// or the path of a table the statement wrote on disk. A TaqlTable is built
// by its producer and then only read; its consumer takes it over whole.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/record/value.hpp"

namespace tessaryl::taql {

struct TaqlTable {
  std::vector<std::string> colnames;
  // One list of cells per entry of colnames, all of the same length.
  std::vector<std::vector<record::RecordValue>> columns;
  record::TableRecord source_keywords;

  std::size_t nrow() const { return columns.empty() ? 0 : columns.front().size(); }
};

struct Created {
  std::string path;
};

// Query: rows held in memory; Created: a table written at a path.
using TaqlResult = std::variant<TaqlTable, Created>;

// Created("/tmp/x"): the debug form of a Created result.
std::string debug(const Created& c);

}  // namespace tessaryl::taql
