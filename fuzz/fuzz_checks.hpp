#pragma once

#include <string_view>

namespace tidewatch::fuzzing {

// Stops the run with `what` on standard error; libFuzzer then saves the input
// that broke the property as a crash artifact.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// Deliberately naive re-implementations, independent of the code under test,
// so a fault there cannot hide itself: one code point at a time, by the
// table of well-formed byte sequences in Unicode's chapter 3.
bool is_well_formed_utf8(std::string_view text);
// True when any code point of well-formed `text` has the White_Space property.
bool contains_white_space(std::string_view text);

}  // namespace tidewatch::fuzzing
