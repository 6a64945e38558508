#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tidewatch::assets {

// One page file as the build embeds it: Brotli-compressed bytes and the size
// they expand to, under the key "/" + its path inside the page directory.
struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> compressed;
  std::size_t size;
};

// The read-only table of page files compiled into the executable.
class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file's bytes as written, or nothing for a key the table does not hold.
  std::optional<std::string> read(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string_view> keys() const;

 private:
  const EmbeddedFile* find(std::string_view key) const;

  std::span<const EmbeddedFile> files_;
};

// The content type a file is served with, picked by its extension.
std::string_view content_type_for(std::string_view key);

// The page compiled into this executable; generated from src/ at build time.
const AssetTable& embedded_assets();

}  // namespace tidewatch::assets
