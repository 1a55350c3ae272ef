#include "app/llm/name_match.hpp"

#include <algorithm>
#include <set>

#include "app/compat/text.hpp"
#include "app/llm/config.hpp"

namespace app::llm {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string normalised(const std::string& lowered) {
  std::string out;
  for (char c : lowered)
    if (alnum(c)) out += c;
  return out;
}

std::vector<std::string> tokens(const std::string& lowered) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : lowered) {
    if (alnum(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool numeric(const std::string& t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::set<std::string> family(const std::vector<std::string>& toks) {
  std::set<std::string> out;
  for (const auto& t : toks)
    if (!numeric(t)) out.insert(t);
  return out;
}

std::optional<std::string> only(const std::vector<std::string>& hits) {
  if (hits.size() == 1) return hits.front();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> _resolve_model_name(const std::optional<std::string>& query,
                                               const std::vector<std::string>& available) {
  const std::string q = app::compat::text::strip(query.value_or(""));
  if (q.empty() || available.empty()) return std::nullopt;
  const std::string ql = lower(q);
  for (const auto& id : available)
    if (lower(id) == ql) return id;

  const std::string qn = normalised(ql);
  if (!qn.empty()) {
    std::vector<std::string> equal, contains;
    for (const auto& id : available) {
      std::string n = normalised(lower(id));
      if (n == qn) equal.push_back(id);
      if (n.find(qn) != std::string::npos) contains.push_back(id);
    }
    if (auto hit = only(equal)) return hit;
    if (auto hit = only(contains)) return hit;
  }

  const std::vector<std::string> qt = tokens(ql);
  if (qt.empty()) return std::nullopt;
  const std::set<std::string> qset(qt.begin(), qt.end());
  std::vector<std::string> candidates;
  std::vector<std::vector<std::string>> candidate_tokens;
  for (const auto& id : available) {
    auto t = tokens(lower(id));
    std::set<std::string> ts(t.begin(), t.end());
    if (std::includes(ts.begin(), ts.end(), qset.begin(), qset.end())) {
      candidates.push_back(id);
      candidate_tokens.push_back(std::move(t));
    }
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();

  std::vector<std::size_t> tail;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& t = candidate_tokens[i];
    if (t.size() >= qt.size() && std::equal(qt.begin(), qt.end(), t.end() - static_cast<std::ptrdiff_t>(qt.size())))
      tail.push_back(i);
  }
  if (tail.size() == 1) return candidates[tail.front()];

  std::vector<std::size_t> pool;
  if (!tail.empty()) {
    pool = tail;
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i) pool.push_back(i);
  }
  const auto first_family = family(candidate_tokens[pool.front()]);
  for (std::size_t i : pool)
    if (family(candidate_tokens[i]) != first_family) return std::nullopt;
  return candidates[pool.front()];
}

}  // namespace app::llm
