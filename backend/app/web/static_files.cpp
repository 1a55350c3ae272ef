#include "app/web/static_files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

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

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A small file as it was read, with what identifies that version of it.
struct CachedFile {
  fs::path file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtim {};
  std::string bytes, etag, modified, type;

  bool current(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtim.tv_sec &&
           st.st_mtim.tv_nsec == mtim.tv_nsec;
  }
};

// Small files of a folder by request path, each checked against its modification time, size and
// inode on every use (one stat), so a changed file is read again. Entries are immutable; a change
// replaces one.
class FileCache {
 public:
  static constexpr off_t MAX_FILE = 1 << 20;           // larger files are read on every request
  static constexpr std::size_t MAX_TOTAL = 64u << 20;  // bytes kept for one folder

  std::shared_ptr<const CachedFile> find(const std::string& sub) const {
    std::shared_lock lk(mu_);
    auto it = files_.find(sub);
    return it == files_.end() ? nullptr : it->second;
  }

  // The file's bytes as of `st` (read now); kept when small and there is room.
  std::shared_ptr<const CachedFile> load(const std::string& sub, const fs::path& file, const struct stat& st) {
    auto c = std::make_shared<CachedFile>();
    c->file = file;
    c->dev = st.st_dev;
    c->ino = st.st_ino;
    c->size = st.st_size;
    c->mtim = st.st_mtim;
    c->bytes = read_whole(file);
    c->etag = etag_of(st);
    c->modified = http_date(st.st_mtim.tv_sec);
    c->type = content_type_for(file);
    // Kept only when the bytes read are the version stat described (no write in between).
    if (st.st_size <= MAX_FILE && c->bytes.size() == static_cast<std::size_t>(st.st_size)) {
      std::unique_lock lk(mu_);
      auto it = files_.find(sub);
      std::size_t freed = it == files_.end() ? 0 : it->second->bytes.size();
      if (total_ - freed + c->bytes.size() <= MAX_TOTAL) {
        total_ = total_ - freed + c->bytes.size();
        files_[sub] = c;
      }
    }
    return c;
  }

  void forget(const std::string& sub) {
    std::unique_lock lk(mu_);
    auto it = files_.find(sub);
    if (it == files_.end()) return;
    total_ -= it->second->bytes.size();
    files_.erase(it);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
  std::size_t total_ = 0;
};

Response file_response(const Request& req, const CachedFile& f, int status, bool conditional) {
  if (conditional && not_modified(req, f.etag, f.mtim.tv_sec)) {
    Response r = Response::empty(304);
    r.headers.set("etag", f.etag);
    r.headers.set("last-modified", f.modified);
    return r;
  }
  Response r(status, f.bytes, f.type);
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("last-modified", f.modified);
  r.headers.set("etag", f.etag);
  return r;
}

Response file_response(const Request& req, const Found& f, int status, bool conditional) {
  CachedFile c;
  c.mtim = f.st.st_mtim;
  c.etag = etag_of(f.st);
  c.modified = http_date(f.st.st_mtim.tv_sec);
  if (conditional && not_modified(req, c.etag, c.mtim.tv_sec)) return file_response(req, c, status, true);
  c.bytes = read_whole(f.file);
  c.type = content_type_for(f.file);
  return file_response(req, c, status, false);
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
  auto cache = std::make_shared<FileCache>();
  return [folder = std::move(folder), cache](Request& req) -> Response {
    if (req.method != "GET" && req.method != "HEAD")
      throw HttpError(405, "Method Not Allowed", Headers{{"allow", "GET, HEAD"}});
    {
      // A file served before: its bytes, when it has not changed since (it was inside the folder
      // when it was found; what it names now is checked by the full walk below otherwise).
      std::string sub = req.path_params.count("path") ? req.path_params.at("path") : req.path;
      if (auto hit = cache->find(sub)) {
        struct stat st {};
        if (::stat(hit->file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && hit->current(st))
          return file_response(req, *hit, 200, true);
        cache->forget(sub);
      }
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      throw std::runtime_error("The static folder '" + folder.string() + "' is not a folder.");
    fs::path base = fs::canonical(folder);
    std::string sub = req.path_params.count("path") ? req.path_params.at("path") : req.path;
    while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
    // The trailing "/" only decides the folder redirect below; "a.js/" still names the file a.js.
    while (!sub.empty() && sub.back() == '/') sub.pop_back();

    auto found = lookup(base, sub);
    if (found && !found->is_dir) {
      const std::string key = req.path_params.count("path") ? req.path_params.at("path") : req.path;
      return file_response(req, *cache->load(key, found->file, found->st), 200, true);
    }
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
