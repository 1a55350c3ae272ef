// Statement sources: writing with re-parse only on change, pruning, parse failures, the default
// statement files (and no other path), and the synthetic sources of asset groups.
#include <filesystem>

#include "app/core/logging.hpp"
#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

class Sources : public StoreTest {
 protected:
  void TearDown() override {
    for (const auto& d : DEFAULT_SOURCES()) std::filesystem::remove(d.path);
    StoreTest::TearDown();
  }
  static Json rec(const std::string& label, const std::string& content, const std::string& kind = "degiro") {
    return Json{{"label", label}, {"kind", kind}, {"content", content}};
  }
  static std::vector<SourceInput> inputs(const std::vector<Json>& records) {
    return std::vector<SourceInput>(records.begin(), records.end());
  }
};

TEST_F(Sources, WritesParseOnlyChangedContentAndPrune) {
  add_sources({rec("a", "x\ny\n"), rec("b", "z\n")});
  EXPECT_EQ(ledger_->parses, 2);
  EXPECT_EQ(ledger_->reanchors, 1);
  EXPECT_EQ(ledger_rows("local", "a"), 2);

  auto loaded = load_sources();
  ASSERT_EQ(loaded.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = loaded[0].begin(); it != loaded[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "kind", "enabled", "filename", "content", "options",
                                            "uploadedAt"}));
  EXPECT_EQ(loaded[0]["filename"], "a.csv");
  EXPECT_EQ(loaded[0]["uploadedAt"].get<std::string>().back(), 'Z');

  // Writing the list back unchanged parses nothing; switching a flag changes only the flag.
  loaded[1]["enabled"] = false;
  save_sources(inputs(loaded));
  EXPECT_EQ(ledger_->parses, 2);
  EXPECT_EQ(ledger_rows("local", "b"), 1);
  auto active = active_sources();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["label"], "a");

  // A record without `enabled` enables; changed content re-parses; a changed kind alone is ignored.
  Json b = loaded[1];
  b.erase("enabled");
  Json a = rec("a", "x\ny\n", "revolut");
  add_sources({a, b});
  EXPECT_EQ(ledger_->parses, 2);
  EXPECT_EQ(load_sources()[0]["kind"], "degiro");
  EXPECT_EQ(load_sources()[1]["enabled"], true);
  add_sources({rec("a", "x\ny\nw\n", "revolut")});
  EXPECT_EQ(ledger_->parses, 3);
  EXPECT_EQ(ledger_rows("local", "a"), 3);
  EXPECT_EQ(load_sources()[0]["kind"], "revolut");

  // The later of two records with one label wins, once; pruning deletes the others with their rows.
  save_sources({rec("b", "1\n"), rec("b", "1\n2\n")});
  auto after = load_sources();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["content"], "1\n2\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);

  save_sources({});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(Sources, ParseFailuresAreLoggedAndStoredWithoutRows) {
  add_sources({rec("a", "x\n")});
  auto logs = app::logging::capture();
  add_sources({rec("a", "BAD\n"), rec("n", "BAD too\n")});
  EXPECT_EQ(ledger_rows("local", "a"), 0);
  EXPECT_EQ(ledger_rows("local", "n"), 0);
  EXPECT_EQ(load_sources().size(), 2u);
  EXPECT_NE(logs->text().find("[sources] a: parse failed \u2014 malformed degiro statement"), std::string::npos);

  // Given records are stored without a parse, even an empty list.
  const int parses = ledger_->parses;
  add_sources({SourceInput(rec("pre", "x\ny\n"), std::make_shared<LineBatch>(std::vector<std::string>{"one"})),
               SourceInput(rec("none", "x\n"), nullptr)});
  EXPECT_EQ(ledger_->parses, parses);
  EXPECT_EQ(ledger_rows("local", "pre"), 1);
  EXPECT_EQ(ledger_rows("local", "none"), 0);
}

TEST_F(Sources, AnErrorRollsTheWholeWriteBack) {
  add_sources({rec("a", "x\n")});
  EXPECT_THROW(add_sources({Json{{"kind", "degiro"}, {"content", "y"}}}), std::out_of_range);
  // The second record (new, no kind) fails after the first was changed: nothing of the call stays.
  EXPECT_ANY_THROW(add_sources({rec("a", "changed\n"), Json{{"label", "new"}, {"content", "q"}}}));
  auto loaded = load_sources();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["content"], "x\n");
  EXPECT_EQ(ledger_rows("local", "a"), 1);
}

TEST_F(Sources, DefaultFilesAreOfferedAndReadButNoOtherPath) {
  const auto& defaults = DEFAULT_SOURCES();
  qvtest::write_file(defaults[0].path, "\xEF\xBB\xBFh1,h2\r\nv\xff,2\rlast");
  auto offered = load_sources();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].dump(), Json({{"path", defaults[0].path}, {"kind", "degiro"}, {"label", "degiro"},
                                      {"enabled", true}})
                                   .dump());
  {
    set_ephemeral_hook([] { return true; });
    EXPECT_TRUE(load_sources().empty()) << "the hosted server offers no files";
    set_ephemeral_hook([] { return false; });
  }

  // A path that is not one of the built-in files is never read.
  const auto outside = dir_->path() / "secret.txt";
  qvtest::write_file(outside, "private");
  auto logs = app::logging::capture();
  save_sources({offered[0], Json{{"label", "x"}, {"kind", "degiro"}, {"path", outside.string()}},
                Json{{"label", "y"}, {"kind", "degiro"}}});
  EXPECT_NE(logs->text().find("[sources] x: unreadable " + outside.string() + " \u2014 skipped"), std::string::npos);
  EXPECT_NE(logs->text().find("[sources] y: unreadable None \u2014 skipped"), std::string::npos);

  auto stored = load_sources();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["filename"], "transactions_degiro.csv");
  EXPECT_EQ(stored[0]["content"], "h1,h2\nv\xEF\xBF\xBD,2\nlast");
  EXPECT_EQ(ledger_rows("local", "degiro"), 3);

  // Once anything is stored, the files are no longer offered.
  qvtest::write_file(defaults[1].path, "r");
  EXPECT_EQ(load_sources().size(), 1u);
}

TEST_F(Sources, AssetGroupsFollowAsSyntheticSourcesAndWritesIgnoreThem) {
  set_ephemeral_hook([] { return true; });
  save_manual_assets({Json{{"name", "Flat"}, {"date", "2025-01-01"}, {"price", 1}, {"group", "Pension"}},
                      Json{{"name", "Car"}, {"date", "2025-01-01"}, {"price", 2}},
                      Json{{"name", "Gold"}, {"date", "2025-01-01"}, {"price", 3}, {"group", "Pension"}}});
  save_market_assets({Json{{"symbol", "VWCE"}, {"quantity", 1}, {"date", "2025-01-01"}, {"price", 100}}});
  add_sources({rec("s", "x\n")});
  auto all = load_sources();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["label"], "s");
  EXPECT_EQ(all[1]["label"], "group:Pension");
  EXPECT_EQ(all[2]["label"], "group:Other assets 1");
  EXPECT_EQ(all[3]["label"], "group:Market-priced 1");
  EXPECT_EQ(all[3]["kind"], "market");
  Json group = Json::parse(all[1]["content"].get<std::string>());
  EXPECT_EQ(group.size(), 2u);
  EXPECT_EQ(group[1]["name"], "Gold");

  save_sources(inputs(all));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);
  EXPECT_EQ(load_sources().size(), 4u);
}

TEST_F(Sources, DetectKindAsksTheFormatRegistry) {
  EXPECT_EQ(detect_kind("Date,Time,Product"), std::nullopt);
  set_format_detect([](std::string_view line) -> std::optional<std::string> {
    if (line.rfind("Date,Time", 0) == 0) return "degiro";
    return std::nullopt;
  });
  EXPECT_EQ(detect_kind("Date,Time,Product"), "degiro");
  EXPECT_EQ(detect_kind("nothing"), std::nullopt);
  set_format_detect({});
}

}  // namespace
}  // namespace storetest
