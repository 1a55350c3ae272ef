#include "app/desktop.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <typeinfo>

#include "app/logging.hpp"
#include "app/paths.hpp"

namespace app::desktop {
namespace {

void set_if_absent(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), /*overwrite=*/0) != 0)
    throw StartupError(std::string("cannot set ") + name);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void register_child_workers() {
  // Each module that runs as a child worker registers its kind here, e.g. the document parser.
}

void apply_env_defaults() {
  set_if_absent("LOCAL_MODE", "1");
  set_if_absent("QV_DESKTOP", "1");
  const auto& bundle = paths::bundle_dir();
  set_if_absent("QV_ROOT", bundle.string());
  set_if_absent("QV_ALEMBIC_DIR", (bundle / "backend" / "alembic").string());
}

bool local_mode_enabled() {
  const char* v = std::getenv("LOCAL_MODE");
  if (!v) return true;
  auto s = ascii_lower(v);
  return s == "1" || s == "true" || s == "yes";
}

void check_local_mode() {
  if (!local_mode_enabled()) throw StartupError(std::string(LOCAL_MODE_MESSAGE));
}

int parse_port(std::string_view text) {
  auto bad = [&] { return StartupError("QV_PORT is not a decimal port number: '" + std::string(text) + "'"); };
  std::string_view s = text;
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits, with single underscores allowed between them ("8_787").
  if (s.empty() || s.front() == '_' || s.back() == '_') throw bad();
  long value = 0;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') throw bad();
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > 65535) throw bad();
    } else {
      throw bad();
    }
    prev = c;
  }
  if (negative && value != 0) throw bad();
  return static_cast<int>(value);
}

int port_from_env() {
  const char* v = std::getenv("QV_PORT");
  return parse_port(v ? v : "8787");
}

void assemble() {
  apply_env_defaults();
  // The network guard is installed here, before any module that could open a connection starts.
  logging::configure_from_env();
  check_local_mode();
  // The service's modules are assembled here in start-up order: the application and its layers,
  // the stores, the market-data relay, the routes, the alerts thread, the agent wiring, the front
  // end and the security headers.
}

void main() {
  const int port = port_from_env();
  // The HTTP server plugs in here: it serves the assembled application on 127.0.0.1:port until it
  // is told to stop, with its error and access messages going to the process log.
  logging::get("app.desktop")->info("assembled; no HTTP server is built in yet (port {})", port);
}

int run() noexcept {
  try {
    assemble();
    main();
    return 0;
  } catch (const std::exception& e) {
    int status = 0;
    char* type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::cerr << "start-up failed: " << (status == 0 && type ? type : typeid(e).name()) << ": " << e.what()
              << std::endl;
    std::free(type);
  } catch (...) {
    std::cerr << "start-up failed: unknown error" << std::endl;
  }
  return 1;
}

}  // namespace app::desktop
