#include "app/core/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "app/compat/numbers.hpp"

namespace app::metrics {

namespace {

bool valid_name(std::string_view name, bool label) {
  if (name.empty()) return false;
  if (label && name.size() >= 2 && name.substr(0, 2) == "__") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void check_names(const std::string& name, const std::vector<std::string>& label_names) {
  if (!valid_name(name, false)) throw std::invalid_argument("invalid metric name: " + name);
  for (const auto& l : label_names)
    if (!valid_name(l, true) || l == "le") throw std::invalid_argument("invalid label name: " + l);
}

void escape(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

void write_labels(std::string& out, const std::vector<std::string>& names, const LabelValues& values,
                  const std::string* le = nullptr) {
  if (names.empty() && !le) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out += names[i];
    out += "=\"";
    escape(out, values[i], true);
    out += '"';
  }
  if (le) {
    if (!first) out += ',';
    out += "le=\"";
    escape(out, *le, true);
    out += '"';
  }
  out += '}';
}

void write_line(std::string& out, const std::string& name, std::string_view suffix,
                const std::vector<std::string>& names, const LabelValues& values, double value,
                const std::string* le = nullptr) {
  out += name;
  out += suffix;
  write_labels(out, names, values, le);
  out += ' ';
  out += format_value(value);
  out += '\n';
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::counter: return "counter";
    case Type::histogram: return "histogram";
    case Type::gauge: break;
  }
  return "gauge";
}

}  // namespace

Family::Family(std::string name_, std::string help_, Type type_, std::vector<std::string> label_names_)
    : name(std::move(name_)), help(std::move(help_)), type(type_), label_names(std::move(label_names_)) {
  check_names(name, label_names);
}

void Family::add(LabelValues labels, double value) {
  if (labels.size() != label_names.size())
    throw std::invalid_argument("label count does not match for " + name);
  samples.push_back(Sample{std::move(labels), value, {}, 0.0});
}

void Family::add_histogram(LabelValues labels, std::vector<std::pair<std::string, double>> buckets,
                           double sum) {
  if (labels.size() != label_names.size())
    throw std::invalid_argument("label count does not match for " + name);
  samples.push_back(Sample{std::move(labels), 0.0, std::move(buckets), sum});
}

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string text = app::compat::numbers::repr(value);
  // Exponent forms such as "1e+16" get a fraction digit, as the other values have.
  if (auto e = text.find('e'); e != std::string::npos && text.find('.') == std::string::npos)
    text.insert(e, ".0");
  return text;
}

void write_family(std::string& out, const Family& f) {
  out += "# HELP ";
  out += f.name;
  out += ' ';
  escape(out, f.help, false);
  out += "\n# TYPE ";
  out += f.name;
  out += ' ';
  out += type_name(f.type);
  out += '\n';
  for (const auto& s : f.samples) {
    switch (f.type) {
      case Type::counter:
        write_line(out, f.name, "_total", f.label_names, s.labels, s.value);
        break;
      case Type::gauge:
        write_line(out, f.name, "", f.label_names, s.labels, s.value);
        break;
      case Type::histogram: {
        double count = 0.0;
        for (const auto& [le, c] : s.buckets) {
          write_line(out, f.name, "_bucket", f.label_names, s.labels, c, &le);
          if (le == "+Inf") count = c;
        }
        write_line(out, f.name, "_count", f.label_names, s.labels, count);
        write_line(out, f.name, "_sum", f.label_names, s.labels, s.sum);
        break;
      }
    }
  }
}

Metric::Metric(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {
  check_names(name_, label_names_);
}

void Metric::check(const LabelValues& labels) const {
  if (labels.size() != label_names_.size())
    throw std::invalid_argument("label count does not match for " + name_);
}

Counter::Counter(std::string name, std::string help, std::vector<std::string> label_names)
    : Metric(std::move(name), std::move(help), std::move(label_names)) {}

void Counter::inc(const LabelValues& labels, double amount) {
  check(labels);
  if (!(amount >= 0.0)) throw std::invalid_argument("a counter only goes up");
  std::lock_guard lock(mutex_);
  values_[labels] += amount;
}

double Counter::value(const LabelValues& labels) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(labels);
  return it == values_.end() ? 0.0 : it->second;
}

Family Counter::family() const {
  Family f(name_, help_, Type::counter, label_names_);
  std::lock_guard lock(mutex_);
  for (const auto& [labels, v] : values_) f.add(labels, v);
  return f;
}

Gauge::Gauge(std::string name, std::string help, std::vector<std::string> label_names)
    : Metric(std::move(name), std::move(help), std::move(label_names)) {}

void Gauge::set(const LabelValues& labels, double value) {
  check(labels);
  std::lock_guard lock(mutex_);
  values_[labels] = value;
}

void Gauge::inc(const LabelValues& labels, double amount) {
  check(labels);
  std::lock_guard lock(mutex_);
  values_[labels] += amount;
}

double Gauge::value(const LabelValues& labels) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(labels);
  return it == values_.end() ? 0.0 : it->second;
}

Family Gauge::family() const {
  Family f(name_, help_, Type::gauge, label_names_);
  std::lock_guard lock(mutex_);
  for (const auto& [labels, v] : values_) f.add(labels, v);
  return f;
}

Histogram::Histogram(std::string name, std::string help, std::vector<std::string> label_names,
                     std::vector<double> bounds)
    : Metric(std::move(name), std::move(help), std::move(label_names)), bounds_(std::move(bounds)) {
  if (bounds_.empty() || !std::isinf(bounds_.back()))
    bounds_.push_back(std::numeric_limits<double>::infinity());
  for (std::size_t i = 1; i < bounds_.size(); ++i)
    if (!(bounds_[i - 1] < bounds_[i])) throw std::invalid_argument("bounds must ascend: " + name_);
}

void Histogram::observe(const LabelValues& labels, double value) {
  check(labels);
  std::lock_guard lock(mutex_);
  auto& s = series_[labels];
  if (s.counts.empty()) s.counts.assign(bounds_.size(), 0);
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  if (static_cast<std::size_t>(at) < bounds_.size()) s.counts[at] += 1;
  s.sum += value;
}

Family Histogram::family() const {
  Family f(name_, help_, Type::histogram, label_names_);
  std::lock_guard lock(mutex_);
  for (const auto& [labels, s] : series_) {
    std::vector<std::pair<std::string, double>> buckets;
    double running = 0.0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
      running += static_cast<double>(s.counts[i]);
      buckets.emplace_back(format_value(bounds_[i]), running);
    }
    f.add_histogram(labels, std::move(buckets), s.sum);
  }
  return f;
}

void Registry::add(std::shared_ptr<Metric> metric) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.metric && e.metric->name() == metric->name())
      throw std::invalid_argument("metric already registered: " + metric->name());
  entries_.push_back(Entry{std::move(metric), nullptr});
}

std::shared_ptr<Counter> Registry::counter(std::string name, std::string help,
                                           std::vector<std::string> label_names) {
  auto m = std::make_shared<Counter>(std::move(name), std::move(help), std::move(label_names));
  add(m);
  return m;
}

std::shared_ptr<Gauge> Registry::gauge(std::string name, std::string help,
                                       std::vector<std::string> label_names) {
  auto m = std::make_shared<Gauge>(std::move(name), std::move(help), std::move(label_names));
  add(m);
  return m;
}

std::shared_ptr<Histogram> Registry::histogram(std::string name, std::string help,
                                               std::vector<std::string> label_names,
                                               std::vector<double> bounds) {
  auto m = std::make_shared<Histogram>(std::move(name), std::move(help), std::move(label_names),
                                       std::move(bounds));
  add(m);
  return m;
}

void Registry::register_collector(std::shared_ptr<Collector> collector) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{nullptr, std::move(collector)});
}

void Registry::unregister_collector(const std::shared_ptr<Collector>& collector) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.collector == collector; });
}

std::string Registry::render() const {
  std::vector<Entry> entries;
  {
    // Collectors run outside the registry's lock: they may take locks of their own.
    std::lock_guard lock(mutex_);
    entries = entries_;
  }
  std::string out;
  for (const auto& e : entries) {
    if (e.metric) write_family(out, e.metric->family());
    else e.collector->collect([&out](Family&& f) { write_family(out, f); });
  }
  return out;
}

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace app::metrics
