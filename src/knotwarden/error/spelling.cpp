#include "knotwarden/error/spelling.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace knotwarden::error {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

bool is_snake_identifier(std::string_view name) {
  if (name.empty() || !is_lower(name.front()) || name.back() == '_') return false;
  bool has_underscore = false;
  for (const char c : name) {
    if (!is_word(c)) return false;
    has_underscore = has_underscore || c == '_';
  }
  return has_underscore;
}

std::string rule_spelling(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool after_underscore = false;
  for (char c : name) {
    if (c == '_') {
      after_underscore = true;
      continue;
    }
    if (after_underscore && is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
    after_underscore = false;
  }
  return out;
}

// The folded form under which a name and its twins meet: lower case,
// without underscores.
std::string folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::atomic<FunctionNameCatalog> g_catalog{nullptr};

using TwinTable = std::unordered_map<std::string, std::string>;

// Read once per process; concurrent first users wait for the one reading.
// A respelling made while the catalog is being built (on the thread that
// builds it) gets no table: the rule spells it.
const TwinTable* twin_table() {
  static std::once_flag once;
  static TwinTable table;
  static std::atomic<bool> ready{false};
  thread_local bool building = false;
  if (ready.load(std::memory_order_acquire)) return &table;
  const FunctionNameCatalog catalog = g_catalog.load(std::memory_order_acquire);
  if (catalog == nullptr || building) return nullptr;
  std::call_once(once, [&] {
    struct Building {
      bool& flag;
      explicit Building(bool& f) : flag(f) { flag = true; }
      ~Building() { flag = false; }
    };
    std::vector<std::string> names;
    {
      const Building mark(building);
      names = catalog();
    }
    for (auto& [snake, camel] : catalog_twins(names)) table.emplace(std::move(snake), std::move(camel));
    ready.store(true, std::memory_order_release);
  });
  return &table;
}

}  // namespace

void set_function_name_catalog(FunctionNameCatalog catalog) { g_catalog.store(catalog, std::memory_order_release); }

std::vector<std::pair<std::string, std::string>> catalog_twins(const std::vector<std::string>& catalog) {
  // Names without an underscore that are not all lower case, by folded form.
  std::unordered_map<std::string, std::vector<std::string_view>> camel_by_fold;
  for (const std::string& name : catalog) {
    const bool has_upper = std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (has_upper && name.find('_') == std::string::npos) camel_by_fold[folded(name)].push_back(name);
  }
  const std::unordered_set<std::string_view> registered(catalog.begin(), catalog.end());
  std::vector<std::pair<std::string, std::string>> twins;
  for (const std::string& name : catalog) {
    if (!is_snake_identifier(name)) continue;
    const std::string by_rule = rule_spelling(name);
    if (registered.contains(by_rule)) continue;
    const auto it = camel_by_fold.find(folded(name));
    // Only a twin that the folding leaves no doubt about.
    if (it != camel_by_fold.end() && it->second.size() == 1) twins.emplace_back(name, std::string(it->second.front()));
  }
  return twins;
}

std::string convert_identifier(std::string_view name) {
  if (!is_snake_identifier(name)) return std::string(name);
  if (const TwinTable* twins = twin_table()) {
    if (const auto it = twins->find(std::string(name)); it != twins->end()) return it->second;
  }
  return rule_spelling(name);
}

std::string convert_spelling(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool in_quotes = false;
  while (i < n) {
    const char c = text[i];
    if (in_quotes) {
      out.push_back(c);
      if (c == '\\' && i + 1 < n) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_quotes = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_quotes = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (is_word(c)) {
      // A whole word; only one that starts with a letter or "_" can be an
      // identifier (a word starting with a digit is a number).
      std::size_t end = i;
      while (end < n && is_word(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      if (!is_digit(c) && end < n && text[end] == '(') {
        out += convert_identifier(word);
      } else {
        out.append(word);
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace knotwarden::error
