#pragma once

#include <string>
#include <string_view>

namespace tidewatch {

// The script a shell injects into the page before the page's own scripts. It
// defines window.tidewatch (invoke, message, ask, confirm) on top of one post
// function that the shell supplies: a JavaScript expression whose value,
// called with a message, returns a promise of the text {"ok": value} or
// {"err": value}, or, for an answer too large for the message, {"fetch":
// path}: the script then fetches that envelope's text from `path` on the
// page's own origin. The expression is evaluated once, as the script starts, so
// a page that later replaces what it names keeps the shell's channel.
//
// A native rejection arrives as an Error, and a message the engine cannot
// send as a thrown exception; both become a plain-string rejection so the page
// sees one shape.
std::string bridge_script(std::string_view post_function);

}  // namespace tidewatch
