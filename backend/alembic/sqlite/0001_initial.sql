-- Initial schema of the main database (SQLite).
-- Every foreign key deletes with its target. Timestamps are naive UTC.

CREATE TABLE sources (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "label" TEXT NOT NULL,
    "kind" TEXT NOT NULL,
    "filename" TEXT NOT NULL,
    "raw_content" TEXT NOT NULL,
    "enabled" BOOLEAN NOT NULL,
    "uploaded_at" TIMESTAMP NOT NULL,
    "raw_rev" INTEGER NOT NULL DEFAULT 0,
    "options" TEXT,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_sources_owner_label UNIQUE ("owner_sid", "label")
);

CREATE INDEX ix_sources_owner_sid ON sources ("owner_sid");

CREATE TABLE transactions (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "source_id" INTEGER NOT NULL,
    "seq" INTEGER NOT NULL,
    "date" TEXT NOT NULL,
    "source" TEXT NOT NULL,
    "broker" TEXT NOT NULL,
    "kind" TEXT NOT NULL,
    "instrument_key" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "quantity" NUMERIC(24, 10) NOT NULL,
    "amount_eur" NUMERIC(24, 10),
    "amount" NUMERIC(24, 10),
    "price" NUMERIC(24, 10),
    "fee_eur" NUMERIC(24, 10),
    "currency" TEXT,
    "raw" TEXT NOT NULL,
    "external_id" TEXT NOT NULL,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_transactions_source_external UNIQUE ("source_id", "external_id"),
    FOREIGN KEY ("source_id") REFERENCES sources ("id") ON DELETE CASCADE
);

CREATE INDEX ix_transactions_owner_sid ON transactions ("owner_sid");

CREATE INDEX ix_transactions_source_id ON transactions ("source_id");

CREATE TABLE guest_sessions (
    "sid" TEXT NOT NULL,
    "last_seen" TIMESTAMP NOT NULL,
    "kind" TEXT,
    "utm_source" TEXT,
    "utm_medium" TEXT,
    "utm_campaign" TEXT,
    "utm_content" TEXT,
    "utm_term" TEXT,
    "utm_at" TIMESTAMP,
    "gclid" TEXT,
    "gclid_at" TIMESTAMP,
    "ads_consent" BOOLEAN,
    "ads_consent_at" TIMESTAMP,
    PRIMARY KEY ("sid")
);

CREATE TABLE settings (
    "owner_sid" TEXT NOT NULL,
    "data" TEXT NOT NULL,
    PRIMARY KEY ("owner_sid")
);

CREATE TABLE api_keys (
    "owner_sid" TEXT NOT NULL,
    "provider" TEXT NOT NULL,
    "key_ciphertext" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    "snaptrade_key" TEXT,
    PRIMARY KEY ("owner_sid", "provider")
);

CREATE TABLE manual_assets (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "asset_id" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "date" TEXT NOT NULL,
    "price" NUMERIC(18, 6) NOT NULL,
    "currency" TEXT NOT NULL,
    "apy" NUMERIC(18, 6) NOT NULL,
    "asset_class" TEXT,
    "enabled" BOOLEAN NOT NULL,
    "group_name" TEXT,
    "category" TEXT,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_manual_assets_owner_asset UNIQUE ("owner_sid", "asset_id")
);

CREATE INDEX ix_manual_assets_owner_sid ON manual_assets ("owner_sid");

CREATE TABLE market_assets (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "asset_id" TEXT NOT NULL,
    "symbol" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "quantity" NUMERIC(24, 10) NOT NULL,
    "date" TEXT NOT NULL,
    "price" NUMERIC(24, 10) NOT NULL,
    "currency" TEXT NOT NULL,
    "enabled" BOOLEAN NOT NULL,
    "price_auto" BOOLEAN,
    "group_name" TEXT,
    "category" TEXT,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_market_assets_owner_asset UNIQUE ("owner_sid", "asset_id")
);

CREATE INDEX ix_market_assets_owner_sid ON market_assets ("owner_sid");

CREATE TABLE favourites (
    "owner_sid" TEXT NOT NULL,
    "symbol" TEXT NOT NULL,
    "added_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("owner_sid", "symbol")
);

CREATE TABLE favourite_lists (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "position" INTEGER NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_favourite_lists_owner_name UNIQUE ("owner_sid", "name")
);

CREATE INDEX ix_favourite_lists_owner_sid ON favourite_lists ("owner_sid");

CREATE TABLE favourite_list_items (
    "list_id" INTEGER NOT NULL,
    "symbol" TEXT NOT NULL,
    "added_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("list_id", "symbol"),
    FOREIGN KEY ("list_id") REFERENCES favourite_lists ("id") ON DELETE CASCADE
);

CREATE TABLE id_high_water (
    "name" TEXT NOT NULL,
    "value" INTEGER NOT NULL,
    PRIMARY KEY ("name")
);

CREATE TABLE users (
    "id" INTEGER NOT NULL,
    "email" TEXT NOT NULL UNIQUE,
    "password_hash" TEXT,
    "created_at" TIMESTAMP NOT NULL,
    "last_login_at" TIMESTAMP,
    "last_seen_at" TIMESTAMP,
    "twofa_method" TEXT,
    "twofa_last_step" BIGINT,
    "handle" TEXT,
    "avatar" TEXT,
    "avatar_sm" TEXT,
    "email_verified_at" TIMESTAMP,
    "heard_from" TEXT,
    "heard_from_text" TEXT,
    "heard_from_at" TIMESTAMP,
    "import_nudge" TEXT,
    "import_nudge_at" TIMESTAMP,
    "utm_source" TEXT,
    "utm_medium" TEXT,
    "utm_campaign" TEXT,
    "utm_content" TEXT,
    "utm_term" TEXT,
    "utm_at" TIMESTAMP,
    "gclid" TEXT,
    "gclid_at" TIMESTAMP,
    "ads_consent_at" TIMESTAMP,
    "ads_consent_version" TEXT,
    PRIMARY KEY ("id")
);

CREATE UNIQUE INDEX ux_users_handle ON users ("handle");

CREATE TABLE user_identities (
    "provider" TEXT NOT NULL,
    "subject" TEXT NOT NULL,
    "user_id" INTEGER NOT NULL,
    "email" TEXT,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("provider", "subject"),
    CONSTRAINT uq_user_identities_user_provider UNIQUE ("user_id", "provider"),
    FOREIGN KEY ("user_id") REFERENCES users ("id") ON DELETE CASCADE
);

CREATE INDEX ix_user_identities_user_id ON user_identities ("user_id");

CREATE TABLE recovery_codes (
    "id" INTEGER NOT NULL,
    "user_id" INTEGER NOT NULL,
    "code_hash" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    "used_at" TIMESTAMP,
    PRIMARY KEY ("id"),
    FOREIGN KEY ("user_id") REFERENCES users ("id") ON DELETE CASCADE
);

CREATE INDEX ix_recovery_codes_user_id ON recovery_codes ("user_id");

CREATE TABLE twofa_challenges (
    "challenge_hash" TEXT NOT NULL,
    "user_id" INTEGER NOT NULL,
    "method" TEXT NOT NULL,
    "code_hash" TEXT,
    "attempts" INTEGER NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    "expires_at" TIMESTAMP NOT NULL,
    "guest_sid" TEXT,
    "user_agent" TEXT,
    PRIMARY KEY ("challenge_hash"),
    FOREIGN KEY ("user_id") REFERENCES users ("id") ON DELETE CASCADE
);

CREATE INDEX ix_twofa_challenges_user_id ON twofa_challenges ("user_id");

CREATE TABLE auth_sessions (
    "token_hash" TEXT NOT NULL,
    "user_id" INTEGER NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    "expires_at" TIMESTAMP NOT NULL,
    "user_agent" TEXT,
    PRIMARY KEY ("token_hash"),
    FOREIGN KEY ("user_id") REFERENCES users ("id") ON DELETE CASCADE
);

CREATE INDEX ix_auth_sessions_user_id ON auth_sessions ("user_id");

CREATE TABLE deleted_accounts (
    "id" INTEGER NOT NULL,
    "deleted_at" TIMESTAMP NOT NULL,
    "email" TEXT,
    "user_id" INTEGER,
    "registered_at" TIMESTAMP,
    PRIMARY KEY ("id")
);

CREATE TABLE subsidy_budgets (
    "owner_key" TEXT NOT NULL,
    "spent_usd" NUMERIC(18, 6) NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    "created_ip" TEXT,
    PRIMARY KEY ("owner_key")
);

CREATE TABLE subsidy_ip_days (
    "ip" TEXT NOT NULL,
    "day" TEXT NOT NULL,
    "budgets_started" INTEGER NOT NULL,
    PRIMARY KEY ("ip", "day")
);

CREATE TABLE subsidy_global_days (
    "day" TEXT NOT NULL,
    "spent_usd" NUMERIC(18, 6) NOT NULL,
    PRIMARY KEY ("day")
);

CREATE TABLE llm_usage_totals (
    "owner_sid" TEXT NOT NULL,
    "in_tokens" BIGINT NOT NULL,
    "out_tokens" BIGINT NOT NULL,
    "since" TIMESTAMP NOT NULL,
    PRIMARY KEY ("owner_sid")
);

CREATE TABLE llm_call_stats (
    "hour" TEXT NOT NULL,
    "call_type" TEXT NOT NULL,
    "model" TEXT NOT NULL,
    "calls" BIGINT NOT NULL,
    "in_tokens" BIGINT NOT NULL,
    "cached_tokens" BIGINT NOT NULL,
    "cache_write_tokens" BIGINT NOT NULL,
    "out_tokens" BIGINT NOT NULL,
    "cost_usd" NUMERIC(18, 6) NOT NULL,
    "prefix_tokens" BIGINT NOT NULL DEFAULT 0,
    "core_tokens" BIGINT NOT NULL DEFAULT 0,
    "tools_tokens" BIGINT NOT NULL DEFAULT 0,
    "history_tokens" BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY ("hour", "call_type", "model")
);

CREATE TABLE news_pool (
    "symbol" TEXT NOT NULL,
    "items" TEXT NOT NULL,
    "digest" TEXT NOT NULL,
    "fetched_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("symbol")
);

CREATE TABLE news_summaries (
    "symbol" TEXT NOT NULL,
    "digest" TEXT NOT NULL,
    "summary" TEXT NOT NULL,
    "model" TEXT NOT NULL,
    "articles" INTEGER NOT NULL,
    "fetched" INTEGER NOT NULL,
    "origin" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("symbol")
);

CREATE TABLE news_demand (
    "symbol" TEXT NOT NULL,
    "day" TEXT NOT NULL,
    "views" BIGINT NOT NULL,
    PRIMARY KEY ("symbol", "day")
);

CREATE TABLE news_batch_jobs (
    "day" TEXT NOT NULL,
    "status" TEXT NOT NULL,
    "batch_id" TEXT,
    "input_file_id" TEXT,
    "output_file_id" TEXT,
    "symbols" TEXT NOT NULL,
    "requested" INTEGER NOT NULL,
    "applied" INTEGER NOT NULL,
    "failed" INTEGER NOT NULL,
    "error" TEXT,
    "created_at" TIMESTAMP NOT NULL,
    "updated_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("day")
);

CREATE TABLE transfer_links (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "symbol" TEXT NOT NULL,
    "sell_source_id" INTEGER NOT NULL,
    "sell_external_id" TEXT NOT NULL,
    "buy_source_id" INTEGER NOT NULL,
    "buy_external_id" TEXT NOT NULL,
    "qty" NUMERIC(24, 10) NOT NULL,
    "status" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_transfer_links_pair UNIQUE ("owner_sid", "sell_source_id", "sell_external_id", "buy_source_id", "buy_external_id"),
    FOREIGN KEY ("sell_source_id") REFERENCES sources ("id") ON DELETE CASCADE,
    FOREIGN KEY ("buy_source_id") REFERENCES sources ("id") ON DELETE CASCADE
);

CREATE INDEX ix_transfer_links_owner_sid ON transfer_links ("owner_sid");

CREATE TABLE manual_lots (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "symbol" TEXT NOT NULL,
    "date" TEXT NOT NULL,
    "qty" NUMERIC(24, 10) NOT NULL,
    "unit_cost_eur" NUMERIC(24, 10) NOT NULL,
    "source_label" TEXT,
    "note" TEXT,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("id")
);

CREATE INDEX ix_manual_lots_owner_sid ON manual_lots ("owner_sid");

CREATE TABLE recommendation_log (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    "kind" TEXT NOT NULL,
    "symbol" TEXT NOT NULL,
    "score" NUMERIC(18, 6) NOT NULL,
    "price_eur" NUMERIC(18, 6),
    "currency" TEXT,
    "payload" TEXT NOT NULL,
    PRIMARY KEY ("id")
);

CREATE INDEX ix_recommendation_log_owner_sid ON recommendation_log ("owner_sid");

CREATE TABLE insight_seen (
    "owner_sid" TEXT NOT NULL,
    "insight_id" TEXT NOT NULL,
    "first_seen" TIMESTAMP NOT NULL,
    "last_seen" TIMESTAMP NOT NULL,
    "acked_at" TIMESTAMP,
    PRIMARY KEY ("owner_sid", "insight_id")
);

CREATE TABLE alert_events (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "type" TEXT NOT NULL,
    "period_key" TEXT NOT NULL,
    "title" TEXT NOT NULL,
    "body" TEXT NOT NULL,
    "body_md" TEXT,
    "created_at" TIMESTAMP NOT NULL,
    "read_at" TIMESTAMP,
    "emailed" BOOLEAN NOT NULL,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_alert_events_owner_type_period UNIQUE ("owner_sid", "type", "period_key")
);

CREATE INDEX ix_alert_events_owner_sid ON alert_events ("owner_sid");

CREATE TABLE briefing_runs (
    "id" INTEGER NOT NULL,
    "owner_sid" TEXT NOT NULL,
    "briefing_id" TEXT NOT NULL,
    "slot_key" TEXT NOT NULL,
    "trigger" TEXT NOT NULL,
    "status" TEXT NOT NULL,
    "attempts" INTEGER NOT NULL,
    "title" TEXT NOT NULL,
    "started_at" TIMESTAMP NOT NULL,
    "finished_at" TIMESTAMP,
    "next_attempt_at" TIMESTAMP,
    "body_md" TEXT,
    "error" TEXT,
    "model" TEXT,
    "tokens_in" INTEGER NOT NULL,
    "tokens_out" INTEGER NOT NULL,
    "event_id" INTEGER,
    "emailed" BOOLEAN NOT NULL,
    PRIMARY KEY ("id"),
    CONSTRAINT uq_briefing_runs_slot UNIQUE ("owner_sid", "briefing_id", "slot_key")
);

CREATE INDEX ix_briefing_runs_owner_sid ON briefing_runs ("owner_sid");

CREATE TABLE instruments (
    "key" TEXT NOT NULL,
    "symbol" TEXT,
    "resolved_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("key")
);

CREATE TABLE visit_days (
    "day" TEXT NOT NULL,
    "surface" TEXT NOT NULL,
    "device" TEXT NOT NULL,
    "count" BIGINT NOT NULL,
    PRIMARY KEY ("day", "surface", "device")
);

CREATE TABLE tester_emails (
    "email" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("email")
);

CREATE TABLE operator_ips (
    "ip" TEXT NOT NULL,
    "created_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("ip")
);

CREATE TABLE guest_days (
    "day" TEXT NOT NULL,
    "kind" TEXT NOT NULL,
    "count" BIGINT NOT NULL,
    PRIMARY KEY ("day", "kind")
);

CREATE TABLE import_days (
    "day" TEXT NOT NULL,
    "owner_type" TEXT NOT NULL,
    "route" TEXT NOT NULL,
    "platform" TEXT NOT NULL,
    "count" BIGINT NOT NULL,
    PRIMARY KEY ("day", "owner_type", "route", "platform")
);

CREATE TABLE error_days (
    "day" TEXT NOT NULL,
    "owner" TEXT NOT NULL,
    "owner_type" TEXT NOT NULL,
    "count" BIGINT NOT NULL,
    PRIMARY KEY ("day", "owner")
);

CREATE TABLE account_days (
    "day" TEXT NOT NULL,
    "owner" TEXT NOT NULL,
    "client" TEXT NOT NULL,
    "logins" BIGINT NOT NULL,
    "interacted" BOOLEAN NOT NULL DEFAULT 0,
    PRIMARY KEY ("day", "owner", "client")
);

CREATE TABLE mcp_connection_days (
    "day" TEXT NOT NULL,
    "endpoint" TEXT NOT NULL,
    "source" TEXT NOT NULL,
    "client" TEXT NOT NULL,
    "kind" TEXT NOT NULL,
    "count" BIGINT NOT NULL,
    PRIMARY KEY ("day", "endpoint", "source", "client", "kind")
);

CREATE TABLE install_days (
    "day" TEXT NOT NULL,
    "install" TEXT NOT NULL,
    "version" TEXT NOT NULL,
    "os" TEXT NOT NULL,
    "kind" TEXT NOT NULL,
    "new" BOOLEAN NOT NULL,
    PRIMARY KEY ("day", "install")
);

CREATE INDEX ix_install_days_install ON install_days ("install");

CREATE TABLE ad_conversions (
    "id" INTEGER NOT NULL,
    "gclid" TEXT NOT NULL,
    "action" TEXT NOT NULL,
    "at" TIMESTAMP NOT NULL,
    "click_at" TIMESTAMP NOT NULL,
    "user_id" INTEGER,
    "guest_sid" TEXT,
    "consent" BOOLEAN NOT NULL DEFAULT 0,
    "created_at" TIMESTAMP NOT NULL,
    "owner" TEXT NOT NULL DEFAULT '',
    PRIMARY KEY ("id"),
    CONSTRAINT uq_ad_conversions_click_action_owner UNIQUE ("gclid", "action", "owner")
);

CREATE INDEX ix_ad_conversions_user ON ad_conversions ("user_id");

CREATE INDEX ix_ad_conversions_guest ON ad_conversions ("guest_sid");

CREATE TABLE ad_feed_fetches (
    "id" INTEGER NOT NULL,
    "at" TIMESTAMP NOT NULL,
    "via" TEXT NOT NULL,
    "rows" INTEGER NOT NULL,
    PRIMARY KEY ("id")
);

CREATE TABLE ad_names (
    "kind" TEXT NOT NULL,
    "key" TEXT NOT NULL,
    "name" TEXT NOT NULL,
    "updated_at" TIMESTAMP NOT NULL,
    PRIMARY KEY ("kind", "key")
);
