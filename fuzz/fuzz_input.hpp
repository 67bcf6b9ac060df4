// FuzzInput: reads a fuzzer's byte string as a sequence of small choices,
// for targets whose input is structured (maps of options, values). Reading
// past the end yields zeros and empty texts, so every byte string is a valid
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace knotwarden::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A choice among `n` (n > 0) alternatives.
  std::size_t pick(std::size_t n) { return byte() % n; }

  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }

  double f64() {
    const std::uint64_t bits = u64();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // A text of up to 255 bytes (its length is the next byte), not
  // necessarily UTF-8.
  std::string_view text() {
    const std::size_t want = byte();
    const std::size_t n = want < size_ - pos_ ? want : size_ - pos_;
    const std::string_view s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

  // Everything not read yet.
  std::string_view rest() {
    const std::string_view s(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace knotwarden::fuzz
