#include "app/market/entry_file.hpp"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "app/market/foundation.hpp"
#include "app/market/symbols.hpp"

namespace app::market {

static_assert(std::endian::native == std::endian::little, "entry files are written little-endian");

namespace {

constexpr char MAGIC[8] = {'Q', 'V', 'P', 'X', 'H', 'I', 'S', 'T'};
constexpr std::uint32_t VERSION = 1;
// Fixed parts: magic, version, key length, stamp, start length + 10, column count, row count,
// checksum; then up to 64 key bytes and the column names.
constexpr std::size_t FIXED_BYTES = 8 + 4 + 2 + 8 + 1 + 10 + 2 + 4 + 8;
constexpr std::size_t MAX_FILE_BYTES = FIXED_BYTES + _KEY_MAX_BYTES +
                                       ENTRY_MAX_COLUMNS * (1 + ENTRY_MAX_NAME) +
                                       ENTRY_MAX_ROWS * 4 + ENTRY_MAX_COLUMNS * ENTRY_MAX_ROWS * 8;

// A checksum over 8-byte words: it guards against truncation and damage, not against tampering.
std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * prime;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * prime;
  return h ^ (h >> 32);
}

template <class T>
void put(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  template <class T>
  bool get(T& v) {
    if (b_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool text(std::size_t n, std::string_view& v) {
    if (b_.size() - pos_ < n) return false;
    v = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

std::uint64_t entry_checksum(std::string_view body) { return checksum(body); }

std::string _safe_name(std::string_view symbol) {
  std::string s(symbol);
  for (char& c : s)
    if (c == '/' || c == '=' || c == '^' || c == ':') c = '_';
  return s;
}

std::filesystem::path _cache_path(std::string_view symbol) {
  if (!_storable_key(symbol)) throw std::invalid_argument("key may not name a cache file");
  return CACHE_DIR() / (_safe_name(symbol) + ".pkl");
}

std::string encode_entry(std::string_view symbol, const HistoryEntry& entry) {
  const series::DatedTable* t = entry.frame.get();
  if (!_storable_key(symbol)) throw std::invalid_argument("key may not name a cache file");
  if (!t || t->empty()) throw std::invalid_argument("an entry without rows is not stored");
  if (t->size() > ENTRY_MAX_ROWS) throw std::invalid_argument("too many rows for a cache entry");
  const auto& names = t->column_names();
  if (names.empty() || names.size() > ENTRY_MAX_COLUMNS)
    throw std::invalid_argument("column count out of range for a cache entry");
  if (!std::isfinite(entry.stamp)) throw std::invalid_argument("stamp is not finite");
  if (entry.start.size() != 10 || !series::parse_day(entry.start))
    throw std::invalid_argument("start is not an ISO day");
  std::string out;
  out.reserve(FIXED_BYTES + symbol.size() + names.size() * 16 + t->size() * (4 + 8 * names.size()));
  out.append(MAGIC, sizeof(MAGIC));
  put<std::uint32_t>(out, VERSION);
  put<std::uint16_t>(out, static_cast<std::uint16_t>(symbol.size()));
  out.append(symbol);
  put<double>(out, entry.stamp);
  put<std::uint8_t>(out, 10);
  out.append(entry.start);
  put<std::uint16_t>(out, static_cast<std::uint16_t>(names.size()));
  for (const auto& n : names) {
    if (n.empty() || n.size() > ENTRY_MAX_NAME) throw std::invalid_argument("column name length");
    put<std::uint8_t>(out, static_cast<std::uint8_t>(n.size()));
    out.append(n);
  }
  put<std::uint32_t>(out, static_cast<std::uint32_t>(t->size()));
  for (auto d : t->days()) put<std::int32_t>(out, static_cast<std::int32_t>(d.time_since_epoch().count()));
  for (const auto& n : names) {
    auto col = t->column(n);
    for (double v : col) {
      if (std::isinf(v)) throw std::invalid_argument("infinite value in a cache entry");
    }
    out.append(reinterpret_cast<const char*>(col.data()), col.size() * sizeof(double));
  }
  put<std::uint64_t>(out, checksum(out));
  return out;
}

std::optional<HistoryEntry> decode_entry(std::string_view bytes, std::string_view symbol) {
  if (bytes.size() < FIXED_BYTES || bytes.size() > MAX_FILE_BYTES) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  std::uint64_t sum;
  std::memcpy(&sum, bytes.data() + body.size(), 8);
  if (sum != checksum(body)) return std::nullopt;
  Reader r(body);
  std::string_view magic;
  std::uint32_t version = 0;
  if (!r.text(sizeof(MAGIC), magic) || magic != std::string_view(MAGIC, sizeof(MAGIC))) return std::nullopt;
  if (!r.get(version) || version != VERSION) return std::nullopt;
  std::uint16_t key_len = 0;
  std::string_view key;
  if (!r.get(key_len) || key_len > _KEY_MAX_BYTES || !r.text(key_len, key)) return std::nullopt;
  if (key != symbol) return std::nullopt;  // another instrument's prices under a shared file name
  HistoryEntry e;
  std::uint8_t start_len = 0;
  std::string_view start;
  if (!r.get(e.stamp) || !std::isfinite(e.stamp)) return std::nullopt;
  if (!r.get(start_len) || start_len != 10 || !r.text(start_len, start) || !series::parse_day(start))
    return std::nullopt;
  e.start = std::string(start);
  std::uint16_t ncols = 0;
  if (!r.get(ncols) || ncols == 0 || ncols > ENTRY_MAX_COLUMNS) return std::nullopt;
  std::vector<series::DatedTable::Column> cols(ncols);
  std::set<std::string_view> seen;
  for (auto& c : cols) {
    std::uint8_t n = 0;
    std::string_view name;
    if (!r.get(n) || n == 0 || n > ENTRY_MAX_NAME || !r.text(n, name) || !seen.insert(name).second)
      return std::nullopt;
    c.name = std::string(name);
  }
  std::uint32_t nrows = 0;
  if (!r.get(nrows) || nrows == 0 || nrows > ENTRY_MAX_ROWS) return std::nullopt;
  // The rest must be exactly the days and the values: checked before anything is reserved.
  if (r.left() != static_cast<std::size_t>(nrows) * (4 + 8 * ncols)) return std::nullopt;
  std::vector<series::Day> days(nrows);
  std::int32_t prev = 0;
  for (std::uint32_t i = 0; i < nrows; ++i) {
    std::int32_t d = 0;
    r.get(d);
    // Years 1 to 9999, strictly ascending.
    if (d < -719162 || d > 2932896 || (i > 0 && d <= prev)) return std::nullopt;
    days[i] = series::Day{std::chrono::days{d}};
    prev = d;
  }
  for (auto& c : cols) {
    c.values.resize(nrows);
    std::string_view raw;
    r.text(static_cast<std::size_t>(nrows) * 8, raw);
    std::memcpy(c.values.data(), raw.data(), raw.size());
    for (double v : c.values)
      if (std::isinf(v)) return std::nullopt;
  }
  try {
    e.frame = series::publish(series::DatedTable(std::move(days), std::move(cols)));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return e;
}

void write_entry_file(std::string_view symbol, const HistoryEntry& entry) {
  const auto path = _cache_path(symbol);
  const std::string bytes = encode_entry(symbol, entry);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%llu.tmp", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(temp_counter.fetch_add(1)));
  auto tmp = path;
  tmp += suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.filename().string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + tmp.filename().string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + tmp.filename().string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + path.filename().string());
  }
}

std::optional<HistoryEntry> read_entry_file(std::string_view symbol) {
  if (!_storable_key(symbol)) return std::nullopt;
  std::filesystem::path path;
  try {
    path = _cache_path(symbol);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::size_t>(st.st_size) > MAX_FILE_BYTES) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that grew while it was read is not the entry its size promised.
  char extra;
  const bool longer = done == bytes.size() && ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (done != bytes.size() || longer) return std::nullopt;
  return decode_entry(bytes, symbol);
}

bool entry_file_exists(std::string_view symbol) {
  try {
    std::error_code ec;
    return std::filesystem::exists(_cache_path(symbol), ec);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace app::market
