#pragma once
// The registry of connectors: one connector object per supported service, keyed by its id, in the
// fixed order kraken, binance, coinbase, coinmate, trading212, ibkr_flex. Start-up fills it once
// (`register_all`) before any route reads it; afterwards it is only read, from any thread. A
// connector that fails while being made is left out with one warning, so one broken connector
// never takes the others down. The frame's names (Connector, ConnectorError, CredField,
// FetchResult, Progress, no_progress, IMPORT_MODES) come with this header.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "app/connectors/base.hpp"

namespace app::connectors {

// Connectors in registration order, looked up by id.
class Registry {
 public:
  using Item = std::shared_ptr<const Connector>;
  // A later connector with the same id replaces the earlier one in its place.
  void add(Item connector);
  const Connector* find(std::string_view id) const;
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

// Makes one module's connector; it may throw.
using Factory = std::function<std::shared_ptr<const Connector>()>;
// The module list in registry order; a module not built into this release has no factory.
const std::vector<std::pair<std::string, Factory>>& MODULES();

// Makes every connector of `modules` in order; a factory that throws is logged at warning level
// ("[connectors] <module> unavailable: <type>: <text>") and skipped.
Registry build_registry(const std::vector<std::pair<std::string, Factory>>& modules);

// Fills REGISTRY from MODULES(); later calls do nothing.
void register_all();
const Registry& REGISTRY();

// The registered connector of that id (exact match), or ConnectorError "No native connector for
// '<exchange>'.".
const Connector& get(std::string_view exchange);

// The "app.connectors" logger.
std::shared_ptr<spdlog::logger> logger();

}  // namespace app::connectors
