/*
 * Joins the path and the system's text into one message.
 */
#include "core/selftest/selftest_error.hpp"

namespace tessaryl::selftest {

std::string SelftestError::message() const {
  return "cannot create directory " + path + ": " + cause.text;
}

}  // namespace tessaryl::selftest
