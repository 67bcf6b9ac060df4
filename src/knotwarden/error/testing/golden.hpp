// Golden texts for tests whose expected output is long prose owned by the
// code (help texts): the test names each case, and the expected text lives
// once, in a file beside the test, instead of as a copy in the test source.
//
// File format: each entry is a line "=== <key>" followed by the text; the
// text ends at the next "=== " line or at the end of the file, without its
// last newline. A case whose code answers no text is written "=== <key> (none)".
//
// Run a test binary with KW_UPDATE_GOLDEN=1 to write what the code answers
// into the files (entries of cases that did not run are kept), then review
// the diff.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knotwarden::error::testdata {

class GoldenFile {
 public:
  explicit GoldenFile(std::string path) : path_(std::move(path)) {
    const char* update = std::getenv("KW_UPDATE_GOLDEN");
    update_ = update != nullptr && std::string_view(update) == "1";
    load();
  }
  GoldenFile(const GoldenFile&) = delete;
  GoldenFile& operator=(const GoldenFile&) = delete;
  ~GoldenFile() {
    if (update_ && dirty_) save();
  }

  // Compares what the code answered for the case `key` of the running test
  // with the file's entry "<test name>/<key>".
  void expect(std::string_view key, const std::optional<std::string>& actual) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string full = info != nullptr ? std::string(info->name()) + "/" : std::string();
    full += key;
    if (update_) {
      auto [it, fresh] = entries_.insert_or_assign(full, actual);
      (void)it;
      if (!seen_.emplace(full, true).second) ADD_FAILURE() << "two cases share the key " << full;
      if (fresh) order_.push_back(full);
      dirty_ = true;
      return;
    }
    const auto it = entries_.find(full);
    if (it == entries_.end()) {
      ADD_FAILURE() << "no golden entry '" << full << "' in " << path_
                    << " (run with KW_UPDATE_GOLDEN=1 to add it)";
      return;
    }
    EXPECT_EQ(actual, it->second) << "golden entry '" << full << "' in " << path_;
  }

 private:
  void load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      if (!update_) ADD_FAILURE() << "cannot read golden file " << path_;
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::string key;
    std::string text;
    bool none = false;
    bool open = false;
    auto flush = [&] {
      if (!open) return;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      entries_[key] = none ? std::nullopt : std::optional<std::string>(text);
      order_.push_back(key);
    };
    std::size_t pos = 0;
    while (pos < all.size()) {
      std::size_t end = all.find('\n', pos);
      const std::size_t next = end == std::string::npos ? all.size() : end + 1;
      const std::string_view line(all.data() + pos, next - pos);
      if (line.starts_with("=== ")) {
        flush();
        std::string_view k = line.substr(4);
        if (k.ends_with('\n')) k.remove_suffix(1);
        none = k.ends_with(" (none)");
        if (none) k.remove_suffix(7);
        key = std::string(k);
        text.clear();
        open = true;
      } else if (open) {
        text.append(line);
      }
      pos = next;
    }
    flush();
  }

  void save() const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const std::string& key : order_) {
      const std::optional<std::string>& text = entries_.at(key);
      out << "=== " << key << (text ? "\n" + *text + "\n" : std::string(" (none)\n"));
    }
  }

  std::string path_;
  bool update_ = false;
  bool dirty_ = false;
  std::map<std::string, std::optional<std::string>> entries_;
  std::map<std::string, bool> seen_;
  std::vector<std::string> order_;
};

// One row of a table of named cases: what the code answered.
struct GoldenCase {
  const char* name;
  std::optional<std::string> actual;
};

inline void expect_golden(GoldenFile& file, const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    file.expect(c.name, c.actual);
  }
}

}  // namespace knotwarden::error::testdata
