#include "platform/linux/socket_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

namespace tidewatch {

bool is_any_address(bool ipv6, const std::array<std::uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + (ipv6 ? 16 : 4),
                     [](std::uint8_t byte) { return byte == 0; });
}

std::string lsof_endpoint(bool ipv6, const std::array<std::uint8_t, 16>& bytes,
                          std::uint16_t port) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::array<char, INET6_ADDRSTRLEN> text{};
  std::string written;
  if (is_any_address(ipv6, bytes)) {
    written = "*";
  } else if (!ipv6) {
    ::inet_ntop(AF_INET, bytes.data(), text.data(), text.size());
    written = text.data();
  } else if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text.data(), text.size());
    written = text.data();
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
    written.append("[").append(text.data()).append("]");
  }
  written += ':';
  written += port == 0 ? std::string("*") : std::to_string(port);
  return written;
}

std::string tcp_state_name(unsigned state) {
  constexpr std::array<std::string_view, 12> kStates{
      "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
      "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",   "SYN_RECV"};
  if (state < 1 || state > kStates.size()) return "UNKNOWN";
  return std::string(kStates[state - 1]);
}

}  // namespace tidewatch
