#include "app/db/codecs.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

namespace app::db {

std::string encode_timestamp(Timestamp t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto us = (tod - h - m - s).count();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()),
                static_cast<long long>(us));
  return buf;
}

Timestamp decode_timestamp(std::string_view text) {
  auto bad = [&]() -> Timestamp {
    throw std::invalid_argument("not a timestamp: \"" + std::string(text.substr(0, 40)) + "\"");
  };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    for (std::size_t i = pos; i < pos + len; ++i)
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text.size() < 19 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != ' ' && text[10] != 'T') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s))
    return bad();
  long long us = 0;
  std::size_t pos = 19;
  if (pos < text.size()) {
    if (text[pos] != '.') return bad();
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (digits < 6) us = us * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 6 || pos != text.size()) return bad();
    for (std::size_t i = digits; i < 6; ++i) us *= 10;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

Timestamp utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

bool decode_bool(const Value& v) {
  if (auto p = v.if_text()) {
    if (*p == "1" || *p == "t" || *p == "true") return true;
    if (*p == "0" || *p == "f" || *p == "false") return false;
    throw ColumnTypeError("not a boolean: " + *p);
  }
  return v.get<bool>();
}

const std::string& checked_identifier(const std::string& name) {
  bool ok = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_');
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') ok = false;
  if (!ok) throw std::invalid_argument("not an SQL identifier: \"" + name + "\"");
  return name;
}

namespace {
std::string join_ids(const std::vector<std::string>& ids, const char* prefix = "") {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += checked_identifier(id);
  }
  return out;
}
}  // namespace

std::string upsert_sql(const std::string& table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& conflict, const std::vector<std::string>& update) {
  if (columns.empty() || conflict.empty()) throw std::invalid_argument("upsert needs columns and a conflict target");
  std::string sql = "INSERT INTO " + checked_identifier(table) + " (" + join_ids(columns) + ") VALUES (" +
                    join_ids(columns, ":") + ") ON CONFLICT (" + join_ids(conflict) + ") DO ";
  if (update.empty()) return sql + "NOTHING";
  sql += "UPDATE SET ";
  for (std::size_t i = 0; i < update.size(); ++i) {
    if (i) sql += ", ";
    sql += checked_identifier(update[i]) + " = excluded." + update[i];
  }
  return sql;
}

std::string returning(const std::vector<std::string>& columns) {
  return " RETURNING " + join_ids(columns);
}

namespace {

// "INSERT INTO t (a, b) VALUES " and "(?, ?)".
std::pair<std::string, std::string> insert_parts(const std::string& table, const std::vector<std::string>& columns) {
  if (columns.empty()) throw std::invalid_argument("bulk insert needs columns");
  std::string head = "INSERT INTO " + checked_identifier(table) + " (" + join_ids(columns) + ") VALUES ";
  std::string group = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) group += i ? ", ?" : "?";
  group += ")";
  return {std::move(head), std::move(group)};
}

// On PostgreSQL a server round trip per row would dominate: multi-row statements instead, staying
// well below the variable limit (very large statements gain nothing more). `append(r, values)`
// appends row r's values.
template <class Append>
std::size_t insert_in_chunks(Session& s, const std::string& head, const std::string& group, std::size_t width,
                             std::size_t rows, Append&& append) {
  std::size_t limit = std::min<std::size_t>(s.connection().engine().max_variables(), 30000);
  std::size_t per_chunk = std::max<std::size_t>(1, std::min<std::size_t>(limit / width, 1000));
  std::size_t done = 0;
  std::string sql;
  std::size_t last_n = 0;
  while (done < rows) {
    std::size_t n = std::min(per_chunk, rows - done);
    if (n != last_n) {
      sql = head;
      for (std::size_t r = 0; r < n; ++r) {
        if (r) sql += ", ";
        sql += group;
      }
      last_n = n;
    }
    std::vector<Value> values;
    values.reserve(n * width);
    for (std::size_t r = done; r < done + n; ++r) append(r, values);
    s.exec(sql, Params(std::move(values)));
    done += n;
  }
  return done;
}

}  // namespace

std::size_t bulk_insert(Session& s, const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<std::vector<Value>>& rows) {
  const auto [head, group] = insert_parts(table, columns);
  for (const auto& row : rows)
    if (row.size() != columns.size()) throw std::invalid_argument("bulk insert row of the wrong width");
  if (s.dialect() == Dialect::sqlite) {
    // In-process: one prepared statement bound per row beats building and parsing wide statements.
    s.exec_many(head + group, rows);
    return rows.size();
  }
  return insert_in_chunks(s, head, group, columns.size(), rows.size(), [&](std::size_t r, std::vector<Value>& out) {
    out.insert(out.end(), rows[r].begin(), rows[r].end());
  });
}

std::size_t bulk_insert(Session& s, const std::string& table, const std::vector<std::string>& columns,
                        std::size_t rows, const RowCells& cells) {
  const auto [head, group] = insert_parts(table, columns);
  if (s.dialect() == Dialect::sqlite) {
    // A large load keeps its index pages in memory until the commit instead of spilling them to the
    // file half-way; the connection's usual page cache comes back afterwards.
    constexpr std::size_t LARGE = 5000;
    constexpr std::int64_t LOAD_CACHE_KIB = 65536;
    std::optional<std::int64_t> usual;
    if (rows >= LARGE) {
      usual = s.connection().driver_int("PRAGMA cache_size");
      if (usual && *usual > -LOAD_CACHE_KIB) s.connection().driver_exec("PRAGMA cache_size=-" + std::to_string(LOAD_CACHE_KIB));
      else usual.reset();
    }
    struct Restore {
      Session& s;
      std::optional<std::int64_t> usual;
      ~Restore() {
        if (!usual) return;
        try {
          s.connection().driver_exec("PRAGMA cache_size=" + std::to_string(*usual));
        } catch (...) {
        }
      }
    } restore{s, usual};
    s.exec_many(head + group, columns.size(), rows, cells);
    return rows;
  }
  std::vector<Cell> row(columns.size());
  return insert_in_chunks(s, head, group, columns.size(), rows, [&](std::size_t r, std::vector<Value>& out) {
    cells(r, row.data());
    for (const auto& c : row) out.push_back(c.value());
  });
}

std::vector<std::string> split_sql(std::string_view script) {
  std::vector<std::string> out;
  std::string cur;
  bool meaningful = false;
  auto flush = [&]() {
    if (meaningful) {
      auto b = cur.find_first_not_of(" \t\r\n");
      auto e = cur.find_last_not_of(" \t\r\n");
      out.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
    meaningful = false;
  };
  std::size_t i = 0, n = script.size();
  while (i < n) {
    char c = script[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < n) {
        if (script[j] == c) {
          if (j + 1 < n && script[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, n);
      cur.append(script.substr(i, j - i));
      meaningful = true;
      i = j;
    } else if (c == '-' && i + 1 < n && script[i + 1] == '-') {
      std::size_t j = script.find('\n', i);
      j = j == std::string_view::npos ? n : j;
      cur.append(script.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < n && script[i + 1] == '*') {
      std::size_t j = script.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      cur.append(script.substr(i, j - i));
      i = j;
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(script[j])) || script[j] == '_')) ++j;
      if (j < n && script[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(script[i + 1])))) {
        std::string_view tag = script.substr(i, j - i + 1);
        std::size_t end = script.find(tag, j + 1);
        end = end == std::string_view::npos ? n : end + tag.size();
        cur.append(script.substr(i, end - i));
        meaningful = true;
        i = end;
      } else {
        cur.push_back(c);
        meaningful = true;
        ++i;
      }
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      cur.push_back(c);
      if (!std::isspace(static_cast<unsigned char>(c))) meaningful = true;
      ++i;
    }
  }
  flush();
  return out;
}

}  // namespace app::db
