/*
 * Gives scripts a type that hands out made-up test data, and holds the native functions behind it.
 * A call arrives as a span of argument slots; for methods slot 0 is the receiver, with_generator()
 * finds its generator, and most draws run on the FakeState reached through FakeGenerator::Locked.
 * The short texts share one path: a TextMaker appends to a string and text_method<> wraps it as a
 * native function. The state lives in the generator, so the order of draws inside a function is
 * part of what a seed yields. fake_functions() lists the rows that register_fake_module() turns
 * into module entries.
 */
#include "knotwarden/script/fake/fake_module.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/types/dynamic_casts.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/source/api_names.hpp"

namespace knotwarden::script::fake {

namespace {

using engine::Dynamic;
using engine::EvalResult;

// The longest text lorem() makes, whatever the run's string limit.
constexpr std::int64_t kLoremMaxBytes = 16'777'216;

// ---- Receiver and arguments ----

// Runs `body` on the receiver's generator: the value itself, or the one
// behind shared cells (held for the call, as the cells are let go first).
template <class Body>
EvalResult with_generator(const Dynamic& receiver, Body&& body) {
  // The plain case: the receiver slot itself holds the ScriptFake, which keeps the generator alive
  // while body runs, so no extra shared_ptr is taken.
  if (const ScriptFake* f = engine::custom_data<ScriptFake>(receiver)) return body(*f->generator);
  // Declared outside the block below because it must outlive the view. The copy of the shared_ptr
  // keeps the generator alive once the view is gone, and body then runs without the cells being
  // held.
  std::shared_ptr<FakeGenerator> held;
  {
    const SharedView view(receiver);
    if (const ScriptFake* f = view.custom<ScriptFake>()) held = f->generator;
  }
  // Reached when the receiver is no ScriptFake, neither directly nor behind shared cells; body has
  // not run, so nothing was drawn.
  if (held == nullptr) return std::unexpected(data_type_mismatch("Fake", receiver));
  return body(*held);
}

// These three move the argument out of its slot, so a slot may be read this way only once per
// call. They return plain values and have no way to report a wrong type: the parameter types
// listed in fake_functions() must agree with the cast used here.
std::int64_t int_arg(Dynamic* a) { return engine::dynamic_cast_to_int(std::move(*a)); }
double float_arg(Dynamic* a) { return engine::dynamic_cast_to_float(std::move(*a)); }
engine::Array array_arg(Dynamic* a) { return engine::dynamic_cast_to_array(std::move(*a)); }

// The new script value shares ownership of g; a later copy of that value points at the same
// generator.
EvalResult fake_value(std::shared_ptr<FakeGenerator> g) { return engine::make_custom(ScriptFake{std::move(g)}); }

// The longest std::uint64_t has 20 digits, so 24 bytes always suffice and the error code of
// to_chars needs no check. to_chars writes no terminator, hence the append up to r.ptr.
void append_decimal(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// n with zeros in front up to `width` digits.
void append_padded(std::string& out, std::uint64_t n, std::size_t width) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  const auto digits = static_cast<std::size_t>(r.ptr - buf);
  // Pads but never cuts: 7 with width 2 gives "07", while 123 with width 2 stays "123". The test
  // also keeps the unsigned subtraction from wrapping.
  if (digits < width) out.append(width - digits, '0');
  out.append(buf, r.ptr);
}

// Shows the refused bounds in the shape of the script call, for the "got" part of the error.
std::string float_pair_text(double lo, double hi) {
  return "float(" + engine::float_plain_text(lo) + ", " + engine::float_plain_text(hi) + ")";
}

// ---- Text makers: the draws of one method on a locked state ----

using TextMaker = void (*)(FakeState&, std::string&);

// The table accessor is a template argument, not a runtime one, so each instance is a plain
// function that fits TextMaker and can itself be passed to text_method<>.
template <WordTable (*Table)()>
void pick_word(FakeState& s, std::string& out) {
  out += pick_from(s, Table());
}

// Separate statements fix the order of the draws: given name first, then surname. Swapping them,
// or joining both picks in one expression with unspecified evaluation order, could change the text
// that an existing seed gives.
void full_name(FakeState& s, std::string& out) {
  out += pick_from(s, first_name_table());
  out.push_back(' ');
  out += pick_from(s, last_name_table());
}

// Takes at most one character of the reduced surname; append(surname, 0, 1) is also valid on an
// empty string and then adds nothing. The number runs from 1 to 999, since the bound of draw_below
// is exclusive, as its use as an index in fake_pick() needs.
void username(FakeState& s, std::string& out) {
  append_alnum_lowercase(out, pick_from(s, first_name_table()));
  const std::string surname = keep_alnum_lowercase(pick_from(s, last_name_table()));
  out.append(surname, 0, 1);
  append_decimal(out, 1 + draw_below(s, 999));
}

// The number and the domain after a local part.
void append_mail_tail(FakeState& s, std::string& out) {
  // Gives 1 to 99, so the number is never 0 and has no leading zero. Both email forms end through
  // this function, so a change here alters both.
  append_decimal(out, 1 + draw_below(s, 99));
  out.push_back('@');
  out += pick_from(s, mail_domain_table());
}

// Four draws in this order: given name, surname, number, domain. The dot is added between two
// reduced names, so it is the separator whatever the names held.
void email(FakeState& s, std::string& out) {
  append_alnum_lowercase(out, pick_from(s, first_name_table()));
  out.push_back('.');
  append_alnum_lowercase(out, pick_from(s, last_name_table()));
  append_mail_tail(s, out);
}

// The area is 201 to 989 and the last two digits are 00 to 99. Draws of 0 and 7 give
// "+1-201-555-0107"; without the padding the 7 would leave the number one digit short. The fixed
// 555-01xx block is the one set aside for fictional use.
void phone(FakeState& s, std::string& out) {
  const std::uint64_t area = 201 + draw_below(s, 789);
  const std::uint64_t line = draw_below(s, 100);
  out += "+1-";
  append_decimal(out, area);
  out += "-555-01";
  append_padded(out, line, 2);
}

// All three picks are made before any text is written, so an empty level uses up the same picks as
// a named one. The level table holds empty entries on purpose of this test: they give "Data
// Analyst" without a leading space, where a named level gives "Senior Data Analyst".
void job_title(FakeState& s, std::string& out) {
  const std::string_view level = pick_from(s, job_level_table());
  const std::string_view area = pick_from(s, job_area_table());
  const std::string_view role = pick_from(s, job_role_table());
  if (!level.empty()) {
    out += level;
    out.push_back(' ');
  }
  out += area;
  out.push_back(' ');
  out += role;
}

void street_name(FakeState& s, std::string& out) {
  out += pick_from(s, street_word_table());
  out.push_back(' ');
  out += pick_from(s, street_suffix_table());
}

// House numbers run from 1 to 9999. The street part is the same code as street_name(), called on
// the state that is already locked.
void street_address(FakeState& s, std::string& out) {
  append_decimal(out, 1 + draw_below(s, 9999));
  out.push_back(' ');
  street_name(s, out);
}

// These three draw on their own: a script that calls state() and then state_abbr() makes two
// picks, so the code need not belong to the name. address() shows how to take both from one pick.
void city(FakeState& s, std::string& out) { out += pick_from(s, city_table()).name; }
void state(FakeState& s, std::string& out) { out += pick_from(s, state_table()).name; }
void state_abbr(FakeState& s, std::string& out) { out += pick_from(s, state_table()).code; }

// The range is 1001 to 99950, always written with five digits: a draw of 0 gives "01001". The
// value is not tied to a city or state.
void append_zip(FakeState& s, std::string& out) { append_padded(out, 1001 + draw_below(s, 98950), 5); }

void address(FakeState& s, std::string& out) {
  street_address(s, out);
  // One pick supplies both the name and the code, so "Boston" comes with "MA". The ZIP code after
  // it is a separate draw and need not fit the city, as in "12 Oak Street, Boston, MA 01001".
  const FakePlace& place = pick_from(s, city_table());
  out += ", ";
  out += place.name;
  out += ", ";
  out += place.code;
  out.push_back(' ');
  append_zip(s, out);
}

// Three shapes: 0 gives "Smith Group", 1 gives "Smith & Jones", 2 gives "Amber Harbor Labs". The
// two surnames or the two words are picked independently and may be equal. The number of draws
// depends on the shape, so altering one shape can also shift what the same seed gives in later
// calls.
void company(FakeState& s, std::string& out) {
  switch (draw_below(s, 3)) {
    case 0:
      out += pick_from(s, last_name_table());
      out.push_back(' ');
      out += pick_from(s, company_suffix_table());
      break;
    case 1:
      out += pick_from(s, last_name_table());
      out += " & ";
      out += pick_from(s, last_name_table());
      break;
    // Takes the draw 2, the last one below 3. A new shape needs both its own case and a larger
    // bound above.
    default:
      append_capitalized(out, pick_from(s, word_table()));
      out.push_back(' ');
      append_capitalized(out, pick_from(s, word_table()));
      out.push_back(' ');
      out += pick_from(s, company_suffix_table());
      break;
  }
}

void domain_name(FakeState& s, std::string& out) {
  append_alnum_lowercase(out, pick_from(s, last_name_table()));
  // Appended unchanged because the word table is all lower-case letters, whereas surnames such as
  // "McDonald" must go through append_alnum_lowercase() first. No separator stands between the two
  // parts.
  out += pick_from(s, word_table());
  out.push_back('.');
  out += pick_from(s, top_level_domain_table());
}

void sentence(FakeState& s, std::string& out) {
  // 4 to 12 words, with the count drawn before the words. The words are picked independently, so
  // one may occur twice.
  const std::uint64_t n = 4 + draw_below(s, 9);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string_view w = pick_from(s, word_table());
    if (i == 0) {
      append_capitalized(out, w);
    } else {
      out.push_back(' ');
      out += w;
    }
  }
  out.push_back('.');
}

template <TextMaker Make>
EvalResult text_method(const engine::CallContext*, std::span<Dynamic*> a) {
  // Makers receive the FakeState and take no lock themselves, which lets them call one another, as
  // address() calls street_address(), under the one Locked made here. The inner block ends the
  // lock before the script string is built.
  return with_generator(*a[0], [](FakeGenerator& g) -> EvalResult {
    std::string out;
    out.reserve(48);
    {
      FakeGenerator::Locked s(g);
      Make(*s, out);
    }
    return Dynamic::from_string(std::string_view(out));
  });
}

// ---- Constructors, text form, numbers and collections ----

EvalResult fake_random(const engine::CallContext*, std::span<Dynamic*>) {
  // The seed is chosen by the generator, but seed() still reports it, so a script can print it and
  // repeat the run with Fake(seed).
  return fake_value(FakeGenerator::with_random_seed());
}
// The integer is passed on without a range check; negative seeds and 0 are accepted here.
EvalResult fake_seeded(const engine::CallContext*, std::span<Dynamic*> a) {
  return fake_value(FakeGenerator::with_seed(int_arg(a[0])));
}

// Reads only the seed and draws nothing, so printing a value does not disturb the sequence.
EvalResult fake_text(const engine::CallContext*, std::span<Dynamic*> a) {
  return with_generator(*a[0], [](FakeGenerator& g) -> EvalResult { return Dynamic::from_string(fmt_fake(g)); });
}

EvalResult fake_seed(const engine::CallContext*, std::span<Dynamic*> a) {
  return with_generator(*a[0], [](FakeGenerator& g) -> EvalResult { return Dynamic::from_int(g.seed()); });
}

// The label is read in place, not moved out, because the error needs the slot. The lambda may
// capture it by reference as with_generator() runs it before returning. The result is a ScriptFake
// around the generator that fork() returns.
EvalResult fake_fork(const engine::CallContext*, std::span<Dynamic*> a) {
  auto label = engine::read_as_string(*a[1]);
  if (!label) return std::unexpected(data_type_mismatch("string", *a[1]));
  return with_generator(*a[0], [&](FakeGenerator& g) { return fake_value(g.fork(label->text())); });
}

// The bounds are checked before the generator is looked up, so a refused call draws nothing. lo ==
// hi passes; int(5, 1) is refused and quoted in that form.
EvalResult fake_int(const engine::CallContext*, std::span<Dynamic*> a) {
  const std::int64_t lo = int_arg(a[1]);
  const std::int64_t hi = int_arg(a[2]);
  if (lo > hi) return std::unexpected(fake_argument_error("int", "lo <= hi", "int(" + std::to_string(lo) + ", " + std::to_string(hi) + ")"));
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult {
    FakeGenerator::Locked s(g);
    return Dynamic::from_int(draw_between(*s, lo, hi));
  });
}

// next_unit_float() is called on the generator itself, not on a Locked state as in fake_int();
// float_between() and fake_chance() do the same.
EvalResult fake_unit_float(const engine::CallContext*, std::span<Dynamic*> a) {
  return with_generator(*a[0], [](FakeGenerator& g) -> EvalResult { return Dynamic::from_float(g.next_unit_float()); });
}

EvalResult float_between(const Dynamic& receiver, double lo, double hi) {
  // The negated form refuses NaN as well as infinities and reversed bounds: isfinite() is false
  // for NaN. Equal bounds pass and still use one unit draw.
  if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi)) {
    return std::unexpected(fake_argument_error("float", "finite bounds with lo <= hi", float_pair_text(lo, hi)));
  }
  return with_generator(receiver, [&](FakeGenerator& g) -> EvalResult {
    return Dynamic::from_float(float_in_range(g.next_unit_float(), lo, hi));
  });
}
EvalResult fake_float_bounds(const engine::CallContext*, std::span<Dynamic*> a) {
  return float_between(*a[0], float_arg(a[1]), float_arg(a[2]));
}
// The nearest floats to the integers; refused only when they are out of order.
EvalResult fake_float_int_bounds(const engine::CallContext*, std::span<Dynamic*> a) {
  // An i64 always converts to a finite double, and rounding keeps the order of the bounds. Beyond
  // 2^53 neighbours can merge: 9007199254740993 becomes 9007199254740992.
  return float_between(*a[0], static_cast<double>(int_arg(a[1])), static_cast<double>(int_arg(a[2])));
}

EvalResult fake_chance(const engine::CallContext*, std::span<Dynamic*> a) {
  const double p = float_arg(a[1]);
  // NaN makes both comparisons false, so the negation refuses it; p < 0.0 || p > 1.0 would let it
  // through.
  if (!(p >= 0.0 && p <= 1.0)) {
    return std::unexpected(fake_argument_error("chance", "a probability from 0.0 to 1.0", engine::float_plain_text(p)));
  }
  // The strict comparison makes 0.0 false for a draw of 0.0, and 1.0 true for a draw below 1.0. A
  // draw is made even for these two, so the sequence advances alike for every accepted p.
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult { return Dynamic::from_bool(p > g.next_unit_float()); });
}

EvalResult fake_pick(const engine::CallContext*, std::span<Dynamic*> a) {
  engine::Array items = array_arg(a[1]);
  // draw_below() needs a bound above 0 to yield a usable index; with three items it gives 0, 1 or
  // 2.
  if (items.empty()) return std::unexpected(fake_argument_error("pick", "a non-empty array", "an empty array"));
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult {
    std::uint64_t at = 0;
    {
      FakeGenerator::Locked s(g);
      at = draw_below(*s, items.size());
    }
    // items belongs to this call, so the element can be moved out. The index lives outside the
    // block so that this happens after the lock is released.
    return std::move(items[at]);
  });
}

// Reorders the call's own array and returns it as the result. Unlike fake_pick(), it does not
// refuse an empty array.
EvalResult fake_shuffle(const engine::CallContext*, std::span<Dynamic*> a) {
  engine::Array items = array_arg(a[1]);
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult {
    {
      FakeGenerator::Locked s(g);
      shuffle_in_place(*s, std::span<Dynamic>(items.data(), items.size()));
    }
    return Dynamic::from_array(std::move(items));
  });
}

EvalResult fake_sample(const engine::CallContext*, std::span<Dynamic*> a) {
  engine::Array items = array_arg(a[1]);
  const std::int64_t count = int_arg(a[2]);
  // For five items, 0 to 5 pass while -1 and 6 are refused. The check also keeps the erase below
  // within the array.
  if (count < 0 || static_cast<std::uint64_t>(count) > items.size()) {
    return std::unexpected(fake_argument_error(
        "sample", "a count from 0 to the array length " + std::to_string(items.size()), std::to_string(count)));
  }
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult {
    const auto k = static_cast<std::size_t>(count);
    {
      FakeGenerator::Locked s(g);
      partial_shuffle(*s, std::span<Dynamic>(items.data(), items.size()), k);
    }
    // partial_shuffle() leaves the sample in the first k slots, so the tail is dropped: five items
    // with k = 2 keep slots 0 and 1. A count of 0 gives an empty array. Choice is by position, so
    // equal values in the input can both appear.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(k), items.end());
    return Dynamic::from_array(std::move(items));
  });
}

// Returns a ScriptUuid value rather than text, in line with the kUuid result type in the table.
EvalResult fake_uuid(const engine::CallContext*, std::span<Dynamic*> a) {
  return with_generator(*a[0], [](FakeGenerator& g) -> EvalResult {
    FakeGenerator::Locked s(g);
    return engine::make_custom(ScriptUuid{draw_uuid(*s)});
  });
}

// The name is split before the generator is locked.
EvalResult fake_email_of(const engine::CallContext*, std::span<Dynamic*> a) {
  auto name = engine::read_as_string(*a[1]);
  if (!name) return std::unexpected(data_type_mismatch("string", *a[1]));
  std::string out = split_name_words(name->text());
  if (out.empty()) out = "user";
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult {
    {
      FakeGenerator::Locked s(g);
      append_mail_tail(*s, out);
    }
    return Dynamic::from_string(std::string_view(out));
  });
}

// The text of the drawn length, which the run's string limit bounds too: a
// length beyond it fails as any string of that size would, before the text
// is built.
EvalResult fake_lorem(const engine::CallContext* ctx, std::span<Dynamic*> a) {
  const std::int64_t lo = int_arg(a[1]);
  const std::int64_t hi = int_arg(a[2]);
  // The chain also makes the later conversions to unsigned types lossless, as the drawn length is
  // never negative. lorem(0, 0) passes and asks for a text of length 0.
  if (!(0 <= lo && lo <= hi && hi <= kLoremMaxBytes)) {
    return std::unexpected(fake_argument_error("lorem", "0 <= lo <= hi <= " + std::to_string(kLoremMaxBytes),
                                               "lo = " + std::to_string(lo) + ", hi = " + std::to_string(hi)));
  }
  return with_generator(*a[0], [&](FakeGenerator& g) -> EvalResult {
    std::string text;
    {
      FakeGenerator::Locked s(g);
      // The length is drawn before the limit check, so a call refused by the limit may already
      // have moved the generator on.
      const auto length = static_cast<std::uint64_t>(draw_between(*s, lo, hi));
      // Without a context there is no engine to ask, and only kLoremMaxBytes bounds the text. On
      // failure KW_TRY leaves the lambda, and the destructor of Locked ends the lock.
      if (ctx != nullptr) {
        KW_TRY(engine::check_data_size(ctx->engine, engine::DataSizes{0, 0, length}));
      }
      text = lorem_text(*s, static_cast<std::size_t>(length));
    }
    return Dynamic::from_string(engine::ImmutableString(std::move(text)));
  });
}

// Thin wrappers with the exact TextMaker signature, so that text_method<> can take them as
// template arguments.
void lorem_sentence(FakeState& s, std::string& out) { append_lorem_sentence(s, out); }
void lorem_paragraph(FakeState& s, std::string& out) { append_lorem_paragraph(s, out); }

// ---- Registration ----

struct Param {
  // The word is what set_fn_into_module() receives as the parameter type; the text is only
  // rendered into the signature shown to readers. They must describe the same type.
  engine::TypeWord word;
  std::string_view text;
};

// Same type word as kFakeResult but a different text. register_fake_module() recognises a method
// by this word in the first position.
constexpr Param kReceiver{engine::custom_type_word<ScriptFake>(), "&mut knotwarden::script::fake::ScriptFake"};
constexpr Param kFakeResult{engine::custom_type_word<ScriptFake>(), kScriptFakeTypePath};
constexpr Param kInt{engine::kIntType, "i64"};
constexpr Param kFloat{engine::kFloatType, "f64"};
constexpr Param kText{engine::kStringType, "ImmutableString"};
constexpr Param kBool{engine::kBoolType, "bool"};
constexpr Param kArray{engine::kArrayType, "array"};
constexpr Param kAny{engine::kDynamicType, "Dynamic"};
constexpr Param kUuid{engine::custom_type_word<ScriptUuid>(), kScriptUuidTypePath};

struct FakeFn {
  std::string_view name;
  std::string_view alias;  // the camelCase name, or empty
  std::vector<Param> params;
  Param result;
  // Moved out when the row is registered, so a row serves for one registration only.
  engine::NativeFn fn;
  // Set for lorem() alone, the one function here that uses its CallContext.
  bool wants_context = false;
};

// Rows that share a name are overloads told apart by their parameters: Fake has two, float three,
// email two. A row's types must fit the casts its function makes on the slots, as nothing here
// compares them.
std::vector<FakeFn> fake_functions() {
  return {
      {"Fake", {}, {}, kFakeResult, &fake_random},
      {"Fake", {}, {kInt}, kFakeResult, &fake_seeded},
      {"to_string", {}, {kReceiver}, kText, &fake_text},
      {"to_debug", {}, {kReceiver}, kText, &fake_text},
      {"seed", {}, {kReceiver}, kInt, &fake_seed},
      {"fork", {}, {kReceiver, kText}, kFakeResult, &fake_fork},
      {"int", {}, {kReceiver, kInt, kInt}, kInt, &fake_int},
      {"float", {}, {kReceiver}, kFloat, &fake_unit_float},
      {"float", {}, {kReceiver, kFloat, kFloat}, kFloat, &fake_float_bounds},
      {"float", {}, {kReceiver, kInt, kInt}, kFloat, &fake_float_int_bounds},
      {"chance", {}, {kReceiver, kFloat}, kBool, &fake_chance},
      {"pick", {}, {kReceiver, kArray}, kAny, &fake_pick},
      {"shuffle", {}, {kReceiver, kArray}, kArray, &fake_shuffle},
      {"sample", {}, {kReceiver, kArray, kInt}, kArray, &fake_sample},
      {"uuid", {}, {kReceiver}, kUuid, &fake_uuid},
      {"first_name", "firstName", {kReceiver}, kText, &text_method<&pick_word<&first_name_table>>},
      {"last_name", "lastName", {kReceiver}, kText, &text_method<&pick_word<&last_name_table>>},
      {"full_name", "fullName", {kReceiver}, kText, &text_method<&full_name>},
      {"username", {}, {kReceiver}, kText, &text_method<&username>},
      {"email", {}, {kReceiver}, kText, &text_method<&email>},
      {"email", {}, {kReceiver, kText}, kText, &fake_email_of},
      {"phone", {}, {kReceiver}, kText, &text_method<&phone>},
      {"job_title", "jobTitle", {kReceiver}, kText, &text_method<&job_title>},
      {"street_name", "streetName", {kReceiver}, kText, &text_method<&street_name>},
      {"street_address", "streetAddress", {kReceiver}, kText, &text_method<&street_address>},
      {"city", {}, {kReceiver}, kText, &text_method<&city>},
      {"state", {}, {kReceiver}, kText, &text_method<&state>},
      {"state_abbr", "stateAbbr", {kReceiver}, kText, &text_method<&state_abbr>},
      {"zip_code", "zipCode", {kReceiver}, kText, &text_method<&append_zip>},
      {"country", {}, {kReceiver}, kText, &text_method<&pick_word<&country_table>>},
      {"address", {}, {kReceiver}, kText, &text_method<&address>},
      {"company", {}, {kReceiver}, kText, &text_method<&company>},
      {"domain_name", "domainName", {kReceiver}, kText, &text_method<&domain_name>},
      {"word", {}, {kReceiver}, kText, &text_method<&pick_word<&word_table>>},
      {"sentence", {}, {kReceiver}, kText, &text_method<&sentence>},
      {"lorem", {}, {kReceiver, kInt, kInt}, kText, &fake_lorem, /*wants_context=*/true},
      {"lorem_sentence", "loremSentence", {kReceiver}, kText, &text_method<&lorem_sentence>},
      {"lorem_paragraph", "loremParagraph", {kReceiver}, kText, &text_method<&lorem_paragraph>},
  };
}

}  // namespace

// Shows the seed but not how far the sequence has advanced, so two values with one seed print
// alike even when their next draws differ.
std::string fmt_fake(const FakeGenerator& generator) {
  return "Fake(seed: " + std::to_string(generator.seed()) + ")";
}

// For "int" the step reads "Fake.int". The caller's text in got is moved on, not copied.
engine::EvalError fake_argument_error(std::string_view method, std::string_view expected, std::string got) {
  std::string step = "Fake.";
  step += method;
  return argument_mismatch(step, expected, std::move(got));
}

void register_fake_module(RegistrationEngine& registry) {
  registry.record_type_name(kScriptFakeTypePath, "Fake");
  // global_namespace must be set before this function is called, as it is dereferenced without a
  // check.
  engine::Module& target = *registry.global_namespace;
  // The rows are bound by non-const reference because the loop moves fn out of them; the temporary
  // vector lives until the loop ends.
  for (FakeFn& row : fake_functions()) {
    base::SmallVector<engine::TypeWord, 4> words;
    std::vector<std::string> described;
    for (const Param& p : row.params) {
      // Both lists grow in the same step, so word i and description i stay the same parameter.
      words.push_back(p.word);
      described.push_back("_: " + registry.param_type_name(p.text));
    }
    // The constructors fail this test: Fake() has no parameters and the first parameter of Fake(7)
    // is an integer. They are registered as Native, the other rows as NativeMethod.
    const bool method = !row.params.empty() && row.params.front().word == kReceiver.word;
    // The documentation group follows the first parameter, so Fake() looks it up with no type and
    // Fake(7) with "i64".
    const std::string_view group =
        catalog_group_of_type(row.params.empty() ? std::nullopt : std::optional(row.params.front().text));
    engine::Callable callable;
    callable.kind = method ? engine::CallableKind::NativeMethod : engine::CallableKind::Native;
    callable.wants_context = row.wants_context;
    // Every call draws or makes a new generator: never computed ahead of
    // time. The receiver value itself is not changed (its generator is).
    callable.no_fold = true;
    // Held by shared_ptr so that the snake_case and camelCase entries use one function object.
    callable.native = std::make_shared<const engine::NativeFn>(std::move(row.fn));
    const engine::TextList params(std::move(described));
    const engine::SharedText result(registry.param_type_name(row.result.text));
    // The alias gets its own entry and its own documentation lookup. callable, params and result
    // are copied, not moved, since a second pass may need them.
    for (const std::string_view name : {row.name, row.alias}) {
      if (name.empty()) continue;
      engine::FnRegistration reg;
      reg.name = std::string(name);
      reg.shared_params_info = params;
      reg.return_type = result;
      reg.shared_comments = registry.doc_cache.lines(group, name);
      reg.no_fold_override = true;
      // The names and types are fixed: a refusal is a bug the tests show.
      (void)engine::set_fn_into_module(std::move(reg), target, std::span(words.data(), words.size()), callable);
    }
  }
}

}  // namespace knotwarden::script::fake
