// The company-facts cache over a fake filings client and a temporary cache folder: memory, file
// and download tiers, stale files as fallback, the ten-minute retry, and the bound of 128.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/market/foundation.hpp"
#include "app/refdata/historical_data.hpp"
#include "market/market_fixture.hpp"

namespace {

using namespace app::historical_data;
using Json = nlohmann::ordered_json;

const std::string DOC = R"({"cik": 1234, "facts": {"us-gaap": {"Revenues": {"units": {"USD": []}}}}})";

class CompanyFactsTest : public markettest::MarketTest {
 protected:
  CompanyFactsTest() {
    _clear_state();
    EdgarSeam seam;
    seam.cik_for = [this](const std::string& s) -> std::optional<std::int64_t> {
      if (s.rfind("C", 0) == 0) return std::stoll(s.substr(1));
      return std::nullopt;
    };
    seam.get = [this](const std::string& path) {
      paths.push_back(path);
      if (failing) throw std::runtime_error("HTTP Error 503");
      return body;
    };
    set_edgar(seam);
  }
  ~CompanyFactsTest() override {
    set_edgar({});
    _clear_state();
  }

  void write_file(std::int64_t cik, const std::string& text) {
    std::ofstream(_facts_file(cik)) << text;
  }
  std::string envelope(const std::string& ts, const std::string& data = DOC) {
    return "{\"ts\": " + ts + ", \"data\": " + data + "}";
  }
  std::string now_minus(double s) { return std::to_string(app::market::now_seconds() - s); }

  std::vector<std::string> paths;
  std::string body = DOC;
  bool failing = false;
};

TEST_F(CompanyFactsTest, NoNumberTouchesNothing) {
  EXPECT_TRUE(company_facts("AAPL")->empty());
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(_fact_cache_size(), 0u);
  set_edgar({});
  EXPECT_TRUE(company_facts("C1")->empty()) << "no filings client: no number";
}

TEST_F(CompanyFactsTest, ADownloadIsKeptInMemoryAndOnDisk) {
  const Document d = company_facts("C1234");
  EXPECT_EQ((*d)["cik"], 1234);
  ASSERT_EQ(paths, (std::vector<std::string>{"/api/xbrl/companyfacts/CIK0000001234.json"}));
  EXPECT_EQ(company_facts("C1234").get(), d.get()) << "the same shared document";
  EXPECT_EQ(paths.size(), 1u);
  std::ifstream in(_facts_file(1234));
  const Json env = Json::parse(in);
  EXPECT_DOUBLE_EQ(env["ts"].get<double>(), app::market::now_seconds());
  EXPECT_EQ(env["data"], Json::parse(DOC));
  // A day later it is fetched again.
  advance_seconds(_FACT_TTL);
  company_facts("C1234");
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(CompanyFactsTest, AFreshFileIsServedUntilItsOwnDayEnds) {
  write_file(7, envelope(now_minus(23 * 3600)));
  EXPECT_EQ((*company_facts("C7"))["cik"], 1234);
  EXPECT_TRUE(paths.empty());
  advance_seconds(3599);
  company_facts("C7");
  EXPECT_TRUE(paths.empty());
  advance_seconds(2);
  company_facts("C7");
  EXPECT_EQ(paths.size(), 1u);
}

TEST_F(CompanyFactsTest, UnusableFilesAndFailedDownloads) {
  struct Case {
    const char* name;
    std::string file;
    bool download_fails;
    std::string answer_body;
    bool want_doc;
  };
  const std::vector<Case> cases{
      {"NaN time stamp ignored entirely", envelope("NaN"), true, DOC, false},
      {"infinite time stamp", envelope("Infinity"), true, DOC, false},
      {"no facts object", envelope(now_minus(10), R"({"cik": 1})"), true, DOC, false},
      {"not an object", "[1, 2]", true, DOC, false},
      {"broken JSON", "{\"ts\": ", true, DOC, false},
      {"no time stamp: fallback only", "{\"data\": " + DOC + "}", true, DOC, true},
      {"stale file, answer without facts", envelope(now_minus(2 * 86400)), false, R"({"cik": 5})", true},
  };
  std::int64_t cik = 100;
  for (const auto& c : cases) {
    ++cik;
    write_file(cik, c.file);
    failing = c.download_fails;
    body = c.answer_body;
    paths.clear();
    const Document d = company_facts("C" + std::to_string(cik));
    EXPECT_EQ(paths.size(), 1u) << c.name;
    EXPECT_EQ(d->contains("facts"), c.want_doc) << c.name;
    std::ifstream in(_facts_file(cik));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file) << c.name << ": file left as it was";
  }
}

TEST_F(CompanyFactsTest, AFailedDownloadIsRetriedAfterTenMinutes) {
  failing = true;
  write_file(9, "{\"data\": " + DOC + "}");
  EXPECT_TRUE(company_facts("C9")->contains("facts"));
  advance_seconds(599);
  EXPECT_TRUE(company_facts("C9")->contains("facts"));
  EXPECT_EQ(paths.size(), 1u);
  advance_seconds(2);
  failing = false;
  company_facts("C9");
  EXPECT_EQ(paths.size(), 2u);
  // An oversized answer counts as a failed download.
  body = std::string(_FACT_BYTES_MAX + 1, ' ');
  advance_seconds(_FACT_TTL);
  EXPECT_EQ(company_facts("C9")->at("cik"), 1234) << "the file's document stays the answer";
}

TEST_F(CompanyFactsTest, TheMemoryHolds128AfterADownload) {
  for (std::int64_t cik = 1; cik <= 128; ++cik) company_facts("C" + std::to_string(cik));
  EXPECT_EQ(_fact_cache_size(), 128u);
  // Renewing the first keeps its place; a 129th served from a fresh file evicts nothing.
  advance_seconds(_FACT_TTL);
  company_facts("C1");
  write_file(500, envelope(now_minus(10)));
  company_facts("C500");
  EXPECT_EQ(_fact_cache_size(), 129u);
  EXPECT_TRUE(_fact_cache_has(1));
  // The next download attempt trims from the first inserted: 1, then 2.
  company_facts("C600");
  EXPECT_EQ(_fact_cache_size(), 128u);
  EXPECT_FALSE(_fact_cache_has(1));
  EXPECT_FALSE(_fact_cache_has(2));
  EXPECT_TRUE(_fact_cache_has(500));
}

}  // namespace

namespace {

TEST(FactsReader, ReadsWhatTheCacheFileHolds) {
  using app::historical_data::_read_facts_json;
  const Json j = _read_facts_json(
      R"( {"a": 1, "b": [1.5, -2, 1e3, NaN, -Infinity], "c": "x\u00e9\ud83d\ude00\n", "a": 2, "d": {}, "e": [], "f": null} )");
  EXPECT_EQ(j.dump(), R"({"a":2,"b":[1.5,-2,1000.0,null,null],"c":"xé😀\n","d":{},"e":[],"f":null})");
  EXPECT_TRUE(j["b"][1].is_number_integer());
  EXPECT_TRUE(j["b"][2].is_number_float());
  EXPECT_TRUE(std::isnan(j["b"][3].get<double>()));
  EXPECT_EQ(_read_facts_json(R"("\ud800")").get<std::string>(), "\uFFFD");
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"a\x01\"", "tru", "{} x", "\"\\q\""})
    EXPECT_THROW(_read_facts_json(bad), std::invalid_argument) << bad;
  EXPECT_THROW(_read_facts_json(std::string(1001, '[') + std::string(1001, ']')), std::invalid_argument);
  EXPECT_NO_THROW(_read_facts_json(std::string(1000, '[') + std::string(1000, ']')));
}

}  // namespace
