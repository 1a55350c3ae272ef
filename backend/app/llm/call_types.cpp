#include "app/llm/call_types.hpp"

#include <algorithm>

#include "app/compat/text.hpp"

namespace app::call_types {

const std::array<std::pair<std::string_view, std::string_view>, 21> CALL_TYPES = {{
    {"chat", "POST /api/chat \u2014 the user conversation, full model"},
    {"chat_fast", "POST /api/chat's quick-action pre-pass (assistant._try_quick_action), fast slot"},
    {"nudge", "POST /api/assistant/nudge \u2014 the proactive nudge, fast slot"},
    {"ai_insights", "GET /api/divuruvav/ai-insights"},
    {"news_summary",
     "POST /api/stocks/{symbol}/news-summary \u2014 an ON-DEMAND miss (a user is waiting), user's model and budget; "
     "pooled for everybody only when it ran on the deployment's own key (newscache.ondemand_poolable)"},
    {"news_summary_batch",
     "newscache \u2014 the once-daily pooled news refresh on the OpenAI Batch API: pinned model, reasoning off, the "
     "deployment's own key, no user budget"},
    {"asset_description",
     "GET /api/stocks/{symbol}/description \u2014 an asset's two-sentence profile when the market-data feed has none "
     "(asset_description): the shared copy on the deployment's own key and pinned model, charged to the waiting "
     "caller's free budget, once per asset; else the caller's own provider (fast slot), kept for that caller only, "
     "in memory"},
    {"holding_categories", "Divuruvav ingestion \u2014 investing categories, fast slot"},
    {"smart_filter", "POST /api/divuruvav/smart-filter"},
    {"smart_search", "POST /api/stocks/smart-search"},
    {"strategy_eval", "POST /api/divuruvav/strategy-eval"},
    {"buy_advice", "POST /api/divuruvav/buy-advice"},
    {"brief", "POST /api/divuruvav/brief"},
    {"report_summary", "POST /api/report/{symbol}/summary \u2014 the filing summary"},
    {"report_coverage", "POST /api/report/{symbol}/summary falling back to press coverage (reports._coverage_summary)"},
    {"earnings_check", "POST /api/divuruvav/earnings-check"},
    {"earnings_digest", "POST /api/divuruvav/earnings-digest"},
    {"alert", "alerts._llm_polish \u2014 the nightly digest rewrite (own key only)"},
    {"ai_import",
     "POST /api/import/ai/extract \u2014 reading the positions or trades off a dropped screenshot or PDF, full model"},
    {"briefing",
     "briefings.run \u2014 a scheduled AI briefing or its Run now preview: the user's own provider, else their hosted "
     "allowance"},
    {"other", "unrecognised or unlabelled \u2014 see validate()"},
}};

bool is_valid(std::string_view key) {
  return std::any_of(CALL_TYPES.begin(), CALL_TYPES.end(), [&](const auto& e) { return e.first == key; });
}

std::string validate(std::string_view call_type) {
  std::string s = app::compat::text::strip(call_type);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (is_valid(s)) return s;
  return std::string(OTHER);
}

std::string_view payer_of(std::string_view call_type) {
  const std::string v = validate(call_type);
  return std::find(PLATFORM_PAID.begin(), PLATFORM_PAID.end(), v) != PLATFORM_PAID.end() ? PLATFORM : USER;
}

double cost_multiplier(std::string_view call_type) {
  const std::string v = validate(call_type);
  return std::find(BATCH_API.begin(), BATCH_API.end(), v) != BATCH_API.end() ? BATCH_DISCOUNT : 1.0;
}

}  // namespace app::call_types
