#include "app/store/foundation.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/core/logging.hpp"
#include "app/core/paths.hpp"

namespace app::store {

namespace fs = std::filesystem;

const fs::path& ROOT() { return paths::root(); }

const fs::path& DATA_DIR() {
  static const fs::path dir = paths::data_dir();
  return dir;
}

const fs::path& DEMO_DIR() {
  static const fs::path dir = ROOT() / "transaction_data_synthetic";
  return dir;
}

const std::vector<DefaultSource>& DEFAULT_SOURCES() {
  static const std::vector<DefaultSource> list = {
      {(ROOT() / "transactions_degiro.csv").string(), "degiro", "degiro"},
      {(ROOT() / "transactions_revolut.csv").string(), "revolut", "revolut"},
  };
  return list;
}

const std::vector<DemoSource>& DEMO_SOURCES() {
  static const std::vector<DemoSource> list = {
      {"demo_degiro", "degiro", "degiro.csv"},
      {"demo_revolut", "revolut", "revolut.csv"},
      {"demo_kraken", "kraken", "kraken.csv"},
      {"demo_ibkr", "ibkr", "ibkr.csv"},
  };
  return list;
}

bool is_synthetic_kind(const std::string& kind) {
  return kind == SYNTHETIC_KINDS[0] || kind == SYNTHETIC_KINDS[1];
}

const std::vector<std::string>& VALID_BASES() {
  static const std::vector<std::string> list = {
      "USD", "EUR", "GBP", "JPY", "CHF", "CZK", "CAD", "AUD", "NZD", "SEK", "NOK", "DKK", "PLN", "HUF", "RON",
      "TRY", "CNY", "HKD", "SGD", "KRW", "INR", "BRL", "MXN", "ZAR", "ILS", "AED", "THB", "MYR", "IDR", "PHP"};
  return list;
}

bool is_valid_base(const std::string& code) {
  const auto& l = VALID_BASES();
  return std::find(l.begin(), l.end(), code) != l.end();
}

std::shared_ptr<spdlog::logger> log() { return app::logging::get("app.store"); }

}  // namespace app::store
