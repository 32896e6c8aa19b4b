#pragma once
// The back end behind every transport: the shared ConvertState and the commands registered
// on one dispatcher (inspect_path, convert_file, cancel_file, check_output, reveal_path, list_jobs,
// list_folder, estimate_output, preview_image).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/conversion_slots.hpp"
#include "convert/claims.hpp"
#include "convert/engine.hpp"
#include "convert/file_system.hpp"
#include "convert/free_space.hpp"
#include "convert/space.hpp"
#include "lib/convert_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/job_board.hpp"
#include "lib/progress.hpp"

namespace quillet {

class App {
 public:
  // `events` receives every convert:progress event; it must outlive the App.
  App(Resources resources, EventSink& events);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Dispatcher& dispatcher() { return m_dispatcher; }
  ConvertState& state() { return m_state; }
  const Resources& resources() const { return m_resources; }

  // Shows a file in the desktop's file manager; set by a front end that has a desktop. Without
  // one, `reveal_path` refuses every path.
  using Revealer = std::function<Status(const std::filesystem::path&)>;
  void set_revealer(Revealer reveal) { m_reveal = std::move(reveal); }

  // The version of `path` when this run wrote it, or inspected it as a map file: the files the
  // page may read (its map shows them); nothing for any other path.
  std::optional<FileIdentity> readable_file(const std::filesystem::path& path) const;

  // Cancels every running conversion (their tools and scratch files go with them) and every
  // running inspection (its tool is ended; the call answers "cancelled").
  void cancel_all();

  // Cancels every running conversion and inspection, refuses new ones as cancelled, and waits
  // until all calls have ended. Callable from any thread but a command's own.
  void shutdown();

  // For tests: where `estimate_output` reads a folder's free space (the file system's by default).
  void set_free_space_source(FreeSpaceSource source) { m_free_space = std::move(source); }

  // For tests: runs at the start of each conversion's body, on its thread, before any work.
  void set_before_convert(std::function<void(const std::string& id)> hook);
  // How many conversions run at once (the rest wait); set before the first call.
  void set_conversions_at_once(unsigned count) { m_slots = std::make_unique<ConversionSlots>(count); }

 private:
  // One running conversion per id; clears the id's cancellation mark as the request arrives.
  Result<std::shared_ptr<void>> admit_conversion(const CallArgs& args);
  // The id an inspection's tools are registered under while it runs; refused once closing.
  Result<std::string> begin_inspection();
  void end_inspection(const std::string& id);
  void add_estimate_command();  // estimate_command.cpp

  Resources m_resources;
  JobBoard m_events;  // notes each conversion's progress for list_jobs, then passes it on
  ConvertState m_state;
  std::unique_ptr<ConversionSlots> m_slots = std::make_unique<ConversionSlots>();
  OutputClaims m_claims;  // the output and scratch names this application's runs hold
  void remember_readable(const std::filesystem::path& path);

  mutable std::mutex m_jobs_lock;
  std::set<std::string> m_active_jobs;
  std::map<std::string, uint64_t> m_tickets;                 // each active job's place in the slots' line; m_jobs_lock
  bool m_closing = false;                                    // under m_jobs_lock
  std::set<std::filesystem::path> m_written;                 // outputs the conversions of this run wrote; m_jobs_lock
  std::map<std::filesystem::path, FileIdentity> m_readable;  // written or inspected, as then; m_jobs_lock
  // Inspections have no id of the caller's: theirs are counted here, apart from conversion ids.
  ConvertState m_inspections;
  NullEventSink m_no_events;
  std::set<std::string> m_active_inspections;  // m_jobs_lock
  uint64_t m_inspection_serial = 0;            // m_jobs_lock
  Revealer m_reveal;
  std::function<void(const std::string&)> m_before_convert;
  FreeSpaceSource m_free_space = free_bytes;
  MeasuredRooms m_measured;  // what estimate_output measured, for convert_file's room check
  Dispatcher m_dispatcher;   // last: its destructor waits for calls that use the members above
};

// The answer of `list_folder`: {"files": [...], "leftOut": n, "beyondCap": n, "cap": n}, or
// "“{}” is not a folder." for anything else. The command line names folders through it too.
Result<Json> folder_answer(const std::filesystem::path& folder, bool all_levels);

}  // namespace quillet
