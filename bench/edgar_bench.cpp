// Filing text extraction on a large ordinary filing and on hostile markup, Form 4 parsing, and the
// results-filing selections over a full recent-filings block.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/filings/edgar.hpp"
#include "app/filings/insiders.hpp"

namespace {

std::string ordinary_filing(std::size_t bytes) {
  std::string out = "<html><head><title>Q1 results</title><style>p{margin:0}</style></head><body>";
  const std::string para =
      "<p style=\"font-family:Times\">Net revenue was $1,234&nbsp;million, up 12&#37; year over year &mdash; "
      "driven by <b>services</b> and <i>devices</i>.</p>\n<table><tr><td>Revenue</td><td>1,234</td></tr>"
      "<tr><td>Operating income</td><td>&#36;321</td></tr></table><div><br/>Outlook &amp; guidance</div>\n";
  while (out.size() < bytes) out += para;
  return out + "</body></html>";
}

void BM_ExtractTextFiling10MB(benchmark::State& state) {
  const std::string doc = ordinary_filing(10u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(app::edgar::extract_text(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExtractTextFiling10MB)->Unit(benchmark::kMillisecond);

std::string hostile(int kind, std::size_t bytes) {
  std::string out;
  switch (kind) {
    case 0:  // an unclosed script before a long tail of openings
      out = "<script>";
      while (out.size() < bytes) out += "<script <style <title ";
      break;
    case 1:  // a long run of "<" without ">"
      out.assign(bytes, '<');
      break;
    case 2:  // references that never match
      while (out.size() < bytes) out += "&CounterClockwiseContourIntegralx&#99999999999;";
      break;
    default:  // deep nesting
      while (out.size() < bytes) out += "<div><ix:header><b>";
      break;
  }
  return out;
}

void BM_ExtractTextHostile4MB(benchmark::State& state) {
  const std::string doc = hostile(static_cast<int>(state.range(0)), 4u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(app::edgar::extract_text(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExtractTextHostile4MB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ParseForm4_1MB(benchmark::State& state) {
  std::string doc =
      "<?xml version=\"1.0\"?><ownershipDocument><reportingOwner><reportingOwnerId><rptOwnerName>Doe Jane</rptOwnerName>"
      "</reportingOwnerId><reportingOwnerRelationship><isDirector>1</isDirector></reportingOwnerRelationship></reportingOwner>"
      "<nonDerivativeTable>";
  while (doc.size() < (1u << 20)) {
    doc += "<nonDerivativeTransaction><transactionDate><value>2024-05-01</value></transactionDate><transactionCoding>"
           "<transactionCode>S</transactionCode></transactionCoding><transactionAmounts><transactionShares><value>1500"
           "</value></transactionShares><transactionPricePerShare><value>187.25</value></transactionPricePerShare>"
           "</transactionAmounts></nonDerivativeTransaction>";
  }
  doc += "</nonDerivativeTable></ownershipDocument>";
  for (auto _ : state) benchmark::DoNotOptimize(app::insiders::parse_form4(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseForm4_1MB)->Unit(benchmark::kMillisecond);

nlohmann::ordered_json recent_block(int rows) {
  nlohmann::ordered_json r = {{"accessionNumber", nlohmann::ordered_json::array()}, {"filingDate", nlohmann::ordered_json::array()},
                              {"reportDate", nlohmann::ordered_json::array()},      {"form", nlohmann::ordered_json::array()},
                              {"items", nlohmann::ordered_json::array()},           {"primaryDocument", nlohmann::ordered_json::array()}};
  const char* forms[] = {"4", "8-K", "10-Q", "4", "6-K", "4", "10-K", "SC 13G"};
  for (int i = 0; i < rows; ++i) {
    const int day = 28 - i % 28, month = 12 - (i / 28) % 12, year = 2024 - i / 336;
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
    r["accessionNumber"].push_back("0000320193-24-" + std::to_string(100000 + i));
    r["filingDate"].push_back(date);
    r["reportDate"].push_back("");
    r["form"].push_back(forms[i % 8]);
    r["items"].push_back(i % 8 == 1 ? "2.02,9.01" : "");
    r["primaryDocument"].push_back("doc.htm");
  }
  return r;
}

void BM_Selections1000Rows(benchmark::State& state) {
  const auto recent = recent_block(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::edgar::select_filing(recent, "2024-06-15"));
    benchmark::DoNotOptimize(app::edgar::select_latest_results(recent));
    benchmark::DoNotOptimize(app::edgar::select_results_since(recent, "2023-01-01"));
    benchmark::DoNotOptimize(app::edgar::select_periodic(recent, 8));
  }
}
BENCHMARK(BM_Selections1000Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
