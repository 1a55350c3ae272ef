// Entry point of the local back end. A process started as a child worker of this executable does
// only that work; otherwise the service is assembled and served.
#include "app/core/child_worker.hpp"
#include "app/desktop/desktop.hpp"

int main(int argc, char** argv) {
  app::desktop::register_child_workers();
  if (auto status = app::child_worker::dispatch(argc, argv)) return *status;
  return app::desktop::run();
}
