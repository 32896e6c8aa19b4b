/*
 * Keeps one process-wide sink under a mutex that stays held while the sink runs, so a sink must
 * not call log_info or set_log_sink itself.
 */
#include "lib/log.hpp"

#include <mutex>

namespace quillet {
namespace {

std::mutex g_log_lock;
LogSink g_sink;

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(g_log_lock);
  std::swap(g_sink, sink);
  return sink;
}

void log_info(std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_lock);
  if (g_sink) g_sink(target, message);
}

}  // namespace quillet
