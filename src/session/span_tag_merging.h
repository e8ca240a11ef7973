#pragma once

// The merge of a cell's span tags after the hooks ran: one pass in list
// order that widens each tag over the tags of its identity (name, source and
// hook version) that overlap or touch it, and removes those it absorbed.

#include <vector>

#include "capsule/common.h"

namespace solvantrix::session {

void combine_span_tags(std::vector<capsule::SpanTag>& span_tags);

}  // namespace solvantrix::session
