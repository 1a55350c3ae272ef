#include "app/llm/tok_est.hpp"

namespace app::llm {

std::int64_t _tok_est(std::string_view text) {
  std::int64_t length = 0, dense = 0;
  for (unsigned char c : text) {
    // Every byte but a UTF-8 continuation byte starts a code point.
    length += (c & 0xC0) != 0x80;
    dense += (c >= '0' && c <= '9') || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == ':' ||
             c == ',';
  }
  // (length − dense)/4 + dense/2 = (length + dense)/4, rounded half to even.
  const std::int64_t n = length + dense;
  std::int64_t q = n / 4;
  const std::int64_t r = n % 4;
  if (r > 2 || (r == 2 && q % 2 == 1)) ++q;
  return q;
}

}  // namespace app::llm
