/*
 * Turns a page call's JSON text into a parsed value, and wraps answers in an object keyed ok, err
 * or fetch. Nesting is measured by a flat scan before the parser runs, and both kinds of refusal
 * return as failures naming the command.
 */
#include "page_call/wire.hpp"

#include <algorithm>
#include <utility>

#include "text/json_text.hpp"

namespace tidewatch {

std::size_t json_nesting_depth(std::string_view json_text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json_text) {
    if (in_string) {
      if (escaped) {
        // An escape covers one character: in "a\\" the second backslash is the escaped one, so the
        // quote after it ends the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned count; the parser rejects such text later.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Expected<nlohmann::json, std::string> parse_arguments(std::string_view command,
                                                      std::string_view json_text) {
  using Result = Expected<nlohmann::json, std::string>;
  const std::string prefix = "invalid args for command `" + std::string(command) + "`: ";
  if (json_nesting_depth(json_text) > kMaxArgumentDepth) {
    return Result::failure(prefix + "nested deeper than " + std::to_string(kMaxArgumentDepth) +
                           " levels");
  }
  try {
    return nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& error) {
    return Result::failure(prefix + error.what());
  }
}

std::string answer_envelope(Outcome outcome, std::string json) {
  // Every outcome other than resolved is sent under "err".
  return json_object_of(outcome == Outcome::resolved ? "ok" : "err", std::move(json));
}

std::string fetch_envelope(std::string_view path) {
  std::string text;
  JsonWriter(text).begin_object().key("fetch").string(path).end_object();
  return text;
}

}  // namespace tidewatch
