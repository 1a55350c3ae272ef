#pragma once
// Values that cross the database boundary: what a statement binds and what a row holds. A Value is
// one of null, 64-bit integer, double, text, blob or boolean; the typed getters convert only where
// the conversion loses nothing (an integer column read as double, 0/1 read as a boolean) and raise
// ColumnTypeError otherwise, so a schema mismatch shows up at the read, not as a silent zero.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace app::db {

using Blob = std::vector<std::uint8_t>;

// Naive UTC instant with microsecond precision; stored as "YYYY-MM-DD HH:MM:SS.ffffff".
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// A getter asked for a type the stored value cannot give without loss, or a null for a non-optional.
class ColumnTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  enum class Type { null, integer, real, text, blob, boolean };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(Timestamp t);  // bound as its fixed text form
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  // Typed read: std::int64_t, int, double, bool, std::string, Blob, Timestamp, or std::optional of
  // one of them (null gives nullopt). Throws ColumnTypeError on a mismatch.
  template <class T>
  T get() const;

  // Raw access for the drivers.
  const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_double() const { return std::get_if<double>(&v_); }
  const std::string* if_text() const { return std::get_if<std::string>(&v_); }
  const Blob* if_blob() const { return std::get_if<Blob>(&v_); }
  const bool* if_bool() const { return std::get_if<bool>(&v_); }

  // Short description for error messages and debugging (never logged with secrets: only types).
  std::string type_name() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob, bool> v_;

  std::int64_t get_int() const;
  double get_double() const;
  bool get_bool() const;
  std::string get_text() const;
  Blob get_blob() const;
  Timestamp get_timestamp() const;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Value::get() const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null()) return std::nullopt;
    return get<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return get_bool();
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long> ||
                       std::is_same_v<T, long>) {
    return static_cast<T>(get_int());
  } else if constexpr (std::is_same_v<T, int>) {
    std::int64_t v = get_int();
    if (v < INT32_MIN || v > INT32_MAX) throw ColumnTypeError("integer out of range for int");
    return static_cast<int>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return get_double();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text();
  } else if constexpr (std::is_same_v<T, Blob>) {
    return get_blob();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return get_timestamp();
  } else if constexpr (std::is_same_v<T, Value>) {
    return *this;
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

// One value of a row that a bulk writer binds where it lies, without a copy: null, integer, real
// or text. A text cell only views its characters, which must stay valid until the statement that
// binds it has run.
struct Cell {
  enum class Kind : unsigned char { null, integer, real, text };
  Kind kind = Kind::null;
  std::int64_t i = 0;
  double d = 0.0;
  std::string_view s;

  static Cell null() { return {}; }
  static Cell integer(std::int64_t v) { return {Kind::integer, v, 0.0, {}}; }
  static Cell real(double v) { return {Kind::real, 0, v, {}}; }
  static Cell text(std::string_view v) { return {Kind::text, 0, 0.0, v}; }
  static Cell text(const char* v) { return text(std::string_view(v)); }
  static Cell real_or_null(const std::optional<double>& v) { return v ? real(*v) : null(); }
  static Cell text_or_null(const std::optional<std::string>& v) { return v ? text(std::string_view(*v)) : null(); }
  // A temporary's characters would be gone before the statement runs.
  static Cell text(std::string&&) = delete;
  static Cell text_or_null(std::optional<std::string>&&) = delete;

  // An owning copy, for drivers that cannot bind in place.
  Value value() const {
    switch (kind) {
      case Kind::integer: return Value(i);
      case Kind::real: return Value(d);
      case Kind::text: return Value(s);
      case Kind::null: break;
    }
    return Value();
  }
};

// Writes the cells of row r into `out`, as many as the statement has columns.
using RowCells = std::function<void(std::size_t r, Cell* out)>;

// Bound parameters: positional ("?" in the SQL, in order) or named (":name"); one statement uses
// one kind. Values are always bound, never spliced into the SQL text.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Value> positional) : positional_(positional) {}
  Params(std::initializer_list<std::pair<std::string, Value>> named) : named_(named) {}
  Params(std::vector<Value> positional) : positional_(std::move(positional)) {}
  Params(std::vector<std::pair<std::string, Value>> named) : named_(std::move(named)) {}

  Params& add(Value v) {
    positional_.push_back(std::move(v));
    return *this;
  }
  Params& set(std::string name, Value v);  // replaces an earlier value of the same name

  const std::vector<Value>& positional() const { return positional_; }
  const std::vector<std::pair<std::string, Value>>& named() const { return named_; }
  const Value* find(std::string_view name) const;
  bool empty() const { return positional_.empty() && named_.empty(); }

 private:
  std::vector<Value> positional_;
  std::vector<std::pair<std::string, Value>> named_;
};

// One result row: values by index or by column name (exact name as the statement gives it).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  const Value& operator[](std::size_t i) const;          // throws std::out_of_range
  const Value& operator[](std::string_view name) const;  // throws std::out_of_range
  bool has(std::string_view name) const;

  template <class T>
  T get(std::size_t i) const {
    return (*this)[i].get<T>();
  }
  template <class T>
  T get(std::string_view name) const {
    return (*this)[name].get<T>();
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

}  // namespace app::db
