#include "fakes/fake_flex.hpp"

#include "app/connectors/ibkr_flex.hpp"

namespace qvtest {

FakeFlex::FakeFlex(std::string token) : token_(std::move(token)) {
  server_.route("GET", "/SendRequest", [this](const RecordedRequest& r) { return answer("SendRequest", r); });
  server_.route("GET", "/GetStatement", [this](const RecordedRequest& r) { return answer("GetStatement", r); });
  app::connectors::ibkr_flex::set_base_url(server_.base_url());
}

FakeFlex::~FakeFlex() { app::connectors::ibkr_flex::set_base_url(app::connectors::ibkr_flex::_BASE); }

void FakeFlex::script(const std::string& endpoint, Reply reply) {
  std::lock_guard l(mu_);
  scripts_[endpoint].push_back(std::move(reply));
}

std::string FakeFlex::envelope(const std::string& code, const std::string& message) {
  return "<FlexStatementResponse timestamp=\"15 January, 2024 09:30 AM EST\">\n<Status>Fail</Status>\n<ErrorCode>" +
         code + "</ErrorCode>\n<ErrorMessage>" + message + "</ErrorMessage>\n</FlexStatementResponse>\n";
}

std::map<std::string, std::string> FakeFlex::params(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  std::string_view q = r.query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

Reply FakeFlex::answer(const std::string& endpoint, const RecordedRequest& r) {
  std::lock_guard l(mu_);
  if (auto it = scripts_.find(endpoint); it != scripts_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  const auto p = params(r);
  const auto get = [&](const char* k) {
    auto it = p.find(k);
    return it == p.end() ? std::string() : it->second;
  };
  if (r.header("User-Agent") != "Java" || get("v") != "3")
    return Reply::text(envelope("1020", "Invalid request or unable to validate request."), 200, "text/xml");
  if (get("t") != token_) return Reply::text(envelope("1015", "Token is invalid."), 200, "text/xml");
  if (endpoint == "SendRequest") {
    const std::string where = url.empty() ? server_.base_url() + "/GetStatement" : url;
    return Reply::text("<FlexStatementResponse timestamp=\"15 January, 2024 09:30 AM EST\">\n<Status>Success</Status>\n"
                       "<ReferenceCode>" + std::string(REFERENCE) + "</ReferenceCode>\n<Url>" + where +
                           "</Url>\n</FlexStatementResponse>\n",
                       200, "text/xml");
  }
  if (get("q") != REFERENCE) return Reply::text(envelope("1017", "Reference code is invalid."), 200, "text/xml");
  if (generating > 0) {
    --generating;
    return Reply::text(envelope("1019", "Statement generation in progress. Please try again shortly."), 200,
                       "text/xml");
  }
  return Reply::text(statement, 200, "text/xml");
}

}  // namespace qvtest
