// The API as a front-end developer meets it in the running service: /openapi.json describes every
// route of the desktop's routers with its parameters and body and declares the launch header as
// an apiKey scheme; the inputs it declares are the ones the handlers read; and under /api/ an
// unknown path answers a JSON 404 and a method a route lacks a JSON 405 with Allow, even with a
// front end (and its own HTML 404 page) mounted at "/".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routers/asof_api.hpp"
#include "app/routers/divuruvav_api.hpp"
#include "app/routers/sources.hpp"
#include "startup/service.hpp"

namespace {

using namespace startuptest;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The service with a front end of its own, and the description it serves.
struct Running {
  Running() {
    fs::create_directories(bundle.path() / "frontend" / "dist");
    qvtest::write_file(bundle.path() / "frontend" / "dist" / "index.html", "<html>front end</html>");
    qvtest::write_file(bundle.path() / "frontend" / "dist" / "404.html", "<html>Not found</html>");
    svc = std::make_unique<Service>(bundle.exe(), dev_env(bundle, port));
    if (!svc->wait_listening(port)) return;
    const auto r = get(port, "/openapi.json");
    if (r.status == 200) doc = Json::parse(r.body);
  }
  Reply call(const std::string& method, const std::string& path, const std::string* body = nullptr) const {
    return startuptest::call(port, method, path, body, {DEV_SECRET_HEADER});
  }
  TempBundle bundle;
  unsigned short port = free_port();
  std::unique_ptr<Service> svc;
  Json doc;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) out.push_back(part);
  return out;
}

// A concrete path of a pattern: every parameter becomes "x1".
std::string concrete(const std::string& pattern) {
  std::string out;
  for (const auto& s : segments(pattern)) out += (out.empty() && s.empty() ? "" : "/") + (s.starts_with("{") ? "x1" : s);
  return out;
}

bool matches(const std::string& pattern, const std::string& path) {
  const auto p = segments(pattern), s = segments(path);
  if (p.size() != s.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (!p[i].starts_with("{") && p[i] != s[i]) return false;
  return true;
}

std::set<std::string> allow_set(const std::string& header) {
  std::set<std::string> out;
  std::stringstream in(header);
  for (std::string m; std::getline(in, m, ',');) {
    m.erase(0, m.find_first_not_of(' '));
    out.insert(m);
  }
  return out;
}

std::string detail_of(const Reply& r) {
  try {
    return Json::parse(r.body).at("detail").get<std::string>();
  } catch (...) {
    return "<" + r.body + ">";
  }
}

std::vector<app::web::Router> desktop_routers() {
  std::vector<app::web::Router> out;
  out.push_back(app::routers::divuruvav_api::router());
  out.push_back(app::routers::asof_api::router());
  out.push_back(app::routers::sources::router());
  return out;
}

TEST(ApiDescription, EveryRouteIsDescribedWithItsParametersAndBody) {
  Running s;
  ASSERT_FALSE(s.doc.is_null()) << s.svc->log();
  // The launch header, as OpenAPI tools expect it, required by every operation under /api/.
  EXPECT_EQ(s.doc["components"]["securitySchemes"]["launchHeader"]["type"], "apiKey");
  EXPECT_EQ(s.doc["components"]["securitySchemes"]["launchHeader"]["in"], "header");
  EXPECT_EQ(s.doc["components"]["securitySchemes"]["launchHeader"]["name"], "x-quorvella-desktop");
  EXPECT_TRUE(s.doc["paths"]["/api/session"].contains("get"));

  std::size_t operations = 0;
  for (const auto& router : desktop_routers()) {
    for (const auto& r : router.routes()) {
      if (!r->in_schema) continue;
      for (const auto& m : r->methods) {
        SCOPED_TRACE(m + " " + r->path);
        const Json& item = s.doc["paths"][r->path];
        ASSERT_TRUE(item.contains(lower(m)));
        const Json& op = item[lower(m)];
        ++operations;
        EXPECT_EQ(op["security"], Json::parse(R"([{"launchHeader": []}])"));
        std::set<std::pair<std::string, std::string>> listed;
        for (const auto& p : op.value("parameters", Json::array())) {
          listed.insert(std::make_pair(p["in"].get<std::string>(), p["name"].get<std::string>()));
          const Json& sch = p["schema"];
          EXPECT_TRUE(sch.contains("type") || sch.contains("enum") || sch.contains("anyOf")) << p.dump();
          if (p["in"] == "path") {
            EXPECT_EQ(p["required"], true) << p.dump();
          }
        }
        std::size_t expected = 0;
        for (const auto& t : r->tokens) {
          if (t.kind == 0) continue;
          ++expected;
          EXPECT_TRUE(listed.count({"path", t.text})) << t.text;
        }
        for (const auto& p : r->params) {
          if (p.in == "path") continue;
          ++expected;
          EXPECT_TRUE(listed.count({p.in, p.name})) << p.name;
        }
        EXPECT_EQ(listed.size(), expected);
        if (r->body_schema.is_null()) {
          EXPECT_FALSE(op.contains("requestBody"));
        } else {
          ASSERT_TRUE(op.contains("requestBody"));
          const Json& body = op["requestBody"]["content"][r->body_type]["schema"];
          EXPECT_EQ(body, Json::parse(r->body_schema.dump()));
          EXPECT_TRUE(body.contains("properties") || body.contains("anyOf")) << body.dump();
        }
      }
    }
  }
  EXPECT_GE(operations, 40u);

  // What the handlers hold to, as the description states it.
  const Json& top = s.doc["paths"]["/api/divuruvav/history/by-asset"]["get"]["parameters"][0];
  EXPECT_EQ(top["name"], "top");
  EXPECT_EQ(top["schema"], Json::parse(R"({"type": "integer", "minimum": 1, "maximum": 30, "default": 20})"));
  const Json& upload = s.doc["paths"]["/api/sources/upload"]["post"]["requestBody"]["content"];
  ASSERT_TRUE(upload.contains("multipart/form-data"));
  EXPECT_EQ(upload["multipart/form-data"]["schema"]["required"], Json::array({"file"}));
  const Json& dca = s.doc["paths"]["/api/divuruvav/dca"]["post"]["requestBody"]["content"]["application/json"]["schema"];
  EXPECT_EQ(dca["properties"]["lookbackMonths"]["default"], 60.0);
  const Json& status = s.doc["paths"]["/api/divuruvav/build-status"]["get"]["responses"]["200"]["content"];
  EXPECT_TRUE(status["application/json"]["schema"]["properties"].contains("elapsed"));
  EXPECT_EQ(s.svc->stop(SIGTERM), 0) << s.svc->log();
}

TEST(ApiDescription, DeclaredInputsAreTheOnesTheHandlersRead) {
  Running s;
  ASSERT_FALSE(s.doc.is_null()) << s.svc->log();
  const std::string not_an_object = "[]";
  std::size_t typed = 0, bodies = 0;
  for (const auto& [path, item] : s.doc["paths"].items()) {
    if (!path.starts_with("/api/")) continue;
    for (const auto& [method, op] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      const std::string target = concrete(path);
      // Every typed number or flag the description lists is read: a word in its place is refused,
      // naming that parameter.
      for (const auto& p : op.value("parameters", Json::array())) {
        const std::string type = p["schema"].value("type", "");
        if (p["in"] != "query" || (type != "integer" && type != "number" && type != "boolean")) continue;
        ++typed;
        const auto r = s.call(lower(method) == "get" ? "GET" : method, target + "?" + p["name"].get<std::string>() + "=word");
        ASSERT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(Json::parse(r.body)["detail"][0]["loc"], Json::array({"query", p["name"]})) << r.body;
      }
      if (method == "get") continue;
      const Json content = op.contains("requestBody") ? op["requestBody"]["content"] : Json::object();
      if (content.contains("multipart/form-data")) continue;
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const auto r = s.call(upper, target, &not_an_object);
      const bool body_refused = r.status == 422 && Json::parse(r.body)["detail"][0]["loc"][0] == "body";
      // A JSON body is declared exactly where the handler reads one.
      EXPECT_EQ(body_refused, content.contains("application/json")) << r.status << " " << r.body;
      bodies += body_refused;
    }
  }
  EXPECT_EQ(typed, 4u);  // top, limit, offset, count
  EXPECT_EQ(bodies, 14u);
  EXPECT_EQ(s.svc->stop(SIGTERM), 0) << s.svc->log();
}

TEST(ApiDescription, UnknownPathsAndMissingMethodsUnderApiAnswerJson) {
  Running s;
  ASSERT_FALSE(s.doc.is_null()) << s.svc->log();
  // The front end still answers its own paths with its own page.
  const auto page = get(s.port, "/no-such-page");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "<html>Not found</html>");

  struct Unknown {
    const char* method;
    const char* path;
  };
  for (const auto& u : {Unknown{"GET", "/api/nope"}, Unknown{"POST", "/api/divuruvav/nope"},
                        Unknown{"GET", "/api/sources/x1/y/z"}, Unknown{"DELETE", "/api"}, Unknown{"GET", "/api/"},
                        Unknown{"PUT", "/api/demo"}}) {
    SCOPED_TRACE(std::string(u.method) + " " + u.path);
    auto r = s.call(u.method, u.path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  }

  // Every method a path lacks, for every described path: 405 with the methods it has.
  std::size_t refused = 0;
  for (const auto& [path, item] : s.doc["paths"].items()) {
    if (!path.starts_with("/api/")) continue;
    const std::string target = concrete(path);
    std::set<std::string> served;
    for (const auto& [other, other_item] : s.doc["paths"].items())
      if (matches(other, target))
        for (const auto& [m, op] : other_item.items()) {
          std::string upper = m;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          served.insert(upper);
        }
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      if (served.count(method)) continue;
      SCOPED_TRACE(method + " " + target);
      auto r = s.call(method, target);
      ++refused;
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.headers["content-type"], "application/json");
      EXPECT_EQ(detail_of(r), "Method Not Allowed");
      EXPECT_EQ(allow_set(r.headers["allow"]), served) << r.headers["allow"];
    }
  }
  EXPECT_GE(refused, 100u);
  // The issue's own case: the demo seed is POST only.
  auto seed = s.call("GET", "/api/demo/seed");
  EXPECT_EQ(seed.status, 405);
  EXPECT_EQ(seed.headers["allow"], "POST");
  EXPECT_EQ(s.svc->stop(SIGTERM), 0) << s.svc->log();
}

}  // namespace
