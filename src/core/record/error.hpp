// RecordError: the error of the value model and of records in their stream
// and JSON forms.
#pragma once

#include <cstdint>
#include <string>

#include "core/objstream/error.hpp"

namespace tessaryl::record {

class RecordError {
 public:
  enum class Kind { ObjectStream, UnknownDataType, LegacyKeywordSet, Message };

  RecordError() = default;
  RecordError(objstream::ObjectStreamError e) : kind_(Kind::ObjectStream), stream_(std::move(e)) {}

  static RecordError unknown_data_type(std::int32_t code);
  static RecordError legacy_keyword_set(std::string type_name);
  // A failure given by its text alone (record writer, JSON reader).
  static RecordError msg(std::string text);

  Kind kind() const { return kind_; }
  const objstream::ObjectStreamError& stream_error() const { return stream_; }
  std::int32_t code() const { return code_; }
  const std::string& text() const { return text_; }

  std::string message() const;
  bool operator==(const RecordError&) const = default;

 private:
  Kind kind_ = Kind::Message;
  objstream::ObjectStreamError stream_;
  std::int32_t code_ = 0;
  std::string text_;
};

}  // namespace tessaryl::record
