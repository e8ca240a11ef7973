/*
 * Maps each TagTypeField to its variant name for debug output.
 */
#include "api/models/tag_type_field.h"

namespace solvantrix::api::models {

std::string_view debug_text(TagTypeField type) {
  switch (type) {
    case TagTypeField::String:
      return "String";
    case TagTypeField::Number:
      return "Number";
    case TagTypeField::Boolean:
      return "Boolean";
    case TagTypeField::Date:
      return "Date";
    case TagTypeField::Unary:
      return "Unary";
  }
  // Reached only for a value outside the five enumerators, such as a cast of 7, which is then
  // shown as String.
  return "String";
}

}  // namespace solvantrix::api::models
