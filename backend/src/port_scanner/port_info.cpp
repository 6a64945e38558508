/*
 * Turns socket records into the JSON text the page reads, and compares two records one member at a
 * time. PortField is the hinge: one switch gives a member's name, one compares it and one writes
 * its value, so the three have to cover the same enumerators. A whole record is written by
 * counting through the enumerators, which makes their declaration order the order of the output.
 * Supervisors, namespaces and addresses have writers of their own, and all of them append to the
 * one JsonWriter they are handed.
 */
#include "port_scanner/port_info.hpp"

#include <array>
#include <charconv>

namespace tidewatch {

namespace {

// An empty string that is present is still written as text; null is kept for a value that is
// absent.
void write_optional_text(JsonWriter& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

// Absent and zero stay apart: a socket that has sent nothing gives 0, one without a count gives
// null.
void write_optional_number(JsonWriter& writer, const std::optional<std::uint64_t>& value) {
  if (value) {
    writer.number(*value);
  } else {
    writer.null();
  }
}

}  // namespace

// There is no default case, so a compiler that checks switches over enums can point out an
// enumerator added without a name. A value outside the enum falls through to an empty name.
std::string_view field_name(PortField field) {
  switch (field) {
    case PortField::port: return "port";
    case PortField::protocol: return "protocol";
    case PortField::pid: return "pid";
    case PortField::process_name: return "process_name";
    case PortField::command: return "command";
    case PortField::state: return "state";
    case PortField::start_time: return "start_time";
    case PortField::local_address: return "local_address";
    case PortField::remote_address: return "remote_address";
    case PortField::family: return "family";
    case PortField::bytes_sent: return "bytes_sent";
    case PortField::bytes_received: return "bytes_received";
    case PortField::cookie: return "cookie";
    case PortField::supervisor: return "supervisor";
    case PortField::netns: return "netns";
    case PortField::network_namespace: return "namespace";
  }
  return {};
}

// Optional members are equal when both are absent, while an absent count differs from a count of
// 0. The socket_id has no PortField, so two records that differ only there agree in every member
// here although operator== tells them apart. A value outside the enum counts as agreement.
bool same_field(const PortInfo& a, const PortInfo& b, PortField field) {
  switch (field) {
    case PortField::port: return a.port == b.port;
    case PortField::protocol: return a.protocol == b.protocol;
    case PortField::pid: return a.pid == b.pid;
    case PortField::process_name: return a.process_name == b.process_name;
    case PortField::command: return a.command == b.command;
    case PortField::state: return a.state == b.state;
    case PortField::start_time: return a.start_time == b.start_time;
    case PortField::local_address: return a.local_address == b.local_address;
    case PortField::remote_address: return a.remote_address == b.remote_address;
    case PortField::family: return a.family == b.family;
    case PortField::bytes_sent: return a.bytes_sent == b.bytes_sent;
    case PortField::bytes_received: return a.bytes_received == b.bytes_received;
    case PortField::cookie: return a.cookie == b.cookie;
    case PortField::supervisor: return a.supervisor == b.supervisor;
    case PortField::netns: return a.netns == b.netns;
    case PortField::network_namespace: return a.network_namespace == b.network_namespace;
  }
  return true;
}

// The object must already be open, and the key has to go out before its value.
void write_member(JsonWriter& writer, const PortInfo& record, PortField field) {
  writer.key(field_name(field));
  write_value(writer, record, field);
}

// Every case writes exactly one value, null included, because write_member has already written the
// key by then; a case that wrote nothing would leave that key without a value.
void write_value(JsonWriter& writer, const PortInfo& record, PortField field) {
  switch (field) {
    case PortField::port: writer.number(record.port); break;
    case PortField::protocol: writer.string(record.protocol); break;
    case PortField::pid: writer.number(record.pid); break;
    case PortField::process_name: writer.string(record.process_name); break;
    case PortField::command: writer.string(record.command); break;
    case PortField::state: writer.string(record.state); break;
    case PortField::start_time: write_optional_text(writer, record.start_time); break;
    case PortField::local_address: writer.string(record.local_address); break;
    case PortField::remote_address: write_optional_text(writer, record.remote_address); break;
    case PortField::family: writer.string(record.family); break;
    case PortField::bytes_sent: write_optional_number(writer, record.bytes_sent); break;
    case PortField::bytes_received: write_optional_number(writer, record.bytes_received); break;
    case PortField::cookie:
      if (record.cookie) {
        std::array<char, 20> digits{};  // 2^64 - 1 has 20
        // to_chars adds no terminating zero, so the text's length is the distance from the start
        // to end.ptr: the cookie 4097 moves it 4 characters on and gives "4097". Its error code
        // needs no look, since the buffer holds the longest value possible.
        const auto end =
            std::to_chars(digits.data(), digits.data() + digits.size(), *record.cookie);
        writer.string(
            std::string_view(digits.data(), static_cast<std::size_t>(end.ptr - digits.data())));
      } else {
        writer.null();
      }
      break;
    case PortField::supervisor: write_json(writer, record.supervisor); break;
    case PortField::netns: write_optional_text(writer, record.netns); break;
    case PortField::network_namespace: write_json(writer, record.network_namespace); break;
  }
}

void write_json(JsonWriter& writer, const PortInfo& record) {
  writer.begin_object();
  // kPortFieldCount has to match the number of enumerators. Were it 15, network_namespace (number
  // 15, counted from 0) would be missing from the output; were it 17, number 16 would match no
  // case and yield an empty key with no value.
  for (std::size_t field = 0; field < kPortFieldCount; ++field) {
    write_member(writer, record, static_cast<PortField>(field));
  }
  writer.end_object();
}

void write_json(JsonWriter& writer, const SharedValue<Supervisor>& supervisor) {
  if (!supervisor) {
    writer.null();
    return;
  }
  writer.begin_object().key("kind").string(kind_name(supervisor->kind));
  if (supervisor->kind == Supervisor::Kind::container) {
    writer.key("runtime").string(supervisor->runtime).key("id").string(supervisor->id);
  } else if (supervisor->unit.empty()) {
    // The unit can be unknown, as for a listening socket of pid 1 that no service shares:
    // mark_socket_activation then leaves the name empty, and the page gets null.
    writer.key("unit").null();
  } else {
    writer.key("unit").string(supervisor->unit);
  }
  // Unlike the unit, these last two members are left out altogether when there is nothing to say,
  // so a reader must allow for their absence.
  if (!supervisor->socket_unit.empty()) writer.key("socket").string(supervisor->socket_unit);
  if (supervisor->uid) writer.key("uid").number(*supervisor->uid);
  writer.end_object();
}

std::string_view kind_name(NetworkNamespace::Kind kind) {
  switch (kind) {
    case NetworkNamespace::Kind::container: return "container";
    case NetworkNamespace::Kind::pod: return "pod";
    case NetworkNamespace::Kind::service: return "service";
    case NetworkNamespace::Kind::named: return "named";
    case NetworkNamespace::Kind::other: return "other";
  }
  return "other";
}

void write_json(JsonWriter& writer, const SharedNamespace& network_namespace) {
  if (!network_namespace) {
    writer.null();
    return;
  }
  writer.begin_object()
      .key("kind")
      .string(kind_name(network_namespace->kind))
      .key("name")
      .string(network_namespace->name)
      .key("id")
      .string(network_namespace->id)
      .end_object();
}

// Adds three members to an object the caller has opened and will close. Whole records get the same
// members through field_name and write_value instead, so a changed name or null rule has to be
// changed in both places.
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
  // Room for the whole answer at once: a text of 30 MB that outgrows its
  // room is copied into one of twice the size, and both are alive then.
  // The members' names and the short values take under 300 bytes a record.
  std::size_t room = 2;
  // A record with process name "nginx" (5), a command of 20 bytes, the address "*:80" (4), no
  // remote address and a supervisor adds 300 + 5 + 20 + 4 + 120 = 449. The 2 at the start is for
  // the array's brackets.
  for (const PortInfo& record : records) {
    // cppcheck-suppress useStlAlgorithm
    room += 300 + record.process_name.size() + record.command.size() + record.local_address.size() +
            (record.remote_address ? record.remote_address->size() : 0) +
            (record.supervisor ? 120 : 0) + (record.network_namespace ? 100 : 0);
  }
  std::string out;
  // The room is an estimate, as escaping can make a command longer than its size. Too small a
  // figure costs a reallocation, never a wrong answer, because the string still grows when needed.
  out.reserve(room);
  JsonWriter writer(out);
  writer.begin_array();
  for (const PortInfo& record : records) write_json(writer, record);
  writer.end_array();
  return out;
}

}  // namespace tidewatch
