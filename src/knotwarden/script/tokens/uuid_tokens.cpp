// UUID: making (UUID()), parsing (UUID.from_string(..), UUID::from_string(..)),
// printing and comparing UUID values. A UUID compares equal only to a UUID:
// against a string, == is false and != true whatever the text, so a script
// compares texts by saying so (u.as_string() == t).
#include <array>
#include <optional>
#include <string>

#include "knotwarden/base/chacha_rng.hpp"
#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/value_namespaces.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::script::tokens::internal {

namespace {

using engine::Dynamic;
using engine::EvalResult;

// Two draws of the thread's generator, the first the low word, with the
// version (4) and variant (binary 10) bits set. The generator seeds itself
// afresh in a forked child, so a child never repeats its parent's draws.
value::Uuid128 new_uuid_v4() {
  base::ChaChaRng& rng = base::thread_rng();
  std::uint64_t low = rng.next_u64();
  std::uint64_t high = rng.next_u64();
  high = (high & ~(std::uint64_t{0xF} << 12)) | (std::uint64_t{4} << 12);
  low = (low & ~(std::uint64_t{3} << 62)) | (std::uint64_t{2} << 62);
  return (value::Uuid128{high} << 64) | low;
}

std::optional<value::Uuid128> uuid_in(const Dynamic& v) {
  const SharedView view(v);
  if (const ScriptUuid* u = view.custom<ScriptUuid>()) return u->uuid;
  return std::nullopt;
}

// The canonical text only; any other text fails with the cast error of the
// uuid type, whose help shows the canonical form.
EvalResult uuid_from_text(const Dynamic& text) {
  auto read = engine::read_as_string(text);
  if (!read) return std::unexpected(data_type_mismatch("string", text));
  if (const std::optional<value::Uuid128> u = value::parse_canonical_uuid(read->text())) {
    return engine::make_custom(ScriptUuid{*u});
  }
  static constexpr std::array<std::string_view, 1> kExpected = {"uuid"};
  return std::unexpected(raise_traverser_error(
      error::type_mismatch_error_with_context(kExpected, "string", quote_json_string(read->text()), {})));
}

EvalResult uuid_text(const engine::CallContext*, std::span<Dynamic*> a) {
  const std::optional<value::Uuid128> u = uuid_in(*a[0]);
  return Dynamic::from_string(u ? value::format_uuid(*u).view() : std::string_view());
}

EvalResult uuids_equal(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(uuid_in(*a[0]) == uuid_in(*a[1]));
}
EvalResult uuids_differ(const engine::CallContext*, std::span<Dynamic*> a) {
  return Dynamic::from_bool(uuid_in(*a[0]) != uuid_in(*a[1]));
}
EvalResult uuid_never_equals_text(const engine::CallContext*, std::span<Dynamic*>) { return Dynamic::from_bool(false); }
EvalResult uuid_always_differs_from_text(const engine::CallContext*, std::span<Dynamic*>) {
  return Dynamic::from_bool(true);
}

}  // namespace

void register_uuid_tokens(RegistrationEngine& registry) {
  record_type_name<ScriptUuidTokens>(registry, "UUIDTokens");
  register_native(registry, {"fromString", "from_string"}, {type_ref<ScriptUuidTokens>(), kStringRef},
                  type_ref<ScriptUuid>(),
                  [](const engine::CallContext*, std::span<Dynamic*> a) { return uuid_from_text(*a[1]); });
  // UUID::from_string(t): reachable only through the module's name.
  auto module = std::make_shared<engine::Module>();
  register_module_fn(*module, {"fromString", "from_string"}, {engine::kStringType},
                     {"value: &str", "Result<ScriptUuid, Box<vesk::EvalAltResult>>"},
                     {"/// `UUID::fromString(\"550e8400-e29b-41d4-a716-446655440000\")`: a UUID literal from its\n"
                      "/// canonical string."},
                     std::make_shared<const ModuleFn>(
                         [](const engine::CallContext*, std::span<Dynamic*> a) { return uuid_from_text(*a[0]); },
                         /*method=*/false, /*wants_context=*/false));
  module->build_index();
  registry.install_static("UUID", std::move(module));
  register_native(registry, {"UUID"}, {}, type_ref<ScriptUuid>(),
                  [](const engine::CallContext*, std::span<Dynamic*>) -> EvalResult {
                    return engine::make_custom(ScriptUuid{new_uuid_v4()});
                  });
  record_type_name<ScriptUuid>(registry, "Uuid");
  register_native(registry, {"to_string", "to_debug", "as_string", "asString"}, {ref_mut<ScriptUuid>()}, kStringRef,
                  uuid_text);
  const TypeRef uuid = type_ref<ScriptUuid>();
  register_native(registry, {"=="}, {uuid, uuid}, kBoolRef, uuids_equal);
  register_native(registry, {"!="}, {uuid, uuid}, kBoolRef, uuids_differ);
  register_native(registry, {"=="}, {uuid, kStringRef}, kBoolRef, uuid_never_equals_text);
  register_native(registry, {"=="}, {kStringRef, uuid}, kBoolRef, uuid_never_equals_text);
  register_native(registry, {"!="}, {uuid, kStringRef}, kBoolRef, uuid_always_differs_from_text);
  register_native(registry, {"!="}, {kStringRef, uuid}, kBoolRef, uuid_always_differs_from_text);
}

}  // namespace knotwarden::script::tokens::internal
