#pragma once
// Serving the browser front end: a handler for a folder of static files (GET and HEAD only, no path
// escaping the folder even through symbolic links, ETag / Last-Modified validators with 304, folder
// index pages with the trailing-"/" redirect, the folder's "404.html"), the cache-header layer, and
// `install_frontend`, which puts both on an App when the front end's folder exists.
#include <filesystem>
#include <string>

#include "app/web/app.hpp"

namespace app::web {

// A handler for App::mount serving `folder` in html mode. The request path below the mount comes
// from the "path" parameter the mount sets.
Handler static_files(std::filesystem::path folder);

// Content type for a file name ("text/html; charset=utf-8" for ".html").
std::string content_type_for(const std::filesystem::path& file);

// The front end's cache layer: one year, immutable, under "/assets/"; "no-cache" for HTML answers.
Response static_cache_headers(Request& req, const Next& next);

// When `root`/frontend/dist exists: adds the cache layer and mounts the folder at "/" under the
// name "frontend". Does nothing (and logs nothing) otherwise. Call after every router is mounted.
void install_frontend(App& app, const std::filesystem::path& root);

}  // namespace app::web
