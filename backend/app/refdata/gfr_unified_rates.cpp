#include "app/refdata/gfr_unified_rates.hpp"

namespace app::gfr_unified_rates {

namespace {

Table table(const char* instruction, const char* issued, const char* path,
            std::map<std::string, std::pair<int, double>, std::less<>> quoted) {
  return Table{instruction, issued, std::string(SITE) + path, std::move(quoted)};
}

}  // namespace

// The figures each instruction publishes for these codes (EUR, USD, JPY per 100, IDR per 1000,
// TRY, and the HRK, RUB and XDR rates of the years given); the instructions' other codes are not
// carried yet.
const std::map<int, Table>& TABLES() {
  static const std::map<int, Table> tables{
      {2015, table("GFŘ-D-25", "2016-01-04", "/assets/cs/prilohy/d-zakony/Pokyn_GFR_D-25.pdf",
                   {{"EUR", {1, 27.27}}, {"USD", {1, 24.69}}, {"JPY", {100, 20.41}}, {"IDR", {1000, 1.84}},
                    {"TRY", {1, 9.01}}})},
      {2016, table("GFŘ-D-31", "2017-01-02", "/assets/cs/prilohy/fs-financni-sprava-cr/Pokyn_GFR_D-31.pdf",
                   {{"EUR", {1, 27.04}}, {"USD", {1, 24.53}}, {"JPY", {100, 22.50}}, {"IDR", {1000, 1.84}},
                    {"TRY", {1, 8.11}}})},
      {2017, table("GFŘ-D-36", "2018-01-02", "/assets/cs/prilohy/d-zakony/Pokyn_GFR-D-36.pdf",
                   {{"EUR", {1, 26.29}}, {"USD", {1, 23.18}}, {"JPY", {100, 20.71}}, {"IDR", {1000, 1.73}},
                    {"TRY", {1, 6.38}}})},
      {2018, table("GFŘ-D-40", "2019-01-17", "/assets/cs/prilohy/de-legislativa/Pokyn_GFR-D-40.pdf",
                   {{"EUR", {1, 25.68}}, {"USD", {1, 21.78}}, {"JPY", {100, 19.75}}, {"IDR", {1000, 1.53}},
                    {"TRY", {1, 4.62}}})},
      {2019, table("GFŘ-D-42", "2020-01-08", "/assets/cs/prilohy/de-legislativa/Pokyn_GFR-D-42.pdf",
                   {{"EUR", {1, 25.66}}, {"USD", {1, 22.93}}, {"JPY", {100, 21.05}}, {"IDR", {1000, 1.62}},
                    {"TRY", {1, 4.04}}})},
      {2020, table("GFŘ-D-49", "2021-01-05", "/assets/cs/prilohy/d-seznam-dani/Pokyn_GFR-D-49.pdf",
                   {{"EUR", {1, 26.50}}, {"USD", {1, 23.14}}, {"JPY", {100, 21.76}}, {"IDR", {1000, 1.59}},
                    {"TRY", {1, 3.29}}, {"XDR", {1, 32.25}}})},
      {2021, table("GFŘ-D-54", "2022-01-06", "/assets/cs/prilohy/d-seznam-dani/Financni-zpravodaj_2022-c-01.pdf",
                   {{"EUR", {1, 25.65}}, {"USD", {1, 21.72}}, {"JPY", {100, 19.69}}, {"IDR", {1000, 1.52}},
                    {"TRY", {1, 2.44}}, {"RUB", {100, 29.40}}})},
      {2022, table("GFŘ-D-60", "2023-01-05",
                   "/assets/cs/prilohy/d-sprava-dani-a-poplatku/Pokyn_GFR-D-60_FZ_1-2023.pdf",
                   {{"EUR", {1, 24.54}}, {"USD", {1, 23.41}}, {"JPY", {100, 17.79}}, {"IDR", {1000, 1.57}},
                    {"TRY", {1, 1.42}}, {"HRK", {1, 3.25}}})},
      {2023, table("GFŘ-D-63", "2024-01-05", "/assets/cs/prilohy/d-sprava-dani-a-poplatku/Pokyn_GFR-D-63.pdf",
                   {{"EUR", {1, 23.97}}, {"USD", {1, 22.14}}, {"JPY", {100, 15.67}}, {"IDR", {1000, 1.46}},
                    {"TRY", {1, 0.94}}})},
      {2024, table("GFŘ-D-66", "2025-01-20", "/assets/cs/prilohy/d-sprava-dani-a-poplatku/Pokyn_GFR-D-66.pdf",
                   {{"EUR", {1, 25.16}}, {"USD", {1, 23.28}}, {"JPY", {100, 15.35}}, {"IDR", {1000, 1.47}},
                    {"TRY", {100, 70.48}}})},
      {2025, table("GFŘ-D-75", "2026-01-07",
                   "/assets/cs/prilohy/d-sprava-dani-a-poplatku/Pokyn_GFR_D-75_podpis.pdf",
                   {{"EUR", {1, 24.66}}, {"USD", {1, 21.84}}, {"JPY", {100, 14.59}}, {"IDR", {1000, 1.32}},
                    {"TRY", {100, 55.11}}})},
  };
  return tables;
}

std::optional<double> rate(std::string_view ccy, int year) {
  const auto& tables = TABLES();
  auto t = tables.find(year);
  if (t == tables.end()) return std::nullopt;
  auto q = t->second.quoted.find(ccy);
  if (q == t->second.quoted.end()) return std::nullopt;
  return q->second.second / static_cast<double>(q->second.first);
}

}  // namespace app::gfr_unified_rates
