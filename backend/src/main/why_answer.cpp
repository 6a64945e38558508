#include "main/why_answer.hpp"

#include <vector>

#include "commands/shared_scan.hpp"
#include "commands/why_port.hpp"
#include "text/printable.hpp"

namespace tidewatch {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

int answer_why(Platform& platform, std::uint16_t port, const std::optional<std::string>& protocol,
               bool json, bool colour, std::ostream& out, std::ostream& err) {
  SharedScan shared_scan(platform);
  const auto why = why_port(platform, shared_scan, port, protocol);
  if (!why) {
    err << "tidewatch: " << printable(why.error()) << '\n';
    return kWhyFailed;
  }
  if (json) {
    out << to_json(*why) << '\n';
  } else {
    const std::vector<std::string> lines = why_lines(*why);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The names in them are printable already; the rest is our own text.
      if (i == 0 && colour) {
        out << kBold << lines[i] << kReset << '\n';
      } else {
        out << lines[i] << '\n';
      }
    }
  }
  out.flush();
  return why->free() ? kWhyFree : kWhyBusy;
}

std::string why_note(const WhyPort& why) {
  const std::vector<std::string> lines = why_lines(why);
  if (!why.free()) return lines.front();
  for (const std::string& line : lines) {
    // cppcheck-suppress useStlAlgorithm
    if (line.starts_with("A DNAT rule")) return line;
  }
  return {};
}

}  // namespace tidewatch
