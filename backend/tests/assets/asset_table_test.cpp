/*
 * Tests the asset table from two sides. The embedded table is compared with the page directory on
 * disk, found through TIDEWATCH_PAGE_DIR: the same keys, and the same bytes once decompressed. A
 * small hand-made table then shows how damaged entries read, and a parameterised suite pins the
 * content type chosen for a key.
 */
#include "assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace tidewatch::assets {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> page_keys_on_disk() {
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(TIDEWATCH_PAGE_DIR)) {
    if (entry.is_regular_file()) {
      // Forms a key as the table spells it: the path below the page directory, with forward
      // slashes and a leading one, such as /img/logo.svg.
      keys.insert("/" + fs::relative(entry.path(), TIDEWATCH_PAGE_DIR).generic_string());
    }
  }
  return keys;
}

TEST(EmbeddedAssets, HoldsExactlyTheFilesOfThePageDirectory) {
  const auto table_keys = embedded_assets().keys();
  // Compared as sets, so the order in which the table lists its keys does not matter.
  EXPECT_EQ(std::set<std::string>(table_keys.begin(), table_keys.end()), page_keys_on_disk());
}

TEST(EmbeddedAssets, EachKeyDecompressesToItsFileByteForByte) {
  const auto keys = page_keys_on_disk();
  // With no files the loop below would check nothing and still pass.
  ASSERT_FALSE(keys.empty());
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto bytes = embedded_assets().read(key);
    ASSERT_TRUE(bytes.has_value());
    // The leading slash has to go, since joining an absolute path with / would replace the
    // directory instead of extending it.
    EXPECT_EQ(*bytes, read_file(fs::path(TIDEWATCH_PAGE_DIR) / key.substr(1)));
  }
}

TEST(EmbeddedAssets, PageReferencesAreAllPresent) {
  for (const char* key : {"/index.html", "/styles.css"}) {
    EXPECT_TRUE(embedded_assets().contains(key)) << key;
  }
}

TEST(EmbeddedAssets, UnknownKeysFindNothing) {
  // Keys match only exactly: a missing leading slash, other letter case, a path with dots or a
  // trailing slash each finds nothing.
  for (const char* key :
       {"", "/", "index.html", "/INDEX.HTML", "/../src/index.html", "/index.html/"}) {
    EXPECT_FALSE(embedded_assets().read(key).has_value()) << key;
  }
}

TEST(AssetTable, DamagedEntryReadsAsNothingInsteadOfGarbage) {
  // Brotli's one-byte encoding of the empty input, then a wrong recorded size.
  static constexpr unsigned char empty_stream[] = {0x3b};
  static constexpr unsigned char not_brotli[] = {0xff, 0xff, 0xff, 0xff};
  // The first two entries share one valid stream and differ only in the recorded size, 0 against
  // 10, so the second can fail only on that mismatch.
  const EmbeddedFile files[] = {
      {"/empty.txt", empty_stream, 0},
      {"/claims-more.txt", empty_stream, 10},
      {"/garbage.txt", not_brotli, 4},
  };
  const AssetTable table{files};
  // An empty file reads as an empty string, which is distinct from the nothing returned for a
  // damaged entry.
  EXPECT_EQ(table.read("/empty.txt"), std::optional<std::string>(""));
  EXPECT_FALSE(table.read("/claims-more.txt").has_value());
  EXPECT_FALSE(table.read("/garbage.txt").has_value());
}

struct ContentTypeCase {
  const char* key;
  const char* type;
};

class ContentType : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for(GetParam().key), GetParam().type);
}

// Only the last extension counts, so /main.js.map is not JavaScript, and /html has no dot and
// therefore no extension. Both fall back to application/octet-stream.
INSTANTIATE_TEST_SUITE_P(Keys, ContentType,
                         testing::Values(ContentTypeCase{"/index.html", "text/html"},
                                         ContentTypeCase{"/styles.css", "text/css"},
                                         ContentTypeCase{"/welcome.css", "text/css"},
                                         ContentTypeCase{"/main.js", "text/javascript"},
                                         ContentTypeCase{"/welcome.js", "text/javascript"},
                                         ContentTypeCase{"/img/logo.svg", "image/svg+xml"},
                                         ContentTypeCase{"/main.js.map",
                                                         "application/octet-stream"},
                                         ContentTypeCase{"/README", "application/octet-stream"},
                                         ContentTypeCase{"/html", "application/octet-stream"}));

}  // namespace
}  // namespace tidewatch::assets
