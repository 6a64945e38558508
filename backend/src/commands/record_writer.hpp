// RecordWriter: how get_port_changes writes the records of one answer, as
// objects or as columns, with the text of each process sent once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "port_scanner/port_info.hpp"
#include "text/json_text.hpp"

namespace tidewatch {

// Writes records of one answer, each pointing at its process in the
// answer's process table; a record whose process text differs from its
// table entry's (a name lsof wrote otherwise) carries its own.
class RecordWriter {
 public:
  // The `at` of a record written without its place.
  static constexpr std::size_t kNoPlace = std::numeric_limits<std::size_t>::max();

  RecordWriter(const std::vector<PortInfo>& records, std::string& out)
      : records_(records), writer_(out) {}

  JsonWriter& writer() { return writer_; }

  void write(std::size_t index, std::uint64_t id, std::size_t at = kNoPlace);

  // Every record, as `columns`: one list per member but the process's, the
  // ids and the process numbers among them; then `overrides`, the process
  // members a record holds over its process's, each with `at`, its place.
  void write_columns(const std::vector<std::uint64_t>& ids);

  // The process table: one object of the process fields per process the
  // records written so far point at, in the order of their numbers.
  void write_processes(JsonWriter& writer) const;

 private:
  // Reads a record's text in one member, or nullptr for a missing text.
  using TextReader = const std::string* (*)(const PortInfo&);

  static TextReader coded_text(PortField field);

  // A column of text that takes few values, such as a state or the one
  // address a server's connections share, goes as its values once and a
  // code into them for each record: the page then holds one string of each
  // value instead of one per record. False, with nothing written, for a
  // column of more values than a quarter of the records.
  bool write_coded(TextReader text);

  // The number of the record's process in the table, which it joins if new.
  std::size_t process_number(std::size_t index);

  const std::vector<PortInfo>& records_;
  JsonWriter writer_;
  std::unordered_map<std::string, std::size_t> processes_;  // key → number
  std::vector<std::size_t> order_;                          // number → a record of it
};

}  // namespace tidewatch
