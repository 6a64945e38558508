#include "port_scanner/port_info.hpp"

#include <array>
#include <charconv>

namespace tidewatch {

void write_json(JsonWriter& writer, const PortInfo& record) {
  writer.begin_object()
      .key("port")
      .number(record.port)
      .key("protocol")
      .string(record.protocol)
      .key("pid")
      .number(record.pid)
      .key("process_name")
      .string(record.process_name)
      .key("command")
      .string(record.command)
      .key("state")
      .string(record.state)
      .key("start_time");
  if (record.start_time) {
    writer.string(*record.start_time);
  } else {
    writer.null();
  }
  write_address_members(writer, record.local_address, record.remote_address, record.family);
  const auto number_or_null = [&writer](const std::optional<std::uint64_t>& value) {
    if (value) {
      writer.number(*value);
    } else {
      writer.null();
    }
  };
  writer.key("bytes_sent");
  number_or_null(record.bytes_sent);
  writer.key("bytes_received");
  number_or_null(record.bytes_received);
  writer.key("cookie");
  if (record.cookie) {
    std::array<char, 20> digits{};  // 2^64 - 1 has 20
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), *record.cookie);
    writer.string(
        std::string_view(digits.data(), static_cast<std::size_t>(end.ptr - digits.data())));
  } else {
    writer.null();
  }
  writer.key("supervisor");
  write_json(writer, record.supervisor);
  writer.end_object();
}

void write_json(JsonWriter& writer, const std::optional<Supervisor>& supervisor) {
  if (!supervisor) {
    writer.null();
    return;
  }
  writer.begin_object().key("kind").string(kind_name(supervisor->kind));
  if (supervisor->kind == Supervisor::Kind::container) {
    writer.key("runtime").string(supervisor->runtime).key("id").string(supervisor->id);
  } else if (supervisor->unit.empty()) {
    writer.key("unit").null();
  } else {
    writer.key("unit").string(supervisor->unit);
  }
  if (!supervisor->socket_unit.empty()) writer.key("socket").string(supervisor->socket_unit);
  if (supervisor->uid) writer.key("uid").number(*supervisor->uid);
  writer.end_object();
}

void write_address_members(JsonWriter& writer, std::string_view local_address,
                           const std::optional<std::string>& remote_address,
                           std::string_view family) {
  writer.key("local_address").string(local_address).key("remote_address");
  if (remote_address) {
    writer.string(*remote_address);
  } else {
    writer.null();
  }
  writer.key("family").string(family);
}

std::string to_json(const std::vector<PortInfo>& records) {
  std::string out;
  out.reserve(records.size() * 300 + 2);
  JsonWriter writer(out);
  writer.begin_array();
  for (const PortInfo& record : records) write_json(writer, record);
  writer.end_array();
  return out;
}

}  // namespace tidewatch
