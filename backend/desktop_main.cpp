// Entry point of the local back end: a child worker does only its work; otherwise the service is
// assembled and served.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/logging.hpp"

int main(int argc, char** argv) {
  try {
    app::logging::configure_from_env();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  app::logging::get("app.desktop")->info("Quorvella back end: nothing to serve yet");
  return 0;
}
