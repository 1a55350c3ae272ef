#pragma once
// Hand-written SEC company-facts documents: facts added by taxonomy, tag and unit.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/refdata/historical_data.hpp"

namespace refdatatest {

using Json = nlohmann::ordered_json;

// One fact entry; an empty `start` leaves the member out (a value at an instant).
inline Json fact(const std::string& start, const std::string& end, Json val, const std::string& filed,
                 const std::string& accn = "", const std::string& form = "10-Q") {
  Json f = Json::object();
  if (!start.empty()) f["start"] = start;
  f["end"] = end;
  f["val"] = std::move(val);
  if (!accn.empty()) f["accn"] = accn;
  f["form"] = form;
  f["filed"] = filed;
  return f;
}

class Facts {
 public:
  Facts& add(const std::string& taxonomy, const std::string& tag, const std::string& unit, Json entry) {
    doc_["facts"][taxonomy][tag]["units"][unit].push_back(std::move(entry));
    return *this;
  }
  Facts& usd(const std::string& tag, Json entry) { return add("us-gaap", tag, "USD", std::move(entry)); }
  const Json& doc() const { return doc_; }

 private:
  Json doc_ = Json{{"cik", 1234}, {"entityName", "Example"}, {"facts", Json::object()}};
};

}  // namespace refdatatest
