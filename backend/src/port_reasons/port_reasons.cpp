/*
 * Turns the findings about one port into a free-or-not verdict, a tally of closing sockets and a
 * JSON object, and parses two kinds of text: a docker-proxy command line and a list of ports. Each
 * function works only from its arguments. to_json writes the members in a fixed order and takes
 * its verdict and summary through deciding_bind and why_lines, so the JSON and the English lines
 * rest on the same try. Port holders and the listeners behind forwards share one record writer,
 * which works out the container target again from the command line.
 */
#include "port_reasons/port_reasons.hpp"

#include <sstream>

#include "port_reasons/reason_lines.hpp"
#include "port_scanner/port_scanner.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// These names are the `reason` values readers of the JSON see, so renaming one changes the output.
// The switch has no default, which lets a compiler warn about a Reason left out; the last return
// is reached only by a value outside the enum.
std::string_view reason_name(UnownedSocket::Reason reason) {
  switch (reason) {
    case UnownedSocket::Reason::another_user: return "another_user";
    case UnownedSocket::Reason::no_process: return "no_process";
    case UnownedSocket::Reason::out_of_sight: return "out_of_sight";
  }
  return "out_of_sight";
}

void write_optional_string(JsonWriter& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

// A record as the port commands write it, and for a docker-proxy the
// container end it forwards to (`forwards_to`, or null).
void write_holder(JsonWriter& writer, const PortInfo& record) {
  writer.begin_object();
  // Counts through PortField by number, so its values have to run from 0 to kPortFieldCount - 1
  // without gaps.
  for (std::size_t field = 0; field < kPortFieldCount; ++field) {
    write_member(writer, record, static_cast<PortField>(field));
  }
  writer.key("forwards_to");
  // The name is checked first because another program's command line could carry the same flags.
  write_optional_string(writer, record.process_name == "docker-proxy"
                                    ? docker_proxy_target(record.command)
                                    : std::nullopt);
  writer.end_object();
}

void write_holders(JsonWriter& writer, const std::vector<PortInfo>& records) {
  writer.begin_array();
  for (const PortInfo& record : records) write_holder(writer, record);
  writer.end_array();
}

}  // namespace

// False both when the deciding bind failed and when it was never tried. to_json writes "busy" for
// either; the first line of why_lines tells them apart.
bool WhyPort::free() const {
  const BindResult* result = deciding_bind(*this);
  return result != nullptr && !result->error;
}

// The counts in `states` add up to `count`, and each state has one entry. Sockets TIME_WAIT 42000
// ms, FIN_WAIT2 9000 ms and TIME_WAIT 30000 ms give count 3, longest_ms 42000 and states TIME_WAIT
// 2, FIN_WAIT2 1.
std::optional<ClosingSummary> summarize_closing(const std::vector<ClosingSocket>& sockets) {
  if (sockets.empty()) return std::nullopt;
  ClosingSummary summary;
  for (const ClosingSocket& socket : sockets) {
    ++summary.count;
    summary.longest_ms = std::max(summary.longest_ms, socket.expires_ms);
    auto found = std::find_if(summary.states.begin(), summary.states.end(),
                              [&socket](const auto& entry) { return entry.first == socket.state; });
    if (found == summary.states.end()) {
      summary.states.emplace_back(socket.state, 1);
    } else {
      ++found->second;
    }
  }
  return summary;
}

// Splits on white space only, so quotes have no meaning here. When a flag is repeated, the last
// value wins. Both the address and the port are needed, in either order.
std::optional<std::string> docker_proxy_target(std::string_view command) {
  std::optional<std::string> address;
  std::optional<std::string> port;
  std::istringstream words{std::string(command)};
  std::string word;
  while (words >> word) {
    // Both spellings of Go's flag package: "-container-ip X" and "--container-ip=X".
    const std::size_t dashes = word.starts_with("--") ? 2 : word.starts_with('-') ? 1 : 0;
    std::string name = word.substr(dashes);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    // Other flags are dropped without knowing whether they take a value: in "-host-port 8080" the
    // flag is passed over for its name, then "8080" as a word of its own for having no dash.
    if (dashes == 0 || (name != "container-ip" && name != "container-port")) continue;
    if (!value) {
      std::string next;
      // A flag that ends the command line has no value; what was read before it still goes through
      // the check below.
      if (!(words >> next)) break;
      value = next;
    }
    (name == "container-ip" ? address : port) = *value;
  }
  if (!address || !port || address->empty() || !parse_unsigned<std::uint16_t>(*port)) {
    return std::nullopt;
  }
  // Only an IPv6 address contains a colon, and it needs brackets to keep the port apart: fd00::2
  // and 80 become "[fd00::2]:80".
  const bool ipv6 = address->find(':') != std::string::npos;
  return (ipv6 ? "[" + *address + "]" : *address) + ":" + *port;
}

bool port_in_list(std::string_view list, std::uint16_t port) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The rest of the list is cut off before the item is examined, so each round shortens it and
    // the loop ends even when an item cannot be parsed.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.back() == '\n' || item.back() == ' ')) item.remove_suffix(1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const std::size_t dash = item.find('-');
    // A single number is treated as a range whose ends are equal. For port 9005 in
    // "8080,9000-9010", the first item gives 8080 to 8080 and misses, the second 9000 to 9010 and
    // matches. An item with an unreadable end is passed over.
    const auto low = parse_unsigned<std::uint32_t>(item.substr(0, dash));
    const auto high =
        dash == std::string_view::npos ? low : parse_unsigned<std::uint32_t>(item.substr(dash + 1));
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}
std::string to_json(const WhyPort& why) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_object().key("port").number(why.port).key("protocol");
  write_optional_string(writer, why.protocol);
  writer.key("holders");
  write_holders(writer, why.holders);
  writer.key("elsewhere");
  write_holders(writer, why.elsewhere);
  writer.key("closing");
  if (why.closing) {
    writer.begin_object().key("count").number(why.closing->count).key("states").begin_object();
    // Each state becomes a key of the object; summarize_closing merges equal states, so no key
    // appears twice.
    for (const auto& [state, count] : why.closing->states) writer.key(state).number(count);
    writer.end_object().key("longest_ms").number(why.closing->longest_ms).end_object();
  } else {
    writer.null();
  }
  writer.key("closing_error");
  write_optional_string(writer, why.closing_error);
  writer.key("unowned").begin_array();
  for (const UnownedSocket& socket : why.unowned) {
    writer.begin_object()
        .key("protocol")
        .string(socket.protocol)
        .key("state")
        .string(socket.state)
        .key("local_address")
        .string(socket.local_address)
        .key("owner")
        .string(socket.owner)
        .key("reason")
        .string(reason_name(socket.reason))
        .end_object();
  }
  writer.end_array().key("forwards");
  // An empty array means the rules were read and none takes the port; null means they could not be
  // read. Merging the two would report an unread firewall as one without forwards.
  if (why.forwards) {
    writer.begin_array();
    for (const Forward& forward : *why.forwards) {
      writer.begin_object()
          .key("family")
          .string(forward.family)
          .key("table")
          .string(forward.table)
          .key("chain")
          .string(forward.chain)
          .key("target_address")
          .string(forward.target_address)
          .key("target_port")
          .number(forward.target_port)
          .key("listener");
      if (forward.listener) {
        write_holder(writer, *forward.listener);
      } else {
        writer.null();
      }
      writer.end_object();
    }
    writer.end_array();
  } else {
    writer.null();
  }
  writer.key("forwards_unread").number(why.forwards_unread).key("forwards_error");
  write_optional_string(writer, why.forwards_error);
  writer.key("privileged").boolean(why.privileged).key("unprivileged_port_start");
  if (why.unprivileged_port_start) {
    writer.number(*why.unprivileged_port_start);
  } else {
    writer.null();
  }
  writer.key("reserved").boolean(why.reserved).key("bind").begin_array();
  for (const BindResult& result : why.bind) {
    writer.begin_object()
        .key("protocol")
        .string(result.protocol)
        .key("address")
        .string(result.address)
        .key("reuse_address")
        .boolean(result.reuse_address)
        .key("result")
        .string(bind_words(result))
        .end_object();
  }
  // front() needs at least one line, which why_lines ensures by adding its verdict in every branch
  // before anything else.
  const std::vector<std::string> lines = why_lines(why);
  writer.end_array()
      .key("verdict")
      .string(why.free() ? "free" : "busy")
      .key("summary")
      .string(lines.front())
      .end_object();
  return out;
}

}  // namespace tidewatch
