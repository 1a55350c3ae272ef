// Body caps by path (decided on the headers), the upload slots, the multipart structure limits
// and the security headers on every answer, refusals of inner layers included.
#include <gtest/gtest.h>

#include <optional>

#include "app/limits/identity.hpp"
#include "app/limits/multipart.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/limits/request_limits.hpp"
#include "app/limits/upload_flag.hpp"
#include "app/net/client.hpp"
#include "app/security/headers.hpp"
#include "app/web/server.hpp"

namespace rlim = app::limits::request_limits;
namespace sec = app::security::headers;
using app::web::Headers;
using app::web::Request;
using app::web::Response;

namespace {

const std::string BOUNDARY = "qvBoundary7MA4YWxk";

std::string part(const std::string& name, const std::string& data, const std::string& extra_headers = "") {
  return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + extra_headers + "\r\n" +
         data + "\r\n";
}
std::string closing() { return "--" + BOUNDARY + "--\r\n"; }
std::string form(int parts) {
  std::string body;
  for (int i = 0; i < parts; ++i) body += part("f" + std::to_string(i), "value " + std::to_string(i));
  return body + closing();
}
// One part whose header names and values total exactly `bytes`.
std::string part_with_header_bytes(std::size_t bytes) {
  const std::string disp_name = "Content-Disposition";
  const std::string disp_value = "form-data; name=\"file\"; filename=\"a.csv\"";
  const std::string pad_name = "X-Pad";
  std::size_t pad = bytes - disp_name.size() - disp_value.size() - pad_name.size();
  return "--" + BOUNDARY + "\r\n" + disp_name + ": " + disp_value + "\r\n" + pad_name + ": " + std::string(pad, 'p') +
         "\r\n\r\ndata\r\n";
}

// An application as the start-up assembles it: limits innermost, security headers outermost.
struct Fixture {
  app::web::App app;
  std::optional<bool> seen_flag;
  Fixture() {
    // The desktop: the upload rate gate counts nothing unless a test switches to the hosted server.
    app::limits::identity::set_ephemeral_for_tests(false);
    rlim::install(app);
    sec::install(app);
    auto upload = [this](Request& r) {
      seen_flag = app::limits::upload_admitted();
      app::limits::ratelimit::upload_gate();  // free inside an admitted upload
      return Response::json({{"bytes", r.body.size()}});
    };
    app.post("/api/sources/upload", upload);
    app.post("/api/assistant/extract-text", upload);
    app.post("/api/echo", [](Request& r) { return Response::json({{"bytes", r.body.size()}}); });
    app.get("/skin", [](Request&) {
      Response r = Response::html("<p>skin</p>");
      r.headers.set("Content-Security-Policy", sec::SKIN_CSP());
      r.headers.set("X-Frame-Options", "SAMEORIGIN");
      return r;
    });
    app.get("/stream", [](Request&) {
      return Response::ndjson([n = 0]() mutable -> std::optional<std::string> {
        if (n++) return std::nullopt;
        return std::string("{}\n");
      });
    });
  }
  ~Fixture() { app::limits::identity::set_ephemeral_for_tests(std::nullopt); }
  // Runs a request the way the server does: the body-limit hook first, then the layers.
  Response send(const std::string& method, const std::string& path, std::string body,
                Headers headers = {}) {
    Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    if (!req.headers.contains("content-length")) req.headers.add("content-length", std::to_string(body.size()));
    auto policy = app.body_policy(method, path, req.headers);
    if (policy.hold) req.holds.push_back(policy.hold);
    if (policy.refuse) {
      req.refusal = policy.refuse;
    } else if (body.size() > policy.cap) {
      req.refusal = app::web::HttpError(413, policy.too_large);
    } else {
      req.body = std::move(body);
    }
    return app.handle(req);
  }
  Response upload(std::string body) {
    return send("POST", "/api/sources/upload", std::move(body),
                Headers{{"content-type", "multipart/form-data; boundary=" + BOUNDARY}});
  }
};

std::string detail(const Response& r) { return nlohmann::json::parse(r.body).at("detail").get<std::string>(); }

}  // namespace

TEST(RequestLimits, ByteLimitByPath) {
  struct Case {
    const char* path;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {"/api/sources/upload", 8454144},         {"/api/assistant/extract-text", 21037056},
      {"/api/import/ai/extract", 21037056},     {"/api/divuruvav-sync/snapshot", 33619968},
      {"/api/divuruvav-sync/status", 2097152},  {"/api/compute/taxes", 10485760},
      {"/api/assistant/context", 20971520},     {"/api/chat", 20971520},
      {"/api/chatter", 20971520},               {"/api/sync/x", 20971520},
      {"/api/agent/run", 20971520},             {"/api/agents/actions", 2097152},
      {"/api/agent-dashboard/actions", 2097152}, {"/", 2097152},
  };
  for (const auto& c : cases) EXPECT_EQ(rlim::byte_limit(c.path), c.cap) << c.path;
  setenv("UPLOAD_MAX_MB", "2.9", 1);
  EXPECT_EQ(rlim::byte_limit("/api/sources/upload"), 2097152u + 65536u);
  unsetenv("UPLOAD_MAX_MB");
}

TEST(RequestLimits, DeclaredLengthIsJudgedOnTheHeaders) {
  struct Case {
    const char* method;
    const char* path;
    std::string length;
    int status;  // 0: admitted
    const char* detail;
  };
  const std::string cap = std::to_string(rlim::DEFAULT_BYTES);
  const std::string upload_cap = std::to_string(8454144);
  const Case cases[] = {
      {"POST", "/api/echo", cap, 0, ""},
      {"POST", "/api/echo", std::to_string(rlim::DEFAULT_BYTES + 1), 413, "The request is too large."},
      {"POST", "/api/echo", " +12 ", 0, ""},
      {"POST", "/api/echo", "abc", 400, "Invalid Content-Length."},
      {"POST", "/api/echo", "99999999999999999999999999", 413, "The request is too large."},
      {"POST", "/api/echo", "-1", 400, "Invalid Content-Length."},
      {"POST", "/api/sources/upload", upload_cap, 0, ""},
      {"POST", "/api/sources/upload", std::to_string(8454145), 413, "File too large \xE2\x80\x94 8 MB max."},
      {"POST", "/api/assistant/extract-text", std::to_string(21037057), 413, "File too large \xE2\x80\x94 20 MB max."},
      {"GET", "/api/sources/upload", std::to_string(8454145), 413, "The request is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.length);
    auto policy = rlim::body_policy(c.method, c.path, Headers{{"content-length", c.length}});
    if (c.status == 0) {
      EXPECT_FALSE(policy.refuse);
    } else {
      ASSERT_TRUE(policy.refuse);
      EXPECT_EQ(policy.refuse->status, c.status);
      EXPECT_EQ(policy.refuse->detail, c.detail);
    }
  }
  auto none = rlim::body_policy("GET", "/", Headers{});
  EXPECT_FALSE(none.refuse);
  EXPECT_EQ(rlim::uploads_in_progress(), 0);
}

TEST(RequestLimits, AtMostTwoUploadsAtATime) {
  auto first = rlim::body_policy("POST", "/api/sources/upload", Headers{});
  auto second = rlim::body_policy("POST", "/api/assistant/extract-text", Headers{});
  ASSERT_FALSE(first.refuse);
  ASSERT_FALSE(second.refuse);
  EXPECT_EQ(rlim::uploads_in_progress(), 2);
  auto get = rlim::body_policy("GET", "/api/sources/upload", Headers{});
  EXPECT_FALSE(get.refuse);  // not an upload: no slot needed

  auto third = rlim::body_policy("POST", "/api/sources/upload", Headers{});
  ASSERT_TRUE(third.refuse);
  EXPECT_EQ(third.refuse->status, 503);
  EXPECT_EQ(third.refuse->detail, "Too many concurrent uploads; retry shortly.");
  EXPECT_EQ(third.refuse->headers.get("Retry-After").value_or(""), "2");

  first.hold.reset();  // the first answer has been sent
  auto fourth = rlim::body_policy("POST", "/api/sources/upload", Headers{});
  EXPECT_FALSE(fourth.refuse);
  second.hold.reset();
  fourth.hold.reset();
  EXPECT_EQ(rlim::uploads_in_progress(), 0);
}

TEST(RequestLimits, MultipartStructure) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"8 parts", form(8), 200, ""},
      {"9 parts", form(9), 413, "Too many multipart parts (maximum 8)."},
      {"8192 header bytes", part_with_header_bytes(8192) + closing(), 200, ""},
      {"8193 header bytes", part_with_header_bytes(8193) + closing(), 413, "Multipart headers are too large."},
      {"two parts of 8000 header bytes", part_with_header_bytes(8000) + part_with_header_bytes(8000) + closing(), 200, ""},
      {"no closing boundary", part("a", "x") + part("b", "y"), 400, "Incomplete multipart upload."},
      {"closing boundary cut short", form(1).substr(0, form(1).size() - 5), 400, "Incomplete multipart upload."},
      {"empty body", "", 400, "Incomplete multipart upload."},
      {"not opened by the boundary", "garbage\r\n" + form(1), 400, "Malformed multipart upload."},
      {"blank line before the first boundary", "\r\n" + form(1), 200, ""},
      {"header line without a colon", "--" + BOUNDARY + "\r\nno colon here\r\n\r\nx\r\n" + closing(), 400,
       "Malformed multipart upload."},
      {"data holding boundary-like text", part("a", "\r\n--" + BOUNDARY.substr(0, 5) + "\r\r\n-") + closing(), 200, ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.seen_flag.reset();
    Response r = f.upload(c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(detail(r), c.detail);
      EXPECT_FALSE(f.seen_flag);  // the route never ran
    } else {
      EXPECT_EQ(f.seen_flag, std::optional<bool>(true));
    }
    EXPECT_FALSE(app::limits::upload_admitted());
    EXPECT_EQ(rlim::uploads_in_progress(), 0);
  }
}

TEST(RequestLimits, UploadWithoutABoundaryMeetsOnlyTheByteCap) {
  Fixture f;
  Response r = f.send("POST", "/api/sources/upload", "raw bytes", Headers{{"content-type", "text/csv"}});
  EXPECT_EQ(r.status, 200);
}

TEST(RequestLimits, UploadCountedOnceAgainstTheUploadRate) {
  Fixture f;
  app::limits::identity::set_ephemeral_for_tests(true);
  app::limits::ratelimit::reset();
  for (int i = 0; i < app::limits::ratelimit::UPLOAD_RPM_PER_IP; ++i) ASSERT_EQ(f.upload(form(1)).status, 200) << i;
  Response r = f.upload(form(1));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(detail(r), "too-many-requests");
  EXPECT_TRUE(r.headers.contains("Retry-After"));
  EXPECT_TRUE(r.headers.contains("content-security-policy"));
  EXPECT_EQ(rlim::uploads_in_progress(), 0);
  app::limits::ratelimit::reset();
}

TEST(RequestLimits, ReadCapped) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{200000}}) {
    Request req;
    req.body = std::string(size, 'x');
    EXPECT_EQ(rlim::read_capped(req, 200000).size(), size);
  }
  Request over;
  over.body = std::string(200001, 'x');
  try {
    rlim::read_capped(over, 200000);
    FAIL();
  } catch (const app::web::HttpError& e) {
    EXPECT_EQ(e.status, 413);
    EXPECT_EQ(e.detail, "The request is too large.");
  }
}

TEST(FormReader, PartsNamesFilesAndData) {
  Request req;
  req.headers.add("content-type", "multipart/form-data; boundary=\"" + BOUNDARY + "\"");
  req.body = part("note", "hello") +
             "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.csv\"\r\n"
             "Content-Type: text/csv\r\n\r\na,b\r\n1,2\r\n" + closing();
  auto parts = app::limits::multipart::read_form(req);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "note");
  EXPECT_EQ(parts[0].data, "hello");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].filename.value_or(""), "s.csv");
  EXPECT_EQ(parts[1].content_type, "text/csv");
  EXPECT_EQ(parts[1].data, "a,b\r\n1,2");
}

TEST(FormReader, DataSplitAcrossWritesAtEveryOffset) {
  const std::string body = part("a", "x\r\n--" + BOUNDARY.substr(0, 3) + "y") + closing();
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    std::string data;
    bool ended = false;
    app::limits::multipart::Callbacks cb;
    cb.part_data = [&](std::string_view s) { data.append(s); };
    cb.end = [&] { ended = true; };
    app::limits::multipart::Parser p(BOUNDARY, cb);
    p.write(std::string_view(body).substr(0, cut));
    p.write(std::string_view(body).substr(cut));
    EXPECT_TRUE(ended) << cut;
    EXPECT_EQ(data, "x\r\n--" + BOUNDARY.substr(0, 3) + "y") << cut;
  }
}

TEST(SecurityHeaders, AddedToEveryAnswerWithoutOverridingPresentOnes) {
  Fixture f;
  struct Case {
    const char* name;
    std::string method, path;
    std::string body;
    Headers headers;
    int status;
    bool csp;
    bool hsts;
  };
  const Case cases[] = {
      {"route answer", "POST", "/api/echo", "{}", {}, 200, true, false},
      {"refused on its declared length", "POST", "/api/echo", "", Headers{{"content-length", "abc"}}, 400, true, false},
      {"body past the cap", "POST", "/api/echo", std::string(rlim::DEFAULT_BYTES + 1, 'x'), Headers{{"content-length", "5"}}, 413, true, false},
      {"not found", "GET", "/nowhere", "", {}, 404, true, false},
      {"docs page", "GET", "/docs", "", {}, 200, false, false},
      {"docs with a trailing slash", "GET", "/docs/", "", {}, 404, true, false},
      {"description", "GET", "/openapi.json", "", {}, 200, false, false},
      {"forwarded https", "GET", "/nowhere", "", Headers{{"x-forwarded-proto", "https"}}, 404, true, true},
      {"forwarded HTTPS in capitals", "GET", "/nowhere", "", Headers{{"x-forwarded-proto", "HTTPS"}}, 404, true, false},
      {"forwarded list", "GET", "/nowhere", "", Headers{{"x-forwarded-proto", "https, http"}}, 404, true, false},
      {"later forwarded header decides", "GET", "/nowhere", "",
       Headers{{"x-forwarded-proto", "http"}, {"X-Forwarded-Proto", "https"}}, 404, true, true},
      {"streamed answer", "GET", "/stream", "", {}, 200, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = f.send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("x-content-type-options").value_or(""), "nosniff");
    EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "DENY");
    EXPECT_EQ(r.headers.get("referrer-policy").value_or(""), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.headers.get("cross-origin-opener-policy").value_or(""), "same-origin");
    EXPECT_EQ(r.headers.get("permissions-policy").value_or(""), "camera=(), microphone=(), geolocation=(), payment=()");
    EXPECT_EQ(r.headers.contains("content-security-policy"), c.csp);
    EXPECT_EQ(r.headers.contains("strict-transport-security"), c.hsts);
  }

  Response skin = f.send("GET", "/skin", "");
  EXPECT_EQ(skin.headers.get_all("content-security-policy"), std::vector<std::string>{sec::SKIN_CSP()});
  EXPECT_EQ(skin.headers.get_all("x-frame-options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_TRUE(skin.headers.contains("permissions-policy"));
  // The added headers follow the answer's own, in their fixed order.
  std::vector<std::string> names;
  for (const auto& [n, v] : f.send("GET", "/nowhere", "", Headers{{"x-forwarded-proto", "https"}}).headers) names.push_back(n);
  const std::vector<std::string> tail = {"x-content-type-options", "x-frame-options", "referrer-policy",
                                         "cross-origin-opener-policy", "permissions-policy",
                                         "content-security-policy", "strict-transport-security"};
  ASSERT_GE(names.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - tail.size(), names.end()), tail);
}

TEST(SecurityHeaders, PolicyTexts) {
  EXPECT_EQ(sec::CSP().find("default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'none'; "), 0u);
  EXPECT_NE(sec::CSP().find("; worker-src 'self' blob:"), std::string::npos);
  EXPECT_EQ(sec::CSP().substr(sec::CSP().size() - 23), "worker-src 'self' blob:");
  EXPECT_NE(sec::SKIN_CSP().find(std::string("font-src 'self' data: ") + sec::FONTS_FILE_ORIGIN + ";"), std::string::npos);
  EXPECT_NE(sec::SKIN_CSP().find(std::string("style-src 'self' 'unsafe-inline' ") + sec::FONTS_STYLESHEET_ORIGIN + ";"),
            std::string::npos);
}

TEST(SecurityHeaders, DocsSwitch) {
  struct Case {
    bool ephemeral;
    const char* env;  // null: unset
    std::optional<std::string> override;
    bool pages;
  };
  const Case cases[] = {
      {false, "0", std::nullopt, true},   {true, " Yes ", std::nullopt, true}, {true, "on", std::nullopt, false},
      {true, "", std::nullopt, false},    {true, nullptr, std::nullopt, false}, {true, "1", std::string(""), false},
      {true, "2", std::nullopt, false},   {true, "TRUE", std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.env)
      setenv("ENABLE_API_DOCS", c.env, 1);
    else
      unsetenv("ENABLE_API_DOCS");
    auto o = sec::docs_kwargs(c.ephemeral, c.override);
    EXPECT_EQ(!o.docs_url.empty(), c.pages) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(o.docs_url.empty(), o.redoc_url.empty());
    EXPECT_EQ(o.docs_url.empty(), o.openapi_url.empty());
  }
  unsetenv("ENABLE_API_DOCS");
}

TEST(SecurityHeaders, CorsConfig) {
  EXPECT_FALSE(sec::cors_config(std::nullopt, false));
  EXPECT_FALSE(sec::cors_config(std::string(""), false));
  EXPECT_FALSE(sec::cors_config(std::string(" , "), true));
  EXPECT_FALSE(sec::cors_config(std::string("*"), false));
  auto c = sec::cors_config(std::string(" https://a.example ,, https://b.example,https://a.example, *.x "), false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->allow_origins,
            (std::vector<std::string>{"https://a.example", "https://b.example", "https://a.example", "*.x"}));
  EXPECT_TRUE(c->allow_credentials);
  EXPECT_EQ(c->allow_methods, std::vector<std::string>{"*"});
}

TEST(RequestLimitsServer, BodyCapOnTheWire) {
  Fixture f;
  app::web::Server server(f.app);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::size_t size;
    int status;
  };
  for (auto c : {Case{rlim::DEFAULT_BYTES, 200}, Case{rlim::DEFAULT_BYTES + 1, 413}}) {
    SCOPED_TRACE(c.size);
    auto r = app::net::post(base + "/api/echo", std::string(c.size, 'x'), "application/octet-stream");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(nlohmann::json::parse(r.body).at("detail"), "The request is too large.");
    }
    EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "DENY");
  }
  // Answers the server makes before any layer runs carry the headers too.
  auto r = app::net::get(base + "/api/" + std::string(9000, 'a'));
  EXPECT_EQ(r.status, 414);
  EXPECT_EQ(r.headers.get("x-frame-options").value_or(""), "DENY");
  server.stop();
}
