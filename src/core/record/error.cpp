/*
 * Each factory sets a kind and the one field that kind uses; the wording is put together only when
 * message() switches on the kind.
 */
#include "core/record/error.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::record {

RecordError RecordError::unknown_data_type(std::int32_t code) {
  RecordError e;
  e.kind_ = Kind::UnknownDataType;
  e.code_ = code;
  return e;
}

RecordError RecordError::legacy_keyword_set(std::string type_name) {
  RecordError e;
  e.kind_ = Kind::LegacyKeywordSet;
  e.text_ = std::move(type_name);
  return e;
}

RecordError RecordError::msg(std::string text) {
  RecordError e;
  e.kind_ = Kind::Message;
  e.text_ = std::move(text);
  return e;
}

std::string RecordError::message() const {
  switch (kind_) {
    case Kind::ObjectStream:
      return stream_.message();
    case Kind::UnknownDataType:
      return fmt::format("unknown DataType value {}", code_);
    case Kind::LegacyKeywordSet:
      return "unsupported legacy keyword set object " + debug::quote(text_);
    // A default-constructed error also lands here and gives an empty string.
    case Kind::Message:
      return text_;
  }
  // Every kind returns above; this keeps control from running off the end of a non-void function.
  return {};
}

}  // namespace tessaryl::record
