#pragma once
// The plain prompt texts: one template per prompt key. Linked only by the tests and by the tool
// that builds the bundle's text vault from them; the shipped program reads the vault instead.
#include <map>
#include <string>

namespace app::prompts_plain {

extern const std::map<std::string, std::string> TEXTS;

}  // namespace app::prompts_plain
