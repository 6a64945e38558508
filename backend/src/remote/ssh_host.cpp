/*
 * Checks a host as typed and splits it into what ssh is given. The characters are tested first,
 * then the text is cut at `@`, and the remainder is read as a bracketed IPv6 address or a plain
 * name, either with a port. The destination is put together again from user and address, so
 * `[::1]:2222` gives destination `::1` and port 2222, while `name` keeps the typed text.
 */
#include "remote/ssh_host.hpp"

#include <algorithm>

#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// Letters, digits and the few marks that user and host names use; nothing a
// shell, ssh's option reader or its `%` tokens give a meaning to.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

Expected<SshHost, std::string> parse_ssh_host(std::string_view text) {
  using Result = Expected<SshHost, std::string>;
  if (text.empty()) return Result::failure("empty host name");
  if (text.size() > 255) return Result::failure("a host name of more than 255 characters");
  // This covers the user name, or the host when no user is given; a dash right after `@` is caught
  // further down.
  if (text.front() == '-') return Result::failure("a host name must not begin with '-'");
  for (const char c : text) {
    // The four marks let through here are structure, and the steps below check where each one
    // stands.
    if (!is_name_character(c) && c != '@' && c != ':' && c != '[' && c != ']') {
      // Plain char may be signed, so the byte is made unsigned before it is compared with 0x80.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f)
        return Result::failure("a control character in the host name");
      if (c == ' ' || c == '\t') return Result::failure("white space in the host name");
      if (byte >= 0x80) return Result::failure("a character that is not ASCII in the host name");
      return Result::failure(std::string("the character '") + c + "' in the host name");
    }
  }
  SshHost host{.name = std::string(text), .destination = {}, .port = std::nullopt};
  std::string_view rest = text;
  std::string_view user;
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    user = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    if (user.empty()) return Result::failure("an empty user name before '@'");
    if (user.find_first_of(":[]") != std::string_view::npos) {
      return Result::failure("the user name holds ':' or brackets");
    }
    if (rest.find('@') != std::string_view::npos) return Result::failure("more than one '@'");
  }
  std::string_view address = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Result::failure("an unclosed '['");
    // In `[::1]:2222` the bracket closes at 4, so the address is the 3 characters from 1 and
    // `after` is `:2222`.
    address = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Result::failure("text after ']' that is not ':PORT'");
      port = after.substr(1);
      if (port.empty()) return Result::failure("an empty port after ':'");
    }
    // Requiring a colon refuses a name or an IPv4 address in brackets; dots are allowed because an
    // IPv6 address may end in dotted form.
    if (address.find(':') == std::string_view::npos ||
        !std::all_of(address.begin(), address.end(), [](char c) {
          return c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                 (c >= 'A' && c <= 'F');
        })) {
      return Result::failure("the brackets hold no IPv6 address");
    }
  } else {
    if (rest.find_first_of("[]") != std::string_view::npos) {
      return Result::failure("brackets around something that is not the whole address");
    }
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      address = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      // Tested before the empty address, so an unbracketed `::1`, whose first colon is at 0, gets
      // the hint about brackets.
      if (port.find(':') != std::string_view::npos) {
        return Result::failure("more than one ':' (write an IPv6 address in brackets)");
      }
      if (port.empty()) return Result::failure("an empty port after ':'");
    }
    if (address.empty()) return Result::failure("no host name");
    if (address.front() == '-' || address.front() == '.') {
      return Result::failure("a host name must not begin with '-' or '.'");
    }
  }
  // An empty `port` can only mean that none was typed, since a colon with nothing after it was
  // refused above. Zero fits the type and needs its own test.
  if (!port.empty()) {
    const auto number = parse_unsigned<std::uint16_t>(port);
    if (!number || *number == 0) return Result::failure("the port is not a number from 1 to 65535");
    host.port = *number;
  }
  host.destination = std::string(user);
  if (!user.empty()) host.destination += '@';
  host.destination += std::string(address);
  return host;
}

}  // namespace tidewatch
