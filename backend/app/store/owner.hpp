#pragma once
// The owner key and the owner write locks. Every store operation acts for the running owner, read
// from the bound session at the moment of the call. Every change of one owner's sources, assets
// and settings document (and the per-owner documents of other subsystems wrapped with
// owner_mutation) runs under one of 64 re-entrant locks, chosen by the owner id's hash: a fixed
// table, so nothing is made or looked up per owner.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace app::store {

// The id of the owner the calling thread works for: the bound session's owner, "local" when no
// session is bound (or no session layer is installed).
std::string _owner_sid();

inline constexpr std::size_t _SOURCE_LOCK_STRIPES = 64;

// Stripe of an owner id: a string hash fixed for the life of the process, modulo 64.
std::size_t lock_stripe(const std::string& owner_sid);

// Holds the owner write lock for its lifetime. Without an id the running owner's stripe is taken
// (looked up on construction); any given text, the empty text included, is used as it is.
class sources_write_lock {
 public:
  explicit sources_write_lock(std::optional<std::string> sid = std::nullopt);
  ~sources_write_lock();
  sources_write_lock(const sources_write_lock&) = delete;
  sources_write_lock& operator=(const sources_write_lock&) = delete;

 private:
  std::recursive_mutex* mutex_;
};

// Wraps `op` so that each call runs under the running owner's write lock (the owner at the moment
// of the call), passing arguments and the result through unchanged; an error releases the lock.
template <class F>
auto owner_mutation(F op) {
  return [op = std::move(op)](auto&&... args) mutable -> decltype(auto) {
    sources_write_lock hold;
    return op(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace app::store
