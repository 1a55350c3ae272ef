#include "app/limits/multipart.hpp"

#include <cctype>

namespace app::limits::multipart {

namespace {

bool token_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F, class... A>
void call(const F& f, A&&... a) {
  if (f) f(std::forward<A>(a)...);
}

}  // namespace

Parser::Parser(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + std::move(boundary)), cb_(std::move(callbacks)) {
  if (delimiter_.size() == 4 || delimiter_.size() > 4 + 200) throw ParseError("invalid multipart boundary");
}

void Parser::write(std::string_view data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case State::start: {
        // The body opens with "--" + boundary (the delimiter without its leading CRLF); blank
        // lines before it are tolerated, as some clients send them.
        if (match_ == 0 && (c == '\r' || c == '\n')) {
          ++i;
          break;
        }
        if (c != static_cast<unsigned char>(delimiter_[2 + match_])) throw ParseError("body does not start with the boundary");
        ++i;
        if (++match_ == delimiter_.size() - 2) {
          match_ = 0;
          state_ = State::after_boundary;
        }
        break;
      }
      case State::after_boundary:
        ++i;
        if (c == '\r') {
          state_ = State::after_boundary_cr;
        } else if (c == '-') {
          state_ = State::after_boundary_dash;
        } else {
          throw ParseError("unexpected byte after a boundary");
        }
        break;
      case State::after_boundary_cr:
        ++i;
        if (c != '\n') throw ParseError("expected LF after a boundary");
        state_ = State::header_start;
        call(cb_.part_begin);
        break;
      case State::after_boundary_dash:
        ++i;
        if (c != '-') throw ParseError("expected the closing boundary");
        state_ = State::end;
        call(cb_.end);
        break;
      case State::header_start:
        if (c == '\r') {
          ++i;
          state_ = State::headers_lf;
        } else {
          state_ = State::header_field;
          match_ = 0;  // bytes of the current name seen
        }
        break;
      case State::header_field: {
        std::size_t b = i;
        while (i < n && data[i] != ':') {
          if (!token_char(static_cast<unsigned char>(data[i]))) throw ParseError("invalid header name");
          ++i;
        }
        if (i > b) call(cb_.header_field, data.substr(b, i - b));
        match_ += i - b;
        if (i < n) {
          if (match_ == 0) throw ParseError("empty header name");
          ++i;  // ':'
          state_ = State::header_value_start;
        }
        break;
      }
      case State::header_value_start:
        if (c == ' ' || c == '\t') {
          ++i;
        } else {
          state_ = State::header_value;
        }
        break;
      case State::header_value: {
        std::size_t b = i;
        while (i < n && data[i] != '\r') {
          if (data[i] == '\n') throw ParseError("bare LF in a header");
          ++i;
        }
        if (i > b) call(cb_.header_value, data.substr(b, i - b));
        if (i < n) {
          ++i;
          state_ = State::header_value_lf;
        }
        break;
      }
      case State::header_value_lf:
        ++i;
        if (c != '\n') throw ParseError("expected LF after a header");
        call(cb_.header_end);
        state_ = State::header_start;
        break;
      case State::headers_lf:
        ++i;
        if (c != '\n') throw ParseError("expected LF after the headers");
        call(cb_.headers_end);
        state_ = State::data;
        match_ = 0;
        break;
      case State::data: {
        // Bytes that might start the delimiter are held back until they prove to be data. The
        // delimiter holds CR only at its start, so on a mismatch the held bytes are data and the
        // current byte is tried again as a possible start.
        std::size_t b = i;
        while (i < n) {
          const char ch = data[i];
          if (ch == delimiter_[match_]) {
            if (match_ == 0 && i > b) call(cb_.part_data, data.substr(b, i - b));
            ++match_;
            ++i;
            if (match_ == delimiter_.size()) {
              match_ = 0;
              call(cb_.part_end);
              state_ = State::after_boundary;
              b = i;
              break;
            }
            b = i;
          } else if (match_ > 0) {
            call(cb_.part_data, std::string_view(delimiter_).substr(0, match_));
            match_ = 0;
            b = i;
          } else {
            ++i;
          }
        }
        if (state_ == State::data && match_ == 0 && i > b) call(cb_.part_data, data.substr(b, i - b));
        break;
      }
      case State::end:
        return;  // the epilogue is ignored
    }
  }
}

std::pair<std::string, std::map<std::string, std::string>> parse_content_type(std::string_view value) {
  std::map<std::string, std::string> params;
  auto semi = value.find(';');
  std::string kind = lower(trim(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    auto eq = value.find('=');
    auto next = value.find(';');
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      semi = next;
      continue;
    }
    std::string name = lower(trim(value.substr(0, eq)));
    std::string_view rest = value.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t k = 1;
      for (; k < rest.size() && rest[k] != '"'; ++k) {
        if (rest[k] == '\\' && k + 1 < rest.size()) ++k;
        v.push_back(rest[k]);
      }
      rest.remove_prefix(std::min(rest.size(), k + 1));
      value = rest;
      semi = value.find(';');
    } else {
      semi = rest.find(';');
      v = std::string(trim(rest.substr(0, semi)));
      value = rest;
    }
    if (!name.empty()) params[name] = v;
  }
  return {kind, params};
}

std::vector<FormPart> read_form(const web::Request& request) {
  auto [kind, options] = parse_content_type(request.header("content-type").value_or(""));
  if (kind != "multipart/form-data" || !options.count("boundary"))
    throw web::HttpError(400, "Expected a multipart/form-data body.");
  std::vector<FormPart> parts;
  std::string field, value;
  auto flush_header = [&] {
    parts.back().headers.add(field, value);
    field.clear();
    value.clear();
  };
  Callbacks cb;
  cb.part_begin = [&] { parts.emplace_back(); };
  cb.header_field = [&](std::string_view s) { field.append(s); };
  cb.header_value = [&](std::string_view s) { value.append(s); };
  cb.header_end = flush_header;
  cb.headers_end = [&] {
    auto& p = parts.back();
    auto [disp, dparams] = parse_content_type(p.headers.get("content-disposition").value_or(""));
    p.name = dparams.count("name") ? dparams["name"] : "";
    if (dparams.count("filename")) p.filename = dparams["filename"];
    p.content_type = p.headers.get("content-type").value_or("");
  };
  cb.part_data = [&](std::string_view s) { parts.back().data.append(s); };
  try {
    Parser parser(options["boundary"], std::move(cb));
    std::string_view body(request.body);
    for (std::size_t off = 0; off < body.size(); off += web::BODY_CHUNK)
      parser.write(body.substr(off, web::BODY_CHUNK));
    if (!parser.finished()) throw web::HttpError(400, "Incomplete multipart upload.");
  } catch (const ParseError&) {
    throw web::HttpError(400, "Malformed multipart upload.");
  }
  return parts;
}

}  // namespace app::limits::multipart
