#pragma once
// Informational records under a target name. The program installs no sink, so by default
// records go nowhere; tests and tools may install one.

#include <functional>
#include <string>
#include <string_view>

namespace quillet {

using LogSink = std::function<void(std::string_view target, std::string_view message)>;

// Replaces the sink (an empty function removes it); returns the previous one.
LogSink set_log_sink(LogSink sink);
void log_info(std::string_view target, std::string_view message);

}  // namespace quillet
