#include "app/market/eod_feed.hpp"

#include <mutex>

namespace app::market {

namespace {
std::mutex feed_lock;
std::shared_ptr<EodFeed> installed_feed;
}  // namespace

std::shared_ptr<EodFeed> eod_feed() {
  std::lock_guard l(feed_lock);
  return installed_feed;
}

std::shared_ptr<EodFeed> set_eod_feed(std::shared_ptr<EodFeed> feed) {
  std::lock_guard l(feed_lock);
  auto previous = std::move(installed_feed);
  installed_feed = std::move(feed);
  return previous;
}

metrics::Counter& MS_FALLBACKS() {
  static const auto counter =
      _counter("divuruvav_marketstack_fallbacks",
               "Requests that fell back to Yahoo instead of marketstack, by reason (each event counted once)",
               {"reason"});
  return *counter;
}

}  // namespace app::market
