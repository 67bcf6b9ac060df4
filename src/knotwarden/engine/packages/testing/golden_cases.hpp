// The one file format of the golden script tests under tests/scripts/: a
// header of comment lines, then cases, each
//
//   === <name>[ @<fixture>]
//   <script, one or more lines>
//   ---
//   <the expected outcome, one or more lines>
//
// with a blank line between cases. The fixture names what the script runs
// against ("empty", "modern", ...); the engine's own files name none. The
// outcome is written as run_text writes it: "value: <text>" or
// "error: <variant>: <message>". Runners read the cases, run each, and with
// KW_UPDATE_GOLDEN=1 write the outcomes back in place.
//
// Test support only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"

namespace knotwarden::engine::testing {

struct GoldenCase {
  std::string name;
  std::string fixture;  // empty when the name line names none
  std::string script;
  std::string expected;
};

// Splits " @<fixture>" (letters, digits and '_') off the end of a name line.
inline void split_golden_fixture(GoldenCase& c) {
  const std::size_t at = c.name.rfind(" @");
  if (at == std::string::npos || at + 2 == c.name.size()) return;
  const std::string word = c.name.substr(at + 2);
  const bool plain = std::all_of(word.begin(), word.end(), [](unsigned char ch) {
    return std::isalnum(ch) != 0 || ch == '_';
  });
  if (!plain) return;
  c.fixture = word;
  c.name.resize(at);
}

inline std::vector<GoldenCase> read_golden_cases(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<GoldenCase> cases;
  std::string line;
  bool in_expected = false;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      cases.push_back({line.substr(4), {}, {}, {}});
      split_golden_fixture(cases.back());
      in_expected = false;
    } else if (cases.empty()) {
      continue;  // a header comment
    } else if (line == "---") {
      in_expected = true;
    } else {
      std::string& into = in_expected ? cases.back().expected : cases.back().script;
      if (!into.empty()) into += '\n';
      into += line;
    }
  }
  for (GoldenCase& c : cases) {
    while (!c.expected.empty() && c.expected.back() == '\n') c.expected.pop_back();
  }
  return cases;
}

inline void write_golden_cases(const std::filesystem::path& path,
                               const std::vector<GoldenCase>& cases) {
  std::ifstream in(path);
  std::string header;
  std::string line;
  while (std::getline(in, line) && !line.starts_with("=== ")) header += line + '\n';
  in.close();
  std::ofstream out(path);
  out << header;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const GoldenCase& c = cases[i];
    out << "=== " << c.name << (c.fixture.empty() ? "" : " @" + c.fixture) << '\n'
        << c.script << "\n---\n" << c.expected << '\n';
    if (i + 1 < cases.size()) out << '\n';
  }
}

// Runs every case of the file at `path` through `run(case, level)` (its
// outcome text) at the optimizing level the system compiles at, then
// without optimizing: the first outcome must be the expected one (with
// KW_UPDATE_GOLDEN=1 it is written back instead), the second the same as
// the first, for the optimizer changes nothing a script can see.
template <class Run>
void check_golden_file(const std::filesystem::path& path, Run&& run) {
  std::vector<GoldenCase> cases = read_golden_cases(path);
  ASSERT_FALSE(cases.empty()) << path;
  const std::string file = path.filename().string();
  const bool update = std::getenv("KW_UPDATE_GOLDEN") != nullptr;
  for (GoldenCase& c : cases) {
    const std::string got = run(static_cast<const GoldenCase&>(c), OptLevel::Basic);
    if (update) {
      c.expected = got;
    } else {
      EXPECT_EQ(got, c.expected) << file << ": " << c.name << "\n" << c.script;
    }
    EXPECT_EQ(run(static_cast<const GoldenCase&>(c), OptLevel::Off), got)
        << file << ": " << c.name << " without optimizing\n" << c.script;
  }
  if (update) write_golden_cases(path, cases);
}

// The .vesk files of `dir`, by name: the parameters of a runner.
inline std::vector<std::string> golden_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".vesk") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file name as a test name: "main_road.vesk" -> "main_road".
inline std::string golden_test_name(const std::string& file) {
  std::string n = file.substr(0, file.size() - 5);
  for (char& ch : n) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  }
  return n;
}

}  // namespace knotwarden::engine::testing
