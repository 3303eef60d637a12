/*
 * Builds the errors of table descriptions and turns them into text. Wrapped stream and record
 * errors answer with their own message, while the kinds built here keep their parts in text_ and
 * expected_, which message() reads according to kind_.
 */
#include "core/tabledesc/error.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::tabledesc {

TableDescError TableDescError::unexpected_object(std::string found, std::string expected) {
  TableDescError e;
  e.kind_ = Kind::UnexpectedObject;
  e.text_ = std::move(found);
  e.expected_ = std::move(expected);
  return e;
}

TableDescError TableDescError::unknown_column_class(std::string class_name) {
  TableDescError e;
  e.kind_ = Kind::UnknownColumnClass;
  e.text_ = std::move(class_name);
  return e;
}

TableDescError TableDescError::desc_dict(std::string text) {
  TableDescError e;
  e.kind_ = Kind::DescDict;
  e.text_ = std::move(text);
  return e;
}

std::string TableDescError::message() const {
  switch (kind_) {
    case Kind::ObjectStream:
      return stream_.message();
    case Kind::Record:
      return record_.message();
    case Kind::UnexpectedObject:
      return fmt::format("unexpected object type {}, expected {}", debug::quote(text_),
                         debug::quote(expected_));
    case Kind::UnknownColumnClass:
      return "unknown column description class " + debug::quote(text_);
    case Kind::DescDict:
      return text_;
  }
  // No declared kind gets here, since each returns from its case above; a new kind without a case
  // would show an empty message.
  return {};
}

}  // namespace tessaryl::tabledesc
