#pragma once
// The optional ".env" file in the application root: the second source of provider credentials,
// after the environment. Lines are NAME=value; the first line whose trimmed key equals the name
// wins. No comments, export prefix, escapes, expansion or multi-line values: such text is part of
// the key or the value. The file is read afresh on every call, so an edit is seen at once.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::envfile {

// Raised when the file is not valid UTF-8: a broken file is reported, not read as "not set".
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cleaned value of `name` in the .env file of the application root; "" when no line supplies
// it, the value is empty, or the file is missing or unreadable.
std::string get(std::string_view name);

// The same lookup in the given file.
std::string lookup(const std::filesystem::path& file, std::string_view name);

}  // namespace app::envfile
