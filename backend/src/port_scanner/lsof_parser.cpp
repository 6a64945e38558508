#include "port_scanner/lsof_parser.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/fields.hpp"
#include "text/numbers.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

// lsof's columns: COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME [(STATE)].
// Fields past the tenth never matter, so splitting stops there.
constexpr std::size_t kCommandField = 0;
constexpr std::size_t kPidField = 1;
constexpr std::size_t kTypeField = 4;
constexpr std::size_t kDeviceField = 5;
constexpr std::size_t kNodeField = 7;
constexpr std::size_t kNameField = 8;
constexpr std::size_t kStateField = 9;
constexpr std::size_t kFieldsNeeded = kNameField + 1;
constexpr std::size_t kFieldsRead = kStateField + 1;

struct Fields {
  std::array<std::string_view, kFieldsRead> values;
  std::size_t count = 0;  // up to kFieldsRead; more fields on the line are not counted
};

// Any white space, ASCII or not, sets lsof's columns apart.
Fields split_lsof_fields(std::string_view line) {
  Fields fields;
  fields.count = split_fields(line, fields.values, FieldSpaces::unicode);
  return fields;
}

// Decimal digits of a value that fits in Number, here with one leading '+'
// allowed as well: a line that writes its pid or port so still counts. No
// other number this program reads takes a sign.
template <class Number>
std::optional<Number> parse_lsof_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_unsigned<Number>(text);
}

std::optional<std::uint16_t> parse_port(std::string_view name) {
  // The last colon: for "local->remote" that is the remote end's port, and a
  // bracketed IPv6 address keeps its own colons inside the brackets.
  const std::size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view text = name.substr(colon + 1);
  text = text.substr(0, text.find('('));
  text = text.substr(0, text.find(')'));
  return parse_lsof_number<std::uint16_t>(text);
}

struct Addresses {
  std::string_view local;
  std::optional<std::string_view> remote;
};

Addresses parse_addresses(std::string_view name) {
  // A state glued to the address ("*:80(LISTEN)") is no part of it.
  name = name.substr(0, name.find_first_of("()"));
  const std::size_t arrow = name.find("->");
  if (arrow == std::string_view::npos) return {name, std::nullopt};
  return {name.substr(0, arrow), name.substr(arrow + 2)};
}

std::string_view parse_family(std::string_view type, std::string_view local_address) {
  if (type == "IPv4") return "IPv4";
  if (type == "IPv6") return "IPv6";
  // lsof writes IPv6 addresses in brackets, IPv4 ones (mapped ones too) bare.
  return local_address.starts_with('[') ? "IPv6" : "IPv4";
}

std::string_view parse_protocol(std::string_view node, std::string_view line) {
  if (node == "TCP") return "TCP";
  if (node == "UDP") return "UDP";
  return line.find("TCP") != std::string_view::npos ? "TCP" : "UDP";
}

std::string parse_state(const Fields& fields) {
  if (fields.count > kStateField &&
      fields.values[kStateField].find('(') != std::string_view::npos) {
    std::string state;
    for (const char c : fields.values[kStateField]) {
      if (c != '(' && c != ')') state += c;
    }
    return state;
  }
  const std::string_view name = fields.values[kNameField];
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kStates{
      {{"(LISTEN)", "LISTEN"}, {"(ESTABLISHED)", "ESTABLISHED"}, {"(TIME_WAIT)", "TIME_WAIT"}}};
  for (const auto& [marker, state] : kStates) {
    if (name.find(marker) != std::string_view::npos) return std::string(state);
  }
  return "UNKNOWN";
}

// How lsof writes one byte of a command name: white space, bytes outside
// printable ASCII and the backslash as escapes, other control bytes as ^X.
std::string_view lsof_escape(unsigned char byte, std::array<char, 4>& buffer) {
  switch (byte) {
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (byte < 0x20) {
    buffer = {'^', static_cast<char>(byte + 0x40)};
    return {buffer.data(), 2};
  }
  if (byte == ' ' || byte >= 0x7f) {
    constexpr std::string_view kHex = "0123456789abcdef";
    buffer = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    return {buffer.data(), 4};
  }
  buffer = {static_cast<char>(byte)};
  return {buffer.data(), 1};
}

}  // namespace

std::optional<SocketLine> parse_lsof_line(std::string_view line) {
  const Fields fields = split_lsof_fields(line);
  if (fields.count < kFieldsNeeded) return std::nullopt;
  const auto pid = parse_lsof_number<Pid>(fields.values[kPidField]);
  if (!pid) return std::nullopt;
  const auto port = parse_port(fields.values[kNameField]);
  if (!port) return std::nullopt;
  const Addresses addresses = parse_addresses(fields.values[kNameField]);
  return SocketLine{
      .port = *port,
      .protocol = std::string(parse_protocol(fields.values[kNodeField], line)),
      .pid = *pid,
      .process_name = std::string(fields.values[kCommandField]),
      .state = parse_state(fields),
      .local_address = std::string(addresses.local),
      .remote_address =
          addresses.remote ? std::optional<std::string>(*addresses.remote) : std::nullopt,
      .family = std::string(parse_family(fields.values[kTypeField], addresses.local)),
      .socket_id = std::string(fields.values[kDeviceField]),
  };
}

std::string whole_process_name(std::string_view column, std::string_view system_name) {
  // The column must spell the name's own bytes, in lsof's escapes, up to
  // where lsof cut it (never inside an escape); anything else, such as a pid
  // that another process has taken since, keeps lsof's word.
  if (column.empty() || system_name.empty()) return std::string(column);
  std::string_view rest = column;
  std::array<char, 4> buffer{};
  for (const char byte : system_name) {
    if (rest.empty()) break;
    const std::string_view escaped = lsof_escape(static_cast<unsigned char>(byte), buffer);
    if (!rest.starts_with(escaped)) return std::string(column);
    rest.remove_prefix(escaped.size());
  }
  return std::string(rest.empty() ? system_name : column);
}

void LsofOutputParser::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_line_.append(bytes);
      return;
    }
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!partial_line_.empty()) {
      partial_line_.append(line);
      line = partial_line_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(line);
    partial_line_.clear();
  }
}

void LsofOutputParser::finish() {
  // A last line without a line feed keeps a trailing carriage return: only a
  // full CR LF ending is a line ending.
  if (!partial_line_.empty()) take_line(partial_line_);
  partial_line_.clear();
}

void LsofOutputParser::take_line(std::string_view bytes) {
  // lsof's first line is its heading. Dropping it by position rather than by
  // its wording means no heading text can ever turn into a socket line.
  if (!heading_seen_) {
    heading_seen_ = true;
    return;
  }
  std::string repaired;
  if (auto socket = parse_lsof_line(valid_utf8(bytes, repaired))) sink_(std::move(*socket));
}

std::vector<SocketLine> parse_lsof_output(std::string_view output) {
  std::vector<SocketLine> lines;
  lines.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')));
  LsofOutputParser parser([&lines](SocketLine&& line) { lines.push_back(std::move(line)); });
  parser.feed(output);
  parser.finish();
  return lines;
}

}  // namespace tidewatch
