#include "app/models/conventions.hpp"

#include <chrono>

namespace app::models {

Timestamp utcnow() {
  // The system clock counts UTC seconds since the epoch; no local zone is involved.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace app::models
