// The tokenizer and the token stream of the vesk front end. The tokenizer
// (scan_token) turns characters into tokens and reports malformed input as
// LexError tokens, never failing outright; the token stream around it picks
// unary or binary "+"/"-", applies the engine's custom keywords, disabled
// symbols and token mapper, and turns borrowed operators of other languages
// into hints. One stream serves one compile on one thread; the text it reads
// must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/engine/tokenizer/token.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

// Requests the parser leaves for the stream, and the module documentation
// the tokenizer collects. Shared by the stream and the parse state.
struct TokenizerLink {
  std::string module_doc;
  bool resume_in_text = false;
  bool next_raw_char = false;
};

struct TokenizerState {
  std::optional<std::string> within_text_terminator;
  std::shared_ptr<TokenizerLink> control;
  std::uint64_t string_size_limit = 0;  // bytes; 0 = no limit
  std::uint64_t comment_depth = 0;
  bool next_not_unary = false;
};

// The character source: one UTF-8 text, read with look-ahead by offset.
// ASCII, most of any script, is read without the decoder.
class SourceReader {
 public:
  static constexpr char32_t kEnd = 0xFFFFFFFF;
  explicit SourceReader(std::string_view text) : text_(text) {}
  // The character `ahead` characters from the next one, or kEnd.
  char32_t peek(std::size_t ahead = 0) const {
    if (at_ + ahead < text_.size()) {
      bool ascii = true;
      for (std::size_t i = 0; i <= ahead && ascii; ++i) ascii = static_cast<unsigned char>(text_[at_ + i]) < 0x80;
      if (ascii) return static_cast<unsigned char>(text_[at_ + ahead]);
    }
    return peek_decoded(ahead);
  }
  // Consumes the next character (kEnd at the end).
  char32_t next() {
    if (at_ < text_.size() && static_cast<unsigned char>(text_[at_]) < 0x80) {
      return static_cast<unsigned char>(text_[at_++]);
    }
    return next_decoded();
  }

  // For a reader that steps over a run of ASCII itself: the whole text, the
  // offset of the next character, and the step to the end of the run.
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  std::size_t offset() const { return at_; }
  void skip_to(std::size_t offset) { at_ = offset; }

 private:
  char32_t peek_decoded(std::size_t ahead) const;
  char32_t next_decoded();

  std::string_view text_;
  std::size_t at_ = 0;
};

// Reads the next token and its position; `pos` moves past it.
std::pair<Token, Position> scan_token(TokenizerState& state, SourceReader& reader, Position& pos);

using TokenMapper = std::function<Token(Token, Position, const TokenizerState&)>;

// The tokenizer-facing settings of an engine.
struct TokenSettings {
  std::map<std::string, std::uint8_t, std::less<>> custom_keywords;  // text -> precedence
  std::set<std::string, std::less<>> blocked_symbols;
  TokenMapper token_mapper;
  std::uint64_t max_string_size = 0;
};

class TokenStream {
 public:
  // `settings` must outlive the stream and keep its mapper while it reads.
  TokenStream(std::string_view text, const TokenSettings& settings,
              std::shared_ptr<TokenizerLink> control);
  // It may point into itself (at its own empty link).
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  std::pair<Token, Position> next_token();
  // The same token written over `token` (every field set afresh), for a
  // reader that keeps one look-ahead slot: a token is over a hundred bytes,
  // and handing each one out by value moved it through two temporaries.
  void next_token_into(Token& token, Position& at);
  const TokenizerState& state() const { return state_; }
  // How far the stream has read into its text, and the text's size.
  std::size_t offset() const { return reader_.offset(); }
  std::size_t text_size() const { return reader_.size(); }

 private:
  // next_token_into reads the common tokens in a state that needs nothing
  // else (read_plain) and hands every other token to read_any, which
  // reads and finishes any token in any state; the rare steps of read_any
  // are out of line so that its own frame stays small.
  bool read_plain(Token& token, Position& pos);
  [[gnu::noinline]] void read_any(Token& token, Position& pos);
  void read_and_finish(Token& token, Position& pos);
  [[gnu::noinline]] bool read_on_request(Token& token, Position& pos);
  [[gnu::noinline]] bool apply_settings(Token& token);
  [[gnu::noinline]] void map_token(Token& token, Position pos);

  TokenizerState state_;
  SourceReader reader_;
  const TokenSettings& settings_;
  // The parser's requests, read before every token (the stream's own
  // empty link when it has none).
  const TokenizerLink* requests_;
  TokenizerLink no_requests_;
  // What read_plain must heed, one bit a reason, tested once per token:
  // settings that may change any token, or an open comment or string (it
  // stands aside); the mapper's memory of a Period (it reads on, and does
  // the mapper's work after). read_any sets it after each token it reads.
  std::uint8_t hold_ = 0;
  std::uint8_t settings_hold_ = 0;
  // read_plain reads only tokens that start before the text's last byte
  // that is neither white space nor part of a word: every run of white
  // space, name or digits it steps over then ends inside the text, so
  // that it never tests for the text's end.
  std::size_t plain_end_ = 0;
  // The system's mapper, found behind the std::function once, is applied
  // in place, straight to its memory of a Period: the mapper stays with
  // the settings and its memory is shared with the engine's owner, so
  // reaching it through the mapper cost a load per token.
  bool* period_ = nullptr;
  // No custom keyword and no disabled symbol: then only a few kinds of
  // token ever need the settings.
  bool plain_settings_ = true;
  Position position_{1, 0};
};

// The system's token mapper: after a Period, the keywords until/in/as
// become identifiers (so methods of those names can be called); the
// reserved words is/with/default are identifiers everywhere; "__" is an
// identifier. Each mapper keeps its own memory of the last token.
TokenMapper make_reserved_word_remap();
// The same mapper remembering in `after_period` whether the last token was
// a Period: its owner may clear it to start a new text afresh, and keep one
// mapper from text to text.
TokenMapper make_reserved_word_remap(std::shared_ptr<bool> after_period);

}  // namespace knotwarden::engine
