// The JSON that `nft -j list ruleset` writes (libnftables-json(5)): an
// object whose "nftables" array holds metainfo, tables, chains and rules,
// each rule an object with family, table, chain and its statements in
// "expr".
#include "port_reasons/nft_forwards.hpp"

#include <nlohmann/json.hpp>

namespace tidewatch {
namespace {

using nlohmann::json;

// Whether a match's right-hand side takes the port: a number, a range, an
// anonymous set of those. Nothing when it cannot be told (a named set
// "@ports", a map, a concatenation).
std::optional<bool> takes_port(const json& right, std::uint16_t port) {
  if (right.is_number_integer()) return right.get<std::int64_t>() == port;
  if (right.is_object() && right.contains("range")) {
    const json& range = right["range"];
    if (!range.is_array() || range.size() != 2 || !range[0].is_number_integer() ||
        !range[1].is_number_integer()) {
      return std::nullopt;
    }
    return range[0].get<std::int64_t>() <= port && port <= range[1].get<std::int64_t>();
  }
  if (right.is_object() && right.contains("set") && right["set"].is_array()) {
    bool taken = false;
    for (const json& element : right["set"]) {
      const auto one = takes_port(element, port);
      if (!one) return std::nullopt;
      taken = taken || *one;
    }
    return taken;
  }
  return std::nullopt;
}

// What one rule says about the port, read statement by statement.
struct RuleReading {
  bool dnat = false;
  bool target_unread = false;
  std::optional<std::string> target_address;
  std::optional<std::uint16_t> target_port;
  bool port_unread = false;
  bool takes = true;                    // every destination-port match takes the port
  std::optional<std::string> protocol;  // "TCP" or "UDP" where a match names one
};

void read_protocol(const json& name, RuleReading& reading) {
  if (name == "tcp") reading.protocol = "TCP";
  if (name == "udp") reading.protocol = "UDP";
}

std::string member_text(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void read_match(const json& match, std::uint16_t port, RuleReading& reading) {
  if (!match.is_object() || !match.contains("left") || !match.contains("right")) return;
  const json& left = match["left"];
  const json& right = match["right"];
  const std::string op = match.contains("op") ? member_text(match, "op") : "==";
  if (!left.is_object()) return;
  if (left.contains("meta") && left["meta"].is_object()) {
    if (member_text(left["meta"], "key") == "l4proto" && op == "==") read_protocol(right, reading);
    return;
  }
  if (!left.contains("payload") || !left["payload"].is_object()) return;
  const json& payload = left["payload"];
  const std::string field = member_text(payload, "field");
  const std::string protocol = member_text(payload, "protocol");
  if ((field == "protocol" || field == "nexthdr") && op == "==") {
    read_protocol(right, reading);
    return;
  }
  if (field != "dport" || (protocol != "tcp" && protocol != "udp" && protocol != "th")) return;
  if (protocol != "th") read_protocol(json(protocol), reading);
  const std::optional<bool> taken = takes_port(right, port);
  if (!taken || (op != "==" && op != "in" && op != "!=")) {
    reading.port_unread = true;
    return;
  }
  if (*taken == (op == "!=")) reading.takes = false;
}

void read_dnat(const json& dnat, RuleReading& reading) {
  reading.dnat = true;
  if (!dnat.is_object() || !dnat.contains("addr") || !dnat["addr"].is_string()) {
    reading.target_unread = true;
    return;
  }
  reading.target_address = dnat["addr"].get<std::string>();
  if (!dnat.contains("port")) return;  // the destination port stays as it came
  const json& target = dnat["port"];
  if (!target.is_number_integer() || target.get<std::int64_t>() < 1 ||
      target.get<std::int64_t>() > 65535) {
    reading.target_unread = true;
    return;
  }
  reading.target_port = static_cast<std::uint16_t>(target.get<std::int64_t>());
}

RuleReading read_rule(const json& expressions, std::uint16_t port) {
  RuleReading reading;
  for (const json& statement : expressions) {
    if (!statement.is_object()) continue;
    if (statement.contains("match")) read_match(statement["match"], port, reading);
    if (statement.contains("dnat")) read_dnat(statement["dnat"], reading);
    // iptables-nft's own DNAT target, where nft shows the xtables module.
    if (statement.contains("xt") && statement["xt"].is_object() &&
        member_text(statement["xt"], "name") == "DNAT") {
      reading.dnat = true;
      reading.target_unread = true;
    }
  }
  return reading;
}

}  // namespace

Expected<NftForwards, std::string> parse_nft_forwards(std::string_view json_text,
                                                      std::uint16_t port,
                                                      const std::optional<std::string>& protocol) {
  using Result = Expected<NftForwards, std::string>;
  const json ruleset = json::parse(json_text, nullptr, false);
  if (ruleset.is_discarded() || !ruleset.is_object() || !ruleset.contains("nftables") ||
      !ruleset["nftables"].is_array()) {
    return Result::failure("nft's answer is not its JSON ruleset");
  }
  NftForwards found;
  for (const json& item : ruleset["nftables"]) {
    if (!item.is_object() || !item.contains("rule") || !item["rule"].is_object()) continue;
    const json& rule = item["rule"];
    if (!rule.contains("expr") || !rule["expr"].is_array()) continue;
    const RuleReading reading = read_rule(rule["expr"], port);
    if (!reading.dnat) continue;
    if (protocol && reading.protocol && *reading.protocol != *protocol) continue;
    // One match that can be read and leaves the port out is enough.
    if (!reading.takes) continue;
    if (reading.port_unread || reading.target_unread) {
      ++found.unread;
      continue;
    }
    found.forwards.push_back(Forward{
        .family = member_text(rule, "family"),
        .table = member_text(rule, "table"),
        .chain = member_text(rule, "chain"),
        .target_address = *reading.target_address,
        .target_port = reading.target_port.value_or(port),
    });
  }
  return found;
}

}  // namespace tidewatch
