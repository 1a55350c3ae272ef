#include "app/series/random.hpp"

#include <cmath>

namespace app::series {

namespace {

constexpr unsigned __int128 MULTIPLIER =
    (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

// Spreads a small seed over 64 bits so that seeds 1, 2, 3 start far apart in the state space.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

Pcg64::Pcg64(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t s = seed;
  const unsigned __int128 initstate = (static_cast<unsigned __int128>(splitmix64(s)) << 64) | splitmix64(s);
  std::uint64_t t = stream;
  const unsigned __int128 initseq = (static_cast<unsigned __int128>(splitmix64(t)) << 64) | splitmix64(t);
  inc_ = (initseq << 1) | 1u;
  step();
  state_ += initstate;
  step();
}

void Pcg64::step() { state_ = state_ * MULTIPLIER + inc_; }

std::uint64_t Pcg64::next_u64() {
  step();
  const auto hi = static_cast<std::uint64_t>(state_ >> 64);
  const auto lo = static_cast<std::uint64_t>(state_);
  const std::uint64_t x = hi ^ lo;
  const unsigned rot = static_cast<unsigned>(state_ >> 122);
  return (x >> rot) | (x << ((64u - rot) & 63u));
}

double Pcg64::uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

double Pcg64::standard_normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2.0 * uniform() - 1.0;
    v = 2.0 * uniform() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * f;
  has_spare_ = true;
  return u * f;
}

std::vector<double> Pcg64::standard_normal(std::size_t n) {
  std::vector<double> out(n);
  for (auto& x : out) x = standard_normal();
  return out;
}

}  // namespace app::series
