// TableDescError: the error of table descriptions, read from the object
// stream or built from descriptor dicts. Wraps the object-stream and record
// errors below it and shows their messages unchanged.
#pragma once

#include <string>

#include "core/objstream/error.hpp"
#include "core/record/error.hpp"

namespace tessaryl::tabledesc {

class TableDescError {
 public:
  enum class Kind { ObjectStream, Record, UnexpectedObject, UnknownColumnClass, DescDict };

  TableDescError(objstream::ObjectStreamError e)
      : kind_(Kind::ObjectStream), stream_(std::move(e)) {}
  TableDescError(record::RecordError e) : kind_(Kind::Record), record_(std::move(e)) {}

  static TableDescError unexpected_object(std::string found, std::string expected);
  static TableDescError unknown_column_class(std::string class_name);
  // A descriptor-dict failure, given by its whole text.
  static TableDescError desc_dict(std::string text);

  Kind kind() const { return kind_; }
  const objstream::ObjectStreamError& stream_error() const { return stream_; }
  const record::RecordError& record_error() const { return record_; }
  // UnexpectedObject: the object type found and the one expected.
  const std::string& found() const { return text_; }
  const std::string& expected() const { return expected_; }
  // UnknownColumnClass: the class name; DescDict: the message.
  const std::string& text() const { return text_; }

  std::string message() const;
  bool operator==(const TableDescError&) const = default;

 private:
  TableDescError() = default;

  Kind kind_ = Kind::DescDict;
  objstream::ObjectStreamError stream_;
  record::RecordError record_;
  std::string text_;
  std::string expected_;
};

}  // namespace tessaryl::tabledesc
