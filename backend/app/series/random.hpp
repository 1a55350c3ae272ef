#pragma once
// A seeded PCG64 generator (128-bit linear congruential state, XSL-RR 64-bit output) with uniform
// and standard normal draws. A simulation seeds one per call, so the same seed gives the same
// paths on every run and every thread; the stream is this generator's own and is not meant to
// equal any other library's.
#include <cstdint>
#include <vector>

namespace app::series {

class Pcg64 {
 public:
  explicit Pcg64(std::uint64_t seed, std::uint64_t stream = 0);

  std::uint64_t next_u64();
  // Uniform on [0, 1) with 53 random bits.
  double uniform();
  // Standard normal (mean 0, standard deviation 1), Marsaglia's polar method.
  double standard_normal();
  std::vector<double> standard_normal(std::size_t n);

 private:
  void step();

  unsigned __int128 state_ = 0;
  unsigned __int128 inc_ = 0;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace app::series
