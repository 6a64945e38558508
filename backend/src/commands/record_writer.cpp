// The writing of one answer's records, apart from the ids and differences
// that PortChanges keeps between answers.
#include "commands/record_writer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace tidewatch {
namespace {

// No code given yet to the value.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The text a process has in each of its records: sent once per process.
constexpr std::array kProcessFields{PortField::process_name, PortField::command,
                                    PortField::start_time, PortField::supervisor};

bool is_process_field(PortField field) {
  return std::find(kProcessFields.begin(), kProcessFields.end(), field) != kProcessFields.end();
}

// A process as its pid and start time, so that a reused pid is another one.
std::string process_key(const PortInfo& record) {
  std::string key = std::to_string(record.pid);
  key += '\x1f';
  if (record.start_time) key += '\x1e' + *record.start_time;
  return key;
}

}  // namespace

// The reader of a member of text that a whole list in columns may send
// coded; nullptr for every other member.
RecordWriter::TextReader RecordWriter::coded_text(PortField field) {
  switch (field) {
    case PortField::protocol: return [](const PortInfo& record) { return &record.protocol; };
    case PortField::state: return [](const PortInfo& record) { return &record.state; };
    case PortField::local_address:
      return [](const PortInfo& record) { return &record.local_address; };
    case PortField::remote_address:
      return [](const PortInfo& record) -> const std::string* {
        return record.remote_address ? &*record.remote_address : nullptr;
      };
    case PortField::family: return [](const PortInfo& record) { return &record.family; };
    case PortField::netns:
      return [](const PortInfo& record) -> const std::string* {
        return record.netns ? &*record.netns : nullptr;
      };
    default: return nullptr;
  }
}

void RecordWriter::write(std::size_t index, std::uint64_t id, std::size_t at) {
  const PortInfo& record = records_[index];
  const std::size_t number = process_number(index);
  const PortInfo& process = records_[order_[number]];
  writer_.begin_object().key("id").number(id);
  if (at != kNoPlace) writer_.key("at").number(at);
  writer_.key("process").number(number);
  for (std::size_t field = 0; field < kPortFieldCount; ++field) {
    const auto member = static_cast<PortField>(field);
    if (is_process_field(member) && same_field(record, process, member)) continue;
    write_member(writer_, record, member);
  }
  writer_.end_object();
}

void RecordWriter::write_columns(const std::vector<std::uint64_t>& ids) {
  std::vector<std::size_t> numbers(records_.size());
  for (std::size_t index = 0; index < records_.size(); ++index) {
    numbers[index] = process_number(index);
  }
  writer_.key("columns").begin_object().key("id").begin_array();
  for (const std::uint64_t id : ids) writer_.number(id);
  writer_.end_array().key("process").begin_array();
  for (const std::size_t number : numbers) writer_.number(number);
  writer_.end_array();
  for (std::size_t field = 0; field < kPortFieldCount; ++field) {
    const auto member = static_cast<PortField>(field);
    if (is_process_field(member)) continue;
    writer_.key(field_name(member));
    const TextReader text = coded_text(member);
    if (text == nullptr || !write_coded(text)) {
      writer_.begin_array();
      for (const PortInfo& record : records_) write_value(writer_, record, member);
      writer_.end_array();
    }
  }
  writer_.end_object().key("overrides").begin_array();
  for (std::size_t index = 0; index < records_.size(); ++index) {
    const PortInfo& record = records_[index];
    const PortInfo& process = records_[order_[numbers[index]]];
    bool open = false;
    for (const PortField member : kProcessFields) {
      if (same_field(record, process, member)) continue;
      if (!open) writer_.begin_object().key("at").number(index);
      open = true;
      write_member(writer_, record, member);
    }
    if (open) writer_.end_object();
  }
  writer_.end_array();
}

bool RecordWriter::write_coded(TextReader text) {
  const std::size_t most = records_.size() / 4;
  std::unordered_map<std::string_view, std::size_t> code_of;
  std::vector<const std::string*> values;
  std::size_t null_code = kNone;
  std::vector<std::size_t> codes(records_.size());
  for (std::size_t index = 0; index < records_.size(); ++index) {
    const std::string* value = text(records_[index]);
    const std::size_t next = values.size();
    std::size_t& code = value ? code_of.try_emplace(*value, next).first->second : null_code;
    if (code == kNone) code = next;
    if (code == next) {
      if (next == most) return false;
      values.push_back(value);
    }
    codes[index] = code;
  }
  writer_.begin_object().key("values").begin_array();
  for (const std::string* value : values) {
    if (value)
      writer_.string(*value);
    else
      writer_.null();
  }
  writer_.end_array().key("codes").begin_array();
  for (const std::size_t code : codes) writer_.number(code);
  writer_.end_array().end_object();
  return true;
}

void RecordWriter::write_processes(JsonWriter& writer) const {
  writer.begin_array();
  for (const std::size_t index : order_) {
    writer.begin_object();
    for (const PortField field : kProcessFields) write_member(writer, records_[index], field);
    writer.end_object();
  }
  writer.end_array();
}

std::size_t RecordWriter::process_number(std::size_t index) {
  const auto [entry, added] = processes_.try_emplace(process_key(records_[index]), order_.size());
  if (added) order_.push_back(index);
  return entry->second;
}

}  // namespace tidewatch
