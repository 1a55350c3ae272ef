#include "app/parsers/binance_statement.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/opening.hpp"

namespace app::parsers {

namespace {

using namespace std::chrono_literals;

// Operations that are one side of a trade; only they form groups and orders.
constexpr std::array<std::string_view, 10> TRADE_OPS{
    "Buy", "Sell", "Transaction Buy", "Transaction Spend", "Transaction Sold", "Transaction Revenue",
    "Transaction Related", "Buy Crypto With Card", "Fiat OCBS - Add Fiat and Fees", "Binance Convert"};
constexpr std::array<std::string_view, 3> FEE_OPS{"Fee", "Transaction Fee", "BNB Fee Deduction"};
constexpr std::array<std::string_view, 6> BN_STABLES{"USDT", "USDC", "BUSD", "DAI", "USDS", "TUSD"};
constexpr std::array<std::string_view, 8> INCOME_WORDS{"reward", "interest", "airdrop", "rebate",
                                                      "kickback", "cashback", "voucher", "commission"};
// Largest gap between two groups of one order.
constexpr double ORDER_WINDOW = 60.0;
// A distribution answers a recovery within this many days; amounts within 1 % are the same coin.
constexpr int REDISTRIBUTION_DAYS = 3;
constexpr double GENERATION_TOLERANCE = 0.01;
constexpr double ZERO = 1e-12;
// Coins that changed generation are looked up as of this day, so every generation shares one code.
constexpr Date EPOCH{std::chrono::year{1970}, std::chrono::January, std::chrono::day{1}};

static_assert(BN_STABLES[0] == STABLE_USD[0] && BN_STABLES[1] == STABLE_USD[1]);

struct Row {
  Date date;
  std::string time;
  std::string op;
  std::string coin;
  double change = 0.0;
};

struct CoinSum {
  std::string_view coin;  // into the rows, which outlive every total
  double total = 0.0;
  unsigned char signs = 0;  // bit 1: a row above zero, bit 2: a row at or below zero
};

// Coin totals of a group or an order, in the order the coins first appear. A second or an order
// can hold any number of coins, so a coin is found through an index once there are more than a
// few; the summary of each side is taken once the totals are complete.
class Totals {
 public:
  CoinSum& at(std::string_view coin) {
    if (const auto i = slot(coin); i != NONE) return coins_[i];
    if (!index_.empty() || coins_.size() == SCAN) {
      if (index_.empty())
        for (std::uint32_t i = 0; i < coins_.size(); ++i) index_.emplace(coins_[i].coin, i);
      index_.emplace(coin, static_cast<std::uint32_t>(coins_.size()));
    }
    return coins_.emplace_back(CoinSum{coin});
  }
  const CoinSum* find(std::string_view coin) const {
    const auto i = slot(coin);
    return i == NONE ? nullptr : &coins_[i];
  }
  const std::vector<CoinSum>& coins() const noexcept { return coins_; }

  // The one coin other than `own` whose total runs against `change` (above zero when `change` is
  // below, below zero when it is above); none when there are no such coins or several.
  const CoinSum* other_side(std::string_view own, double change) {
    if (!summarised_) summarise();
    const Side& side = change > 0 ? below_ : change < 0 ? above_ : Side{};
    const CoinSum* other = nullptr;
    std::size_t n = side.n;
    for (std::size_t k = 0; k < 2 && k < side.n; ++k) {
      const CoinSum& c = coins_[side.first[k]];
      if (c.coin == own) --n;
      else if (other == nullptr) other = &c;
    }
    return n == 1 ? other : nullptr;
  }

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  static constexpr std::size_t SCAN = 8;
  // How many coins total on one side of zero, and the first two of them.
  struct Side {
    std::size_t n = 0;
    std::uint32_t first[2] = {NONE, NONE};
    void add(std::uint32_t i) {
      if (n < 2) first[n] = i;
      ++n;
    }
  };

  std::uint32_t slot(std::string_view coin) const {
    if (index_.empty()) {
      for (std::uint32_t i = 0; i < coins_.size(); ++i)
        if (coins_[i].coin == coin) return i;
      return NONE;
    }
    const auto it = index_.find(coin);
    return it == index_.end() ? NONE : it->second;
  }
  void summarise() {
    for (std::uint32_t i = 0; i < coins_.size(); ++i) {
      if (coins_[i].total > 0) above_.add(i);
      else if (coins_[i].total < 0) below_.add(i);
    }
    summarised_ = true;
  }

  std::vector<CoinSum> coins_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
  Side above_, below_;
  bool summarised_ = false;
};

struct Group {
  const std::string* time;
  Date day;
  Totals totals;
  bool loose = false;
  std::size_t order = SIZE_MAX;  // index into `orders` once chained
};

struct Order {
  const std::string* id;  // time text of the order's first group
  Totals totals;
};

// Groups of one day with the same coins moving the same ways.
using Shape = std::pair<Date, std::vector<std::pair<std::string_view, bool>>>;

int rank(std::string_view coin) {
  if (in_set(BINANCE_FIAT, coin)) return 0;
  if (in_set(BN_STABLES, coin)) return 1;
  return 2;
}

bool two_digits(std::string_view s, std::size_t at, int& v) {
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

}  // namespace

bool detect_binance_statement(std::string_view header_line) {
  return header_line.find("Operation") != std::string_view::npos &&
         header_line.find("Change") != std::string_view::npos;
}

std::optional<compat::dates::DateTime> bn_time(std::string_view time) {
  const auto head = compat::text::prefix(time, 19);
  // "YYYY-MM-DD HH:MM:SS" in range needs no layout matching.
  if (head.size() == 19 && head[10] == ' ' && head[13] == ':' && head[16] == ':') {
    int h = 0, m = 0, s = 0;
    if (auto day = day_of_prefix(head); day && two_digits(head, 11, h) && two_digits(head, 14, m) &&
                                        two_digits(head, 17, s) && h < 24 && m < 60 && s < 60) {
      compat::dates::DateTime dt;
      dt.wall = std::chrono::local_days{*day} + std::chrono::hours{h} + std::chrono::minutes{m} +
                std::chrono::seconds{s};
      return dt;
    }
  }
  if (auto dt = compat::dates::strptime(head, "%Y-%m-%d %H:%M:%S")) return dt;
  // Newer exports write a two-digit year: "25-11-11 13:06:16".
  if (time.size() >= 17 && time[2] == '-' && time[5] == '-' && time[8] == ' ')
    return compat::dates::strptime(time.substr(0, 17), "%y-%m-%d %H:%M:%S");
  return std::nullopt;
}

bool bn_is_income(std::string_view op) {
  const std::string lower = compat::text::lower(op);
  return std::any_of(INCOME_WORDS.begin(), INCOME_WORDS.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<Transaction> parse_binance_statement(std::string_view text, std::string_view label) {
  // Reading. Rows that hold data but do not read are tallied for the refusal of a file that
  // yields nothing: the first such row says what was not understood.
  std::vector<Row> rows;
  std::size_t data_rows = 0;
  std::string first_miss;
  bool time_column = false;
  {
    compat::csv::DictReader reader(open_source(text));
    compat::csv::KeyedRow kr;
    while (next_capped(reader, kr)) {
      if (!holds_data(kr)) continue;
      ++data_rows;
      // Exports name the time column "UTC_Time"; older ones, and some tools, "Time".
      auto time = compat::text::strip_view(kr.get("Time"));
      if (time.empty()) time = compat::text::strip_view(kr.get("UTC_Time"));
      auto day = day_of_stamp(time);
      auto change = decimal_or_zero(kr.get("Change"));
      if (!day || !change) {
        if (first_miss.empty())
          first_miss = !day ? (time.empty() ? std::string("it has no time")
                                            : "its time " + quoted_cell(time) +
                                                  " is not a date and time such as 2025-11-11 13:06:16")
                            : "its Change " + quoted_cell(kr.get("Change")) + " is not a number";
        continue;
      }
      rows.push_back(Row{*day, std::string(time), std::string(compat::text::strip_view(kr.get("Operation"))),
                         std::string(compat::text::strip_view(kr.get("Coin"))), *change});
    }
    if (const auto& names = reader.fieldnames())
      time_column = std::any_of(names->begin(), names->end(),
                                [](const std::string& n) { return n == "Time" || n == "UTC_Time"; });
  }
  const std::size_t n_rows = rows.size();
  // A statement whose rows hold data but none of which reads is not one this reader understands.
  const auto refuse = [&](std::string_view why) {
    if (!time_column)
      throw ImportRefused("This Binance account statement has no \"UTC_Time\" or \"Time\" column, so none of its " +
                          std::to_string(data_rows) + " rows could be read.");
    throw ImportRefused("None of the " + std::to_string(data_rows) +
                        " rows of this Binance account statement could be read; the first: " + std::string(why) + ".");
  };
  if (n_rows == 0 && data_rows > 0) refuse(first_miss);

  // Groups: the trade rows of one time text, summed per coin.
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> group_of_time;
  for (const auto& r : rows) {
    if (!in_set(TRADE_OPS, r.op)) continue;
    auto [it, fresh] = group_of_time.try_emplace(r.time, groups.size());
    if (fresh) groups.push_back(Group{&r.time, r.date, {}});
    CoinSum& c = groups[it->second].totals.at(r.coin);
    c.total += r.change;
    c.signs |= r.change > 0 ? 1 : 2;
  }
  // Per row: its time's group, whatever the row's operation.
  std::vector<std::size_t> group_at(n_rows, SIZE_MAX);
  for (std::size_t i = 0; i < n_rows; ++i)
    if (auto it = group_of_time.find(rows[i].time); it != group_of_time.end()) group_at[i] = it->second;

  // A second in which one coin moves both ways cannot be split into sides: its rows stand alone.
  for (auto& g : groups)
    g.loose = std::any_of(g.totals.coins().begin(), g.totals.coins().end(),
                          [](const CoinSum& c) { return c.signs == 3; });

  // Chaining groups into orders, in ascending order of their time text.
  std::vector<std::size_t> by_time;
  for (std::size_t gi = 0; gi < groups.size(); ++gi)
    if (!groups[gi].loose) by_time.push_back(gi);
  std::sort(by_time.begin(), by_time.end(),
            [&](std::size_t a, std::size_t b) { return *groups[a].time < *groups[b].time; });
  std::vector<Order> orders;
  std::map<Shape, std::pair<std::optional<std::chrono::local_time<compat::dates::Micros>>, std::size_t>> open_orders;
  for (std::size_t gi : by_time) {
    Group& g = groups[gi];
    const std::string& t = *g.time;
    Shape shape{g.day, {}};
    shape.second.reserve(g.totals.coins().size());
    for (const auto& c : g.totals.coins()) shape.second.emplace_back(c.coin, c.total > 0);
    std::sort(shape.second.begin(), shape.second.end());
    const auto at = bn_time(t);
    std::optional<std::chrono::local_time<compat::dates::Micros>> at_wall;
    if (at) at_wall = at->wall;
    auto prev = open_orders.find(shape);
    bool joined = false;
    if (prev != open_orders.end() && at_wall && prev->second.first) {
      const double gap = std::chrono::duration<double>(*at_wall - *prev->second.first).count();
      if (gap >= 0.0 && gap <= ORDER_WINDOW) {
        g.order = prev->second.second;
        joined = true;
      }
    }
    if (!joined) {
      g.order = orders.size();
      orders.push_back(Order{&t, {}});
    }
    open_orders[std::move(shape)] = {at_wall, g.order};
  }
  // Order totals, over the groups in the order they first appear.
  for (const auto& g : groups)
    if (!g.loose)
      for (const auto& c : g.totals.coins()) orders[g.order].totals.at(c.coin).total += c.total;

  auto order_of_row = [&](std::size_t i) -> std::size_t {
    const std::size_t gi = group_at[i];
    return gi == SIZE_MAX || groups[gi].loose ? SIZE_MAX : groups[gi].order;
  };

  // Legs: the trade rows and fee rows of one coin in one order fold into one record.
  struct LegSum {
    double change = 0.0;
    std::size_t rows = 0;
    bool done = false;
  };
  std::map<std::tuple<std::size_t, std::string_view, bool>, LegSum> legs;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const Row& r = rows[i];
    const std::size_t oid = order_of_row(i);
    const bool is_fee = in_set(FEE_OPS, r.op);
    if (oid == SIZE_MAX || (!is_fee && !in_set(TRADE_OPS, r.op))) continue;
    LegSum& leg = legs[{oid, r.coin, is_fee}];
    leg.change += r.change;
    ++leg.rows;
  }

  // Generations: a recovery answered by a clearly different distribution is a new coin.
  std::unordered_map<std::string_view, int> gen;
  std::vector<int> gen_at(n_rows, 1);
  {
    std::unordered_map<std::string_view, std::pair<std::size_t, double>> pending_recovery;
    for (std::size_t i = 0; i < n_rows; ++i) {
      const Row& r = rows[i];
      if (r.op == "Asset Recovery" && r.change < 0) {
        pending_recovery[r.coin] = {i, -r.change};
      } else if ((r.op == "Distribution" || r.op == "Token Swap - Distribution") && r.change > 0) {
        if (auto p = pending_recovery.find(r.coin); p != pending_recovery.end()) {
          const auto [ri, recovered] = p->second;
          pending_recovery.erase(p);
          const auto days = (std::chrono::sys_days{r.date} - std::chrono::sys_days{rows[ri].date}).count();
          if (days <= REDISTRIBUTION_DAYS &&
              std::abs(r.change - recovered) > GENERATION_TOLERANCE * std::max(r.change, recovered)) {
            auto [g, fresh] = gen.try_emplace(r.coin, 1);
            ++g->second;
          }
        }
      }
      if (auto g = gen.find(r.coin); g != gen.end()) gen_at[i] = g->second;
    }
  }

  // Emission, in file order.
  std::vector<Transaction> out;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const Row& r = rows[i];
    const bool is_fee = in_set(FEE_OPS, r.op);
    const bool is_trade = in_set(TRADE_OPS, r.op);
    double change = r.change;
    std::size_t n = 1;
    std::size_t oid = SIZE_MAX;
    if (is_fee || is_trade) {
      if (const std::size_t o = order_of_row(i); o != SIZE_MAX) {
        LegSum& leg = legs[{o, r.coin, is_fee}];
        if (leg.done) continue;
        leg.done = true;
        change = leg.change;
        // Finite changes can fold past the range of numbers: such a leg is not read.
        if (!std::isfinite(change)) {
          if (first_miss.empty()) first_miss = "its " + r.coin + " changes add up beyond the range of numbers";
          continue;
        }
        n = leg.rows;
        oid = o;
      }
    }

    nlohmann::ordered_json op_raw = nlohmann::ordered_json::object();
    if (is_fee) {
      op_raw["fee"] = true;
      if (rank(r.coin) < 2) {
        op_raw["feeAmt"] = std::abs(change);
        op_raw["feeCcy"] = in_set(BINANCE_FIAT, r.coin) ? r.coin : std::string("USD");
      }
    } else if (!is_trade && bn_is_income(r.op)) {
      op_raw["reward"] = true;
    }
    if (n > 1) op_raw["fills"] = n;

    Transaction t;
    t.date = r.date;
    t.source = std::string(label);
    t.broker = "binance";
    t.name = r.coin;
    if (in_set(BINANCE_FIAT, r.coin)) {
      t.kind = "cash";
      t.amount = change;
      t.currency = r.coin;
      t.raw = std::move(op_raw);
      out.push_back(std::move(t));
      continue;
    }

    t.kind = "trade";
    t.quantity = change;
    t.raw = std::move(op_raw);
    if (is_trade) {
      Totals* o = nullptr;
      if (oid != SIZE_MAX) o = &orders[oid].totals;
      else if (group_at[i] != SIZE_MAX && groups[group_at[i]].loose) o = &groups[group_at[i]].totals;
      if (o != nullptr) {
        const CoinSum* other = o->other_side(r.coin, change);
        const CoinSum* own = o->find(r.coin);
        const double own_total = own != nullptr ? own->total : 0.0;
        if (other != nullptr && std::abs(own_total) > ZERO) {
          const double unit = other->total / own_total;
          const int r_own = rank(r.coin);
          const int r_other = rank(other->coin);
          const bool by_ratio = r_other < r_own || (r_other == 1 && r_own == 1);
          const bool stable_for_coin = !by_ratio && r_other > r_own && in_set(BN_STABLES, r.coin);
          // Totals beyond the range of numbers, or a ratio that overflows, price nothing sound.
          if (!stable_for_coin && !(std::isfinite(own_total) && std::isfinite(other->total) &&
                                    std::isfinite(unit) && std::isfinite(change * unit))) {
            if (first_miss.empty()) first_miss = "its " + r.coin + " price is beyond the range of numbers";
            continue;
          }
          if (stable_for_coin) {
            t.price = 1.0;
            t.currency = "USD";
            t.amount = -change;
          } else if (by_ratio) {
            t.price = std::abs(unit);
            t.currency = in_set(BINANCE_FIAT, other->coin) ? std::string(other->coin) : std::string("USD");
            t.amount = change * unit;
          } else {
            t.raw["qAsset"] = std::string(other->coin);
            t.raw["qQty"] = change * unit;
          }
        }
      }
    }
    const bool regenerated = gen.contains(r.coin);
    t.instrument_key = xc_key(r.coin, regenerated ? EPOCH : r.date, "binance");
    if (gen_at[i] > 1 && t.instrument_key.find('#') == std::string::npos)
      t.instrument_key += "#" + std::to_string(gen_at[i]);
    out.push_back(std::move(t));
  }

  if (out.empty() && data_rows > 0) refuse(first_miss);
  sort_by_date(out);
  return with_opening_balances(std::move(out), label, "binance");
}

std::vector<Transaction> read_binance_statement(std::string_view text, std::string_view label,
                                                const ParserOptions&) {
  return claimed(parse_binance_statement(text, label), "Binance");
}

}  // namespace app::parsers
