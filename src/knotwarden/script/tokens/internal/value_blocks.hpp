// The value blocks' own parts of the token API's run, beside the blocks of
// token_blocks.hpp.
#pragma once

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

namespace knotwarden::script::tokens::internal {

// json_path_tokens.cpp: jpath(..) and the text and equality of its paths;
// run at the end of the block of the script maps.
void register_json_path_values(RegistrationEngine& registry);

}  // namespace knotwarden::script::tokens::internal
