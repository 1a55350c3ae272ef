// Routing, layers, errors and typed parameters, through a real server and a real client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/web/app.hpp"
#include "app/web/schema.hpp"
#include "web/client.hpp"

using app::web::App;
using app::web::HttpError;
using app::web::Request;
using app::web::Response;
using nlohmann::ordered_json;
using webtest::Call;

namespace {

ordered_json parsed(const webtest::Reply& r) { return ordered_json::parse(r.body); }

App& routing_app() {
  static App* app = [] {
    auto* a = new App(app::web::AppOptions{"Routing test"});
    a->get("/api/items/special", [](Request&) { return Response::json({{"special", true}}); });
    a->get("/api/items/{id}", [](Request& r) { return Response::json({{"id", r.path_params.at("id")}}); });
    a->post("/api/items/{id}", [](Request& r) { return Response::json({{"posted", r.path_params.at("id")}}); });
    a->get("/files/{key:path}", [](Request& r) { return Response::json({{"key", r.path_params.at("key")}}); });
    a->get("/files/{key:path}/meta", [](Request& r) { return Response::json({{"never", true}}); });
    a->get("/api/num/{n}", [](Request& r) { return Response::json({{"n", app::web::path_int(r, "n")}}); });
    a->get("/api/q", [](Request& r) {
      auto limit = app::web::query_int(r, "limit");
      auto name = app::web::query_str(r, "name");
      return Response::json({{"limit", limit ? ordered_json(*limit) : ordered_json()},
                             {"name", name ? ordered_json(*name) : ordered_json()}});
    });
    a->get("/api/need", [](Request& r) { return Response::json({{"q", app::web::query_required(r, "q")}}); });
    a->post("/api/body", [](Request& r) { return Response::json(app::web::json_object_body(r)); });
    a->get("/api/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
    a->get("/api/teapot", [](Request&) -> Response {
      throw HttpError(418, ordered_json{{"why", "short and stout"}}, {{"X-Why", "tea"}});
    });
    a->get("/api/path", [](Request& r) { return Response::json({{"path", r.path}, {"raw", r.raw_path}}); });
    a->get("/api/f", [](Request& r) {
      auto x = app::web::query_float(r, "x");
      return Response::json({{"x", x ? ordered_json(*x) : ordered_json()}});
    });
    a->post("/api/any", [](Request& r) { return Response::json(app::web::json_body(r)); });
    // Hands the writer whatever bytes the client put in a header.
    a->get("/api/echo", [](Request& r) { return Response::json({{"name", r.header("x-name").value_or("")}}); });
    a->get("/api/echo-error", [](Request& r) -> Response {
      throw HttpError(409, ordered_json{{"name", r.header("x-name").value_or("")}});
    });
    return a;
  }();
  return *app;
}

class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new webtest::Running(routing_app()); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static webtest::Running* server;
};
webtest::Running* Routing::server = nullptr;

TEST_F(Routing, AnswersInRegistrationOrderWithJsonErrors) {
  struct Case {
    Call call;
    long status;
    std::string body;  // exact JSON text, or "" to skip
  };
  const Case cases[] = {
      {{"GET", "/api/items/special"}, 200, R"({"special":true})"},
      {{"GET", "/api/items/42"}, 200, R"({"id":"42"})"},
      {{"POST", "/api/items/42"}, 200, R"({"posted":"42"})"},
      {{"DELETE", "/api/items/42"}, 405, R"({"detail":"Method Not Allowed"})"},
      {{"GET", "/nowhere"}, 404, R"({"detail":"Not Found"})"},
      {{"GET", "/api/items/"}, 404, R"({"detail":"Not Found"})"},
      {{"GET", "/files/a/b/c.txt"}, 200, R"({"key":"a/b/c.txt"})"},
      {{"GET", "/files/a/b/meta"}, 200, R"({"key":"a/b/meta"})"},
      {{"GET", "/%61pi/items/%37"}, 200, R"({"id":"7"})"},
      {{"GET", "/api/items/caf%C3%A9"}, 200, "{\"id\":\"caf\xC3\xA9\"}"},
      {{"GET", "/api/q?limit=5&name=a+b%20c"}, 200, R"({"limit":5,"name":"a b c"})"},
      {{"GET", "/api/q"}, 200, R"({"limit":null,"name":null})"},
      {{"GET", "/api/boom"}, 500, R"({"detail":"Internal Server Error"})"},
      {{"GET", "/api/teapot"}, 418, R"({"detail":{"why":"short and stout"}})"},
      {{"POST", "/api/body", {"Content-Type: application/json"}, R"({"b":1,"a":2})"}, 200, R"({"b":1,"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    auto r = server->fetch(c.call);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_F(Routing, MethodMissAnswersAllowAndHeadFollowsGet) {
  auto r = server->fetch({"DELETE", "/api/items/1"});
  EXPECT_EQ(r.header("allow"), "GET, POST");
  auto head = server->fetch({"HEAD", "/api/items/1"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(R"({"id":"1"})").size()));
  auto tea = server->get("/api/teapot");
  EXPECT_EQ(tea.header("x-why"), "tea");
}

TEST_F(Routing, MalformedParametersAnswer422WithLocatedDetail) {
  struct Case {
    Call call;
    ordered_json loc;
    std::string type;
  };
  const Case cases[] = {
      {{"GET", "/api/num/abc"}, {"path", "n"}, "int_parsing"},
      {{"GET", "/api/q?limit=1.5"}, {"query", "limit"}, "int_parsing"},
      {{"GET", "/api/need"}, {"query", "q"}, "missing"},
      {{"POST", "/api/body", {}, "{bad"}, {"body", 1}, "json_invalid"},
      {{"POST", "/api/body", {}, "[1]"}, {"body"}, "model_attributes_type"},
      {{"POST", "/api/body", {}, ""}, {"body"}, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.target + " " + c.call.body);
    auto r = server->fetch(c.call);
    ASSERT_EQ(r.status, 422);
    auto d = parsed(r)["detail"];
    ASSERT_TRUE(d.is_array());
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["loc"], c.loc);
    EXPECT_EQ(d[0]["type"], c.type);
    EXPECT_TRUE(d[0]["msg"].is_string());
  }
}

TEST_F(Routing, FloatQueryTakesPlainDecimalsOnly) {
  struct Case {
    std::string value;
    std::string body;  // "" when refused with 422
  };
  const Case cases[] = {
      {"1.5", R"({"x":1.5})"},     {"-2.5e3", R"({"x":-2500.0})"}, {"+.5", R"({"x":0.5})"},
      {"%201%20", R"({"x":1.0})"}, {"7", R"({"x":7.0})"},
      {"nan", ""},   {"NaN", ""},  {"inf", ""},     {"-Infinity", ""}, {"infinity", ""}, {"0x10", ""},
      {"0X1p4", ""}, {"1e999", ""}, {"-1e400", ""}, {"1_0", ""},       {"", ""},         {"1.2.3", ""},
      {"e5", ""},    {".", ""},    {"1e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = server->get("/api/f?x=" + c.value);
    if (c.body.empty()) {
      ASSERT_EQ(r.status, 422) << r.body;
      auto d = parsed(r)["detail"];
      EXPECT_EQ(d[0]["type"], "float_parsing");
      EXPECT_EQ(d[0]["loc"], ordered_json::array({"query", "x"}));
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST_F(Routing, BodyIsReadByTheSystemsOwnJsonReader) {
  struct Case {
    std::string body;
    long status;
    std::string answer;  // the answer's exact text, or the 422 issue's ctx error
  };
  const Case cases[] = {
      // The NaN and Infinity words are JSON to the reader; the answer writer turns them into null.
      {R"({"a": NaN, "b": -Infinity})", 200, R"({"a":null,"b":null})"},
      {R"({"a": 1, "a": 2, "b": 3})", 200, R"({"a":2,"b":3})"},
      {"[1.0, 10]", 200, "[1.0,10]"},
      {"{\"s\": \"\xFF\"}", 422, "Invalid UTF-8 in string"},
      {"\xEF\xBB\xBF{}", 422, "Unexpected UTF-8 BOM (decode using utf-8-sig)"},
      {"{} x", 422, "Extra data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = server->fetch({"POST", "/api/any", {"Content-Type: application/json"}, c.body});
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      auto d = parsed(r)["detail"];
      EXPECT_EQ(d[0]["type"], "json_invalid");
      EXPECT_EQ(d[0]["ctx"]["error"], c.answer);
    }
  }
  // A position counts characters, as the reader's messages do.
  auto r = server->fetch({"POST", "/api/any", {}, "[\"\xC3\xA9\", x]"});
  ASSERT_EQ(r.status, 422);
  EXPECT_EQ(parsed(r)["detail"][0]["loc"], ordered_json::array({"body", 6}));
}

TEST_F(Routing, TextThatIsNotUtf8NeverFailsTheAnswer) {
  // A path that decodes to no text is a bad request; a query value a validation error that shows
  // the value repaired.
  for (std::string target : {"/api/items/%FF", "/api/items/caf%C3", "/api/items/%ED%A0%80", "/api/path%C0%AF"}) {
    auto r = server->get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"detail":"Invalid request path."})") << target;
  }
  for (std::string target : {"/api/q?name=%FF", "/api/q?limit=1&name=a%E2%82", "/api/f?x=1%FF", "/api/need?q=%C0%80"}) {
    auto r = server->get(target);
    ASSERT_EQ(r.status, 422) << target;
    auto d = parsed(r)["detail"];
    EXPECT_EQ(d[0]["type"], "string_unicode") << target;
    EXPECT_NE(d[0]["input"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << target;
  }
  // Text a handler passes on as it came (a header here) is written with U+FFFD in place of each
  // bad byte, in an answer and in an error's detail alike.
  auto echo = server->fetch({"GET", "/api/echo", {"X-Name: a\xFF" "b"}});
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "{\"name\":\"a\xEF\xBF\xBD" "b\"}");
  auto err = server->fetch({"GET", "/api/echo-error", {"X-Name: \xC3"}});
  EXPECT_EQ(err.status, 409);
  EXPECT_EQ(err.body, "{\"detail\":{\"name\":\"\xEF\xBF\xBD\"}}");
  EXPECT_EQ(app::web::Response::json({{"k", "\xFE\xFF"}}).body, "{\"k\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST_F(Routing, RequestPathIsCanonicalAndSuspiciousFormsAreRefused) {
  struct Case {
    std::string target;
    long status;
    std::string path;
  };
  const Case cases[] = {
      {"/api/path", 200, "/api/path"},
      {"//api//path", 200, "/api/path"},
      {"/api/../api/path", 200, "/api/path"},
      {"/api/./path", 200, "/api/path"},
      {"/x/../../api/path", 200, "/api/path"},
      {"/%61pi/p%61th", 200, "/api/path"},
      {"/api/%2e%2e/api/path", 200, "/api/path"},
      {"/api%2Fpath", 400, ""},
      {"/api%2fpath", 400, ""},
      {"/api/path%00", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = server->get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(parsed(r)["path"], c.path);
    } else {
      EXPECT_EQ(r.body, R"({"detail":"Invalid request path."})");
    }
  }
}

TEST(Layers, LastAddedRunsFirstAndCanAnswerEarly) {
  App app;
  auto trail = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  app.get("/api/x", [trail, mu](Request&) {
    std::lock_guard lk(*mu);
    trail->push_back("route");
    return Response::json({{"ok", true}});
  });
  // Added first: innermost.
  app.add_layer([trail, mu](Request& r, const app::web::Next& next) {
    {
      std::lock_guard lk(*mu);
      trail->push_back("inner");
    }
    Response res = next(r);
    res.headers.add("X-Trail", "inner");
    return res;
  });
  // A guard that answers by itself for one path.
  app.add_layer([trail, mu](Request& r, const app::web::Next& next) -> Response {
    {
      std::lock_guard lk(*mu);
      trail->push_back("guard");
    }
    if (r.path == "/api/secret") {
      Response no = Response::json({{"detail", "Forbidden"}}, 403);
      no.headers.set("WWW-Authenticate", "Launch");
      return no;
    }
    if (r.path == "/api/raise") throw HttpError(401, "Who are you?");
    return next(r);
  });
  // Added last: outermost; decorates every answer, early ones included.
  app.add_layer([trail, mu](Request& r, const app::web::Next& next) {
    {
      std::lock_guard lk(*mu);
      trail->push_back("outer");
    }
    Response res = next(r);
    res.headers.add("X-Trail", "outer");
    return res;
  });
  webtest::Running s(app);

  auto ok = s.get("/api/x");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(*trail, (std::vector<std::string>{"outer", "guard", "inner", "route"}));
  std::vector<std::string> marks;
  for (const auto& [k, v] : ok.headers)
    if (k == "x-trail") marks.push_back(v);
  EXPECT_EQ(marks, (std::vector<std::string>{"inner", "outer"}));

  struct Case {
    std::string target;
    long status;
    std::string extra;
  };
  for (const Case& c : {Case{"/api/secret", 403, "www-authenticate"}, Case{"/api/raise", 401, ""}}) {
    trail->clear();
    auto r = s.get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("x-trail"), "outer");
    if (!c.extra.empty()) {
      EXPECT_EQ(r.header(c.extra), "Launch");
    }
    EXPECT_EQ(*trail, (std::vector<std::string>{"outer", "guard"}));
  }
  EXPECT_EQ(s.get("/api/raise").body, R"({"detail":"Who are you?"})");
}

TEST(Layers, GuardSeesEveryPathFormAsTheRouterDoes) {
  App app;
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  app.get("/api/x", [](Request&) { return Response::json({{"reached", true}}); });
  app.add_layer([seen, mu](Request& r, const app::web::Next& next) -> Response {
    {
      std::lock_guard lk(*mu);
      seen->push_back(r.path);
    }
    if (r.path == "/api/x") throw HttpError(403, "Blocked");
    return next(r);
  });
  webtest::Running s(app);
  for (std::string target : {"/api/x", "/%61pi/x", "//api/x", "/api/../api/x", "/api/./x", "/API/../api/x"}) {
    SCOPED_TRACE(target);
    auto r = s.get(target);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"detail":"Blocked"})");
  }
  for (const auto& p : *seen) EXPECT_EQ(p, "/api/x");
}

TEST(AppTable, IncludeFlatAppendsAtAbsolutePathsAndDescribesThem) {
  App app(app::web::AppOptions{"Quorvella (desktop)"});
  app.get("/api/first", [](Request&) { return Response::json({{"who", "app"}}); });
  app::web::Router router;
  router.get("/api/first", [](Request&) { return Response::json({{"who", "router"}}); });
  router.get("/api/report/{symbol}", [](Request& r) { return Response::json({{"s", r.path_params.at("symbol")}}); });
  auto before = app.routes_version();
  app::web::include_flat(app, router);
  EXPECT_GT(app.routes_version(), before);
  router.get("/api/late", [](Request&) { return Response::json({}); });  // added after mounting

  app::web::Router empty;
  before = app.routes_version();
  app.include_flat(empty);
  EXPECT_GT(app.routes_version(), before);

  webtest::Running s(app);
  EXPECT_EQ(s.get("/api/first").body, R"({"who":"app"})");
  EXPECT_EQ(s.get("/api/report/QQQ").body, R"({"s":"QQQ"})");
  EXPECT_EQ(s.get("/api/late").status, 404);

  auto spec = ordered_json::parse(s.get("/openapi.json").body);
  EXPECT_EQ(spec["info"]["title"], "Quorvella (desktop)");
  EXPECT_TRUE(spec["paths"].contains("/api/report/{symbol}"));
  EXPECT_TRUE(spec["paths"]["/api/report/{symbol}"].contains("get"));
  EXPECT_FALSE(spec["paths"].contains("/api/late"));
  EXPECT_FALSE(spec["paths"].contains("/openapi.json"));

  for (std::string page : {"/docs", "/redoc"}) {
    auto r = s.get(page);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(r.body.find("/openapi.json"), std::string::npos);
    EXPECT_EQ(r.body.find("<script src"), std::string::npos) << "pages must not load outside scripts";
    EXPECT_EQ(r.body.find("https://"), std::string::npos);
  }
}

TEST(AppTable, MountsNeverAnswerApiPathsNorMethodsARouteLacks) {
  app::web::AppOptions o{"Mounted"};
  o.api_prefix = "/api";
  App app(o);
  app.post("/api/seed", [](Request&) { return Response::json({{"seeded", true}}); });
  app.get("/page-data", [](Request&) { return Response::json({{"page", true}}); });
  app.mount("/", "frontend", [](Request&) { return Response::html("<html>front end</html>", 404); });
  webtest::Running s(app);
  struct Case {
    Call call;
    long status;
    std::string body;
    std::string allow;
  };
  const std::string front = "<html>front end</html>";
  const Case cases[] = {
      {{"GET", "/api/seed"}, 405, R"({"detail":"Method Not Allowed"})", "POST"},
      {{"DELETE", "/api/seed"}, 405, R"({"detail":"Method Not Allowed"})", "POST"},
      {{"GET", "/api/none"}, 404, R"({"detail":"Not Found"})", ""},
      {{"POST", "/api/none/deeper"}, 404, R"({"detail":"Not Found"})", ""},
      {{"GET", "/api"}, 404, R"({"detail":"Not Found"})", ""},
      {{"POST", "/page-data"}, 405, R"({"detail":"Method Not Allowed"})", "GET"},
      {{"GET", "/apiary"}, 404, front, ""},
      {{"GET", "/somewhere/else"}, 404, front, ""},
      {{"POST", "/api/seed"}, 200, R"({"seeded":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target);
    auto r = s.fetch(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("allow"), c.allow);
  }

  // Without an API prefix the mount answers whatever no route claims, as before.
  App plain(app::web::AppOptions{"Plain"});
  plain.mount("/", "frontend", [](Request&) { return Response::html("<html>front end</html>", 404); });
  webtest::Running p(plain);
  EXPECT_EQ(p.get("/api/none").body, front);
}

TEST(AppTable, DescriptionCarriesParametersBodiesAnswersAndTheKeyScheme) {
  namespace sch = app::web::schema;
  app::web::AppOptions o{"Described"};
  o.api_key_header = "x-launch";
  o.api_prefix = "/api";
  App app(o);
  app.get("/api/items/{id}", [](Request&) { return Response::json({}); }, "item")
      .path_param("id", sch::integer(1))
      .query("top", sch::integer(1, 30, 20), "how many")
      .answers(sch::object({{"id", sch::integer()}}, {"id"}));
  app.post("/api/items", [](Request&) { return Response::json({}); }, "item_add")
      .body(sch::object({{"name", sch::string()}, {"tags", sch::array(sch::string(), 0, 5)}}, {"name"}, true));
  app.get("/page", [](Request&) { return Response::json({}); }, "page");
  const auto spec = ordered_json::parse(app.openapi().dump());

  const auto& get = spec["paths"]["/api/items/{id}"]["get"];
  EXPECT_EQ(get["parameters"].dump(),
            R"([{"name":"id","in":"path","required":true,"schema":{"type":"integer","minimum":1}},)"
            R"({"name":"top","in":"query","required":false,"description":"how many",)"
            R"("schema":{"type":"integer","minimum":1,"maximum":30,"default":20}}])");
  EXPECT_EQ(get["responses"]["200"]["content"]["application/json"]["schema"].dump(),
            R"({"type":"object","properties":{"id":{"type":"integer"}},"required":["id"]})");
  EXPECT_EQ(get["security"].dump(), R"([{"launchHeader":[]}])");
  const auto& post = spec["paths"]["/api/items"]["post"];
  EXPECT_EQ(post["requestBody"].dump(),
            R"({"required":true,"content":{"application/json":{"schema":{"type":"object","properties":)"
            R"({"name":{"type":"string"},"tags":{"type":"array","items":{"type":"string"},"minItems":0,"maxItems":5}},)"
            R"("required":["name"],"additionalProperties":false}}}})");
  EXPECT_TRUE(post["responses"].contains("422"));
  // Outside the API no key is asked for.
  EXPECT_FALSE(spec["paths"]["/page"]["get"].contains("security"));
  EXPECT_EQ(spec["components"]["securitySchemes"]["launchHeader"]["type"], "apiKey");
  EXPECT_EQ(spec["components"]["securitySchemes"]["launchHeader"]["in"], "header");
  EXPECT_EQ(spec["components"]["securitySchemes"]["launchHeader"]["name"], "x-launch");

  // The documentation page sends the key typed into its authorize step, and keeps it in the page.
  webtest::Running s(app);
  const auto page = s.get("/docs").body;
  EXPECT_NE(page.find("securitySchemes"), std::string::npos);
  EXPECT_EQ(page.find("localStorage"), std::string::npos);
  EXPECT_EQ(page.find("sessionStorage"), std::string::npos);
}

TEST(AppTable, DocumentationRoutesCanBeSwitchedOff) {
  App app(app::web::AppOptions{"Hosted", "1", "", "", ""});
  webtest::Running s(app);
  for (std::string page : {"/openapi.json", "/docs", "/redoc"}) EXPECT_EQ(s.get(page).status, 404) << page;
}

}  // namespace
