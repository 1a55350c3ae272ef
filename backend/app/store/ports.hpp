#pragma once
// The store's seams to subsystems that are filled in by their own modules at start-up: how the
// running owner's id is read from the bound session, whether the service runs as the hosted
// multi-owner server, the network guard's cache invalidation, the transaction ledger (parsing a
// source's content and writing its rows inside the store's session), and the statement format
// registry (first-line detection, a format's platform). Until a module installs its part, the
// defaults below keep the store usable on its own: the local owner, no guard, the real ledger.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::session {
struct Session;
}
namespace app::db {
class Session;
}

namespace app::store {

// Owner id of a bound session (the session layer installs it). Without it every session counts
// as the local owner.
using OwnerIdHook = std::function<std::string(const app::session::Session&)>;
void set_owner_id_hook(OwnerIdHook hook);

// Whether the service runs as the hosted multi-owner server. Default: LOCAL_MODE (lower-cased)
// is not "1", "true" or "yes", read once.
void set_ephemeral_hook(std::function<bool()> hook);
bool ephemeral();

// The network guard's invalidate(); called after every successful settings save.
void set_netguard_invalidate(std::function<void()> hook);
void netguard_invalidate();

// Parsed statement records, opaque to the store: the ledger's reader makes them and its writers
// store them. A null pointer stands for an empty list.
class TxBatch {
 public:
  virtual ~TxBatch() = default;
  virtual std::size_t size() const = 0;
};
using Txs = std::shared_ptr<const TxBatch>;

// The transaction ledger as the store uses it. None of the writers commits: the store's session
// commits a whole source write at once.
struct Ledger {
  // Parses one source's content; throws on any failure.
  std::function<Txs(const std::string& kind, const std::string& content, const std::string& label,
                    const std::optional<std::string>& options)>
      parse_content;
  // Deletes the source's ledger rows, then inserts `txs`.
  std::function<void(app::db::Session&, const std::string& owner_sid, std::int64_t source_id, const Txs& txs)>
      replace_for_source;
  // Inserts `txs` (nothing for an empty list).
  std::function<void(app::db::Session&, const std::string& owner_sid, std::int64_t source_id, const Txs& txs)>
      insert_for_source;
  // Re-parses the owner's enabled live-connection sources against the ledger; returns how many changed.
  std::function<int(app::db::Session&, const std::string& owner_sid)> reanchor_live_sources;
};
// Replaces the installed ledger (members left empty keep their defaults).
void set_ledger(Ledger ledger);
// The installed ledger with every member set; members not installed are those of the
// transaction ledger (app::txstore::store_ledger).
std::shared_ptr<const Ledger> ledger();

// The format registry: first-line detection (nullopt when no format accepts the line) and the
// platform text of a registered format (its `platform`, else its id; nullopt when no format is
// registered under the kind). Defaults: nothing is registered.
void set_format_detect(std::function<std::optional<std::string>(std::string_view first_line)> hook);
void set_format_platform(std::function<std::optional<std::string>(const std::string& kind)> hook);
std::optional<std::string> format_detect(std::string_view first_line);
std::optional<std::string> format_platform(const std::string& kind);

namespace detail {
std::optional<std::string> owner_id_of(const app::session::Session& s);
}

}  // namespace app::store
