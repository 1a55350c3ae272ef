#pragma once
// The HTTP access log and the filter that keeps secrets out of it. The server hands one record per
// answered request (client address, method, target, HTTP version, status) to `write`; every filter
// attached to the access logger may rewrite the record's arguments before the line is formatted.
// `AccessLogFilter` masks listed query values, the first path segment under the secret prefixes, and
// drops the whole query of registered paths.
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::access_log {

inline constexpr std::string_view MARKER = "[redacted]";
// Query-parameter names whose values are never logged (exact, case-sensitive, after form-decoding).
const std::vector<std::string>& REDACTED_PARAMS();
// Prefixes after which the first path segment is secret.
const std::vector<std::string>& REDACTED_PATH_PREFIXES();

// Name of the access logger.
inline constexpr const char* LOGGER = "app.web.access";

std::string redact_path(std::string_view path);
std::string redact_target(std::string_view target);

// Registers an exact path whose query string is never logged. Start-up only.
void drop_query(std::string path);

// One access record: its arguments in order (client, method, target, HTTP version, status).
using Arg = std::variant<std::string, long long>;
struct Record {
  std::vector<Arg> args;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // May replace the record's arguments; false drops the record.
  virtual bool filter(Record& record) const = 0;
};

class AccessLogFilter : public Filter {
 public:
  // Always true; replaces the target argument when redaction changes it.
  bool filter(Record& record) const override;
};

// Attaches one AccessLogFilter to the access logger unless one is attached already.
void install();
// Attaches any filter (start-up only).
void add_filter(std::shared_ptr<const Filter> filter);
// The attached filters, in order (for inspection).
std::vector<std::shared_ptr<const Filter>> filters();

// Runs the filters, then queues `client - "METHOD target HTTP/version" status` at INFO. Lines are
// written in the order they were queued by a background writer in batches (within a few tens of
// milliseconds): the caller's thread takes no shared lock, makes no system call and, once warm,
// allocates nothing for the line.
void write(Record record);

// The same for one answered request, without building a Record: the line is formatted straight
// into the thread's queue unless a filter other than the access-log filter is attached.
void write_request(std::string_view client_host, unsigned short client_port, std::string_view method,
                   std::string_view target, std::string_view http_version, long long status);

// Returns once every line queued before the call is written (the server calls it when it stops;
// it also runs at process exit).
void flush();

// Writes every queued line and joins the writer thread (the service's stop, once no request is
// served any more); lines queued later are written by the next flush, on its caller's thread.
void close();

}  // namespace app::access_log
