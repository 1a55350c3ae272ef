// Parsing a stored source through the catalogue and the seam readers, and reading the ledger back
// grouped: duplicates across sources, the account rule, confirmed and declared transfer legs.
#include "app/formats/base.hpp"
#include "app/formats/catalogue.hpp"
#include "app/formats/xlsx.hpp"
#include "ledger/ledger_fixture.hpp"

namespace ledgertest {
namespace {

using namespace app::txstore;

// A statement format of this test binary: echoes its input and option into one record.
struct EchoFormat : app::formats::CsvFormat {
  EchoFormat() {
    id = "echo-test";
    label = "Echo";
    options = {"currency"};
    parser = &echo;
  }
  bool detect(std::string_view line) const override { return line == "echo-test"; }
  static std::vector<Transaction> echo(std::string_view text, std::string_view label,
                                       const app::parsers::ParserOptions& opts) {
    Transaction t = tx("2024-01-01", "echo", "cash", std::string(text), 0);
    t.source = std::string(label);
    auto it = opts.find("currency");
    t.currency = it == opts.end() ? std::optional<std::string>() : it->second;
    t.raw["options"] = static_cast<int>(opts.size());
    return {t};
  }
};

void register_echo() {
  static bool done = [] {
    app::formats::register_all();
    app::formats::registry().register_format<EchoFormat>();
    return true;
  }();
  (void)done;
}

TEST(LedgerParseTest, ReaderChoiceOptionsContextAndEnvelope) {
  register_echo();
  const Json options = Json::parse(R"({"currency": " CZK ", "other": "x"})");
  const Json options_text(std::string(R"({"currency": "CZK", "other": "x"})"));
  for (const Json* o : {&options, &options_text}) {
    auto got = parse_content("echo-test", "a\r\nb", "L", nullptr, o);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].instrument_key, "a\r\nb");  // line ends reach the reader unchanged
    EXPECT_EQ(got[0].currency, "CZK");
    EXPECT_EQ(got[0].raw["options"], 1);          // an option the format does not declare is not passed
    EXPECT_EQ(got[0].source, "L");
  }
  // A context given to a file kind is not passed on; the options are.
  const Txs context{tx("2024-01-01", "b", "trade", "K", 1)};
  EXPECT_EQ(parse_content("echo-test", "x", "L", &context, &options)[0].currency, "CZK");

  // A workbook envelope reaches the reader as its bytes; a broken one is refused before any reader.
  EXPECT_EQ(parse_content("echo-test", "#qv-xlsx/1\naGVs\nbG8=", "L")[0].instrument_key, "hello");
  EXPECT_THROW(parse_content("echo-test", "#qv-xlsx/10\naGVs", "L"), app::formats::xlsx::NotAWorkbook);
  EXPECT_THROW(parse_content("echo-test", "#qv-xlsx/1\naGVsb", "L"), std::invalid_argument);

  // A kind without a reader is refused in words that name the kind, never read by another
  // format's reader (a Revolut-shaped text included); the seam kinds are refused until their
  // subsystems install a reader.
  for (const char* text : {"x", "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n"
                                "2024-03-05,AAPL,BUY - MARKET,1,USD 1,USD 1,USD,1\n"}) {
    try {
      parse_content("gone-format", text, "L");
      FAIL() << "no refusal";
    } catch (const app::parsers::ImportRefused& e) {
      EXPECT_STREQ(e.what(), "No reader is available for statements of kind \"gone-format\".");
    }
  }
  EXPECT_THROW(parse_content("connector", "{}", "L"), app::parsers::ImportRefused);

  // A live reader gets the context only when it holds records.
  std::vector<bool> seen;
  set_reader("connector", [&](std::string_view, std::string_view, const Txs* ctx) {
    seen.push_back(ctx != nullptr);
    return Txs{};
  });
  const Txs empty;
  parse_content("connector", "{}", "L", &context);
  parse_content("connector", "{}", "L", &empty);
  parse_content("connector", "{}", "L");
  set_reader("connector", {});
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
}

LedgerRow row(std::int64_t source, const std::string& ext, const std::string& raw = "{}",
              const std::string& day = "2024-01-10", double qty = 1, const std::string& kind = "trade") {
  LedgerRow r;
  r.source_id = source;
  r.external_id = ext;
  r.date = day;
  r.kind = kind;
  r.quantity = qty;
  r.raw = raw;
  return r;
}

bool flagged(const Transaction& t) { return t.raw.contains("internalTransfer"); }

TEST(LedgerGroupTest, DuplicatesAcrossSourcesFollowTheRequestOrderAndTheAccounts) {
  const std::vector<LedgerRow> rows{row(3, "x"), row(3, "y"), row(7, "x"), row(9, "x")};
  auto g = group_rows({7, 3, 5}, rows, {});
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].first, 7);
  EXPECT_EQ(g[0].second.size(), 1u);
  EXPECT_EQ(g[1].second.size(), 1u);  // "x" went to source 7, listed first
  EXPECT_TRUE(g[2].second.empty());   // no rows, still an entry
  EXPECT_EQ(group_rows({3, 7}, rows, {})[1].second.size(), 0u);

  struct Case {
    const char* what;
    AccountOf accounts;
    std::size_t kept_in_7;
  };
  const Case cases[] = {
      {"unnamed: overlapping exports of one account", {}, 0},
      {"same name", {{3, "Main"}, {7, "Main"}}, 0},
      {"one unnamed", {{3, "Main"}}, 0},
      {"different accounts keep their identical rows", {{3, "Main"}, {7, "Pension"}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(group_rows({3, 7}, rows, {}, c.accounts)[1].second.size(), c.kept_in_7) << c.what;
}

TEST(LedgerGroupTest, ConfirmedAndDeclaredTransferLegsAreFlagged) {
  // Confirmed legs, by (source, external id); an empty raw gets only the flag.
  auto g = group_rows({1, 2}, {row(1, "s"), row(2, "b"), row(2, "c")}, {{1, "s"}, {2, "b"}});
  EXPECT_EQ(raw_text(g[0].second[0].raw), R"({"internalTransfer": true})");
  EXPECT_TRUE(flagged(g[1].second[0]));
  EXPECT_FALSE(flagged(g[1].second[1]));

  struct Case {
    const char* what;
    std::vector<LedgerRow> rows;
    std::vector<bool> flags;
  };
  const Case cases[] = {
      {"10 days apart, across two sources",
       {row(1, "o", R"({"xferPair": 12})", "2024-01-01", -5), row(2, "i", R"({"xferPair": "12"})", "2024-01-11", 5)},
       {true, true}},
      {"11 days apart",
       {row(1, "o", R"({"xferPair": 1})", "2024-01-01", -5), row(2, "i", R"({"xferPair": 1})", "2024-01-12", 5)},
       {false, false}},
      {"nearest incoming leg wins",
       {row(1, "o", R"({"xferPair": 1})", "2024-01-10", -5), row(1, "i3", R"({"xferPair": 1})", "2024-01-13", 5),
        row(2, "i2", R"({"xferPair": 1})", "2024-01-08", 5)},
       {true, false, true}},
      {"outgoing legs choose in date order",
       {row(1, "o8", R"({"xferPair": 1})", "2024-01-02", -5), row(1, "o1", R"({"xferPair": 1})", "2024-01-09", -5),
        row(2, "i", R"({"xferPair": 1})", "2024-01-10", 5)},
       {true, false, true}},
      {"cash legs are sized by amount; zero size never pairs",
       {row(1, "o", R"({"xferPair": 1})", "2024-01-01", 0, "cash"), row(2, "i", R"({"xferPair": 1})", "2024-01-02", 5)},
       {false, false}},
  };
  for (const auto& c : cases) {
    auto got = group_rows({1, 2}, c.rows, {});
    std::vector<bool> flags;
    for (const auto& [id, list] : got)
      for (const auto& t : list) flags.push_back(flagged(t));
    EXPECT_EQ(flags, c.flags) << c.what;
  }
}

TEST(LedgerGroupTest, StoredRowsCarryWhatStoringWouldWrite) {
  const Transaction t = tx("2024-01-05", "b", "trade", "K", 1);
  const auto rows = stored_rows(4, {t, t});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].external_id, rows[0].external_id + "#2");
  EXPECT_EQ(rows[0].date, "2024-01-05");
  EXPECT_EQ(rows[0].source_id, 4);
  EXPECT_TRUE(stored_rows(4, {}).empty());
  // group_rows over them gives the records back.
  EXPECT_EQ(group_rows({4}, rows, {})[0].second, (Txs{t, t}));
}

class LedgerLoadTest : public LedgerTest {};

TEST_F(LedgerLoadTest, GroupedLoadReadsLinksNamesAndTheOverlapQueries) {
  const auto a = add_source("alice", "XTB", "ai-import", "[]");
  const auto b = add_source("alice", "XTB_2", "ai-import", "[]", /*enabled=*/false);
  const auto live = add_source("alice", "Live", "connector", "{}");
  const auto other = add_source("bob", "XTB", "ai-import", "[]");
  const Transaction shared = tx("2024-01-05", "xtb", "trade", "K", 1);
  const Transaction own = tx("2024-02-05", "xtb", "trade", "K", 2);
  app::db::with_session([&](app::db::Session& s) {
    insert_for_source(s, "alice", a, {shared});
    insert_for_source(s, "alice", b, {shared, own});
    insert_for_source(s, "alice", live, {tx("2024-03-09", "xtb", "trade", "K", 3)});
    insert_for_source(s, "bob", other, {tx("2025-01-01", "xtb", "trade", "K", 1)});
    s.exec("INSERT INTO transfer_links (owner_sid, symbol, sell_source_id, sell_external_id, buy_source_id, "
           "buy_external_id, qty, status, created_at) VALUES (?, 'K', ?, ?, ?, ?, 1, 'confirmed', "
           "'2024-01-01 00:00:00.000000')",
           {"alice", b, external_ids_for({shared, own})[1], a, external_ids_for({shared})[0]});
  });
  auto g = load_for_sources_grouped("alice", {b, a});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].second.size(), 2u);
  EXPECT_TRUE(g[1].second.empty());  // the shared row was loaded under XTB_2
  EXPECT_TRUE(flagged(g[0].second[1]));

  // Named as different accounts, both keep the shared row.
  exec("INSERT INTO settings (owner_sid, data) VALUES ('alice', ?)",
       {R"({"accountNames": {"XTB": "Main", "XTB_2": "Pension"}})"});
  g = load_for_sources_grouped("alice", {b, a});
  EXPECT_EQ(g[1].second.size(), 1u);
  EXPECT_TRUE(flagged(g[1].second[0]));
  EXPECT_TRUE(load_for_sources_grouped("alice", {}).empty());

  // File sources only, disabled ones included; other owners never count.
  EXPECT_EQ(csv_newest_date("alice", "xtb"), "2024-02-05");
  EXPECT_EQ(csv_newest_date("alice", ""), std::nullopt);
  EXPECT_EQ(csv_newest_date("alice", "degiro"), std::nullopt);
  EXPECT_EQ(csv_overlap_labels("alice", "xtb"), (std::vector<std::string>{"XTB", "XTB_2"}));
  EXPECT_TRUE(csv_overlap_labels("alice", "").empty());
  const auto by_label = external_ids_by_label("alice");
  EXPECT_EQ(by_label.size(), 3u);
  EXPECT_EQ(by_label.at("XTB_2").size(), 2u);
}

}  // namespace
}  // namespace ledgertest
