#include "app/db/value.hpp"

#include <cmath>

#include "app/db/codecs.hpp"

namespace app::db {

Value::Value(Timestamp t) : v_(encode_timestamp(t)) {}

std::string Value::type_name() const {
  switch (type()) {
    case Type::null: return "null";
    case Type::integer: return "integer";
    case Type::real: return "real";
    case Type::text: return "text";
    case Type::blob: return "blob";
    case Type::boolean: return "boolean";
  }
  return "?";
}

namespace {
[[noreturn]] void mismatch(const Value& v, const char* wanted) {
  throw ColumnTypeError(std::string("cannot read a ") + v.type_name() + " value as " + wanted);
}
}  // namespace

std::int64_t Value::get_int() const {
  if (auto p = if_int()) return *p;
  if (auto b = if_bool()) return *b ? 1 : 0;
  mismatch(*this, "integer");
}

double Value::get_double() const {
  if (auto p = if_double()) return *p;
  if (auto p = if_int()) return static_cast<double>(*p);
  mismatch(*this, "real");
}

bool Value::get_bool() const {
  if (auto b = if_bool()) return *b;
  if (auto p = if_int()) {
    if (*p == 0 || *p == 1) return *p == 1;
  }
  mismatch(*this, "boolean");
}

std::string Value::get_text() const {
  if (auto p = if_text()) return *p;
  mismatch(*this, "text");
}

Blob Value::get_blob() const {
  if (auto p = if_blob()) return *p;
  mismatch(*this, "blob");
}

Timestamp Value::get_timestamp() const {
  if (auto p = if_text()) {
    try {
      return decode_timestamp(*p);
    } catch (const std::invalid_argument& e) {
      throw ColumnTypeError(e.what());
    }
  }
  mismatch(*this, "timestamp");
}

Params& Params::set(std::string name, Value v) {
  for (auto& [n, val] : named_) {
    if (n == name) {
      val = std::move(v);
      return *this;
    }
  }
  named_.emplace_back(std::move(name), std::move(v));
  return *this;
}

const Value* Params::find(std::string_view name) const {
  for (const auto& [n, v] : named_)
    if (n == name) return &v;
  return nullptr;
}

const Value& Row::operator[](std::size_t i) const {
  if (i >= values_.size()) throw std::out_of_range("column index " + std::to_string(i) + " out of range");
  return values_[i];
}

const Value& Row::operator[](std::string_view name) const {
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return values_[i];
  throw std::out_of_range("no column named " + std::string(name));
}

bool Row::has(std::string_view name) const {
  for (const auto& c : *columns_)
    if (c == name) return true;
  return false;
}

}  // namespace app::db
