#include "app/connectors/connectors.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

#include "app/connectors/binance.hpp"
#include "app/connectors/coinbase.hpp"
#include "app/connectors/coinmate.hpp"
#include "app/connectors/ibkr_flex.hpp"
#include "app/connectors/kraken.hpp"
#include "app/connectors/trading212.hpp"
#include "app/core/logging.hpp"

namespace app::connectors {
namespace {

std::once_flag filled;
Registry& registry() {
  static Registry r;
  return r;
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

void Registry::add(Item connector) {
  for (auto& item : items_)
    if (item->id == connector->id) {
      item = std::move(connector);
      return;
    }
  items_.push_back(std::move(connector));
}

const Connector* Registry::find(std::string_view id) const {
  for (const auto& item : items_)
    if (item->id == id) return item.get();
  return nullptr;
}

const std::vector<std::pair<std::string, Factory>>& MODULES() {
  static const std::vector<std::pair<std::string, Factory>> modules{
      {"kraken", kraken::CONNECTOR}, {"binance", binance::CONNECTOR},    {"coinbase", coinbase::CONNECTOR},
      {"coinmate", coinmate::CONNECTOR},{"trading212", trading212::CONNECTOR}, {"ibkr_flex", ibkr_flex::CONNECTOR},
  };
  return modules;
}

Registry build_registry(const std::vector<std::pair<std::string, Factory>>& modules) {
  Registry out;
  for (const auto& [name, factory] : modules) {
    if (!factory) continue;
    try {
      auto connector = factory();
      if (!connector) throw std::runtime_error("no CONNECTOR");
      out.add(std::move(connector));
    } catch (const std::exception& e) {
      logger()->warn("[connectors] {} unavailable: {}: {}", name, type_name(typeid(e)), e.what());
    }
  }
  return out;
}

void register_all() {
  std::call_once(filled, [] { registry() = build_registry(MODULES()); });
}

const Registry& REGISTRY() { return registry(); }

const Connector& get(std::string_view exchange) {
  if (const Connector* c = registry().find(exchange)) return *c;
  throw ConnectorError("No native connector for '" + std::string(exchange) + "'.");
}

std::shared_ptr<spdlog::logger> logger() { return logging::get("app.connectors"); }

}  // namespace app::connectors
