/*
 * Checks the two text forms of a SessionError. display() joins the kind name and the message with
 * ": " and keeps the message as it is. debug() puts the message in quotes and escapes quotes,
 * backslashes and control, format and similar characters. A table runs a range of kinds and
 * messages through both forms, and a separate case gives debug() an invalid byte.
 */
#include "session/session_error.h"

#include <gtest/gtest.h>

#include <string>

namespace solvantrix::session {
namespace {

// One row of the table. An empty display means only the debug form is compared for that row; the
// table uses this for the rows whose messages hold escaped characters.
struct FormCase {
  SessionErrorKind kind;
  std::string message;
  std::string display;
  std::string debug;
};

TEST(SessionErrorTest, DisplayAndDebugForms) {
  const FormCase cases[] = {
      {SessionErrorKind::APIError, "no API key provided", "APIError: no API key provided",
       "APIError(\"no API key provided\")"},
      {SessionErrorKind::CapsuleError, "", "CapsuleError: ", "CapsuleError(\"\")"},
      {SessionErrorKind::OPAError, "domain_open_capsule timed out", "OPAError: domain_open_capsule timed out",
       "OPAError(\"domain_open_capsule timed out\")"},
      {SessionErrorKind::Error, "a \"q\" \\ b\nc", "Error: a \"q\" \\ b\nc", "Error(\"a \\\"q\\\" \\\\ b\\nc\")"},
      {SessionErrorKind::Error, std::string("nul\0tab\tcr\r", 11), std::string("Error: nul\0tab\tcr\r", 18),
       "Error(\"nul\\0tab\\tcr\\r\")"},
      // Single quotes and printable non-ASCII stand as they are.
      {SessionErrorKind::Status404, "it's caf\xC3\xA9 \xE6\x97\xA5", "Status404: it's caf\xC3\xA9 \xE6\x97\xA5",
       "Status404(\"it's caf\xC3\xA9 \xE6\x97\xA5\")"},
      // Other controls, format characters, no-break space and combining marks.
      {SessionErrorKind::CBORError, "\x1b[\x7f\xC2\x85\xC2\xA0\xE2\x80\x8B", "",
       "CBORError(\"\\u{1b}[\\u{7f}\\u{85}\\u{a0}\\u{200b}\")"},
      {SessionErrorKind::Base64Error, "e\xCC\x81", "", "Base64Error(\"e\\u{301}\")"},
      {SessionErrorKind::StreamReadFailure, "\xF3\xA0\x80\xA0", "", "StreamReadFailure(\"\\u{e0020}\")"},
      {SessionErrorKind::Status400, "x", "Status400: x", "Status400(\"x\")"},
      {SessionErrorKind::Status401, "x", "Status401: x", "Status401(\"x\")"},
      {SessionErrorKind::Status429, "x", "Status429: x", "Status429(\"x\")"},
  };
  for (const FormCase& c : cases) {
    const SessionError error{c.kind, c.message};
    // The CapsuleError row's display is not empty even though its message is, so an empty message
    // is still checked in both forms.
    if (!c.display.empty()) {
      EXPECT_EQ(error.display(), c.display);
    }
    // Streaming the message names the failing row, since the same kind appears in several rows.
    EXPECT_EQ(error.debug(), c.debug) << c.message;
  }
}

TEST(SessionErrorTest, DebugFormOfInvalidUtf8ShowsReplacementInsteadOfCuttingText) {
  // The literal is split so that the hex escape ends at the invalid byte; written as one literal,
  // the escape would also take in the following 'b'.
  const SessionError error{SessionErrorKind::Error, "a\xFF" "b"};
  // Only the invalid byte is replaced with the replacement sequence, and the 'b' after it still
  // appears.
  EXPECT_EQ(error.debug(), "Error(\"a\xEF\xBF\xBD" "b\")");
}

}  // namespace
}  // namespace solvantrix::session
