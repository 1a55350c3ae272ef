#include "app/web/static_files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/web/url.hpp"

namespace app::web {
namespace fs = std::filesystem;
namespace {

struct Found {
  fs::path file;
  struct stat st {};
  bool is_dir = false;
};

// `sub` resolved inside `base` (already canonical); nullopt when missing or outside after links.
std::optional<Found> lookup(const fs::path& base, const std::string& sub) {
  std::error_code ec;
  fs::path real = fs::canonical(base / fs::path(sub), ec);
  if (ec) return std::nullopt;
  const std::string b = base.native(), r = real.native();
  if (r != b && (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || r[b.size()] != '/')) return std::nullopt;
  Found f;
  f.file = real;
  if (::stat(real.c_str(), &f.st) != 0) return std::nullopt;
  f.is_dir = S_ISDIR(f.st.st_mode);
  if (!f.is_dir && !S_ISREG(f.st.st_mode)) return std::nullopt;
  return f;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& s) {
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[8] = {}, mon[8] = {};
  int d = 0, y = 0, H = 0, M = 0, S = 0;
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &d, mon, &y, &H, &M, &S) != 7) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = d;
  tm.tm_year = y - 1900;
  tm.tm_hour = H;
  tm.tm_min = M;
  tm.tm_sec = S;
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == MONTHS[i]) tm.tm_mon = i;
  if (tm.tm_mon < 0) return std::nullopt;
  return timegm(&tm);
}

std::string etag_of(const struct stat& st) {
  char buf[80];
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", ns, static_cast<long long>(st.st_size));
  return buf;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

bool not_modified(const Request& req, const std::string& etag, std::time_t mtime) {
  if (auto inm = req.headers.get("if-none-match")) {
    std::stringstream ss(*inm);
    std::string tag;
    while (std::getline(ss, tag, ',')) {
      tag = trim(tag);
      if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
      if (tag == etag || tag == "*") return true;
    }
    return false;
  }
  if (auto ims = req.headers.get("if-modified-since")) {
    auto t = parse_http_date(trim(*ims));
    return t && *t >= mtime;
  }
  return false;
}

Response file_response(const Request& req, const Found& f, int status, bool conditional) {
  std::string etag = etag_of(f.st);
  std::string modified = http_date(f.st.st_mtim.tv_sec);
  if (conditional && not_modified(req, etag, f.st.st_mtim.tv_sec)) {
    Response r = Response::empty(304);
    r.headers.set("etag", etag);
    r.headers.set("last-modified", modified);
    return r;
  }
  std::ifstream in(f.file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + f.file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  Response r(status, ss.str(), content_type_for(f.file));
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("last-modified", modified);
  r.headers.set("etag", etag);
  return r;
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".wasm", "application/wasm"},
      {".xml", "application/xml"},             {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"}, {".csv", "text/csv; charset=utf-8"},
  };
  for (const auto& [e, t] : TYPES)
    if (ext == e) return t;
  return "application/octet-stream";
}

Handler static_files(fs::path folder) {
  return [folder = std::move(folder)](Request& req) -> Response {
    if (req.method != "GET" && req.method != "HEAD")
      throw HttpError(405, "Method Not Allowed", Headers{{"allow", "GET, HEAD"}});
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      throw std::runtime_error("The static folder '" + folder.string() + "' is not a folder.");
    fs::path base = fs::canonical(folder);
    std::string sub = req.path_params.count("path") ? req.path_params.at("path") : req.path;
    while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
    // The trailing "/" only decides the folder redirect below; "a.js/" still names the file a.js.
    while (!sub.empty() && sub.back() == '/') sub.pop_back();

    auto found = lookup(base, sub);
    if (found && !found->is_dir) return file_response(req, *found, 200, true);
    if (found && found->is_dir) {
      auto index = lookup(base, sub.empty() ? "index.html" : sub + "/index.html");
      if (index && !index->is_dir) {
        if (req.path.empty() || req.path.back() != '/') {
          std::string location = percent_encode_path(req.path + "/");
          if (req.has_query) location += "?" + req.query;
          return Response::redirect(location, 307);
        }
        return file_response(req, *index, 200, true);
      }
    }
    auto page = lookup(base, "404.html");
    if (page && !page->is_dir) return file_response(req, *page, 404, false);
    throw HttpError(404, "Not Found");
  };
}

Response static_cache_headers(Request& req, const Next& next) {
  Response r = next(req);
  if (req.path.rfind("/assets/", 0) == 0) {
    r.headers.set("cache-control", "public, max-age=31536000, immutable");
  } else if (r.headers.get("content-type").value_or("").find("text/html") != std::string::npos) {
    r.headers.set("cache-control", "no-cache");
  }
  return r;
}

void install_frontend(App& app, const fs::path& root) {
  fs::path dist = root / "frontend" / "dist";
  std::error_code ec;
  if (!fs::exists(dist, ec)) return;
  app.add_layer(static_cache_headers);
  app.mount("/", "frontend", static_files(dist));
}

}  // namespace app::web
