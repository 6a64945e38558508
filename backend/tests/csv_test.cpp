// The CSV a saved list is written as: each cell's form, and a file that
// Python's csv module reads back as the same table.
#include "text/csv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tidewatch::testing {
namespace {

// Two rules work together. A first character that could start a formula gets an apostrophe in
// front, and a comma, a quote or a line break anywhere puts the cell in quotes. The apostrophe
// comes first and so ends up inside: =1,2 becomes "'=1,2". In a=b the sign is not at the start, so
// nothing changes. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(CsvCellTest, QuotesWhatNeedsItAndDisarmsFormulas) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"node", "node"},
      {"", ""},
      {"80", "80"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-x", "'-x"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tindented", "'\tindented"},
      {"\r=1", "\"'\r=1\""},
      {"=1,2", "\"'=1,2\""},
      {"a=b", "a=b"},
      {"服务器", "服务器"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(csv_cell(text), cell) << text;
}

TEST(CsvTextTest, StartsWithAByteOrderMarkAndEndsRowsWithCrLf) {
  EXPECT_EQ(csv_text({{"Port", "Process"}, {"80", "nginx"}}),
            "\xEF\xBB\xBFPort,Process\r\n80,nginx\r\n");
  EXPECT_EQ(csv_text({}), "\xEF\xBB\xBF");
}

TEST(CsvTextTest, PythonsCsvModuleReadsTheTableBack) {
  const std::vector<std::vector<std::string>> rows = {
      {"端口", "进程名", "命令"},
      {"80", "nginx", "nginx: master process /usr/sbin/nginx -g 'daemon on;'"},
      {"5432", "服务器", "a,b \"quoted\"\nsecond line"},
      {"53", "=HYPERLINK(\"http://x\")", "-"},
      {"", "", ""},
  };
  const std::string path = ::testing::TempDir() + "tidewatch-csv-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << csv_text(rows);
  // utf-8-sig drops the byte order mark, which would otherwise stick to the first heading. The
  // empty newline argument leaves line breaks inside quoted cells as they were written.
  const std::string command =
      "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
      "encoding=\"utf-8-sig\", newline=\"\")))))' " +
      path;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), count);
  ASSERT_EQ(::pclose(pipe), 0) << output;
  ::unlink(path.c_str());

  auto expected = rows;
  // The apostrophe is part of the cell's text, so a reader does not take it off again. Only these
  // two cells begin with a character that gets one.
  expected[3][1] = "'" + expected[3][1];
  expected[3][2] = "'-";
  EXPECT_EQ(nlohmann::json::parse(output), nlohmann::json(expected));
}

}  // namespace
}  // namespace tidewatch::testing
