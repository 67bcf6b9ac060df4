// Compressed string records as a store hands them back: any block bytes,
// any claimed plain length, with or without a dictionary. Decoding must
// answer the text or the damage, never read or write outside its buffers,
// and the comparisons and hashes that cannot fail must not crash either.
//
// Input: three bytes of claimed length (lengths up to 16 MiB keep runs fast;
// larger claims differ only in the size asked for), one byte of dictionary
// length, the dictionary, then the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "knotwarden/value/compressed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace knotwarden::value;
  knotwarden::fuzz::FuzzInput in(data, size);
  std::uint32_t plain_length = 0;
  for (int i = 0; i < 3; ++i) plain_length = (plain_length << 8) | in.byte();
  const std::string_view dict_bytes = in.text();
  SharedDictionary dict;
  if (!dict_bytes.empty()) {
    dict = std::make_shared<const CompressionDictionary>(dict_bytes.begin(), dict_bytes.end());
  }
  const std::string_view block = in.rest();
  const CompressedText rec(std::vector<std::uint8_t>(block.begin(), block.end()), dict,
                           plain_length);

  const auto text = decompress_property_text(rec);
  {
    const DecodedText lease(rec);
    if (lease.ok() != text.has_value()) std::abort();
    if (text.has_value() && lease.text() != text->view()) std::abort();
  }
  if (text.has_value()) {
    if (text->size() != plain_length) std::abort();
    if (!compressed_eq_text(rec, text->view())) std::abort();
  }
  (void)compressed_eq_compressed(rec, rec);
  const Value v = Value::compressed(rec);
  (void)try_clone_plain_value(v);
  (void)contains_compressed(v);
  return 0;
}
