#include "commands/port_changes.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/json_text.hpp"

namespace tidewatch {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The text a process has in each of its records: sent once per process.
constexpr std::array kProcessFields{PortField::process_name, PortField::command,
                                    PortField::start_time, PortField::supervisor};

bool is_process_field(PortField field) {
  return std::find(kProcessFields.begin(), kProcessFields.end(), field) != kProcessFields.end();
}

// Reads a record's text in one member, or nullptr for a missing text.
using TextReader = const std::string* (*)(const PortInfo&);

// The reader of a member of text that a whole list in columns may send
// coded; nullptr for every other member.
TextReader coded_text(PortField field) {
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

void append_part(std::string& key, std::string_view part) {
  key.append(part);
  key += '\x1f';  // in no address, protocol or start time
}

// What names one socket of one process from scan to scan: the process (pid
// and start time, so a reused pid is another process) and the socket's ends.
std::string socket_key(const PortInfo& record) {
  std::string key;
  key.reserve(64);
  append_part(key, std::to_string(record.pid));
  if (record.start_time) append_part(key, *record.start_time);
  key += '\x1e';  // a known start time of "" is not an unknown one
  append_part(key, record.protocol);
  append_part(key, record.family);
  // Two containers' sockets on the same addresses are two sockets.
  if (record.netns) append_part(key, *record.netns);
  key += '\x1e';
  append_part(key, record.local_address);
  if (record.remote_address) {
    key += '\x1e';
    append_part(key, *record.remote_address);
  }
  return key;
}

std::string process_key(const PortInfo& record) {
  std::string key = std::to_string(record.pid);
  key += '\x1f';
  if (record.start_time) key += '\x1e' + *record.start_time;
  return key;
}

// Writes records of one answer, each pointing at its process in the
// answer's process table; a record whose process text differs from its
// table entry's (a name lsof wrote otherwise) carries its own.
class RecordWriter {
 public:
  RecordWriter(const std::vector<PortInfo>& records, std::string& out)
      : records_(records), writer_(out) {}

  JsonWriter& writer() { return writer_; }

  void write(std::size_t index, std::uint64_t id, std::size_t at = kNone) {
    const PortInfo& record = records_[index];
    const std::size_t number = process_number(index);
    const PortInfo& process = records_[order_[number]];
    writer_.begin_object().key("id").number(id);
    if (at != kNone) writer_.key("at").number(at);
    writer_.key("process").number(number);
    for (std::size_t field = 0; field < kPortFieldCount; ++field) {
      const auto member = static_cast<PortField>(field);
      if (is_process_field(member) && same_field(record, process, member)) continue;
      write_member(writer_, record, member);
    }
    writer_.end_object();
  }

  // Every record, as `columns`: one list per member but the process's, the
  // ids and the process numbers among them; then `overrides`, the process
  // members a record holds over its process's, each with `at`, its place.
  void write_columns(const std::vector<std::uint64_t>& ids) {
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

  // A column of text that takes few values, such as a state or the one
  // address a server's connections share, goes as its values once and a
  // code into them for each record: the page then holds one string of each
  // value instead of one per record. False, with nothing written, for a
  // column of more values than a quarter of the records.
  bool write_coded(TextReader text) {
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

  // The process table: one object of the process fields per process the
  // records written so far point at, in the order of their numbers.
  void write_processes(JsonWriter& writer) const {
    writer.begin_array();
    for (const std::size_t index : order_) {
      writer.begin_object();
      for (const PortField field : kProcessFields) write_member(writer, records_[index], field);
      writer.end_object();
    }
    writer.end_array();
  }

 private:
  // The number of the record's process in the table, which it joins if new.
  std::size_t process_number(std::size_t index) {
    const auto [entry, added] = processes_.try_emplace(process_key(records_[index]), order_.size());
    if (added) order_.push_back(index);
    return entry->second;
  }

  const std::vector<PortInfo>& records_;
  JsonWriter writer_;
  std::unordered_map<std::string, std::size_t> processes_;  // key → number
  std::vector<std::size_t> order_;                          // number → a record of it
};

}  // namespace

std::string PortChanges::answer(const std::string& host, std::optional<std::uint64_t> since,
                                const SharedScan::Result& scan, RecordForm form) {
  const std::vector<PortInfo>& records = **scan;
  const std::lock_guard lock(mutex_);
  Kept& old = kept_[host];
  const bool as_changes = since && old.answered && *since == old.generation;

  Kept next;
  next.answered = true;
  next.ids.resize(records.size());
  next.by_key.reserve(records.size());
  std::vector<std::size_t> old_index(records.size(), kNone);
  std::vector<bool> old_kept(old.ids.size(), false);
  // Ids hold across whole answers too: a caller that lost its generation
  // still sees the same socket under the same id.
  for (std::size_t index = 0; index < records.size(); ++index) {
    std::string key = socket_key(records[index]);
    const auto found = old.by_key.find(key);
    std::vector<std::size_t>& equals = next.by_key[std::move(key)];
    const std::size_t occurrence = equals.size();
    equals.push_back(index);
    if (found != old.by_key.end() && occurrence < found->second.size()) {
      const std::size_t before = found->second[occurrence];
      old_index[index] = before;
      old_kept[before] = true;
      next.ids[index] = old.ids[before];
    } else {
      next.ids[index] = ++last_id_;
    }
  }
  next.generation = ++last_generation_;

  std::string out;
  out.reserve(as_changes ? 4096 : records.size() * (form == RecordForm::columns ? 80 : 200) + 64);
  std::string body;
  RecordWriter records_out(records, body);
  JsonWriter& writer = records_out.writer();
  if (!as_changes && form == RecordForm::columns) {
    records_out.write_columns(next.ids);
  } else if (!as_changes) {
    writer.key("records").begin_array();
    for (std::size_t index = 0; index < records.size(); ++index) {
      records_out.write(index, next.ids[index]);
    }
    writer.end_array();
  } else {
    // The records that stayed keep their order relative to each other in
    // almost every scan (lsof lists by process, then descriptor); then each
    // added record's place in the new list is enough to rebuild it, and
    // otherwise the whole order goes along as ids.
    bool same_order = true;
    std::size_t last_before = 0;
    bool any_before = false;
    for (const std::size_t before : old_index) {
      if (before == kNone) continue;
      if (any_before && before < last_before) same_order = false;
      last_before = before;
      any_before = true;
    }
    writer.key("added").begin_array();
    for (std::size_t index = 0; index < records.size(); ++index) {
      if (old_index[index] == kNone) records_out.write(index, next.ids[index], index);
    }
    writer.end_array().key("removed").begin_array();
    for (std::size_t before = 0; before < old_kept.size(); ++before) {
      if (!old_kept[before]) writer.number(old.ids[before]);
    }
    writer.end_array().key("changed").begin_array();
    for (std::size_t index = 0; index < records.size(); ++index) {
      if (old_index[index] == kNone) continue;
      const PortInfo& now = records[index];
      bool open = false;
      for (std::size_t field = 0; field < kPortFieldCount; ++field) {
        const auto member = static_cast<PortField>(field);
        if (same_as_kept(now, old, old_index[index], member)) continue;
        if (!open) writer.begin_object().key("id").number(next.ids[index]);
        open = true;
        write_member(writer, now, member);
      }
      if (open) writer.end_object();
    }
    writer.end_array();
    if (!same_order) {
      writer.key("order").begin_array();
      for (const std::uint64_t id : next.ids) writer.number(id);
      writer.end_array();
    }
  }

  JsonWriter answer(out);
  answer.begin_object()
      .key("generation")
      .number(next.generation)
      .key("full")
      .boolean(!as_changes)
      .key("processes");
  records_out.write_processes(answer);
  out += ',';
  out += body;
  out += '}';
  keep_records(next, records);
  old = std::move(next);
  return out;
}

void PortChanges::keep_records(Kept& kept, const std::vector<PortInfo>& records) {
  kept.records.reserve(records.size());
  // Each pid's last text: a process's records share it, however lsof
  // ordered them.
  std::unordered_map<Pid, std::uint32_t> text_of_pid;
  for (const PortInfo& record : records) {
    const auto [entry, added] = text_of_pid.try_emplace(record.pid, 0);
    if (added || !same_text(kept.processes[entry->second], record)) {
      entry->second = static_cast<std::uint32_t>(kept.processes.size());
      kept.processes.push_back({record.process_name, record.command, record.supervisor});
    }
    kept.records.push_back({entry->second, record.port, record.state, record.bytes_sent,
                            record.bytes_received, record.cookie, record.network_namespace});
  }
}

bool PortChanges::same_text(const KeptProcess& process, const PortInfo& record) {
  return process.process_name == record.process_name && process.command == record.command &&
         process.supervisor == record.supervisor;
}

bool PortChanges::same_as_kept(const PortInfo& now, const Kept& kept, std::size_t index,
                               PortField field) {
  const KeptRecord& then = kept.records[index];
  const KeptProcess& process = kept.processes[then.process];
  switch (field) {
    case PortField::port: return now.port == then.port;
    case PortField::process_name: return now.process_name == process.process_name;
    case PortField::command: return now.command == process.command;
    case PortField::state: return now.state == then.state;
    case PortField::bytes_sent: return now.bytes_sent == then.bytes_sent;
    case PortField::bytes_received: return now.bytes_received == then.bytes_received;
    case PortField::cookie: return now.cookie == then.cookie;
    case PortField::supervisor: return now.supervisor == process.supervisor;
    case PortField::network_namespace: return now.network_namespace == then.network_namespace;
    // In the socket key, which the two records share.
    case PortField::protocol:
    case PortField::pid:
    case PortField::start_time:
    case PortField::local_address:
    case PortField::remote_address:
    case PortField::family:
    case PortField::netns: return true;
  }
  return true;
}

}  // namespace tidewatch
