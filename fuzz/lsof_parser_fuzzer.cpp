// Any bytes as lsof's standard output. The parser must not crash, must give
// the same records whether the output arrives whole or in pieces of any size,
// and every record must keep the invariants the page relies on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "port_scanner/lsof_parser.hpp"
#include "port_scanner/port_info.hpp"

namespace {

using tidewatch::PortInfo;
using tidewatch::fuzzing::contains_white_space;
using tidewatch::fuzzing::is_well_formed_utf8;
using tidewatch::fuzzing::require;

// Texts that stress the JSON writer: quotes, backslashes, control bytes and
// bytes that are not UTF-8 (the process table hands such texts over too).
std::string command_for(std::uint32_t pid) {
  switch (pid % 4) {
    case 0: return "Unknown";
    case 1: return "";
    case 2: return "sh -c \"echo \\\\ \t\x01\"";
    default: return "caf\xC3\xA9 \xE2\x80\xA8";
  }
}

void check_record(const PortInfo& record) {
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
  require(record.command == command_for(record.pid), "command comes from the lookup",
          record.command);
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

// The JSON the page receives must parse and give the records' texts back,
// with anything that was not UTF-8 replaced.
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
    if (is_well_formed_utf8(record.command)) {
      require(object.at("command") == record.command, "command survives encoding", text);
    }
  }
}

// Piece sizes from 1 to 64 bytes, drawn from a generator seeded by the input
// so a crash reproduces from its file alone.
std::vector<PortInfo> parse_in_pieces(std::string_view output) {
  tidewatch::LsofOutputParser parser(command_for);
  std::uint32_t state = 2463534242U ^ static_cast<std::uint32_t>(output.size());
  while (!output.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = std::min<std::size_t>(output.size(), 1 + state % 64);
    parser.feed(output.substr(0, size));
    output.remove_prefix(size);
  }
  return parser.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const std::vector<PortInfo> whole = tidewatch::parse_lsof_output(output, command_for);
  for (const PortInfo& record : whole) check_record(record);
  check_json(whole);

  require(parse_in_pieces(output) == whole, "pieces give the same records as the whole");

  // One byte at a time is the extreme of pieces; line feeds split before any
  // decoding, so a multi-byte character cut in two must still come out whole.
  tidewatch::LsofOutputParser bytewise(command_for);
  for (const char byte : output) bytewise.feed(std::string_view(&byte, 1));
  require(bytewise.finish() == whole, "single bytes give the same records as the whole");
  return 0;
}
