// The prompt store and the text vault.
#include <gtest/gtest.h>

#include <set>

#include "app/compat/json.hpp"
#include "app/prompts/prompts.hpp"
#include "app/prompts/vault.hpp"
#include "app/prompts_plain/texts.hpp"
#include "app/compat/regex.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {
namespace {

using app::prompts::Params;
namespace prompts = app::prompts;

// Every prompt key the features ask for, with the parameters its call passes.
const std::map<std::string, std::vector<std::string>>& SLOTS() {
  static const std::map<std::string, std::vector<std::string>> slots = {
      {"ai_import.extract.user", {"what", "extra"}},
      {"assistant_ctx.chat_models_note.note", {"provider", "current", "fast"}},
      {"assistant_ctx.quick_action_intro", {"quick_sentinel"}},
      {"assistant_ctx.quick_action_prefetch", {"quick_sentinel", "max_calls"}},
      {"assistant_ctx.read_tools_names", {"names"}},
      {"assistant_ctx.actions_spec", {"valid_bases"}},
      {"assistant_ctx.ui_context_text.text_1", {"chart_from"}},
      {"assistant_ctx.ui_context_text.simple_view", {"cards"}},
      {"assistant_ctx.ui_context_text.as_of", {"as_of"}},
      {"assistant_ctx.ui_context_text.network", {"state", "ids"}},
      {"assistant_ctx.ui_context_text.looking_at", {"now"}},
      {"assistant_ctx.ui_context_text.looking_at_date", {"date", "readable", "on"}},
      {"assistant_ctx.ui_context_text.looking_at_filters", {"card", "filters"}},
      {"assistant_ctx.ui_context_text.on_screen", {"cards"}},
      {"assistant_ctx.social_context_text.text_2", {"handle", "stamp", "src"}},
      {"assistant_ctx.social_roster_text.text_3", {"pending", "pending_2"}},
      {"assistant_ctx.system_prose.text", {"base"}},
      {"assistant_ctx.divuruvav_context.note_1", {"base"}},
      {"assistant_ctx.divuruvav_context.benchmarks_note", {"base"}},
      {"assistant_ctx.notes_block.header", {"note"}},
      {"assistant_ctx.trades_section.note_1", {"base"}},
      {"briefings.system", {"today", "period"}},
      {"holding_categories.ensure.system", {"suggestions"}},
      {"newscache.summary_prompt.text", {"name", "symbol"}},
      {"reports.divuruvav_earnings_digest.text", {"season_window_days"}},
      {"reports.report_summary.text", {"form", "filing_date", "upper"}},
      {"reports.coverage_summary.text", {"upper", "date"}},
      {"reports.buy_advice_prompt.text_3", {"sell_amount", "base", "num_sells", "sell_min_order"}},
      {"reports.buy_advice_prompt.text_4", {"amount", "base", "isoformat", "num_buys", "min_order"}},
      {"reports.buy_advice_prompt.text_5", {"base"}},
      {"reports.stocks_smart_search.prompt", {"query"}},
      {"reports.divuruvav_smart_filter.text", {"what", "query"}},
  };
  return slots;
}

Params params_for(const std::string& key) {
  Params p;
  auto it = SLOTS().find(key);
  if (it != SLOTS().end())
    for (const auto& name : it->second) p[name] = "<" + name + ">";
  return p;
}

std::set<std::string> slots_in(const std::string& text) {
  std::set<std::string> out;
  static const app::compat::regex::Regex slot(R"(\{\{([A-Za-z_][A-Za-z0-9_]*)\}\})");
  for (const auto& m : slot.finditer(text)) out.insert(std::string(m.group(1)));
  return out;
}

class PromptsTest : public LlmTest {
 protected:
  // A plain table of the test's own.
  void use(prompts::Texts texts) {
    texts_ = std::move(texts);
    prompts::install_plain_texts(&texts_);
  }
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  prompts::Texts texts_;
};

TEST_F(PromptsTest, RenderingTable) {
  use({{"K", "Hello {{who}}"}, {"twice", "{{x}} and {{x}}"}, {"plain", "No slots."}, {"two", "{{a}} {{b}}"},
       {"spaced", "{{ who }}"}, {"triple", "{{{who}}}"}, {"num", "n={{n}}"}, {"briefings.system", "{{today}}"}});
  struct Case {
    std::string key;
    Params params;
    std::string want;  // the text, or the error's message
  };
  const std::vector<Case> cases = {
      {"K", {{"who", "Ann"}}, "Hello Ann"},
      {"twice", {{"x", "1"}}, "1 and 1"},
      {"plain", {}, "No slots."},
      {"plain", {{"x", 1}}, "prompt 'plain': parameters it has no slot for: ['x']"},
      {"two", {}, "prompt 'two': no value for {{a}}"},
      {"two", {{"b", 1}, {"z", 2}}, "prompt 'two': no value for {{a}}"},
      {"spaced", {{"who", "x"}}, "prompt 'spaced': parameters it has no slot for: ['who']"},
      {"triple", {{"who", "Ann"}}, "{Ann}"},
      {"K", {{"who", "{{other}}"}, {"other", "x"}}, "prompt 'K': parameters it has no slot for: ['other']"},
      {"num", {{"n", 3}}, "n=3"},
      {"num", {{"n", -12}}, "n=-12"},
      {"briefings.system", {}, "prompt 'briefings.system': no value for {{today}}"},
      {"nope", {}, "unknown prompt 'nope'"},
      {"plain", {{"b", 1}, {"a", 2}}, "prompt 'plain': parameters it has no slot for: ['a', 'b']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string got;
    try {
      got = prompts::get(c.key, c.params);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_THROW(prompts::get("plain", {{"x", 1}}), prompts::PromptArgumentError);
  EXPECT_THROW(prompts::get("two"), prompts::UnknownPrompt);
}

TEST_F(PromptsTest, WithoutTextsEveryLookupNamesTheVault) {
  const std::string want =
      "no prompt texts: app.prompts_plain is not in this build and no vault was found (QV_TEXT_VAULT / QV_ROOT/app/texts.vault)";
  EXPECT_EQ(error_of([] { prompts::get("briefings.system", {{"today", 1}, {"period", 2}}); }), want);
  EXPECT_EQ(error_of([] { prompts::keys(); }), want);
  ScopedEnv empty("QV_TEXT_VAULT", "");
  EXPECT_EQ(prompts::vault_path(), (test_root() / "app" / "texts.vault").string());
}

TEST_F(PromptsTest, VaultRoundTripTamperingAndForeignMaterial) {
  const prompts::Texts texts = {{"b.key", "Zwei {{x}} \u00fcber \u20ac"}, {"a.key", "One"}, {"c.key", "Three"}};
  const std::string blob = prompts::build_vault(texts);
  EXPECT_NE(blob, prompts::build_vault(texts));  // fresh nonces
  prompts::Vault vault(blob);
  for (const auto& [k, v] : texts) EXPECT_EQ(vault.decrypt(k), v);
  EXPECT_EQ(blob.find("key"), std::string::npos);  // no prompt key in the file
  EXPECT_EQ(blob.find(' '), std::string::npos);

  // Entries stand in the order of their prompt keys, not of their ids.
  Json doc = app::compat::json::loads(blob);
  std::vector<std::string> ids;
  for (auto it = doc["e"].begin(); it != doc["e"].end(); ++it) ids.push_back(it.key());
  const std::string k = prompts::_key();
  EXPECT_EQ(ids, (std::vector<std::string>{prompts::_entry_id("a.key", k), prompts::_entry_id("b.key", k),
                                           prompts::_entry_id("c.key", k)}));
  EXPECT_TRUE(app::compat::regex::Regex("[0-9a-f]{32}").fullmatch(ids[0]).has_value());
  EXPECT_NE(prompts::_entry_id("a.key", std::string(32, 'x')), ids[0]);

  EXPECT_EQ(prompts::build_vault({}), R"({"v":1,"e":{}})");
  EXPECT_EQ(prompts::build_vault({}).size(), 14u);
  EXPECT_EQ(error_of([] { prompts::Vault(R"({"v":1,"e":{}})").decrypt("x"); }), "unknown prompt 'x'");

  const std::string corrupt_b = "text vault: entry 'b.key' is corrupt or was built for a different binary";
  {
    Json swapped = doc;
    std::swap(swapped["e"][ids[0]]["c"], swapped["e"][ids[1]]["c"]);
    prompts::Vault v(app::compat::json::dumps(swapped));
    EXPECT_EQ(error_of([&] { v.decrypt("b.key"); }), corrupt_b);
    EXPECT_EQ(error_of([&] { v.decrypt("a.key"); }),
              "text vault: entry 'a.key' is corrupt or was built for a different binary");
  }
  {
    Json flipped = doc;
    std::string c = flipped["e"][ids[1]]["c"];
    c[0] = c[0] == 'A' ? 'B' : 'A';
    flipped["e"][ids[1]]["c"] = c;
    prompts::Vault v(app::compat::json::dumps(flipped));
    EXPECT_EQ(error_of([&] { v.decrypt("b.key"); }), corrupt_b);
    EXPECT_EQ(v.decrypt("c.key"), "Three");
  }
  {
    Json odd = doc;
    odd["e"][ids[0]]["n"] = "AAAAAAAAAAAAAAAAAAAAAA==";  // 16 bytes: no nonce of this format
    odd["e"][ids[2]]["c"] = "not base64!";
    prompts::Vault v(app::compat::json::dumps(odd));
    EXPECT_THROW(v.decrypt("a.key"), prompts::VaultFormatError);
    EXPECT_THROW(v.decrypt("c.key"), prompts::VaultFormatError);
    EXPECT_NE(error_of([&] { v.decrypt("a.key"); }).find("nonce"), std::string::npos);
  }
  // Foreign key material: the file opens, no key finds its entry.
  prompts::Vault foreign(prompts::detail::build_vault_with_key(texts, std::string(32, '\x07')));
  EXPECT_EQ(error_of([&] { foreign.decrypt("a.key"); }), "unknown prompt 'a.key'");

  for (const char* bad : {R"({"v":2,"e":{}})", R"({"e":{}})", R"({"v":1,"e":[]})", R"([1])", R"({"v":true,"e":{}})"})
    EXPECT_EQ(error_of([&] { prompts::Vault v(bad); }), "text vault: unknown format") << bad;
  EXPECT_THROW(prompts::Vault("{not json"), app::compat::json::JsonError);
}

TEST_F(PromptsTest, StoreOpensEachPathOnceAndPrefersTheVault) {
  qvtest::TempDir d;
  const auto path = d.path() / "texts.vault";
  ScopedEnv env("QV_TEXT_VAULT", path.c_str());
  use({{"k", "plain {{x}}"}, {"only.plain", "p"}});
  // No file: the plain table serves, and that absence is remembered until reset().
  EXPECT_EQ(prompts::get("k", {{"x", 1}}), "plain 1");
  qvtest::write_file(path, prompts::build_vault({{"k", "vault {{x}}"}}));
  EXPECT_EQ(prompts::get("k", {{"x", 1}}), "plain 1");
  prompts::reset();
  EXPECT_EQ(prompts::get("k", {{"x", 1}}), "vault 1");
  EXPECT_EQ(error_of([] { prompts::get("only.plain"); }), "unknown prompt 'only.plain'");
  // A broken file is not remembered: each lookup reads it again.
  prompts::reset();
  qvtest::write_file(path, R"({"v":9})");
  EXPECT_EQ(error_of([] { prompts::get("k", {{"x", 1}}); }), "text vault: unknown format");
  qvtest::write_file(path, prompts::build_vault({{"k", "mended {{x}}"}}));
  EXPECT_EQ(prompts::get("k", {{"x", 1}}), "mended 1");
  EXPECT_EQ(prompts::keys(), (std::vector<std::string>{"k", "only.plain"}));
}

TEST_F(PromptsTest, PlainTableHasEveryKeyWithExactlyItsSlots) {
  const auto& texts = app::prompts_plain::TEXTS;
  EXPECT_EQ(texts.size(), 102u);
  for (const auto& [key, text] : texts) {
    SCOPED_TRACE(key);
    std::set<std::string> want;
    if (auto it = SLOTS().find(key); it != SLOTS().end()) want = {it->second.begin(), it->second.end()};
    EXPECT_EQ(slots_in(text), want);
    EXPECT_TRUE(app::compat::regex::Regex(R"([a-z0-9_]+(\.[a-z0-9_]+)+)").fullmatch(key).has_value());
  }
  for (const auto& [key, _] : SLOTS()) EXPECT_TRUE(texts.count(key)) << key;
  for (const char* member : {"\"platform\"", "\"kind\"", "\"asOf\"", "\"currency\"", "\"rows\""})
    EXPECT_NE(texts.at("ai_import.extract.system").find(member), std::string::npos) << member;
}

TEST_F(PromptsTest, EveryKeyRendersFromTheBundlesVaultWithoutThePlainTable) {
  const auto bundle_vault = qvtest::bundle_dir() / "app" / "texts.vault";
  ASSERT_TRUE(std::filesystem::exists(bundle_vault));
  ScopedEnv env("QV_TEXT_VAULT", bundle_vault.c_str());
  const std::string file = qvtest::read_file(bundle_vault);
  for (const auto& [key, text] : app::prompts_plain::TEXTS) {
    SCOPED_TRACE(key);
    EXPECT_EQ(file.find(key), std::string::npos);  // the vault file holds no key name
    EXPECT_EQ(prompts::get(key, params_for(key)), prompts::_render(key, text, params_for(key)));
  }
}

}  // namespace
}  // namespace llmtest
