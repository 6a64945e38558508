// A saved list goes to its file whole, through the function the save dialog
// calls once the user has chosen where.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "page_call/shell_requests.hpp"
#include "shell/gtk/save_and_copy.hpp"

namespace tidewatch::shell::gtk {
namespace {

std::string read_file(const std::string& path) {
  // Binary mode and a whole-buffer copy keep every byte, including the CRLF line ends of the CSV.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SaveListFileTest, WritesTheWholeListOverAnOlderFile) {
  const std::string path =
      ::testing::TempDir() + "tidewatch-saved-" + std::to_string(::getpid()) + ".csv";
  // The temporary stream closes at the end of this statement, so the old text is in the file
  // before the new list is written.
  std::ofstream(path) << "an older, longer list that must not show through";
  const nlohmann::json records =
      nlohmann::json::array({{{"port", 80}, {"process_name", "服务器"}}});
  // The content comes from the same decoding a save_list call gets, so the bytes compared include
  // its byte order mark and the UTF-8 process name.
  const auto request = decode_save_list({{"format", "csv"}, {"records", records}});
  ASSERT_TRUE(request.has_value()) << request.error();
  // An empty optional means success; a failure carries its message.
  EXPECT_EQ(write_list_file(path, request->content), std::nullopt);
  EXPECT_EQ(read_file(path), request->content);
  ::unlink(path.c_str());
}

TEST(SaveListFileTest, SaysWhyAFileCannotBeWritten) {
  // A missing folder fails for root too, which a permission check would not.
  const auto failed = write_list_file("/nonexistent-tidewatch-folder/list.csv", "x");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("Failed to save the list: ")) << *failed;
  EXPECT_NE(failed->find("No such file or directory"), std::string::npos) << *failed;
}

}  // namespace
}  // namespace tidewatch::shell::gtk
