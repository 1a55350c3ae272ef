#include "app/routers/divuruvav_api.hpp"

#include "app/routers/divuruvav_benchmarks.hpp"
#include "app/routers/divuruvav_simulate.hpp"
#include "app/routers/divuruvav_trades.hpp"

namespace app::routers::divuruvav_api {

web::Router router() {
  web::Router r;
  add_summary_routes(r);
  add_history_routes(r);
  add_dca_routes(r);
  add_trade_routes(r);
  add_benchmark_routes(r);
  add_custom_benchmark_routes(r);
  add_quote_routes(r);
  add_whatif_routes(r);
  return r;
}

}  // namespace app::routers::divuruvav_api
