// Any bytes as lsof's standard output. The parser must not crash, must give
// the same socket lines whether the output arrives whole or in pieces of any
// size, and every line, once joined with a process table, must keep the
// invariants the page relies on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "platform/process_snapshot.hpp"
#include "port_scanner/lsof_parser.hpp"
#include "port_scanner/port_info.hpp"
#include "port_scanner/port_scanner.hpp"

namespace {

using tidewatch::Pid;
using tidewatch::PortInfo;
using tidewatch::SocketLine;
using tidewatch::fuzzing::contains_white_space;
using tidewatch::fuzzing::is_well_formed_utf8;
using tidewatch::fuzzing::require;

// Texts that stress the JSON writer: quotes, backslashes, control bytes and
// bytes that are not UTF-8 (the process table hands such texts over too).
std::string command_for(Pid pid) {
  return pid % 2 == 0 ? "sh -c \"echo \\\\ \t\x01\"" : "caf\xC3\xA9 \xE2\x80\xA8\xFF";
}

std::optional<std::string> name_for(Pid pid) {
  switch (pid % 3) {
    case 0: return std::nullopt;
    case 1: return "node";
    default: return "caf\xC3\xA9 \t\x01";
  }
}

// Lists every pid of the output except every fourth, which lsof saw but the
// table does not ("Unknown"); of those listed, every fourth has no arguments.
class FuzzProcesses final : public tidewatch::ProcessTable {
 public:
  explicit FuzzProcesses(const std::vector<SocketLine>& lines) {
    for (const SocketLine& line : lines) {
      if (line.pid % 4 != 0) pids_.push_back(line.pid);
    }
  }
  std::vector<Pid> list_pids() override { return pids_; }
  std::optional<std::string> read_name(Pid pid) override { return name_for(pid); }
  std::optional<std::vector<std::string>> read_arguments(Pid pid) override {
    if (pid % 4 == 1) return std::vector<std::string>{};
    return std::vector<std::string>{command_for(pid)};
  }
  std::optional<tidewatch::ProcessStatus> read_status(Pid) override {
    return tidewatch::ProcessStatus{.start_time = "1", .ended = false};
  }
  std::optional<tidewatch::Supervisor> read_supervisor(Pid) override { return std::nullopt; }

 private:
  std::vector<Pid> pids_;
};

void check_line(const SocketLine& record) {
  require(record.protocol == "TCP" || record.protocol == "UDP", "protocol is TCP or UDP",
          record.protocol);
  require(!record.process_name.empty(), "process_name is not empty");
  require(is_well_formed_utf8(record.process_name), "process_name is UTF-8", record.process_name);
  require(!contains_white_space(record.process_name), "process_name has no white space",
          record.process_name);
  require(is_well_formed_utf8(record.state), "state is UTF-8", record.state);
  require(record.state.find_first_of("()") == std::string::npos, "state has no parenthesis",
          record.state);
  require(!contains_white_space(record.state), "state has no white space", record.state);
  require(record.family == "IPv4" || record.family == "IPv6", "family is IPv4 or IPv6",
          record.family);
  for (const std::string* address :
       {&record.local_address, record.remote_address ? &*record.remote_address : nullptr}) {
    if (address == nullptr) continue;
    require(is_well_formed_utf8(*address), "address is UTF-8", *address);
    require(!contains_white_space(*address), "address has no white space", *address);
    require(address->find_first_of("()") == std::string::npos, "address has no parenthesis",
            *address);
  }
}

// The JSON the page receives must parse and give the records' texts back.
void check_json(const std::vector<PortInfo>& records) {
  const std::string text = tidewatch::to_json(records);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  require(!json.is_discarded() && json.is_array(), "records encode as a JSON array", text);
  require(json.size() == records.size(), "one JSON object per record", text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PortInfo& record = records[i];
    const nlohmann::json& object = json[i];
    require(object.at("port") == record.port && object.at("pid") == record.pid,
            "numbers survive encoding", text);
    require(object.at("local_address") == record.local_address &&
                object.at("family") == record.family &&
                (record.remote_address ? object.at("remote_address") == *record.remote_address
                                       : object.at("remote_address").is_null()),
            "addresses survive encoding", text);
    require(object.at("process_name") == record.process_name &&
                object.at("state") == record.state && object.at("protocol") == record.protocol,
            "texts survive encoding", text);
    require(object.at("command") == record.command, "command survives encoding", text);
  }
}

// The joined record keeps the line and takes from the table only what it has.
void check_join(const SocketLine& line, const PortInfo& record) {
  const std::optional<std::string> name = name_for(line.pid);
  require(record.process_name == line.process_name || record.process_name == name,
          "process_name is the column or the table's name", record.process_name);
  require(is_well_formed_utf8(record.command), "command is UTF-8", record.command);
  const bool listed = line.pid % 4 != 0;
  require(listed || record.command == "Unknown", "an unlisted pid's command is Unknown",
          record.command);
  require(!listed || line.pid % 4 != 1 || record.command.empty(),
          "an empty argument list gives an empty command", record.command);
  require(record.port == line.port && record.pid == line.pid && record.state == line.state &&
              record.local_address == line.local_address &&
              record.remote_address == line.remote_address && record.socket_id == line.socket_id,
          "the join keeps what the line says");
}

// Piece sizes from 1 to 64 bytes, drawn from a generator seeded by the input
// so a crash reproduces from its file alone.
std::vector<SocketLine> parse_in_pieces(std::string_view output) {
  std::vector<SocketLine> lines;
  tidewatch::LsofOutputParser parser(
      [&lines](SocketLine&& line) { lines.push_back(std::move(line)); });
  std::uint32_t state = 2463534242U ^ static_cast<std::uint32_t>(output.size());
  while (!output.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = std::min<std::size_t>(output.size(), 1 + state % 64);
    parser.feed(output.substr(0, size));
    output.remove_prefix(size);
  }
  parser.finish();
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::vector<SocketLine> whole = tidewatch::parse_lsof_output(output);
  for (const SocketLine& line : whole) check_line(line);

  require(parse_in_pieces(output) == whole, "pieces give the same lines as the whole");

  // One byte at a time is the extreme of pieces; line feeds split before any
  // decoding, so a multi-byte character cut in two must still come out whole.
  std::vector<SocketLine> bytewise_lines;
  tidewatch::LsofOutputParser bytewise(
      [&bytewise_lines](SocketLine&& line) { bytewise_lines.push_back(std::move(line)); });
  for (const char byte : output) bytewise.feed(std::string_view(&byte, 1));
  bytewise.finish();
  require(bytewise_lines == whole, "single bytes give the same lines as the whole");

  FuzzProcesses processes(whole);
  tidewatch::ProcessSnapshot snapshot(processes);
  tidewatch::ProcessJoin join(snapshot);
  for (SocketLine line : whole) join.add(std::move(line));
  const std::vector<PortInfo> records = join.take();
  require(records.size() == whole.size(), "one record per line");
  for (std::size_t i = 0; i < records.size(); ++i) check_join(whole[i], records[i]);
  check_json(records);
  return 0;
}
