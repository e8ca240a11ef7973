/*
 * Formats IoError and json::Error as debug text, quoting each message with json::debug_quote; the
 * JSON form adds the error's line and column as decimal numbers.
 */
#include "api/apis/error.h"

#include "common/json_writer.h"

namespace solvantrix::api::apis {

std::string debug_text(const IoError& error) { return "IoError { message: " + json::debug_quote(error.message) + " }"; }

std::string debug_text(const json::Error& error) {
  return "JsonError { message: " + json::debug_quote(error.message) + ", line: " + std::to_string(error.line) +
         ", column: " + std::to_string(error.column) + " }";
}

}  // namespace solvantrix::api::apis
