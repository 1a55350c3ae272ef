#include "app/llm/context_fit.hpp"

#include <algorithm>

#include "app/llm/context_refusal.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/models.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/tok_est.hpp"
#include "app/llm/windows.hpp"

namespace app::llm {

namespace {

MessageCost window_cost(const LlmMessage& m) {
  std::int64_t tokens = 4 + _tok_est(m.content) + static_cast<std::int64_t>(m.images.size()) * _IMAGE_TOKEN_EST;
  for (const auto& c : m.toolCalls)
    tokens += _tok_est(c.name + json_text(c.args.is_object() && !c.args.empty() ? c.args : Json::object()));
  return {tokens, 0};
}

}  // namespace

Json to_json(const ContextPlan& plan) {
  Json j = Json::object();
  j["window"] = plan.window;
  j["reserve"] = plan.reserve;
  j["tools"] = plan.tools;
  j["budget"] = plan.budget;
  return j;
}

std::int64_t Measure::operator()(const std::vector<LlmMessage>& messages) const {
  MessageCost sum;
  for (const auto& m : messages) {
    MessageCost c = cost(m);
    sum.fixed += c.fixed;
    sum.units += c.units;
  }
  return total(sum);
}

const Measure& WINDOW_MEASURE() {
  static const Measure m{&window_cost, 1};
  return m;
}

std::int64_t _window_tokens(const std::vector<LlmMessage>& messages) { return WINDOW_MEASURE()(messages); }

std::int64_t _tools_tokens(const Json& tools) {
  if (!tools.is_array() || tools.empty()) return 0;
  return _tok_est(json_text(tools));
}

std::optional<std::size_t> _newest_question(const std::vector<LlmMessage>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "user" && !messages[i].pin) return i;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role != "system") return i;
  return std::nullopt;
}

bool _is_action_result(const LlmMessage& message) { return message.content.rfind("[action-result]", 0) == 0; }

std::vector<std::vector<std::size_t>> _droppable_groups(const std::vector<LlmMessage>& messages) {
  auto q = _newest_question(messages);
  if (!q) return {};
  std::vector<std::vector<std::size_t>> history, tail;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (i == *q || m.role == "system" || m.pin) continue;
    if (i < *q) {
      if (m.role == "user" || history.empty()) history.emplace_back();
      history.back().push_back(i);
    } else {
      if (m.role != "tool" || tail.empty()) tail.emplace_back();
      tail.back().push_back(i);
    }
  }
  if (_is_action_result(messages[*q])) {
    while (!history.empty()) {
      const bool leads_with_result = _is_action_result(messages[history.back().front()]);
      history.pop_back();
      if (!leads_with_result) break;
    }
  }
  if (!tail.empty()) tail.pop_back();
  for (auto& g : tail) history.push_back(std::move(g));
  return history;
}

FitResult _fit_messages(std::vector<LlmMessage> messages, std::int64_t budget, const Measure& measure) {
  std::vector<MessageCost> costs;
  costs.reserve(messages.size());
  MessageCost sum;
  for (const auto& m : messages) {
    costs.push_back(measure.cost(m));
    sum.fixed += costs.back().fixed;
    sum.units += costs.back().units;
  }
  FitResult out;
  out.need = measure.total(sum);
  if (out.need <= budget) {
    out.kept = std::move(messages);
    return out;
  }
  std::vector<char> left_out(messages.size(), 0);
  for (const auto& group : _droppable_groups(messages)) {
    for (std::size_t i : group) {
      if (left_out[i]) continue;
      left_out[i] = 1;
      sum.fixed -= costs[i].fixed;
      sum.units -= costs[i].units;
      ++out.dropped;
    }
    out.need = measure.total(sum);
    if (out.need <= budget) break;
  }
  out.kept.reserve(messages.size() - static_cast<std::size_t>(out.dropped));
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (!left_out[i]) out.kept.push_back(std::move(messages[i]));
  return out;
}

std::int64_t _reply_reserve(const std::string& provider, const std::string& model, std::int64_t window, bool fast) {
  if (provider == "openai") return OPENAI_SHORT_CONTEXT_MARGIN;
  if (provider == "anthropic") return _anthropic_thinking(model, fast).max_tokens;
  return std::clamp(window / 8, REPLY_RESERVE_MIN, REPLY_RESERVE_MAX);
}

std::optional<ContextPlan> context_budget(const std::string& provider, const std::string& model, bool fast,
                                          const Json& tools, bool probe) {
  auto window = _context_window_for(provider, model, probe);
  if (!window || *window == 0) return std::nullopt;
  ContextPlan plan;
  plan.window = *window;
  plan.reserve = _reply_reserve(provider, model, *window, fast);
  plan.tools = _tools_tokens(tools);
  plan.budget = plan.window - plan.reserve - plan.tools;
  return plan;
}

PlanFit _fit_plan(std::vector<LlmMessage> messages, const std::string& provider, bool fast, const Json& tools) {
  PlanFit out;
  out.model = _llm_model(provider, fast);
  out.plan = context_budget(provider, out.model, fast, tools, false);
  if (!out.plan) {
    out.fit.kept = std::move(messages);
    return out;
  }
  out.fit = _fit_messages(std::move(messages), out.plan->budget, WINDOW_MEASURE());
  return out;
}

std::pair<std::vector<LlmMessage>, std::int64_t> _fit_request(std::vector<LlmMessage> messages,
                                                              const std::string& provider, bool fast,
                                                              const Json& tools, const std::string& call_type) {
  PlanFit p = _fit_plan(std::move(messages), provider, fast, tools);
  if (!p.plan) return {std::move(p.fit.kept), 0};
  if (p.fit.need > p.plan->budget)
    throw _context_refused(provider, p.model, p.fit.kept, p.fit.need, *p.plan, p.fit.dropped, fast, tools, call_type);
  if (p.fit.dropped > 0)
    logger()->info("[llm] {} {}: request over its {}-token budget ({} window) \u2014 left out {} oldest message(s)",
                   provider, p.model, p.plan->budget, p.plan->window, p.fit.dropped);
  return {std::move(p.fit.kept), p.fit.dropped};
}

std::pair<std::vector<LlmMessage>, bool> fit_preview(std::vector<LlmMessage> messages, bool fast, const Json& tools) {
  PlanFit p = _fit_plan(std::move(messages), _llm_provider(), fast, tools);
  const bool fits = !p.plan || p.fit.need <= p.plan->budget;
  return {std::move(p.fit.kept), fits};
}

}  // namespace app::llm
