#pragma once

#include <string>

#include "port_reasons/port_reasons.hpp"

namespace tidewatch {

// The English of why_lines (declared with WhyPort) is written in
// reason_lines.cpp; these two pieces of it are shared with the JSON and
// with WhyPort::free, so that the verdict and the words are the same in all.

// The try that decides the verdict: TCP on 0.0.0.0 without SO_REUSEADDR, or
// UDP's where only UDP was asked about; nothing when it was not tried.
const BindResult* deciding_bind(const WhyPort& why);

// A bind's outcome: "ok", or the system's words for why it failed.
std::string bind_words(const BindResult& result);

}  // namespace tidewatch
