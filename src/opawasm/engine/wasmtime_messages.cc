/*
 * Turns wasmtime error and trap messages into the one-line texts that engine failures carry, and
 * formats the exception being handled into a failure text. Each message getter copies the engine's
 * byte vector into a std::string, deletes the vector, then reshapes the text with one_line or, for
 * the outermost form, keeps only its first line. A trap raised by the engine's interrupt gives
 * time_limit_message instead of its own text.
 */
#include "opawasm/engine/wasmtime_messages.h"

#include <exception>
#include <new>
#include <utility>

#include "opawasm/engine/guest_entry.h"

namespace solvantrix::opawasm::engine {
namespace {

// The engine's messages come as "context\n\nCaused by:\n    0: cause\n
// 1: cause"; they become one line, "context: cause: cause". A trap's
// context is only its wasm backtrace, which is left out.
std::string one_line(std::string_view text) {
  constexpr std::string_view kCausedBy = "\n\nCaused by:\n";
  constexpr std::string_view kBacktrace = "error while executing at wasm backtrace:";
  // Trims trailing newlines, spaces and NUL bytes, and leading spaces, from each piece before it
  // is joined.
  const auto trimmed = [](std::string_view part) {
    while (!part.empty() && (part.back() == '\n' || part.back() == ' ' || part.back() == '\0')) part.remove_suffix(1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    return part;
  };
  // With no "Caused by" block, split is npos and substr keeps the whole text as the head, which is
  // then returned alone.
  const std::size_t split = text.find(kCausedBy);
  std::string_view head = trimmed(text.substr(0, split));
  std::string out;
  // A head that is only the backtrace header leaves out empty, so the first cause is not preceded
  // by ": ".
  if (!head.starts_with(kBacktrace)) out = head;
  if (split == std::string_view::npos) return out;
  std::string_view causes = text.substr(split + kCausedBy.size());
  while (!causes.empty()) {
    const std::size_t end = causes.find('\n');
    std::string_view line = trimmed(causes.substr(0, end));
    causes = end == std::string_view::npos ? std::string_view() : causes.substr(end + 1);
    // Drops a numeric index from a cause line: "    1: file not found" trims to "1: file not
    // found" and becomes "file not found"; "at: x" is kept whole because "at" is not all digits.
    if (const std::size_t colon = line.find(": "); colon != std::string_view::npos && colon > 0 &&
        line.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
      line.remove_prefix(colon + 2);
    }
    if (line.empty()) continue;
    if (!out.empty()) out += ": ";
    out += line;
  }
  return out;
}

}  // namespace

std::string text_of(const wasm_byte_vec_t& vec) {
  // Size zero returns an empty string without reading data.
  return vec.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(vec.data), vec.size);
}

std::string message_of(ErrorPtr error) {
  wasm_name_t name{};
  wasmtime_error_message(error.get(), &name);
  std::string text = one_line(text_of(name));
  wasm_byte_vec_delete(&name);
  return text;
}

std::string outermost_message_of(ErrorPtr error) {
  wasm_name_t name{};
  wasmtime_error_message(error.get(), &name);
  const std::string text = text_of(name);
  wasm_byte_vec_delete(&name);
  std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r' || first.back() == '\0')) first.remove_suffix(1);
  // When the first line trims to nothing, the whole message is flattened instead, so text after a
  // leading newline still shows.
  return first.empty() ? one_line(text) : std::string(first);
}

std::string message_of(TrapPtr trap) {
  // A trap with no code, or another code, falls through to its own message.
  if (wasmtime_trap_code_t code = 0; wasmtime_trap_code(trap.get(), &code) && code == WASMTIME_TRAP_CODE_INTERRUPT) {
    return time_limit_message();
  }
  wasm_message_t message{};
  wasm_trap_message(trap.get(), &message);
  std::string text = one_line(text_of(message));
  wasm_byte_vec_delete(&message);
  return text;
}

std::string exception_text(std::string_view what) {
  // Rethrows the active exception to classify it; bad_alloc is caught before std::exception, which
  // it derives from, so it gets the fixed text. With no active exception, throw; calls
  // std::terminate.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::string(what) + ": out of memory";
  } catch (const std::exception& e) {
    return std::string(what) + ": " + e.what();
  } catch (...) {
    return std::string(what) + ": unknown exception";
  }
}

// The empty host_error makes to_error return this message alone.
Failure no_engine() { return Failure{"the WebAssembly engine could not be started", {}}; }

}  // namespace solvantrix::opawasm::engine
