/*
 * Looks up files compiled into the program by key and hands back their bytes. Brotli-flagged
 * entries are decompressed in one pass over the whole stream; embedded_text instead returns a view
 * straight into the table, without copying.
 */
#include "util/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace kelvara {

// Gives the decoder all input at once and drains its output through a 16 KiB stack buffer,
// appending each piece.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("out of memory");

  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    std::uint8_t chunk[16384];
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the switch, so bytes written on the final, successful call are kept too.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left after a finished stream are refused rather than ignored.
        if (avail_in != 0) return std::unexpected("trailing data after brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All input was supplied up front, so wanting more means the stream ends early.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return std::unexpected("truncated brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::optional<std::vector<std::uint8_t>> embedded_file(std::span<const EmbeddedFile> table, std::string_view key) {
  const auto it = std::ranges::find(table, key, &EmbeddedFile::key);
  if (it == table.end()) return std::nullopt;
  if (!it->brotli) return std::vector<std::uint8_t>(it->data.begin(), it->data.end());
  auto bytes = brotli_decompress(it->data);
  if (!bytes) return std::nullopt;  // cannot happen for what the build embedded
  return std::move(*bytes);
}

std::string_view embedded_text(std::span<const EmbeddedFile> table, std::string_view key) {
  const auto it = std::ranges::find(table, key, &EmbeddedFile::key);
  // A compressed entry yields empty, like a missing one.
  if (it == table.end() || it->brotli) return {};
  return {reinterpret_cast<const char*>(it->data.data()), it->data.size()};
}

}  // namespace kelvara
