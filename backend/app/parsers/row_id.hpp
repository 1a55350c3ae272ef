#pragma once
// The stable id of a stored ledger row and the pairing of declared transfer legs.
//
// A row id is the SHA-1 (lower-case hexadecimal) of nine fields of the import record joined by
// "|": broker, ISO day, kind, instrument key, quantity, price, amount, currency, EUR amount, with
// numbers in the float text form of app::compat. A repeat of the same text within one source gets
// "#2", "#3", ... appended. The id is stored in every ledger row and transfer link, so the hashed
// text must never change: the label, name, fee and raw cells are deliberately left out of it.
//
// Declared transfer legs carry a pair key under "xferPair" in their raw map; each outgoing leg is
// matched greedily, in day order, with the nearest free incoming leg of the same key at most
// DECLARED_TRANSFER_DAYS days away.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/hashing.hpp"
#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Digest -> how many rows of the current source produced it so far. One per source, filled in the
// source's row order. The digests sit in arrival order; an open-addressing index of 8-byte slots
// (a tag from the digest's leading bytes, which are already a uniform hash, and the position of
// the digest) finds them, so that a source of 100,000 rows costs about one probe into a small
// table per row, no allocation per row and no hashing of the hexadecimal text.
class SeenRowIds {
 public:
  void reserve(std::size_t rows);
  // Counts one more row with this digest; answers how many rows had it, this one included.
  std::size_t add(const compat::hashing::Sha1Digest& digest);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    compat::hashing::Sha1Digest digest;
    std::uint32_t count;
  };
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;  // 0: free; else tag << 32 | (position + 1)
  void rehash(std::size_t capacity);
};

// A number field as the row text writes it: "" for none, otherwise the shortest round-trip form
// ("10.0", "0.30000000000000004", "1e-05", "-0.0").
std::string row_number(std::optional<double> v);

// The text that is hashed for `t`.
std::string row_text(const Transaction& t);
// Appends the same text built from the nine fields, the day already as "YYYY-MM-DD".
void append_row_key_text(std::string& out, std::string_view broker, std::string_view day, std::string_view kind,
                         std::string_view instrument_key, std::optional<double> quantity,
                         std::optional<double> price, std::optional<double> amount,
                         const std::optional<std::string>& currency, std::optional<double> amount_eur);
// The same text from the nine fields, the day already as "YYYY-MM-DD" (stored rows carry it so).
std::string row_key_text(std::string_view broker, std::string_view day, std::string_view kind,
                         std::string_view instrument_key, std::optional<double> quantity, std::optional<double> price,
                         std::optional<double> amount, const std::optional<std::string>& currency,
                         std::optional<double> amount_eur);

// The stable id of `t`, counting the repeat in `seen`.
std::string transaction_external_id(const Transaction& t, SeenRowIds& seen);
// The stable id of a row whose hashed text is `text`, counting the repeat in `seen`.
std::string row_external_id(std::string_view text, SeenRowIds& seen);
// Appends that id to `out`.
void append_row_external_id(std::string& out, std::string_view text, SeenRowIds& seen);

inline constexpr int DECLARED_TRANSFER_DAYS = 10;

// One leg as the pairing sees it: its raw map (may be null), its signed size (below zero leaves an
// account, above zero arrives; none or zero is never paired) and its day.
struct TransferLegView {
  const nlohmann::ordered_json* raw = nullptr;
  std::optional<double> size;
  Date when{};
};

// Positions (into `legs`) of every paired leg, ascending.
std::vector<std::size_t> paired_transfer_legs(const std::vector<TransferLegView>& legs);

// A leg with the caller's name for it.
template <class Ident>
struct TransferLeg {
  Ident ident;
  const nlohmann::ordered_json* raw = nullptr;
  std::optional<double> size;
  Date when{};
};

// The idents of all paired legs.
template <class Ident>
std::set<Ident> declared_transfer_legs(const std::vector<TransferLeg<Ident>>& legs) {
  std::vector<TransferLegView> views;
  views.reserve(legs.size());
  for (const auto& l : legs) views.push_back({l.raw, l.size, l.when});
  std::set<Ident> out;
  for (auto i : paired_transfer_legs(views)) out.insert(legs[i].ident);
  return out;
}

}  // namespace app::parsers
