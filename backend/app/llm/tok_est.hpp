#pragma once
// The assistant's token estimate of a text, which context fitting uses for message contents, tool
// calls and tool definitions: (characters − dense) ÷ 4 + dense ÷ 2, rounded half to even, where
// dense counts decimal digits and the seven JSON punctuation characters { } [ ] " : , and
// characters are code points.
#include <cstdint>
#include <string_view>

namespace app::llm {

std::int64_t _tok_est(std::string_view text);

}  // namespace app::llm
