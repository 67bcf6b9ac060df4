#include <gtest/gtest.h>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::text_packages_engine;

// Scripts below start from b = [01 02 03 04 05] unless they make their own.
constexpr const char* kFive = "let b = blob(5); for i in 0..5 { b[i] = i + 1 } ";

std::string five(const char* rest) { return std::string(kFive) + rest; }

TEST(BlobPackageTest, ConstructionAccessAndEditing) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"[blob(0).len(), blob(-5).len(), blob(-5, 7).len]", "value: [0, 0, 0]"},
      {"[blob(3, 0x1FF), blob(2, -1), blob(2, 256)]", "value: [[ffffff], [ffff], [0000]]"},
      {"let b = blob(4); b[1] = 0x7F; b[2] = 0x80; b[3] = 0xFF; b.to_array()", "value: [0, 127, 128, 255]"},
      {"blob().to_array()", "value: []"},
      {"let b = blob(1, 0x42); [b.contains(0x142), b.contains(66), b.contains(0), blob().contains(0)]",
       "value: [true, true, false, false]"},
      {"let b = blob(3, 1); b[1] = 2; b[2] = 3; [b.get(0), b.get(-1), b.get(-3), b.get(-4), b.get(-9223372036854775807 - 1), b.get(3), b.get(99)]",
       "value: [1, 3, 1, 1, 1, 0, 0]"},
      {"let b = blob(); b.set(0, 1); [b.get(0), b.len]", "value: [0, 0]"},
      {"let b = blob(3, 1); b.set(-4, 9); b.set(3, 9); b.set(1, 0x1AB); b", "value: [09ab01]"},
      {"let b = blob(3, 1); b.insert(1, 9); b.insert(-1, 8); b.insert(-9, 7); b.insert(99, 6); b",
       "value: [07010901080106]"},
      {"let b = blob(); b.insert(5, 9); b", "value: [09]"},
      {"let b = blob(3, 1); b[2] = 3; [b.remove(-1), b, b.remove(0), b, b.remove(-4), b.remove(3), b]",
       "value: [3, [0101], 1, [01], 0, 0, [01]]"},
      {"let b = blob(1, 1); b.pad(3, 0x1AB); b.pad(1, 7); b.pad(0, 7); b.pad(-2, 7); b", "value: [01abab]"},
      {five("let t = b; t.truncate(0); let u = b; u.truncate(2); let v = b; v.truncate(9); [t, u, v]").c_str(),
       "value: [[], [0102], [0102030405]]"},
      {five("let t = b; t.chop(2); let u = b; u.chop(0); let v = b; v.chop(5); [t, u, v]").c_str(),
       "value: [[0405], [], [0102030405]]"},
      {"let b = blob(); b.append(\"é\"); b.append('€'); b.append(\"\"); b.append(blob()); b", "value: [c3a9e282ac]"},
      {"let b = blob(); [b.pop(), b.shift(), b]", "value: [0, 0, []]"},
      {five("b.reverse(); b").c_str(), "value: [0504030201]"},
      {five("[b.pop(), b.shift(), b]").c_str(), "value: [5, 1, [020304]]"},
      {"let b = blob(); b += blob(2, 7); b", "value: [0707]"},
      {"let n = \"\"; for x in blob(2, 7) { n += type_of(x) } n", "value: \"u8u8\""},
      {"const B = blob(2); B.push(1)",
       "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'push' cannot be called on constant (line 1, position 22)"},
      {"const B = blob(2); B.len()", "value: 2"},
  });
}

TEST(BlobPackageTest, SizeLimits) {
  Engine engine = text_packages_engine(0, 100);
  check_table(engine, {
      {"blob(100).len()", "value: 100"},
      {"blob(101)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 1)"},
      {"blob(101, 1)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 1)"},
      {"let b = blob(); b.pad(101, 0)", "error: ErrorDataTooLarge: Size of BLOB too large (line 1, position 19)"},
      {"let b = blob(); b.pad(100, 0); b.len()", "value: 100"},
      {"blob(-5, 7).len()", "value: 0"},
  });
  Engine unlimited = text_packages_engine();
  check_table(unlimited, {
      {"blob(9223372036854775807)", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 1)"},
      {"let b = blob(); b.pad(9223372036854775807, 0)",
       "error: ErrorDataTooLarge: Size of BLOB too large (line 1, position 19)"},
  });
}

TEST(BlobPackageTest, Ranges) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {five("[b.extract(1..3), b.extract(1..=3), b.extract(-3, 2), b.extract(2), b.extract(-3), b]").c_str(),
       "value: [[0203], [020304], [0304], [030405], [030405], [0102030405]]"},
      {five("[b.extract(-3..5), b.extract(3..=1), b.extract(3..1), b.extract(-9), b.extract(-9, 2)]").c_str(),
       "value: [[0102030405], [04], [], [0102030405], [0102]]"},
      {five("[b.extract(5), b.extract(5, 1), b.extract(0, 0), b.extract(0..=9223372036854775807)]").c_str(),
       "value: [[], [], [], [0102030405]]"},
      {five("[b.extract(2, 9223372036854775807), b.extract(-9223372036854775807 - 1, 2)]").c_str(),
       "value: [[030405], [0102]]"},
      {five("[b.drain(1..3), b, b.drain(2..3), b]").c_str(), "value: [[0203], [010405], [05], [0104]]"},
      {five("[b.drain(-1, 1), b.drain(7, 2), b.drain(1, 0), b.drain(2..2), b]").c_str(),
       "value: [[05], [], [], [], [01020304]]"},
      {five("let c = b; [c.retain(1..4), c, b.retain(1, 2), b]").c_str(),
       "value: [[0105], [020304], [010405], [0203]]"},
      {five("[b.retain(2..2), b.retain(1, 0), b.retain(1, -5), b]").c_str(),
       "value: [[], [], [], [0102030405]]"},
      {five("let c = b; [b.retain(9, 1), b, c.retain(5..8), c]").c_str(),
       "value: [[0102030405], [], [0102030405], []]"},
      {five("let c = b; [c.split(2), c, b.split(-1)]").c_str(), "value: [[030405], [0102], [05]]"},
      {five("let c = b; [c.split(0), c, b.split(-7), b.split(5)]").c_str(), "value: [[0102030405], [], [0102030405], []]"},
      {"let b1 = blob(10, 0x42); b1.splice(1..4, blob(5, 0x18)); b1",
       "value: [4218181818184242 42424242]"},
      {"let b1 = blob(10, 0x42); b1.splice(1..=4, blob(5, 0x18)); b1", "value: [4218181818184242 424242]"},
      {"let b1 = blob(10, 0x42); b1.splice(1..4, blob(5, 0x18)); b1.splice(-5, 4, blob(5, 0x18)); b1",
       "value: [4218181818184218 1818181842]"},
      {"let b1 = blob(10, 0x42); b1.splice(3, 0, blob(1, 0x18)); b1.splice(3..3, blob(1, 0x18)); b1.splice(20, 2, blob(1, 0x18)); b1",
       "value: [4242424242424242 4242181818]"},
      {"let b = blob(); b.splice(7, 2, blob(2, 1)); b", "value: [0101]"},
  });
}

TEST(BlobPackageTest, BinaryEncoding) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {five("[b.parse_le_int(1..3), b.parse_le_int(1, 2), b.parse_le_int(1..=3)]").c_str(),
       "value: [770, 770, 262914]"},
      {five("[b.parse_be_int(1..3), b.parse_be_int(1..=3)]").c_str(),
       "value: [144959613005987840, 144964011052498944]"},
      {five("[b.parse_le_int(-2, 8), b.parse_le_int(5, 1), b.parse_le_int(0, 0), b.parse_le_int(3..3), b.parse_be_float(7..9)]").c_str(),
       "value: [1284, 0, 0, 0, 0.0]"},
      {"let b = blob(9, 0xFF); [b.parse_le_int(0, 1), b.parse_le_int(0..9)]", "value: [255, -1]"},
      {"let b = blob(2); b[0] = 0x3F; b[1] = 0xF0; b.parse_be_float(0..2)", "value: 1.0"},
      {"let b = blob(4); b[2] = 0x80; b[3] = 0x3F; b.parse_le_float(0..4).to_debug()", "value: \"5.263544247e-315\""},
      {"let b = blob(8); b.write_le(1..3, 0x12345678); let c = blob(8); c.write_le(1..=3, 0x12345678); [b, c]",
       "value: [[0078560000000000], [0078563400000000]]"},
      {"let b = blob(8); b.write_le(0..8, 1.0); let c = blob(8); c.write_be(0..8, 1.0); [b, c]",
       "value: [[000000000000f03f], [3ff0000000000000]]"},
      {"let b = blob(8); b.write_be(0..2, 1.0); let c = blob(2, 9); c.write_le(0..2, 1.0); [b, c]",
       "value: [[3ff0000000000000], [0000]]"},
      {"let b = blob(8, 0x42); b.write_be(1..3, 0x99); let c = blob(8, 0x42); c.write_be(1..=3, 0x99); [b, c]",
       "value: [[4200004242424242], [4200000042424242]]"},
      {"let b = blob(10, 1); b.write_le(0..20, -1); let e = blob(); e.write_le(0..8, 1); [b, e]",
       "value: [[ffffffffffffffff 0101], []]"},
      {"let b = blob(2); b.write_utf8(0..1, \"é\"); let c = blob(10); c.write_utf8(0..10, \"ab\"); [b, c]",
       "value: [[c300], [6162000000000000 0000]]"},
      {"let b = blob(4); b.write_ascii(0..4, \"aéb\"); b", "value: [61620000]"},
      {"let b = blob(2); b[0] = 0x48; b[1] = 0x69; b.as_string()", "value: \"Hi\""},
      {"let b = blob(3); b[0] = 0x48; b[1] = 0xFF; b[2] = 0x69; b.as_string() == \"H\\uFFFDi\"", "value: true"},
      {"let b = blob(2); b[0] = 0xE2; b[1] = 0x82; b.as_string() == \"\\uFFFD\"", "value: true"},
      {"let b = blob(3); b[0] = 0xED; b[1] = 0xA0; b[2] = 0x80; b.as_string() == \"\\uFFFD\\uFFFD\\uFFFD\"", "value: true"},
      {"blob().as_string()", "value: \"\""},
  });
}

}  // namespace
}  // namespace knotwarden::engine
