#pragma once
// Metrics registry: counters, gauges and histograms with labels, plus collectors that build their
// families afresh on every rendering, written out in the Prometheus text exposition format
// (version 0.0.4). Modules either create their own metrics on a registry (`counter`, `gauge`,
// `histogram`) and update them from any thread, or register a `Collector` that reads some state of
// their own when the registry renders. Nothing here starts a thread or serves HTTP; the endpoint
// that serves `render()` belongs to the server that owns the registry.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::metrics {

enum class Type { counter, gauge, histogram };

using LabelValues = std::vector<std::string>;

// One labelled sample of a family. Counters and gauges use `value`; histograms use `buckets`
// (upper-bound text as written in the "le" label, cumulative count; the last bound is "+Inf") and
// `sum`; a histogram's observation count is the count of its "+Inf" bucket.
struct Sample {
  LabelValues labels;
  double value = 0.0;
  std::vector<std::pair<std::string, double>> buckets;
  double sum = 0.0;
};

// A metric family: one name, help text and type, and a sample per label-value set (a family
// without label names carries at most one sample, with empty labels). A counter's name is given
// without the "_total" suffix; the exposition adds it to the sample lines.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::gauge;
  std::vector<std::string> label_names;
  std::vector<Sample> samples;

  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names = {});
  // Appends a sample; throws std::invalid_argument when the label count differs from label_names.
  void add(LabelValues labels, double value);
  void add_histogram(LabelValues labels, std::vector<std::pair<std::string, double>> buckets,
                     double sum);
};

// Builds families on demand. `collect` hands each family to `emit` as soon as it is built, so the
// families later in the sequence may read state that is a little newer than the earlier ones.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void collect(const std::function<void(Family&&)>& emit) = 0;
};

// Text of a number as the exposition writes it: "+Inf", "-Inf", "NaN", otherwise the shortest
// decimal that reads back exactly, with at least one digit after the point ("1.0", "0.005").
std::string format_value(double value);

// Appends one family in the text exposition format to `out`.
void write_family(std::string& out, const Family& family);

// Own metrics. Each holds its samples by label values and is safe to update from any thread.
class Metric {
 public:
  virtual ~Metric() = default;
  const std::string& name() const { return name_; }
  virtual Family family() const = 0;

 protected:
  Metric(std::string name, std::string help, std::vector<std::string> label_names);
  void check(const LabelValues& labels) const;
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mutex_;
};

class Counter : public Metric {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> label_names = {});
  // Adds `amount` (>= 0; a negative amount throws std::invalid_argument).
  void inc(const LabelValues& labels = {}, double amount = 1.0);
  double value(const LabelValues& labels = {}) const;
  Family family() const override;

 private:
  std::map<LabelValues, double> values_;
};

class Gauge : public Metric {
 public:
  Gauge(std::string name, std::string help, std::vector<std::string> label_names = {});
  void set(const LabelValues& labels, double value);
  void set(double value) { set({}, value); }
  void inc(const LabelValues& labels = {}, double amount = 1.0);
  double value(const LabelValues& labels = {}) const;
  Family family() const override;

 private:
  std::map<LabelValues, double> values_;
};

class Histogram : public Metric {
 public:
  // `bounds` ascending; +infinity is appended when missing.
  Histogram(std::string name, std::string help, std::vector<std::string> label_names,
            std::vector<double> bounds);
  void observe(const LabelValues& labels, double value);
  Family family() const override;

 private:
  struct Series {
    std::vector<std::uint64_t> counts;  // per bound, not cumulative
    double sum = 0.0;
  };
  std::vector<double> bounds_;
  std::map<LabelValues, Series> series_;
};

// A set of metrics and collectors rendered together, in registration order. Names must be unique
// among the registry's own metrics (std::invalid_argument otherwise); names and label names must
// follow the exposition's identifier rules.
class Registry {
 public:
  std::shared_ptr<Counter> counter(std::string name, std::string help,
                                   std::vector<std::string> label_names = {});
  std::shared_ptr<Gauge> gauge(std::string name, std::string help,
                               std::vector<std::string> label_names = {});
  std::shared_ptr<Histogram> histogram(std::string name, std::string help,
                                       std::vector<std::string> label_names,
                                       std::vector<double> bounds);
  void register_collector(std::shared_ptr<Collector> collector);
  void unregister_collector(const std::shared_ptr<Collector>& collector);

  // Every family in the text exposition format.
  std::string render() const;

 private:
  void add(std::shared_ptr<Metric> metric);
  mutable std::mutex mutex_;
  struct Entry {
    std::shared_ptr<Metric> metric;        // one of the two is set
    std::shared_ptr<Collector> collector;
  };
  std::vector<Entry> entries_;  // registration order
};

// Content type of the text exposition.
inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The process-wide registry that the hosted server renders.
Registry& registry();

}  // namespace app::metrics
