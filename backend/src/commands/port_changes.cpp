#include "commands/port_changes.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/record_writer.hpp"
#include "text/json_text.hpp"

namespace tidewatch {
namespace {

// The old place of a record that no earlier answer had.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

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
