// Characters found by position in texts of one- to four-byte characters:
// every read, range, sub-string and cut at every position, before and after
// the text's character count is known, answers as the same script does on
// an all-ASCII text of the same shape, where a character is a byte.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {
namespace {

using testing::run_text;

// Each wide character and the ASCII letter that stands for it.
struct Letter {
  const char* wide;
  char ascii;
};
constexpr std::array<Letter, 4> kLetters{{{"a", 'a'}, {"\xC3\xA9", 'X'}, {"\xE2\x82\xAC", 'Y'}, {"\xF0\x9D\x84\x9E", 'Z'}}};

// The texts: every word of up to three letters, and a few longer ones that
// mix the widths in runs.
std::vector<std::vector<int>> words() {
  std::vector<std::vector<int>> out{{}};
  for (std::size_t len = 1; len <= 3; ++len) {
    std::vector<int> w(len, 0);
    for (;;) {
      out.push_back(w);
      std::size_t i = 0;
      while (i < len && ++w[i] == static_cast<int>(kLetters.size())) w[i++] = 0;
      if (i == len) break;
    }
  }
  out.push_back({0, 1, 2, 3, 3, 2, 1, 0, 1, 1});
  out.push_back({3, 3, 3, 0, 0, 0, 2, 2, 1, 3, 0});
  out.push_back({1, 1, 1, 1, 1, 1, 1, 0});
  return out;
}

std::string spelled(const std::vector<int>& w, bool wide) {
  std::string s;
  for (const int l : w) s += wide ? std::string(kLetters[l].wide) : std::string(1, kLetters[l].ascii);
  return s;
}

// A run's outcome with every wide character replaced by its letter: the wide
// characters can only come from the text, never from a message.
std::string as_ascii(std::string out) {
  for (const Letter& l : kLetters) {
    const std::string wide = l.wide;
    if (wide.size() == 1) continue;
    for (std::size_t at = out.find(wide); at != std::string::npos; at = out.find(wide, at + 1)) {
      out.replace(at, wide.size(), std::string(1, l.ascii));
    }
  }
  return out;
}

// Every operation on a fresh copy of `s` (a sub-string's new text, whose
// count is not known yet), then again on `s` itself, counted by then.
std::string positions_script(const std::string& text, int len) {
  std::string ops;
  const auto add = [&](const std::string& expr) {
    for (const char* on : {"s.sub_string(0, 1000)", "s"}) {
      ops += "try { let t = " + std::string(on) + "; out.push(" + expr + "); } catch { out.push(\"E\"); }\n";
    }
  };
  for (int p = -len - 2; p <= len + 2; ++p) {
    const std::string ps = std::to_string(p);
    add("t[" + ps + "]");
    // (what the walk learnt of the text, read after it)
    // (what the walk learnt of the text, read after it, against the
    // characters decoded apart)
    add("{ let a = s.to_chars(); let c = t.get(" + ps + "); [c, t.len() == a.len(), "
        "a.len() == 0 || t.get(-1) == a[a.len() - 1], t[t.len() / 2 ..]] }");
    add("{ t.truncate(" + ps + "); t }");
    add("t.sub_string(" + ps + ")");
    add("{ t.crop(" + ps + "); t }");
    add("{ let c = t.pop(" + ps + "); [c, t] }");
    for (int q = -len - 1; q <= len + 2; ++q) {
      const std::string qs = std::to_string(q);
      add("t[" + ps + ".." + qs + "]");
      add("t[" + ps + "..=" + qs + "]");
      add("t.sub_string(" + ps + ", " + qs + ")");
      if (p >= 0 && q >= 0) {
        add("t.sub_string(" + ps + ".." + qs + ")");
        add("t.sub_string(" + ps + "..=" + qs + ")");
        add("{ t.crop(" + ps + ".." + qs + "); t }");
      }
    }
    add("{ t[" + ps + "] = 'a'; t }");
  }
  return "let s = \"" + text + "\";\nlet out = [];\n" + ops + "out";
}

// The words dealt out to shards, one test each, so that ctest spreads the
// sweep over its cores.
constexpr std::size_t kWordShards = 4;

class StringPositionsShardTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StringPositionsShardTest, GeneratedPositionsInWideTextsAnswerAsInAscii) {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  const std::vector<std::vector<int>> all = words();
  for (std::size_t k = GetParam(); k < all.size(); k += kWordShards) {
    const std::vector<int>& w = all[k];
    const int len = static_cast<int>(w.size());
    const std::string wide = run_text(engine, positions_script(spelled(w, true), len));
    const std::string ascii = run_text(engine, positions_script(spelled(w, false), len));
    ASSERT_EQ(ascii.rfind("value: [", 0), 0u) << ascii;
    EXPECT_EQ(as_ascii(wide), ascii) << spelled(w, false);
    // The only booleans are the checks against the decoded characters.
    EXPECT_EQ(wide.find("false"), std::string::npos) << spelled(w, false);
    EXPECT_EQ(ascii.find("false"), std::string::npos) << spelled(w, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, StringPositionsShardTest, ::testing::Range<std::size_t>(0, kWordShards));

}  // namespace
}  // namespace knotwarden::engine
