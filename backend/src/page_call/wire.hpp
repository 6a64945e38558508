#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "page_call/reply.hpp"

namespace tidewatch {

// How a page call travels between the bridge script and a shell: the
// arguments arrive as JSON text, the answer leaves as an envelope.

// The page's arguments are one small object; anything nested deeper is refused
// before it reaches code that walks JSON recursively.
inline constexpr std::size_t kMaxArgumentDepth = 64;

// Decodes the JSON text of a call's argument object.
Expected<nlohmann::json, std::string> parse_arguments(std::string_view command,
                                                      std::string_view json_text);

// How deeply arrays and objects nest in `json_text`, not counting brackets inside strings.
std::size_t json_nesting_depth(std::string_view json_text);

// The text the page's bridge script receives for an answer: {"ok":value} or
// {"err":value}. `json` is one complete JSON value; the envelope is built in
// its own buffer (see json_object_of), so a large answer is not copied into
// a second one unless its buffer has no room to spare.
std::string answer_envelope(Outcome outcome, std::string json);

// The text that tells the bridge script to fetch its answer's envelope from
// `path` on the page's own origin: {"fetch":path}.
std::string fetch_envelope(std::string_view path);

}  // namespace tidewatch
