#include "app/imports/degiro_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "app/compat/csv.hpp"
#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/degiro.hpp"
#include "app/parsers/row_id.hpp"
#include "app/store/foundation.hpp"

namespace app::degiro_files {

namespace {

constexpr std::string_view DEFAULT_NAME = "degiro.csv";
constexpr std::size_t NPOS = static_cast<std::size_t>(-1);

using compat::text::truthy;

std::int64_t day_number(const Date& d) { return std::chrono::sys_days(d).time_since_epoch().count(); }

// A JSON member as text: a string as it stands, anything else as its JSON text.
std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  compat::json::DumpOptions o;
  o.ensure_ascii = false;
  return compat::json::dumps(v, o);
}

bool raw_flag(const Transaction& t, const char* key) {
  const auto it = t.raw.find(key);
  return it != t.raw.end() && truthy(*it);
}

// --- Order id nodes ------------------------------------------------------------------------------

// Open-addressing tables (linear probing, power-of-two sizes): one allocation per growth instead of
// one per entry, which the node tables below would otherwise pay for every separator of every id.
std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

template <class Key, class Hash>
class FlatTable {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  std::uint32_t find(const Key& k) const noexcept {
    if (slots_.empty()) return NONE;
    for (std::size_t i = Hash{}(k) & mask_;; i = (i + 1) & mask_) {
      const auto& s = slots_[i];
      if (s.value == NONE) return NONE;
      if (s.key == k) return s.value;
    }
  }

  // The value of `k`, entering `v` when `k` is new.
  std::uint32_t emplace(const Key& k, std::uint32_t v) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = Hash{}(k) & mask_;; i = (i + 1) & mask_) {
      auto& s = slots_[i];
      if (s.value == NONE) {
        s = {k, v};
        ++size_;
        return v;
      }
      if (s.key == k) return s.value;
    }
  }

  std::size_t size() const noexcept { return size_; }

 private:
  struct Slot {
    Key key{};
    std::uint32_t value = NONE;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const auto& s : old)
      if (s.value != NONE) emplace(s.key, s.value);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

struct MixHash {
  std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(mix(k)); }
};
struct ViewHash {
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};
using NodeTable = FlatTable<std::uint64_t, MixHash>;

// Every text is cut at its "-" separators into segments; a text is the path of its segments from
// the root, so a cut form ("a-b-") and a whole id that happens to equal it share one node. Segments
// are interned once, which keeps walking a text linear in its length however many separators it
// holds (hashing each leading piece afresh would cost the square of the length).
class IdNodes {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  IdNodes() { segs_.emplace(std::string_view{}, EMPTY); }

  // The node of `s`; each "-" before the last character reports the node of the leading piece up
  // to and including it, in increasing position. With `create` false, unknown pieces report
  // nothing and an unknown text gives NONE. Created nodes keep views into `s`.
  template <class OnCut>
  std::uint32_t walk(std::string_view s, bool create, OnCut&& on_cut) {
    std::uint32_t cur = ROOT;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '-') continue;
      cur = child(cur, seg(s.substr(start, i - start), create), create);
      if (cur == NONE) return NONE;
      start = i + 1;
      if (i + 1 < s.size()) {
        const auto cut = child(cur, EMPTY, create);
        if (cut != NONE) on_cut(cut);
      }
    }
    return child(cur, seg(s.substr(start), create), create);
  }

 private:
  static constexpr std::uint32_t ROOT = 0;
  static constexpr std::uint32_t EMPTY = 0;  // the id of the empty segment

  std::uint32_t seg(std::string_view s, bool create) {
    if (!create) return segs_.find(s);
    return segs_.emplace(s, static_cast<std::uint32_t>(segs_.size()));
  }

  std::uint32_t child(std::uint32_t node, std::uint32_t seg, bool create) {
    if (node == NONE || seg == NONE) return NONE;
    const std::uint64_t key = (std::uint64_t{node} << 32) | seg;
    if (!create) return edges_.find(key);
    const auto id = edges_.emplace(key, next_);
    if (id == next_) ++next_;
    return id;
  }

  FlatTable<std::string_view, ViewHash> segs_;
  NodeTable edges_;
  std::uint32_t next_ = 1;
};

std::uint64_t pack(std::uint32_t hi, std::uint32_t lo) { return (std::uint64_t{hi} << 32) | lo; }

// Positions in rising order, taken from the front once used.
struct Queue {
  std::vector<std::size_t> items;
  std::size_t head = 0;
  std::size_t front(const std::vector<char>& used) {
    while (head < items.size() && used[items[head]]) ++head;
    return head < items.size() ? items[head] : NPOS;
  }
};

// Queues by key.
struct Queues {
  NodeTable index;
  std::vector<Queue> queues;
  void push(std::uint64_t key, std::size_t j) {
    const auto at = index.emplace(key, static_cast<std::uint32_t>(queues.size()));
    if (at == queues.size()) queues.emplace_back();
    queues[at].items.push_back(j);
  }
  std::size_t front(std::uint64_t key, const std::vector<char>& used) {
    const auto at = index.find(key);
    return at == NodeTable::NONE ? NPOS : queues[at].front(used);
  }
};

struct TradeKey {
  std::string_view instrument;
  double qty;
  bool operator==(const TradeKey& o) const { return instrument == o.instrument && qty == o.qty; }
};
struct TradeKeyHash {
  std::size_t operator()(const TradeKey& k) const noexcept {
    const double q = k.qty == 0.0 ? 0.0 : k.qty;  // -0.0 and 0.0 are one key
    return std::hash<std::string_view>{}(k.instrument) * 31 + std::hash<double>{}(q);
  }
};

bool is_trade(const Transaction& t) { return t.kind == "trade" && !t.instrument_key.empty(); }

// A minor-unit quotation restated in `factor` times as many units, to 8 places; false (and `v`
// unchanged) when the result would not be a finite number.
bool restate(std::optional<double>& v, double factor) {
  if (!v) return true;
  const double x = *v * factor;
  if (!std::isfinite(x)) return false;
  v = compat::numbers::round(x, 8);
  return true;
}

// --- Parse cache ---------------------------------------------------------------------------------

struct ReadCache {
  std::mutex lock;
  std::list<std::pair<compat::hashing::Sha1Digest, ParsedPtr>> order;  // least recently used first
  std::map<compat::hashing::Sha1Digest, decltype(order)::iterator> index;
};

ReadCache& read_cache() {
  static ReadCache c;
  return c;
}

}  // namespace

void install() {
  parsers::set_degiro_envelope_reader(
      [](std::string_view content, std::string_view label) { return parse(content, label); });
}

// --- Envelope and file parts ---------------------------------------------------------------------

bool is_bundle(std::string_view content) noexcept { return content.starts_with(MARKER); }

std::string_view file_part(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  const auto line = text.substr(0, text.find('\n'));
  compat::csv::Row cells;
  try {
    compat::csv::Reader reader(line);
    if (!reader.next(cells)) cells.clear();
  } catch (const compat::csv::Error&) {
    // A first line with a cell beyond the reader's limit is no statement header.
    return TRANSACTIONS;
  }
  return parsers::degiro_statement_shape(cells) ? STATEMENT : TRANSACTIONS;
}

std::string encode(const std::vector<FileEntry>& files) {
  Json list = Json::array();
  for (const auto& f : files) {
    Json o = Json::object();
    o["part"] = f.part;
    o["name"] = f.name;
    o["text"] = f.text;
    list.push_back(std::move(o));
  }
  Json doc = Json::object();
  doc["files"] = std::move(list);
  compat::json::DumpOptions opts;
  opts.ensure_ascii = false;
  std::string out(MARKER);
  out += '\n';
  compat::json::dump_to(out, doc, opts);
  return out;
}

std::vector<FileEntry> decode(std::string_view content) {
  const auto nl = content.find('\n');
  const auto head = content.substr(0, nl);
  const auto body = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
  if (compat::text::strip_view(head) != MARKER) throw EnvelopeError("not a DEGIRO account envelope");
  Json doc;
  try {
    doc = compat::json::loads(body);
  } catch (const compat::json::JsonError& e) {
    throw EnvelopeError(std::string("unreadable DEGIRO account envelope: ") + e.what());
  }
  if (!doc.is_object()) throw EnvelopeError("unreadable DEGIRO account envelope: not an object");
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_array() || files->empty())
    throw EnvelopeError("a DEGIRO account envelope with no files");
  for (const auto& el : *files) {
    const auto text = el.is_object() ? el.find("text") : el.end();
    if (!el.is_object() || text == el.end() || !text->is_string() || is_bundle(text->get_ref<const std::string&>()))
      throw EnvelopeError("a malformed file in a DEGIRO account envelope");
  }
  std::vector<FileEntry> out;
  out.reserve(files->size());
  for (const auto& el : *files) {
    const auto& text = el.at("text").get_ref<const std::string&>();
    const auto name = el.find("name");
    out.push_back({std::string(file_part(text)),
                   name != el.end() && truthy(*name) ? json_text(*name) : std::string(DEFAULT_NAME), text});
  }
  return out;
}

std::vector<FileEntry> files_of(std::string_view content, std::optional<std::string_view> filename) {
  if (is_bundle(content)) return decode(content);
  return {{std::string(file_part(content)),
           std::string(filename && !filename->empty() ? *filename : DEFAULT_NAME), std::string(content)}};
}

Listing listing(std::string_view content, std::optional<std::string_view> filename) {
  const auto files = files_of(content, filename);
  Listing out;
  if (is_bundle(content)) {
    std::string shown;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) shown += " + ";
      shown += files[i].name;
    }
    out.shown = std::move(shown);
  } else if (filename) {
    out.shown = std::string(*filename);
  }
  for (auto part : PARTS)
    if (std::any_of(files.begin(), files.end(), [&](const FileEntry& f) { return f.part == part; }))
      out.parts.emplace_back(part);
  return out;
}

// --- Per-file parse ------------------------------------------------------------------------------

std::vector<RowPair> _Parsed::rows() const {
  std::vector<RowPair> out;
  out.reserve(txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) out.push_back({&txs[i], orders[i]});
  return out;
}

_Parsed _parse_file(const FileEntry& f, std::string_view label) {
  _Parsed p;
  p.part = std::string(file_part(f.text));
  if (p.part == STATEMENT) {
    p.txs = parsers::parse_degiro(f.text, label);
    p.orders.reserve(p.txs.size());
    for (const auto& t : p.txs) {
      const auto it = t.raw.find("orderId");
      p.orders.push_back(it != t.raw.end() && truthy(*it) ? json_text(*it) : std::string());
    }
  } else {
    auto pairs = parsers::degiro_blotter_orders(f.text, label);
    p.txs.reserve(pairs.size());
    p.orders.reserve(pairs.size());
    for (auto& [t, order] : pairs) {
      p.txs.push_back(std::move(t));
      p.orders.push_back(std::move(order));
    }
  }
  parsers::SeenRowIds seen;
  p.ids.reserve(p.txs.size());
  for (const auto& t : p.txs) p.ids.push_back(parsers::transaction_external_id(t, seen));
  return p;
}

ParsedPtr _read(const FileEntry& f) {
  const auto key = compat::hashing::sha1(f.text);
  auto& c = read_cache();
  {
    std::lock_guard hold(c.lock);
    if (const auto it = c.index.find(key); it != c.index.end()) {
      c.order.splice(c.order.end(), c.order, it->second);
      return it->second->second;
    }
  }
  auto parsed = std::make_shared<const _Parsed>(_parse_file(f, "degiro"));
  std::lock_guard hold(c.lock);
  if (const auto it = c.index.find(key); it != c.index.end()) {
    it->second->second = parsed;  // parsed meanwhile by another thread: its place stays
  } else {
    c.order.emplace_back(key, parsed);
    c.index.emplace(key, std::prev(c.order.end()));
  }
  while (c.order.size() > _READ_MAX) {
    c.index.erase(c.order.front().first);
    c.order.pop_front();
  }
  return parsed;
}

// --- Trade matching ------------------------------------------------------------------------------

std::pair<std::vector<RowPair>, std::unordered_set<std::string_view>> _union(const std::vector<ParsedPtr>& parsed,
                                                                           std::string_view part) {
  std::pair<std::vector<RowPair>, std::unordered_set<std::string_view>> out;
  auto& [rows, seen] = out;
  for (const auto& p : parsed) {
    if (p->part != part) continue;
    for (std::size_t i = 0; i < p->txs.size(); ++i)
      if (seen.insert(p->ids[i]).second) rows.push_back({&p->txs[i], p->orders[i]});
  }
  return out;
}

double _qty(double q) { return compat::numbers::round(q, 6); }

bool same_order(std::string_view a, std::string_view b) noexcept {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const auto& shorter = a.size() < b.size() ? a : b;
  const auto& whole = a.size() < b.size() ? b : a;
  return shorter.ends_with('-') && whole.starts_with(shorter);
}

struct _Orders::Impl {
  std::deque<std::string> ids;  // distinct ids in construction order; nodes keep views into them
  IdNodes nodes;
  NodeTable exact;  // node -> position in ids
  NodeTable cut;
};

_Orders::_Orders(const std::vector<std::string_view>& ids) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  for (auto id : ids) {
    if (id.empty()) continue;
    const auto pos = static_cast<std::uint32_t>(m.ids.size());
    const std::string_view kept = m.ids.emplace_back(id);
    const auto node = m.nodes.walk(kept, true, [&](std::uint32_t c) { m.cut.emplace(c, pos); });
    // A repeated id was entered whole, with all its cut forms, the first time.
    if (m.exact.emplace(node, pos) != pos) m.ids.pop_back();
  }
}

_Orders::~_Orders() = default;

std::optional<std::string_view> _Orders::find(std::string_view o) const {
  if (o.empty()) return std::nullopt;
  std::vector<std::uint32_t> pieces;
  const auto node = impl_->nodes.walk(o, false, [&](std::uint32_t c) { pieces.push_back(c); });
  const auto& m = *impl_;
  if (node != IdNodes::NONE) {
    if (const auto at = m.exact.find(node); at != NodeTable::NONE) return m.ids[at];
    if (o.ends_with('-'))
      if (const auto at = m.cut.find(node); at != NodeTable::NONE) return m.ids[at];
  }
  for (auto c : pieces)
    if (const auto at = m.exact.find(c); at != NodeTable::NONE) return m.ids[at];
  return std::nullopt;
}

TradePairs match_trades(const std::vector<RowPair>& blotter, const std::vector<RowPair>& statement) {
  TradePairs out;
  if (blotter.empty() || statement.empty()) return out;

  // Statement trade lines grouped by (instrument, quantity key); within a group they are reached
  // by order id (whole or cut form) and by day, each list in rising statement position.
  std::unordered_map<TradeKey, std::uint32_t, TradeKeyHash> groups;
  IdNodes nodes;
  Queues by_id, by_cut, by_day, by_day_no_id;
  for (std::size_t j = 0; j < statement.size(); ++j) {
    const auto& t = *statement[j].tx;
    if (!is_trade(t)) continue;
    const auto g = groups.try_emplace({t.instrument_key, _qty(t.quantity)}, static_cast<std::uint32_t>(groups.size()))
                       .first->second;
    const auto day = static_cast<std::uint32_t>(day_number(t.date));
    by_day.push(pack(g, day), j);
    const auto soid = statement[j].order;
    if (soid.empty()) {
      by_day_no_id.push(pack(g, day), j);
      continue;
    }
    const auto node = nodes.walk(soid, true, [&](std::uint32_t c) { by_cut.push(pack(g, c), j); });
    by_id.push(pack(g, node), j);
  }

  struct Fill {
    std::size_t i;
    std::uint32_t group;
  };
  std::vector<Fill> fills;
  for (std::size_t i = 0; i < blotter.size(); ++i) {
    const auto& t = *blotter[i].tx;
    if (!is_trade(t)) continue;
    const auto g = groups.find({t.instrument_key, _qty(t.quantity)});
    if (g != groups.end()) fills.push_back({i, g->second});
  }

  std::vector<char> used(statement.size(), 0);
  std::vector<char> paired(blotter.size(), 0);
  auto front = [&](Queues& queues, std::uint64_t key) { return queues.front(key, used); };
  auto take = [&](std::size_t i, std::size_t j) {
    out.emplace_back(i, j);
    used[j] = 1;
    paired[i] = 1;
  };

  // Order ids first: the earliest free line whose id agrees, however far apart the days are.
  for (const auto& f : fills) {
    const auto boid = blotter[f.i].order;
    if (boid.empty()) continue;
    std::size_t best = NPOS;
    auto consider = [&](std::size_t j) {
      if (j != NPOS && (best == NPOS || j < best)) best = j;
    };
    // Lines whose id is a cut form of the blotter's id.
    const auto node = nodes.walk(boid, false, [&](std::uint32_t c) { consider(front(by_id, pack(f.group, c))); });
    if (node != IdNodes::NONE) {
      consider(front(by_id, pack(f.group, node)));
      // The blotter's id is itself a cut form of the lines' ids.
      if (boid.ends_with('-')) consider(front(by_cut, pack(f.group, node)));
    }
    if (best != NPOS) take(f.i, best);
  }

  // Then days: the nearest free line within MATCH_DAYS, the earlier line on a tie. A blotter id
  // left unpaired above agrees with no free line, so only lines without an id remain for it.
  for (const auto& f : fills) {
    if (paired[f.i]) continue;
    auto& queues = blotter[f.i].order.empty() ? by_day : by_day_no_id;
    const auto day = day_number(blotter[f.i].tx->date);
    for (std::int64_t gap = 0; gap <= MATCH_DAYS; ++gap) {
      std::size_t best = front(queues, pack(f.group, static_cast<std::uint32_t>(day - gap)));
      if (gap > 0) {
        const auto later = front(queues, pack(f.group, static_cast<std::uint32_t>(day + gap)));
        if (later != NPOS && (best == NPOS || later < best)) best = later;
      }
      if (best != NPOS) {
        take(f.i, best);
        break;
      }
    }
  }
  return out;
}

// --- Account merge -------------------------------------------------------------------------------

std::vector<Transaction> parse(std::string_view content, std::string_view label) {
  const auto files = decode(content);
  std::vector<ParsedPtr> parsed;
  parsed.reserve(files.size());
  for (const auto& f : files) parsed.push_back(std::make_shared<const _Parsed>(_parse_file(f, label)));
  return _merged(parsed);
}

std::set<std::string> file_ids(std::string_view content, std::optional<std::string_view> filename) {
  std::set<std::string> out;
  for (const auto& f : files_of(content, filename)) {
    const auto p = _read(f);
    out.insert(p->ids.begin(), p->ids.end());
  }
  return out;
}

std::vector<Transaction> _merged(const std::vector<ParsedPtr>& parsed) {
  const auto statement = _union(parsed, STATEMENT).first;
  const auto blotter = _union(parsed, TRANSACTIONS).first;
  const auto pairs = match_trades(blotter, statement);
  std::vector<char> gone(statement.size(), 0);
  for (const auto& [i, j] : pairs) gone[j] = 1;
  for (auto j : _covered_fees(blotter, statement)) gone[j] = 1;

  std::vector<Transaction> kept;
  kept.reserve(blotter.size());
  for (const auto& r : blotter) kept.push_back(*r.tx);
  for (const auto& [i, j] : pairs) kept[i] = _moving_cash(kept[i], *statement[j].tx);
  const auto minor = _minor_quotes(blotter);

  std::vector<Transaction> out;
  out.reserve(statement.size() + kept.size());
  for (std::size_t k = 0; k < statement.size(); ++k)
    if (!gone[k]) out.push_back(_in_blotter_units(*statement[k].tx, minor));
  for (auto& t : kept) out.push_back(std::move(t));
  std::stable_sort(out.begin(), out.end(), [](const Transaction& a, const Transaction& b) { return a.date < b.date; });
  return out;
}

std::vector<std::size_t> _covered_fees(const std::vector<RowPair>& blotter, const std::vector<RowPair>& statement) {
  std::unordered_map<std::string_view, double> owed;
  std::vector<std::string_view> first_added;
  for (const auto& r : blotter) {
    const auto& t = *r.tx;
    if (r.order.empty() || t.kind != "trade" || !t.fee_eur || *t.fee_eur == 0.0) continue;
    const auto [it, added] = owed.try_emplace(r.order, 0.0);
    if (added) first_added.push_back(r.order);
    it->second += std::fabs(*t.fee_eur);
  }
  std::vector<std::size_t> out;
  if (owed.empty()) return out;
  const _Orders index(first_added);
  for (std::size_t j = 0; j < statement.size(); ++j) {
    const auto& t = *statement[j].tx;
    const double amount = t.amount.value_or(0.0);
    if (t.kind != "cash" || !raw_flag(t, "fee") || !(amount < 0.0)) continue;
    const auto oid = index.find(statement[j].order);
    if (!oid) continue;
    double& remainder = owed.find(*oid)->second;
    if (-amount <= remainder + _FEE_TOL) {
      remainder += amount;
      out.push_back(j);
    }
  }
  return out;
}

Transaction _moving_cash(const Transaction& kept, const Transaction& line) {
  if (!raw_flag(line, "movesCash")) return kept;
  if (!kept.amount || !kept.currency || kept.currency->empty()) return kept;
  Transaction t = kept;
  t.raw["movesCash"] = true;
  return t;
}

MinorQuotes _minor_quotes(const std::vector<RowPair>& blotter) {
  MinorQuotes out;
  for (const auto& r : blotter) {
    const auto& t = *r.tx;
    if (t.kind != "trade" || t.instrument_key.empty() || !t.currency || t.currency->empty()) continue;
    const auto [major, one] = parsers::minor_unit(std::string_view(*t.currency), 1.0);
    if (!one || *one == 0.0 || *one == 1.0) continue;
    out.try_emplace(t.instrument_key, MinorQuote{*t.currency, major, 1.0 / *one});
  }
  return out;
}

Transaction _in_blotter_units(const Transaction& t, const MinorQuotes& minor) {
  if (t.kind != "trade") return t;
  const auto it = minor.find(t.instrument_key);
  if (it == minor.end()) return t;
  const auto& q = it->second;
  if (compat::text::upper(t.currency.value_or("")) != q.major) return t;
  auto price = t.price;
  auto amount = t.amount;
  // A value beyond the range of numbers once restated keeps the whole line in its own unit.
  if (!restate(price, q.factor) || !restate(amount, q.factor)) return t;
  Transaction out = t;
  out.currency = q.code;
  out.price = price;
  out.amount = amount;
  out.raw.erase("priceCcy");
  return out;
}

// --- Contradiction test --------------------------------------------------------------------------

bool _is_fill(const Transaction& t) noexcept { return is_trade(t); }

std::vector<OrderFill> _order_fills(const std::vector<RowPair>& rows) {
  std::vector<OrderFill> out;
  for (const auto& r : rows)
    if (!r.order.empty() && _is_fill(*r.tx)) out.push_back({r.tx->date, r.order});
  return out;
}

bool _contradicts(const std::vector<OrderFill>& inc, const std::vector<OrderFill>& inc_alone,
                  const std::vector<OrderFill>& mine, const std::vector<OrderFill>& mine_alone) {
  if (inc.empty() || mine.empty()) return false;
  auto by_day = [](const OrderFill& a, const OrderFill& b) { return a.day < b.day; };
  const Date lo = std::max(std::min_element(inc.begin(), inc.end(), by_day)->day,
                           std::min_element(mine.begin(), mine.end(), by_day)->day);
  const Date hi = std::min(std::max_element(inc.begin(), inc.end(), by_day)->day,
                           std::max_element(mine.begin(), mine.end(), by_day)->day);
  auto ids = [](const std::vector<OrderFill>& fills) {
    std::vector<std::string_view> out;
    out.reserve(fills.size());
    for (const auto& f : fills) out.push_back(f.order);
    return out;
  };
  const _Orders a(ids(inc));
  const _Orders b(ids(mine));
  auto any_unknown = [&](const std::vector<OrderFill>& alone, const _Orders& other) {
    return std::any_of(alone.begin(), alone.end(),
                       [&](const OrderFill& f) { return lo <= f.day && f.day < hi && !other.find(f.order); });
  };
  return any_unknown(inc_alone, b) || any_unknown(mine_alone, a);
}

// --- Join planning -------------------------------------------------------------------------------

std::vector<Json> targets_of(const std::vector<Json>& sources) {
  const std::string_view demo = store::DEMO_SOURCE_PREFIX;
  std::vector<Json> out;
  for (const auto& s : sources) {
    if (!s.is_object()) continue;
    const auto kind = s.find("kind");
    if (kind == s.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "degiro") continue;
    const auto content = s.find("content");
    if (content == s.end() || !truthy(*content)) continue;
    const auto label = s.find("label");
    const std::string text = label != s.end() && truthy(*label) ? json_text(*label) : std::string();
    if (text.starts_with(demo)) continue;
    out.push_back(s);
  }
  return out;
}

_Evidence _evidence(const _Parsed& inc, const std::vector<ParsedPtr>& target) {
  const std::string_view part = inc.part;
  const auto same_ids = _union(target, part).second;
  const std::string_view other_part = part == TRANSACTIONS ? STATEMENT : TRANSACTIONS;
  const auto other = _union(target, other_part).first;
  const auto rows_in = inc.rows();
  const std::size_t n = rows_in.size();

  std::vector<char> dup(n, 0), matched(n, 0), fee_line(n, 0);
  std::vector<std::size_t> fresh;  // positions in the upload of the rows not already stored
  std::vector<RowPair> rows;
  for (std::size_t k = 0; k < n; ++k) {
    if (same_ids.contains(inc.ids[k])) {
      dup[k] = 1;
    } else {
      fresh.push_back(k);
      rows.push_back(rows_in[k]);
    }
  }
  std::vector<char> paired_other(other.size(), 0);
  if (part == TRANSACTIONS) {
    for (const auto& [i, j] : match_trades(rows, other)) {
      matched[fresh[i]] = 1;
      paired_other[j] = 1;
    }
  } else {
    for (const auto& [i, j] : match_trades(other, rows)) {
      matched[fresh[j]] = 1;
      paired_other[i] = 1;
    }
    for (auto j : _covered_fees(other, rows)) fee_line[fresh[j]] = 1;
  }

  _Evidence ev;
  for (std::size_t k = 0; k < n; ++k) {
    ev.dup += dup[k];
    ev.matched += matched[k];
    ev.fee_lines += fee_line[k];
    if (dup[k] || matched[k] || fee_line[k]) ev.known.push_back(k);
    if (dup[k] && (_is_fill(*rows_in[k].tx) || !rows_in[k].order.empty())) ++ev.proof;
  }
  ev.proof += ev.matched;

  const std::unordered_set<std::string_view> ids_in(inc.ids.begin(), inc.ids.end());
  std::vector<RowPair> mine, mine_alone;
  for (const auto& p : target) {
    auto file_rows = p->rows();
    if (p->part == part)
      for (std::size_t i = 0; i < file_rows.size(); ++i)
        if (!ids_in.contains(p->ids[i])) mine_alone.push_back(file_rows[i]);
    mine.insert(mine.end(), file_rows.begin(), file_rows.end());
  }
  for (std::size_t p = 0; p < other.size(); ++p)
    if (!paired_other[p]) mine_alone.push_back(other[p]);
  std::vector<RowPair> inc_alone;
  for (std::size_t k = 0; k < n; ++k)
    if (!dup[k] && !matched[k]) inc_alone.push_back(rows_in[k]);
  ev.contradiction =
      _contradicts(_order_fills(rows_in), _order_fills(inc_alone), _order_fills(mine), _order_fills(mine_alone));
  return ev;
}

Json _counted(const _Parsed& inc, const std::vector<std::size_t>& known, std::size_t dup, std::size_t matched,
              std::size_t fee_lines) {
  std::size_t trades = 0, cash = 0, dividends = 0, taxes = 0, fees = 0;
  std::vector<char> skip(inc.txs.size(), 0);
  for (auto k : known)
    if (k < skip.size()) skip[k] = 1;
  for (std::size_t k = 0; k < inc.txs.size(); ++k) {
    if (skip[k]) continue;
    const auto& t = inc.txs[k];
    if (t.kind == "trade") ++trades;
    else if (t.kind == "dividend") ++(raw_flag(t, "tax") ? taxes : dividends);
    else if (raw_flag(t, "fee")) ++fees;
    else ++cash;
  }
  Json out = Json::object();
  out["already"] = dup;
  out["matched"] = matched;
  out["matchedFees"] = fee_lines;
  out["trades"] = trades;
  out["cash"] = cash;
  out["dividends"] = dividends;
  out["taxes"] = taxes;
  out["fees"] = fees;
  return out;
}

JoinPlan plan_join(std::string_view content, std::string_view filename, const std::vector<Json>& targets,
                   bool confirmed) {
  if (is_bundle(content) || targets.empty()) return std::monostate{};
  const FileEntry incoming{std::string(file_part(content)), std::string(filename), std::string(content)};
  const auto inc = _read(incoming);

  struct Best {
    std::tuple<std::size_t, bool, std::int64_t> rank;
    std::size_t src;
    std::vector<FileEntry> files;
    std::vector<ParsedPtr> parsed;
    _Evidence ev;
  };
  std::optional<std::pair<std::size_t, std::string_view>> apart;
  std::optional<Best> best;
  for (std::size_t order = 0; order < targets.size(); ++order) {
    const auto& src = targets[order];
    std::vector<FileEntry> files;
    std::vector<ParsedPtr> parsed;
    try {
      std::optional<std::string> stored_name;
      if (const auto fn = src.find("filename"); fn != src.end() && !fn->is_null()) stored_name = json_text(*fn);
      files = files_of(src.at("content").get_ref<const std::string&>(), stored_name);
      for (const auto& f : files) parsed.push_back(_read(f));
    } catch (const EnvelopeError&) {
      continue;  // an account whose stored envelope cannot be read takes no upload
    }
    auto ev = _evidence(*inc, parsed);
    const bool has_part =
        std::any_of(parsed.begin(), parsed.end(), [&](const ParsedPtr& p) { return p->part == inc->part; });
    if (ev.contradiction) {
      if (!has_part && (!apart || apart->second != "no-common-trades")) apart.emplace(order, "no-common-trades");
      continue;
    }
    if (ev.proof == 0 && !(confirmed && !has_part)) {
      if (!has_part && !apart) apart.emplace(order, "no-evidence");
      continue;
    }
    const std::tuple<std::size_t, bool, std::int64_t> rank{ev.proof, !has_part, -static_cast<std::int64_t>(order)};
    if (!best || rank > best->rank) best = Best{rank, order, std::move(files), std::move(parsed), std::move(ev)};
  }

  if (!best) {
    if (!apart) return std::monostate{};
    const auto& src = targets[apart->first];
    Separate out;
    out.label = src.at("label").get<std::string>();
    out.summary["part"] = inc->part;
    out.summary["file"] = std::string(filename);
    out.summary["separateFrom"] = out.label;
    out.summary["reason"] = apart->second;
    return out;
  }

  const auto& src = targets[best->src];
  Join out;
  out.label = src.at("label").get<std::string>();
  out.summary["part"] = inc->part;
  out.summary["file"] = std::string(filename);
  out.summary["rows"] = inc->txs.size();
  const auto counts = _counted(*inc, best->ev.known, best->ev.dup, best->ev.matched, best->ev.fee_lines);
  for (const auto& el : counts.items()) out.summary[el.key()] = el.value();
  out.summary["into"] = out.label;
  Json parts = Json::array();
  for (auto p : PARTS) {
    const bool held = p == inc->part || std::any_of(best->files.begin(), best->files.end(),
                                                    [&](const FileEntry& f) { return f.part == p; });
    if (held) parts.push_back(p);
  }
  out.summary["accountParts"] = std::move(parts);

  const std::unordered_set<std::string_view> ids(inc->ids.begin(), inc->ids.end());
  std::vector<FileEntry> kept;
  for (std::size_t i = 0; i < best->files.size(); ++i) {
    const auto& p = *best->parsed[i];
    const bool covered =
        p.part == inc->part && std::all_of(p.ids.begin(), p.ids.end(), [&](const std::string& id) { return ids.contains(id); });
    if (!covered) kept.push_back(best->files[i]);
  }
  kept.push_back(incoming);
  out.content = encode(kept);
  return out;
}

}  // namespace app::degiro_files
