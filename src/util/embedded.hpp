#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// A file compiled into the program by tools/embed.cpp.
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> data;
  bool brotli;  // data is a Brotli stream of the file's bytes
};

// Looks `key` up in `table` and returns the file's bytes, decompressed when needed.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> embedded_file(std::span<const EmbeddedFile> table,
                                                                     std::string_view key);

// Text of a raw (uncompressed) embedded file; empty when missing.
[[nodiscard]] std::string_view embedded_text(std::span<const EmbeddedFile> table, std::string_view key);

// Decompresses one whole Brotli stream (RFC 7932).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> stream);

namespace embedded {
// Generated tables (see cmake/Embed.cmake).
extern const std::span<const EmbeddedFile> dist_assets;  // the packaged pages, Brotli-compressed
extern const std::span<const EmbeddedFile> window_icon;  // "icon32": 32x32 RGBA
}  // namespace embedded

}  // namespace kelvara
