#pragma once
// An incremental parser of multipart/form-data bodies and the small form reader built on it. The
// parser is fed the body in pieces of any size (`write`) and reports, from inside `write`, where a
// part begins, the bytes of each header name and value, the part's data and the closing boundary.
// It keeps no more than the delimiter's length of bytes between pieces. Malformed input raises
// ParseError; a body that ends before the closing boundary is told apart by `finished()`.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/web/http.hpp"

namespace app::limits::multipart {

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Callbacks {
  std::function<void()> part_begin;
  std::function<void(std::string_view)> header_field;  // a piece of a header name
  std::function<void(std::string_view)> header_value;  // a piece of a header value
  std::function<void()> header_end;                     // one header line is complete
  std::function<void()> headers_end;
  std::function<void(std::string_view)> part_data;     // a piece of the part's body
  std::function<void()> part_end;
  std::function<void()> end;                            // the closing boundary was parsed
};

class Parser {
 public:
  Parser(std::string boundary, Callbacks callbacks);
  void write(std::string_view data);
  bool finished() const { return state_ == State::end; }

 private:
  enum class State {
    start, after_boundary, after_boundary_dash, after_boundary_cr, header_start, header_field,
    header_value_start, header_value, header_value_lf, headers_lf, data, end
  };
  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::start;
  std::size_t match_ = 0;  // bytes of the delimiter matched (in `start`: of "--" + boundary)
};

// Media type and parameters of a Content-Type value; type and parameter names in lower case,
// quoted values unquoted.
std::pair<std::string, std::map<std::string, std::string>> parse_content_type(std::string_view value);

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  web::Headers headers;
  std::string data;
};

// The parts of a multipart/form-data request body. Answers 400 "Malformed multipart upload." for
// malformed input and "Incomplete multipart upload." when the closing boundary is missing; 400
// "Expected a multipart/form-data body." for another media type.
std::vector<FormPart> read_form(const web::Request& request);

}  // namespace app::limits::multipart
