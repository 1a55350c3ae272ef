#include "app/routers/divuruvav_api.hpp"

namespace app::routers::divuruvav_api {

web::Router router() {
  web::Router r;
  add_summary_routes(r);
  add_history_routes(r);
  return r;
}

}  // namespace app::routers::divuruvav_api
