// The arguments of save_list and copy_text, checked before the shell shows a
// dialog or touches the clipboard, and the file a saved list becomes.
#include "page_call/shell_requests.hpp"

#include <gtest/gtest.h>

namespace tidewatch::testing {
namespace {

using nlohmann::json;

// The first record holds the hard values: a command that starts like a spreadsheet formula, and
// 2^64 - 1, which a double could not hold exactly. The second lacks the pid, command and byte
// counts and has a null remote address, so both absent and null fields are covered.
const json kRecords = json::parse(R"([
  {"port": 80, "protocol": "TCP", "pid": 412, "process_name": "nginx", "command": "=cmd",
   "state": "LISTEN", "start_time": "9", "local_address": "*:80", "remote_address": null,
   "family": "IPv4", "bytes_sent": 1536, "bytes_received": 18446744073709551615},
  {"port": 53, "protocol": "UDP", "process_name": "root", "state": "UNKNOWN",
   "local_address": "127.0.0.53:53", "remote_address": null}
])");

TEST(SaveListArgumentsTest, RejectsWhatIsNotAListToSave) {
  // A null stands for a call without arguments. The format is checked first, so a missing one is
  // reported whatever the records are. The braces around "port" build an object, so a single
  // record outside an array is refused. Records are counted from 0: the empty object is record 0
  // and passes, and the 5 is record 1.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr,
       "invalid args `format` for command `save_list`: missing; expected \"csv\" or \"json\""},
      {{{"records", json::array()}},
       "invalid args `format` for command `save_list`: missing; expected \"csv\" or \"json\""},
      {{{"format", "xlsx"}, {"records", json::array()}},
       "invalid args `format` for command `save_list`: expected \"csv\" or \"json\", found "
       "\"xlsx\""},
      {{{"format", 1}, {"records", json::array()}},
       "invalid args `format` for command `save_list`: expected \"csv\" or \"json\", found 1"},
      {{{"format", "csv"}},
       "invalid args `records` for command `save_list`: expected an array of records"},
      {{{"format", "csv"}, {"records", {{"port", 80}}}},
       "invalid args `records` for command `save_list`: expected an array of records"},
      {{{"format", "json"}, {"records", json::array({json::object(), 5})}},
       "invalid args `records` for command `save_list`: record 1 is not an object"},
      {{{"format", "csv"}, {"records", json::array()}, {"headers", "Port"}},
       "invalid args `headers` for command `save_list`: expected an object of titles"},
  };
  for (const auto& [arguments, error] : cases) {
    const auto decoded = decode_save_list(arguments);
    ASSERT_FALSE(decoded.has_value()) << arguments.dump();
    EXPECT_EQ(decoded.error(), error) << arguments.dump();
  }
}

TEST(SaveListArgumentsTest, CsvHasTheRecordsUnderThePagesTitles) {
  const auto english = decode_save_list({{"format", "csv"}, {"records", kRecords}});
  ASSERT_TRUE(english.has_value()) << english.error();
  EXPECT_EQ(english->suggested_name, "tidewatch-ports.csv");
  // The file starts with the UTF-8 byte order mark and ends its lines with CRLF. "=cmd" gains an
  // apostrophe so that a spreadsheet takes it as text. Absent and null fields both become empty
  // cells, and start_time and family have no column.
  EXPECT_EQ(english->content,
            "\xEF\xBB\xBFPort,Protocol,PID,Process,Command,State,Local address,Remote address,"
            "Sent,Received\r\n"
            "80,TCP,412,nginx,'=cmd,LISTEN,*:80,,1536,18446744073709551615\r\n"
            "53,UDP,,root,,UNKNOWN,127.0.0.53:53,,,\r\n");

  // Titles are replaced one by one. Those not given stay English, and so does State, whose title 5
  // is not a string. With no records the file is the heading line alone.
  const auto chinese = decode_save_list(
      {{"format", "csv"},
       {"records", json::array()},
       {"headers",
        {{"port", "端口"}, {"process_name", "进程"}, {"state", 5}, {"bytes_received", "接收"}}}});
  ASSERT_TRUE(chinese.has_value()) << chinese.error();
  EXPECT_EQ(chinese->content,
            "\xEF\xBB\xBF端口,Protocol,PID,进程,Command,State,Local address,Remote address,Sent,"
            "接收\r\n");
}

TEST(SaveListArgumentsTest, JsonIsTheRecordsAsGiven) {
  const auto saved = decode_save_list({{"format", "json"}, {"records", kRecords}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->suggested_name, "tidewatch-ports.json");
  // Comparing parsed values leaves the layout free, while the command must come back without an
  // apostrophe and the largest count with every digit.
  EXPECT_EQ(json::parse(saved->content), kRecords);
}

TEST(CopyTextArgumentsTest, TakesOneStringOfAtMostAMebibyte) {
  EXPECT_EQ(decode_copy_text({{"text", "nginx -g 'daemon off;'"}}).value(),
            "nginx -g 'daemon off;'");
  // The limit itself is still accepted; the last case below is one byte longer and is refused.
  EXPECT_EQ(decode_copy_text({{"text", std::string(kMaxCopiedBytes, 'x')}}).value().size(),
            kMaxCopiedBytes);
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "invalid args `text` for command `copy_text`: missing; expected a string"},
      {{{"text", 5}},
       "invalid args `text` for command `copy_text`: expected a string, found number"},
      {{{"text", std::string(kMaxCopiedBytes + 1, 'x')}},
       "invalid args `text` for command `copy_text`: more than 1048576 bytes"},
  };
  for (const auto& [arguments, error] : cases) {
    const auto decoded = decode_copy_text(arguments);
    // The arguments are not printed here, unlike in the save_list test: one of them is over a
    // mebibyte long.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace tidewatch::testing
