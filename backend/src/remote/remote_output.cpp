/*
 * Reads what a remote script printed into a RemoteOutput, or gives a printable reason why the
 * answer is not whole. parse_remote_output() skips lines up to the start marker, then handles one
 * record at a time until END. A single view, `rest`, moves forward over the text through
 * take_line(), and a process record also takes the hex lines that follow it. The first record that
 * does not fit ends the parse, and nothing read up to then is returned.
 */
#include "remote/remote_output.hpp"

#include <array>

#include "text/fields.hpp"
#include "text/numbers.hpp"
#include "text/printable.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

using Result = Expected<RemoteOutput, std::string>;

// Takes one line off the front of `rest`, without its line feed; nothing at
// the end of the output, or when the last line has no line feed (cut short).
std::optional<std::string_view> take_line(std::string_view& rest) {
  // A line without its line feed leaves `rest` untouched, so a half-received record is never taken
  // for a whole one.
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// The value 0 to 15, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line of od -An -tx1: bytes as two hex digits, each after white space.
bool append_hex_line(std::string_view line, std::string& bytes) {
  // " 73 68" appends "sh": 7 * 16 + 3 is 115 and 6 * 16 + 8 is 104. On failure the pairs before
  // the bad one are already in `bytes`, so the caller must drop it.
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) return false;
    const int high = hex_digit(line[i]);
    const int low = hex_digit(line[i + 1]);
    if (high < 0 || low < 0) return false;
    // Each pair must end at a blank or at the end of the line, so "736" is refused rather than
    // read as 73 and a stray digit.
    if (i + 2 < line.size() && line[i + 2] != ' ' && line[i + 2] != '\t') return false;
    bytes.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Shortened before it is escaped, so the limit applies to the host's own text and cannot cut
// through an escape.
std::string shown(std::string_view line) { return printable(shorten_utf8(line, 80)); }

// dash and other shells put their name and the script's line before a
// builtin's words ("sh: 41: kill: No such process"); they name nothing the
// user can act on.
std::string_view without_shell_prefix(std::string_view text) {
  if (!text.starts_with("sh: ")) return text;
  // In "sh: 41: kill: No such process" the search from position 4 finds the colon at 6, "41" is
  // decimal, and the text from 8 on is kept. "sh: kill: ..." has no number there and stays whole.
  const std::size_t colon = text.find(": ", 4);
  if (colon == std::string_view::npos || !is_decimal(text.substr(4, colon - 4))) return text;
  return text.substr(colon + 2);
}

}  // namespace

std::string remote_words(std::string_view text, std::size_t max_characters) {
  return printable(shorten_utf8(without_shell_prefix(text), max_characters));
}

Expected<RemoteOutput, std::string> parse_remote_output(std::string_view output) {
  RemoteOutput parsed;
  std::string_view rest = output;
  for (;;) {
    const auto line = take_line(rest);
    if (!line) return Result::failure("the host's shell did not run the script");
    if (*line == "TIDEWATCH 2") break;
  }
  for (;;) {
    const auto line = take_line(rest);
    if (!line) return Result::failure("the answer was cut short");
    if (*line == "END") {
      // Lines may be missing although END arrived, so the host's count is compared with what was
      // gathered. The line "ab" counts 3 on both sides, its line feed included and the leading
      // space not.
      if (parsed.lsof_status && parsed.lsof_bytes != parsed.lsof_output.size()) {
        return Result::failure("the answer was cut short");
      }
      return parsed;
    }
    if (*line == ".") continue;  // the script's sign of life while lsof runs
    if (line->starts_with(' ')) {
      // The L record closes lsof's output, so an indented line after it belongs to nothing; the
      // hex lines of a P record are consumed in that branch and never get here.
      if (parsed.lsof_status) return Result::failure("a malformed record: " + shown(*line));
      parsed.lsof_output.append(line->substr(1));
      parsed.lsof_output += '\n';
      continue;
    }
    // One place more than the longest fixed record needs, so that a surplus field changes the
    // count and the record is refused.
    std::array<std::string_view, 4> fields;
    const std::size_t count = split_fields(*line, fields, FieldSpaces::blank);
    const std::string_view kind = fields[0];
    if (kind == "NOLSOF" && count == 1) {
      parsed.lsof_missing = true;
    } else if (kind == "NOSUDO" && count == 1) {
      parsed.sudo_refused = true;
    } else if (kind == "NOTEMP" && count == 1) {
      parsed.no_temporary_directory = true;
    } else if (kind == "L" && count == 3) {
      const auto status = parse_unsigned<unsigned>(fields[1]);
      const auto bytes = parse_unsigned<std::size_t>(fields[2]);
      // An exit status fits in 0 to 255, and a second L record would replace a count already in
      // use, so both are refused.
      if (!status || *status > 255 || !bytes || parsed.lsof_status) {
        return Result::failure("a malformed record: " + shown(*line));
      }
      parsed.lsof_status = static_cast<int>(*status);
      parsed.lsof_bytes = *bytes;
    } else if (kind == "T" && count == 2) {
      const auto seconds = parse_unsigned<unsigned>(fields[1]);
      if (!seconds) return Result::failure("a malformed record: " + shown(*line));
      parsed.lsof_time_limit = *seconds;
    } else if (kind == "S" && count == 3) {
      const auto pid = parse_unsigned<Pid>(fields[1]);
      // The start time stays text and is only checked for being decimal; it is never turned into a
      // number, so no value can overflow.
      if (!pid || !is_decimal(fields[2])) {
        return Result::failure("a malformed record: " + shown(*line));
      }
      parsed.start_times_before[*pid] = std::string(fields[2]);
    } else if (kind == "P" && count == 3) {
      const auto pid = parse_unsigned<Pid>(fields[1]);
      const std::string_view file = fields[2];
      if (!pid || (file != "stat" && file != "cmdline" && file != "cgroup")) {
        return Result::failure("a malformed record: " + shown(*line));
      }
      std::string bytes;
      // These lines must be taken here, as the main loop would read them as lsof's. An empty file,
      // such as a kernel thread's cmdline, has none and gives empty bytes.
      while (rest.starts_with(' ')) {
        const auto hex = take_line(rest);
        if (!hex) return Result::failure("the answer was cut short");
        if (!append_hex_line(*hex, bytes)) return Result::failure("a malformed process record");
      }
      // The files of one process come as separate records; the first creates the entry and later
      // ones add to it.
      ProcFiles& files = parsed.processes[*pid];
      if (file == "stat") {
        files.stat = std::move(bytes);
      } else if (file == "cmdline") {
        files.cmdline = std::move(bytes);
      } else {
        files.cgroup = std::move(bytes);
      }
    } else if (kind == "K" && count >= 2) {
      parsed.kill_result = std::string(fields[1]);
      // The search starts after "K ": in "K FAILED kill: No such process" it finds the space at 8,
      // and the text begins at 9. "K DONE" has no further space, so kill_text stays empty.
      const std::size_t text = line->find(' ', 2);
      if (text != std::string_view::npos) {
        parsed.kill_text = remote_words(line->substr(text + 1), 80);
      }
    } else {
      return Result::failure("a malformed record: " + shown(*line));
    }
  }
}

}  // namespace tidewatch
