#include "app/models/catalogue.hpp"

#include <mutex>
#include <stdexcept>

namespace app::models {
namespace {

std::vector<Table> own_tables() {
  std::vector<Table> t;
  t.push_back(Table{"sources", "Source",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"label", ColumnType::Text, false, std::nullopt, false},
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"filename", ColumnType::Text, false, std::nullopt, false},
      {"raw_content", ColumnType::Text, false, std::nullopt, false},
      {"enabled", ColumnType::Boolean, false, std::nullopt, false},
      {"uploaded_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"raw_rev", ColumnType::Integer, false, std::optional<std::string>{"0"}, false},
      {"options", ColumnType::Text, true, std::nullopt, false}
    },
    {"id"},
    {{"uq_sources_owner_label", {"owner_sid", "label"}}},
    {{"ix_sources_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"transactions", "Transaction",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"source_id", ColumnType::Integer, false, std::nullopt, false},
      {"seq", ColumnType::Integer, false, std::nullopt, false},
      {"date", ColumnType::Text, false, std::nullopt, false},
      {"source", ColumnType::Text, false, std::nullopt, false},
      {"broker", ColumnType::Text, false, std::nullopt, false},
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"instrument_key", ColumnType::Text, false, std::nullopt, false},
      {"name", ColumnType::Text, false, std::nullopt, false},
      {"quantity", ColumnType::TxNum, false, std::nullopt, false},
      {"amount_eur", ColumnType::TxNum, true, std::nullopt, false},
      {"amount", ColumnType::TxNum, true, std::nullopt, false},
      {"price", ColumnType::TxNum, true, std::nullopt, false},
      {"fee_eur", ColumnType::TxNum, true, std::nullopt, false},
      {"currency", ColumnType::Text, true, std::nullopt, false},
      {"raw", ColumnType::Text, false, std::nullopt, false},
      {"external_id", ColumnType::Text, false, std::nullopt, false}
    },
    {"id"},
    {{"uq_transactions_source_external", {"source_id", "external_id"}}},
    {{"ix_transactions_owner_sid", {"owner_sid"}, false},
     {"ix_transactions_owner_external", {"owner_sid", "external_id"}, false}},
    {{"source_id", "sources", "id", "CASCADE"}}});
  t.push_back(Table{"source_prints", "SourcePrint",
    {
      {"source_id", ColumnType::Integer, false, std::nullopt, false},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"role", ColumnType::Text, false, std::nullopt, false},
      {"value", ColumnType::Text, false, std::nullopt, false}
    },
    {"source_id", "role", "value"},
    {},
    {{"ix_source_prints_owner_value", {"owner_sid", "value"}, false}},
    {{"source_id", "sources", "id", "CASCADE"}}});
  t.push_back(Table{"guest_sessions", "GuestSession",
    {
      {"sid", ColumnType::Text, false, std::nullopt, false},
      {"last_seen", ColumnType::Timestamp, false, std::nullopt, false},
      {"kind", ColumnType::Text, true, std::nullopt, false},
      {"utm_source", ColumnType::Text, true, std::nullopt, false},
      {"utm_medium", ColumnType::Text, true, std::nullopt, false},
      {"utm_campaign", ColumnType::Text, true, std::nullopt, false},
      {"utm_content", ColumnType::Text, true, std::nullopt, false},
      {"utm_term", ColumnType::Text, true, std::nullopt, false},
      {"utm_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"gclid", ColumnType::Text, true, std::nullopt, false},
      {"gclid_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"ads_consent", ColumnType::Boolean, true, std::nullopt, false},
      {"ads_consent_at", ColumnType::Timestamp, true, std::nullopt, false}
    },
    {"sid"},
    {},
    {},
    {}});
  t.push_back(Table{"settings", "Setting",
    {
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"data", ColumnType::Text, false, std::nullopt, false}
    },
    {"owner_sid"},
    {},
    {},
    {}});
  t.push_back(Table{"api_keys", "ApiKey",
    {
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"provider", ColumnType::Text, false, std::nullopt, false},
      {"key_ciphertext", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"snaptrade_key", ColumnType::Text, true, std::nullopt, false}
    },
    {"owner_sid", "provider"},
    {},
    {},
    {}});
  t.push_back(Table{"manual_assets", "ManualAsset",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"asset_id", ColumnType::Text, false, std::nullopt, false},
      {"name", ColumnType::Text, false, std::nullopt, false},
      {"date", ColumnType::Text, false, std::nullopt, false},
      {"price", ColumnType::Num, false, std::nullopt, false},
      {"currency", ColumnType::Text, false, std::nullopt, false},
      {"apy", ColumnType::Num, false, std::nullopt, false},
      {"asset_class", ColumnType::Text, true, std::nullopt, false},
      {"enabled", ColumnType::Boolean, false, std::nullopt, false},
      {"group_name", ColumnType::Text, true, std::nullopt, false},
      {"category", ColumnType::Text, true, std::nullopt, false}
    },
    {"id"},
    {{"uq_manual_assets_owner_asset", {"owner_sid", "asset_id"}}},
    {{"ix_manual_assets_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"market_assets", "MarketAsset",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"asset_id", ColumnType::Text, false, std::nullopt, false},
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"name", ColumnType::Text, false, std::nullopt, false},
      {"quantity", ColumnType::TxNum, false, std::nullopt, false},
      {"date", ColumnType::Text, false, std::nullopt, false},
      {"price", ColumnType::TxNum, false, std::nullopt, false},
      {"currency", ColumnType::Text, false, std::nullopt, false},
      {"enabled", ColumnType::Boolean, false, std::nullopt, false},
      {"price_auto", ColumnType::Boolean, true, std::nullopt, false},
      {"group_name", ColumnType::Text, true, std::nullopt, false},
      {"category", ColumnType::Text, true, std::nullopt, false}
    },
    {"id"},
    {{"uq_market_assets_owner_asset", {"owner_sid", "asset_id"}}},
    {{"ix_market_assets_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"favourites", "Favourite",
    {
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"added_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"owner_sid", "symbol"},
    {},
    {},
    {}});
  t.push_back(Table{"favourite_lists", "FavouriteList",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"name", ColumnType::Text, false, std::nullopt, false},
      {"position", ColumnType::Integer, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"id"},
    {{"uq_favourite_lists_owner_name", {"owner_sid", "name"}}},
    {{"ix_favourite_lists_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"favourite_list_items", "FavouriteListItem",
    {
      {"list_id", ColumnType::Integer, false, std::nullopt, false},
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"added_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"list_id", "symbol"},
    {},
    {},
    {{"list_id", "favourite_lists", "id", "CASCADE"}}});
  t.push_back(Table{"id_high_water", "IdHighWater",
    {
      {"name", ColumnType::Text, false, std::nullopt, false},
      {"value", ColumnType::Integer, false, std::nullopt, false}
    },
    {"name"},
    {},
    {},
    {}});
  t.push_back(Table{"users", "User",
    {
      {"id", ColumnType::Integer, false, std::nullopt, false},
      {"email", ColumnType::Text, false, std::nullopt, false},
      {"password_hash", ColumnType::Text, true, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"last_login_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"last_seen_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"twofa_method", ColumnType::Text, true, std::nullopt, false},
      {"twofa_last_step", ColumnType::BigInteger, true, std::nullopt, false},
      {"handle", ColumnType::Text, true, std::nullopt, false},
      {"avatar", ColumnType::Text, true, std::nullopt, false},
      {"avatar_sm", ColumnType::Text, true, std::nullopt, false},
      {"email_verified_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"heard_from", ColumnType::Text, true, std::nullopt, false},
      {"heard_from_text", ColumnType::Text, true, std::nullopt, false},
      {"heard_from_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"import_nudge", ColumnType::Text, true, std::nullopt, false},
      {"import_nudge_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"utm_source", ColumnType::Text, true, std::nullopt, false},
      {"utm_medium", ColumnType::Text, true, std::nullopt, false},
      {"utm_campaign", ColumnType::Text, true, std::nullopt, false},
      {"utm_content", ColumnType::Text, true, std::nullopt, false},
      {"utm_term", ColumnType::Text, true, std::nullopt, false},
      {"utm_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"gclid", ColumnType::Text, true, std::nullopt, false},
      {"gclid_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"ads_consent_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"ads_consent_version", ColumnType::Text, true, std::nullopt, false}
    },
    {"id"},
    {{"", {"email"}}},
    {{"ux_users_handle", {"handle"}, true}},
    {}});
  t.push_back(Table{"user_identities", "UserIdentity",
    {
      {"provider", ColumnType::Text, false, std::nullopt, false},
      {"subject", ColumnType::Text, false, std::nullopt, false},
      {"user_id", ColumnType::Integer, false, std::nullopt, false},
      {"email", ColumnType::Text, true, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"provider", "subject"},
    {{"uq_user_identities_user_provider", {"user_id", "provider"}}},
    {{"ix_user_identities_user_id", {"user_id"}, false}},
    {{"user_id", "users", "id", "CASCADE"}}});
  t.push_back(Table{"recovery_codes", "RecoveryCode",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"user_id", ColumnType::Integer, false, std::nullopt, false},
      {"code_hash", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"used_at", ColumnType::Timestamp, true, std::nullopt, false}
    },
    {"id"},
    {},
    {{"ix_recovery_codes_user_id", {"user_id"}, false}},
    {{"user_id", "users", "id", "CASCADE"}}});
  t.push_back(Table{"twofa_challenges", "TwoFactorChallenge",
    {
      {"challenge_hash", ColumnType::Text, false, std::nullopt, false},
      {"user_id", ColumnType::Integer, false, std::nullopt, false},
      {"method", ColumnType::Text, false, std::nullopt, false},
      {"code_hash", ColumnType::Text, true, std::nullopt, false},
      {"attempts", ColumnType::Integer, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"expires_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"guest_sid", ColumnType::Text, true, std::nullopt, false},
      {"user_agent", ColumnType::Text, true, std::nullopt, false}
    },
    {"challenge_hash"},
    {},
    {{"ix_twofa_challenges_user_id", {"user_id"}, false}},
    {{"user_id", "users", "id", "CASCADE"}}});
  t.push_back(Table{"auth_sessions", "AuthSession",
    {
      {"token_hash", ColumnType::Text, false, std::nullopt, false},
      {"user_id", ColumnType::Integer, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"expires_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"user_agent", ColumnType::Text, true, std::nullopt, false}
    },
    {"token_hash"},
    {},
    {{"ix_auth_sessions_user_id", {"user_id"}, false}},
    {{"user_id", "users", "id", "CASCADE"}}});
  t.push_back(Table{"deleted_accounts", "DeletedAccount",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"deleted_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"email", ColumnType::Text, true, std::nullopt, false},
      {"user_id", ColumnType::Integer, true, std::nullopt, false},
      {"registered_at", ColumnType::Timestamp, true, std::nullopt, false}
    },
    {"id"},
    {},
    {},
    {}});
  t.push_back(Table{"subsidy_budgets", "SubsidyBudget",
    {
      {"owner_key", ColumnType::Text, false, std::nullopt, false},
      {"spent_usd", ColumnType::Num, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"created_ip", ColumnType::Text, true, std::nullopt, false}
    },
    {"owner_key"},
    {},
    {},
    {}});
  t.push_back(Table{"subsidy_ip_days", "SubsidyIpDay",
    {
      {"ip", ColumnType::Text, false, std::nullopt, false},
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"budgets_started", ColumnType::Integer, false, std::nullopt, false}
    },
    {"ip", "day"},
    {},
    {},
    {}});
  t.push_back(Table{"subsidy_global_days", "SubsidyGlobalDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"spent_usd", ColumnType::Num, false, std::nullopt, false}
    },
    {"day"},
    {},
    {},
    {}});
  t.push_back(Table{"llm_usage_totals", "LlmUsageTotal",
    {
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"in_tokens", ColumnType::BigInteger, false, std::nullopt, false},
      {"out_tokens", ColumnType::BigInteger, false, std::nullopt, false},
      {"since", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"owner_sid"},
    {},
    {},
    {}});
  t.push_back(Table{"llm_call_stats", "LlmCallStat",
    {
      {"hour", ColumnType::Text, false, std::nullopt, false},
      {"call_type", ColumnType::Text, false, std::nullopt, false},
      {"model", ColumnType::Text, false, std::nullopt, false},
      {"calls", ColumnType::BigInteger, false, std::nullopt, false},
      {"in_tokens", ColumnType::BigInteger, false, std::nullopt, false},
      {"cached_tokens", ColumnType::BigInteger, false, std::nullopt, false},
      {"cache_write_tokens", ColumnType::BigInteger, false, std::nullopt, false},
      {"out_tokens", ColumnType::BigInteger, false, std::nullopt, false},
      {"cost_usd", ColumnType::Num, false, std::nullopt, false},
      {"prefix_tokens", ColumnType::BigInteger, false, std::optional<std::string>{"0"}, false},
      {"core_tokens", ColumnType::BigInteger, false, std::optional<std::string>{"0"}, false},
      {"tools_tokens", ColumnType::BigInteger, false, std::optional<std::string>{"0"}, false},
      {"history_tokens", ColumnType::BigInteger, false, std::optional<std::string>{"0"}, false}
    },
    {"hour", "call_type", "model"},
    {},
    {},
    {}});
  t.push_back(Table{"news_pool", "NewsPoolItem",
    {
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"items", ColumnType::Text, false, std::nullopt, false},
      {"digest", ColumnType::Text, false, std::nullopt, false},
      {"fetched_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"symbol"},
    {},
    {},
    {}});
  t.push_back(Table{"news_summaries", "NewsSummary",
    {
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"digest", ColumnType::Text, false, std::nullopt, false},
      {"summary", ColumnType::Text, false, std::nullopt, false},
      {"model", ColumnType::Text, false, std::nullopt, false},
      {"articles", ColumnType::Integer, false, std::nullopt, false},
      {"fetched", ColumnType::Integer, false, std::nullopt, false},
      {"origin", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"symbol"},
    {},
    {},
    {}});
  t.push_back(Table{"news_demand", "NewsDemand",
    {
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"views", ColumnType::BigInteger, false, std::nullopt, false}
    },
    {"symbol", "day"},
    {},
    {},
    {}});
  t.push_back(Table{"news_batch_jobs", "NewsBatchJob",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"status", ColumnType::Text, false, std::nullopt, false},
      {"batch_id", ColumnType::Text, true, std::nullopt, false},
      {"input_file_id", ColumnType::Text, true, std::nullopt, false},
      {"output_file_id", ColumnType::Text, true, std::nullopt, false},
      {"symbols", ColumnType::Text, false, std::nullopt, false},
      {"requested", ColumnType::Integer, false, std::nullopt, false},
      {"applied", ColumnType::Integer, false, std::nullopt, false},
      {"failed", ColumnType::Integer, false, std::nullopt, false},
      {"error", ColumnType::Text, true, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"updated_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"day"},
    {},
    {},
    {}});
  t.push_back(Table{"transfer_links", "TransferLink",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"sell_source_id", ColumnType::Integer, false, std::nullopt, false},
      {"sell_external_id", ColumnType::Text, false, std::nullopt, false},
      {"buy_source_id", ColumnType::Integer, false, std::nullopt, false},
      {"buy_external_id", ColumnType::Text, false, std::nullopt, false},
      {"qty", ColumnType::TxNum, false, std::nullopt, false},
      {"status", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"id"},
    {{"uq_transfer_links_pair", {"owner_sid", "sell_source_id", "sell_external_id", "buy_source_id", "buy_external_id"}}},
    {{"ix_transfer_links_owner_sid", {"owner_sid"}, false}},
    {{"sell_source_id", "sources", "id", "CASCADE"}, {"buy_source_id", "sources", "id", "CASCADE"}}});
  t.push_back(Table{"manual_lots", "ManualLot",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"date", ColumnType::Text, false, std::nullopt, false},
      {"qty", ColumnType::TxNum, false, std::nullopt, false},
      {"unit_cost_eur", ColumnType::TxNum, false, std::nullopt, false},
      {"source_label", ColumnType::Text, true, std::nullopt, false},
      {"note", ColumnType::Text, true, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"id"},
    {},
    {{"ix_manual_lots_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"recommendation_log", "RecommendationLog",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"symbol", ColumnType::Text, false, std::nullopt, false},
      {"score", ColumnType::Num, false, std::nullopt, false},
      {"price_eur", ColumnType::Num, true, std::nullopt, false},
      {"currency", ColumnType::Text, true, std::nullopt, false},
      {"payload", ColumnType::Text, false, std::nullopt, false}
    },
    {"id"},
    {},
    {{"ix_recommendation_log_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"insight_seen", "InsightSeen",
    {
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"insight_id", ColumnType::Text, false, std::nullopt, false},
      {"first_seen", ColumnType::Timestamp, false, std::nullopt, false},
      {"last_seen", ColumnType::Timestamp, false, std::nullopt, false},
      {"acked_at", ColumnType::Timestamp, true, std::nullopt, false}
    },
    {"owner_sid", "insight_id"},
    {},
    {},
    {}});
  t.push_back(Table{"alert_events", "AlertEvent",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"type", ColumnType::Text, false, std::nullopt, false},
      {"period_key", ColumnType::Text, false, std::nullopt, false},
      {"title", ColumnType::Text, false, std::nullopt, false},
      {"body", ColumnType::Text, false, std::nullopt, false},
      {"body_md", ColumnType::Text, true, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"read_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"emailed", ColumnType::Boolean, false, std::nullopt, false}
    },
    {"id"},
    {{"uq_alert_events_owner_type_period", {"owner_sid", "type", "period_key"}}},
    {{"ix_alert_events_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"briefing_runs", "BriefingRun",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"owner_sid", ColumnType::Text, false, std::nullopt, false},
      {"briefing_id", ColumnType::Text, false, std::nullopt, false},
      {"slot_key", ColumnType::Text, false, std::nullopt, false},
      {"trigger", ColumnType::Text, false, std::nullopt, false},
      {"status", ColumnType::Text, false, std::nullopt, false},
      {"attempts", ColumnType::Integer, false, std::nullopt, false},
      {"title", ColumnType::Text, false, std::nullopt, false},
      {"started_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"finished_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"next_attempt_at", ColumnType::Timestamp, true, std::nullopt, false},
      {"body_md", ColumnType::Text, true, std::nullopt, false},
      {"error", ColumnType::Text, true, std::nullopt, false},
      {"model", ColumnType::Text, true, std::nullopt, false},
      {"tokens_in", ColumnType::Integer, false, std::nullopt, false},
      {"tokens_out", ColumnType::Integer, false, std::nullopt, false},
      {"event_id", ColumnType::Integer, true, std::nullopt, false},
      {"emailed", ColumnType::Boolean, false, std::nullopt, false}
    },
    {"id"},
    {{"uq_briefing_runs_slot", {"owner_sid", "briefing_id", "slot_key"}}},
    {{"ix_briefing_runs_owner_sid", {"owner_sid"}, false}},
    {}});
  t.push_back(Table{"instruments", "Instrument",
    {
      {"key", ColumnType::Text, false, std::nullopt, false},
      {"symbol", ColumnType::Text, true, std::nullopt, false},
      {"resolved_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"key"},
    {},
    {},
    {}});
  t.push_back(Table{"visit_days", "VisitDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"surface", ColumnType::Text, false, std::nullopt, false},
      {"device", ColumnType::Text, false, std::nullopt, false},
      {"count", ColumnType::BigInteger, false, std::nullopt, false}
    },
    {"day", "surface", "device"},
    {},
    {},
    {}});
  t.push_back(Table{"tester_emails", "TesterEmail",
    {
      {"email", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"email"},
    {},
    {},
    {}});
  t.push_back(Table{"operator_ips", "OperatorIp",
    {
      {"ip", ColumnType::Text, false, std::nullopt, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"ip"},
    {},
    {},
    {}});
  t.push_back(Table{"guest_days", "GuestDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"count", ColumnType::BigInteger, false, std::nullopt, false}
    },
    {"day", "kind"},
    {},
    {},
    {}});
  t.push_back(Table{"import_days", "ImportDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"owner_type", ColumnType::Text, false, std::nullopt, false},
      {"route", ColumnType::Text, false, std::nullopt, false},
      {"platform", ColumnType::Text, false, std::nullopt, false},
      {"count", ColumnType::BigInteger, false, std::nullopt, false}
    },
    {"day", "owner_type", "route", "platform"},
    {},
    {},
    {}});
  t.push_back(Table{"error_days", "ErrorDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"owner", ColumnType::Text, false, std::nullopt, false},
      {"owner_type", ColumnType::Text, false, std::nullopt, false},
      {"count", ColumnType::BigInteger, false, std::nullopt, false}
    },
    {"day", "owner"},
    {},
    {},
    {}});
  t.push_back(Table{"account_days", "AccountDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"owner", ColumnType::Text, false, std::nullopt, false},
      {"client", ColumnType::Text, false, std::nullopt, false},
      {"logins", ColumnType::BigInteger, false, std::nullopt, false},
      {"interacted", ColumnType::Boolean, false, std::optional<std::string>{"false"}, false}
    },
    {"day", "owner", "client"},
    {},
    {},
    {}});
  t.push_back(Table{"mcp_connection_days", "McpConnectionDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"endpoint", ColumnType::Text, false, std::nullopt, false},
      {"source", ColumnType::Text, false, std::nullopt, false},
      {"client", ColumnType::Text, false, std::nullopt, false},
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"count", ColumnType::BigInteger, false, std::nullopt, false}
    },
    {"day", "endpoint", "source", "client", "kind"},
    {},
    {},
    {}});
  t.push_back(Table{"install_days", "InstallDay",
    {
      {"day", ColumnType::Text, false, std::nullopt, false},
      {"install", ColumnType::Text, false, std::nullopt, false},
      {"version", ColumnType::Text, false, std::nullopt, false},
      {"os", ColumnType::Text, false, std::nullopt, false},
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"new", ColumnType::Boolean, false, std::nullopt, false}
    },
    {"day", "install"},
    {},
    {{"ix_install_days_install", {"install"}, false}},
    {}});
  t.push_back(Table{"ad_conversions", "AdConversion",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"gclid", ColumnType::Text, false, std::nullopt, false},
      {"action", ColumnType::Text, false, std::nullopt, false},
      {"at", ColumnType::Timestamp, false, std::nullopt, false},
      {"click_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"user_id", ColumnType::Integer, true, std::nullopt, false},
      {"guest_sid", ColumnType::Text, true, std::nullopt, false},
      {"consent", ColumnType::Boolean, false, std::optional<std::string>{"false"}, false},
      {"created_at", ColumnType::Timestamp, false, std::nullopt, false},
      {"owner", ColumnType::Text, false, std::optional<std::string>{""}, false}
    },
    {"id"},
    {{"uq_ad_conversions_click_action_owner", {"gclid", "action", "owner"}}},
    {{"ix_ad_conversions_user", {"user_id"}, false}, {"ix_ad_conversions_guest", {"guest_sid"}, false}},
    {}});
  t.push_back(Table{"ad_feed_fetches", "AdFeedFetch",
    {
      {"id", ColumnType::Integer, false, std::nullopt, true},
      {"at", ColumnType::Timestamp, false, std::nullopt, false},
      {"via", ColumnType::Text, false, std::nullopt, false},
      {"rows", ColumnType::Integer, false, std::nullopt, false}
    },
    {"id"},
    {},
    {},
    {}});
  t.push_back(Table{"ad_names", "AdName",
    {
      {"kind", ColumnType::Text, false, std::nullopt, false},
      {"key", ColumnType::Text, false, std::nullopt, false},
      {"name", ColumnType::Text, false, std::nullopt, false},
      {"updated_at", ColumnType::Timestamp, false, std::nullopt, false}
    },
    {"kind", "key"},
    {},
    {},
    {}});
  return t;
}

std::mutex& added_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Table>& added() {
  static std::vector<Table> v;
  return v;
}

}  // namespace

std::string_view to_string(ColumnType type) {
  switch (type) {
    case ColumnType::Text: return "text";
    case ColumnType::Integer: return "integer";
    case ColumnType::BigInteger: return "big integer";
    case ColumnType::Boolean: return "boolean";
    case ColumnType::Timestamp: return "timestamp";
    case ColumnType::Num: return "decimal(18,6)";
    case ColumnType::TxNum: return "decimal(24,10)";
  }
  return "?";
}

const Column* Table::column(std::string_view n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::vector<Table> catalogue() {
  static const std::vector<Table> own = own_tables();
  std::vector<Table> all = own;
  std::lock_guard lock(added_mutex());
  all.insert(all.end(), added().begin(), added().end());
  return all;
}

Table table(std::string_view name) {
  for (auto& t : catalogue()) {
    if (t.name == name) return t;
  }
  throw std::out_of_range("no table named " + std::string(name) + " in the main database");
}

void add_tables(std::vector<Table> tables) {
  std::lock_guard lock(added_mutex());
  for (auto& t : tables) {
    bool replaced = false;
    for (auto& existing : added()) {
      if (existing.name == t.name) {
        existing = t;
        replaced = true;
      }
    }
    if (!replaced) added().push_back(std::move(t));
  }
}

}  // namespace app::models
