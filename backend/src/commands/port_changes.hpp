#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/shared_scan.hpp"

namespace tidewatch {

// How a whole answer writes its records: an object per record, or a list per
// member (`columns`), whose text names each member once for the whole list
// and whose parse makes a few long arrays rather than an object per record.
enum class RecordForm { objects, columns };

// The answers of get_port_changes: a scan's records as the difference from
// an answer the caller already holds, or whole when it holds none that is
// still known here. Each record carries an id that stays the same for the
// same socket of the same process from one answer to the next, and the text
// of each process (its name, command line, start time and supervisor)
// crosses once per answer instead of once per record.
//
// The one thing the back end keeps between calls: the last answer given for
// each host, to tell the next one's difference from. Calls run on the worker
// pool; one mutex makes each answer whole against the one it was told from.
class PortChanges {
 public:
  // The JSON answer for `scan`, the records of `host` ("" for this computer)
  // as the scan found them now, told as changes since the answer of
  // generation `since` when that is the last one given for `host`.
  std::string answer(const std::string& host, std::optional<std::uint64_t> since,
                     const SharedScan::Result& scan, RecordForm form = RecordForm::objects);

 private:
  // The text of a process as its records had it; the records of one process
  // share one.
  struct KeptProcess {
    std::string process_name;
    std::string command;
    SharedValue<Supervisor> supervisor;
  };

  // Of one record of an answer, what may differ in the record of the next
  // answer with the same socket key; the members in the key are equal.
  struct KeptRecord {
    std::uint32_t process = 0;  // its text in Kept::processes
    std::uint16_t port = 0;
    std::string state;
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::uint64_t> bytes_received;
    std::optional<std::uint64_t> cookie;
    SharedNamespace network_namespace;  // its name may come later than the socket
  };

  // Not the scan itself: with it would stay its whole records and the
  // kernel's socket lists, several times the size (at 100,000 sockets about
  // 125 MB against 9), until the next answer.
  struct Kept {
    std::uint64_t generation = 0;
    bool answered = false;
    std::vector<KeptRecord> records;  // of that answer, in its order
    std::vector<KeptProcess> processes;
    std::vector<std::uint64_t> ids;  // the id of each record
    // Each socket's key, and the records that have it, in list order: exact
    // duplicates are told apart by their place among their equals.
    std::unordered_map<std::string, std::vector<std::size_t>> by_key;
  };

  static void keep_records(Kept& kept, const std::vector<PortInfo>& records);
  static bool same_text(const KeptProcess& process, const PortInfo& record);
  static bool same_as_kept(const PortInfo& now, const Kept& kept, std::size_t index,
                           PortField field);

  std::mutex mutex_;
  std::map<std::string, Kept> kept_;  // by host
  // Counted across hosts, so that a generation of one host is unknown to another.
  std::uint64_t last_generation_ = 0;
  std::uint64_t last_id_ = 0;
};

}  // namespace tidewatch
