#include "app/llm/context_refusal.hpp"

#include <cmath>
#include <mutex>

#include "app/compat/text.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/tools_support.hpp"

namespace app::llm {

namespace {

std::mutex seams_mu;
AssistantContext seams;

std::string api_name(const std::string& provider) {
  if (provider == "anthropic") return "messages";
  if (provider == "ollama") return "api/chat";
  if (provider == "openai" && _openai_use_responses()) return "responses";
  return "chat.completions";
}

bool quiet(const std::string& call_type) {
  for (auto q : _QUIET_REFUSALS)
    if (q == call_type) return true;
  return false;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

MessageCost est_cost(const LlmMessage& m) {
  return {static_cast<std::int64_t>(m.images.size()) * _IMAGE_TOKEN_EST,
          static_cast<std::int64_t>(app::compat::text::length(m.content))};
}

std::string F(std::int64_t n) { return _fmt_tokens(static_cast<double>(n)); }

}  // namespace

void install_assistant_context(AssistantContext context) {
  std::lock_guard lk(seams_mu);
  seams = std::move(context);
}

std::string resolve_context_mode(const std::string& provider, const std::string& model) {
  decltype(seams.resolve_context_mode) fn;
  {
    std::lock_guard lk(seams_mu);
    fn = seams.resolve_context_mode;
  }
  if (fn) return fn(provider, model);
  return tools_support(provider, model) ? "tools" : "full";
}

bool carried(const std::string& section) {
  decltype(seams.carried) fn;
  {
    std::lock_guard lk(seams_mu);
    fn = seams.carried;
  }
  return fn ? fn(section) : false;
}

std::string _fmt_tokens(double n) {
  const auto v = static_cast<std::int64_t>(std::trunc(n));
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) out += "\u00a0" + digits.substr(i, 3);
  return v < 0 ? "-" + out : out;
}

std::string _too_large_text(const std::string& provider, const std::string& model, std::int64_t need,
                            const ContextPlan& plan, std::int64_t question, const std::string& call_type,
                            const std::string& stage) {
  const bool chat = call_type == "chat";
  const bool reads = stage == "reads";
  const std::int64_t W = plan.window, R = plan.reserve, T = plan.tools, B = plan.budget;
  const std::string what = reads ? "the assistant's context, your question and the data it read"
                           : chat ? "the assistant's context and your question"
                                  : "the request itself";
  std::vector<std::string> items = {F(need) + " for " + what};
  if (T != 0) items.push_back(F(T) + " for the tool definitions");
  items.push_back(F(R) + " of room for the answer");
  std::string breakdown;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) breakdown += (i ? ", " : "") + items[i];
  breakdown += " and " + items.back();
  const std::int64_t total = need + T + R;
  std::string opening = reads  ? "The answer ran out of room: with the data it read, this turn needs about "
                        : chat ? "This message needs about "
                               : "This request needs about ";
  opening += F(total) + " tokens \u2014 " + breakdown + " \u2014 but ";
  std::string clause;
  if (provider == "lmstudio") {
    clause = model + " is loaded in LM Studio with a " + F(W) + "-token context window.";
  } else if (provider == "ollama") {
    clause = model + " runs in Ollama with a " + F(W) + "-token context window.";
  } else if (provider == "openai" && W >= OPENAI_SHORT_CONTEXT_LIMIT) {
    clause = "requests to " + model + " are capped at " + F(W) + " tokens (OpenAI bills longer prompts at twice the rate).";
  } else {
    clause = model + " has a " + F(W) + "-token context window.";
  }
  std::vector<std::string> sentences = {opening + clause};
  if (question > floor_div(B, 2))
    sentences.push_back("Your message alone is about " + F(question) + " tokens \u2014 shorten it or attach less.");

  std::vector<std::string> fixes;
  std::string closing;
  if (provider == "ollama") {
    if (W < OLLAMA_NUM_CTX)
      fixes.push_back("pick an Ollama model with a longer context (this app gives Ollama models up to " +
                      F(OLLAMA_NUM_CTX) + " tokens)");
    fixes.push_back(
        "move the assistant to LM Studio (where you set the context length) or to a hosted provider under \u2699 "
        "Settings \u2192 Assistant \u2192 Assistant model");
  } else if (provider != "openai" || W < OPENAI_SHORT_CONTEXT_LIMIT) {
    fixes.push_back("pick a model with a larger context window under \u2699 Settings \u2192 Assistant \u2192 Assistant model");
  }
  if (provider == "lmstudio") fixes.push_back("load this one in LM Studio with a longer context length");
  if (chat) {
    if (resolve_context_mode(provider, model) == "tools") {
      fixes.push_back(carried("divuruvav")
                          ? "untick Full portfolio snapshot under \u2699 Settings \u2192 Assistant \u2192 Assistant context"
                          : "carry less with every message: untick sections under \u2699 Settings \u2192 Assistant "
                            "\u2192 Assistant context");
    } else {
      closing =
          "This model cannot call tools, so the whole portfolio snapshot travels with every message; a model that can "
          "call tools starts from a much smaller digest.";
    }
  }
  if (!fixes.empty()) {
    std::string s;
    for (std::size_t i = 0; i < fixes.size(); ++i) s += (i ? ", or " : "") + fixes[i];
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    sentences.push_back(s + ".");
  }
  if (!closing.empty()) sentences.push_back(closing);
  std::string text;
  for (std::size_t i = 0; i < sentences.size(); ++i) text += (i ? " " : "") + sentences[i];
  return text;
}

ContextTooLarge _context_refused(const std::string& provider, const std::string& model,
                                 const std::vector<LlmMessage>& minimum, std::int64_t need, const ContextPlan& plan,
                                 std::int64_t dropped, bool fast, const Json& tools, const std::string& call_type,
                                 const Measure* measure, const std::string& stage) {
  const Measure& m = measure ? *measure : WINDOW_MEASURE();
  std::int64_t question = 0;
  if (auto q = _newest_question(minimum)) question = m(std::vector<LlmMessage>{minimum[*q]});
  std::string ref;
  if (!quiet(call_type)) {
    Json where = Json::object();
    where["provider"] = provider_label(provider);
    where["api"] = api_name(provider);
    where["model"] = model;
    where["tools"] = static_cast<std::int64_t>(tools.is_array() ? tools.size() : 0);
    where["fast"] = fast;
    Json detail = Json::object();
    detail["stop"] = "context_too_large";
    detail["usage"] = "in=" + std::to_string(need) + " window=" + std::to_string(plan.window) +
                      " reserve=" + std::to_string(plan.reserve) + " tools=" + std::to_string(plan.tools);
    detail["errorMessage"] = call_type + " (" + stage + "): " + std::to_string(need) + " tokens over a " +
                             std::to_string(plan.budget) + "-token budget after dropping " + std::to_string(dropped) +
                             " message(s)";
    ref = _turn_fault("context_too_large", where, detail);
  }
  logger()->warn("[llm] {} {}: {} refused \u2014 {} tokens over a {}-token budget ({} window) even after dropping {} message(s)",
                 provider, model, call_type, need, plan.budget, plan.window, dropped);
  std::string text = _too_large_text(provider, model, need, plan, question, call_type, stage);
  if (!ref.empty()) text += " [ref " + ref + "]";
  return ContextTooLarge(text, need, plan.window, plan.budget, stage);
}

Json _error_frame(const app::web::HttpError& error) {
  Json frame = Json::object();
  frame["error"] = error.detail.is_string() ? error.detail.get<std::string>() : json_text(error.detail);
  if (const auto* big = dynamic_cast<const ContextTooLarge*>(&error)) {
    frame["contextTokens"] = big->tokens;
    frame["contextWindow"] = big->window;
    frame["contextBudget"] = big->budget;
    if (big->stage != "request") frame["contextStage"] = big->stage;
  }
  return frame;
}

ContextTooLarge refuse_reads(std::vector<LlmMessage> messages, bool fast, const std::string& call_type) {
  const std::string provider = _llm_provider();
  PlanFit p = _fit_plan(std::move(messages), provider, fast);
  ContextPlan plan = p.plan.value_or(ContextPlan{});
  return _context_refused(provider, p.model, p.fit.kept, p.fit.need, plan, p.fit.dropped, fast, Json::array(),
                          call_type, nullptr, "reads");
}

std::int64_t _est_tokens(const std::vector<LlmMessage>& messages) { return EST_MEASURE()(messages); }

const Measure& EST_MEASURE() {
  static const Measure m{&est_cost, 3};
  return m;
}

std::vector<LlmMessage> _enforce_short_context(std::vector<LlmMessage> messages, const std::string& model) {
  const std::int64_t ceiling = OPENAI_SHORT_CONTEXT_LIMIT - OPENAI_SHORT_CONTEXT_MARGIN;
  FitResult fit = _fit_messages(std::move(messages), ceiling, EST_MEASURE());
  if (fit.need > ceiling) {
    ContextPlan plan{OPENAI_SHORT_CONTEXT_LIMIT, OPENAI_SHORT_CONTEXT_MARGIN, 0, ceiling};
    throw _context_refused("openai", model, fit.kept, fit.need, plan, fit.dropped, false, Json::array(), "chat",
                           &EST_MEASURE());
  }
  if (fit.dropped > 0)
    logger()->warn("[llm] {}: prompt over the {} token short-context band \u2014 dropped {} oldest conversation message(s)",
                   model, OPENAI_SHORT_CONTEXT_LIMIT, fit.dropped);
  return std::move(fit.kept);
}

}  // namespace app::llm
