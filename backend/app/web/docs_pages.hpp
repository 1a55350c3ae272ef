#pragma once
// The two self-contained documentation pages (no script or style from elsewhere): an interactive
// list of operations that can be tried from the page, and a reading view of the same description.
// The interactive page's authorize step takes a value for each "apiKey" header scheme of the
// description and sends it with every try; the value stays in the page (never stored).
#include <string>

namespace app::web {

std::string docs_page(const std::string& title, const std::string& openapi_url);
std::string redoc_page(const std::string& title, const std::string& openapi_url);

}  // namespace app::web
