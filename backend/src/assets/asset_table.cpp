/*
 * Looks up compressed page files by key, expands them on request and picks a content type from a
 * key's ending. Reading and membership tests share one linear search over a span the table only
 * borrows, so the entries must outlive the table. Nothing is cached: each read decodes the file
 * again.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tidewatch::assets {

const EmbeddedFile* AssetTable::find(std::string_view key) const {
  // Keys match exactly, case included, and the first of two equal keys wins. The pointer returned
  // leads into the borrowed span, not to a copy.
  const auto found = std::find_if(files_.begin(), files_.end(),
                                  [key](const EmbeddedFile& file) { return file.key == key; });
  return found == files_.end() ? nullptr : &*found;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> keys(files_.size());
  std::transform(files_.begin(), files_.end(), keys.begin(),
                 [](const EmbeddedFile& file) { return file.key; });
  return keys;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
  const EmbeddedFile* file = find(key);
  if (file == nullptr) return std::nullopt;
  std::string bytes(file->size, '\0');
  std::size_t decoded_size = bytes.size();
  // The size was recorded when the file was compressed, so one call decodes it
  // whole; anything else means the embedded copy is damaged.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(file->compressed.size(), file->compressed.data(), &decoded_size,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  // A stream that expands to fewer bytes than recorded still decodes successfully, so only the
  // size comparison catches it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file->size) return std::nullopt;
  return bytes;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // "/data.json" does not end with ".js", so the order of the entries does not matter.
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tidewatch::assets
