/*
 * Registers the application's commands on one dispatcher and keeps the records they share. A
 * conversion is first admitted, which reserves its id and a ticket in the slots' line; its body
 * then waits for a slot, checks for room, converts, and notes the output, while the handle from
 * admission gives the reservation back. Inspections and previews register under a counted id
 * instead. Both sets of running ids sit under m_jobs_lock, so cancel_all() can reach them and
 * shutdown() can refuse newcomers and wait for the rest. Paths written or inspected are remembered
 * by written_key, and reveal_path and preview_image answer just from those records.
 */
#include "app/commands.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cores.hpp"
#include "base/text.hpp"
#include "convert/folder_listing.hpp"
#include "convert/inspect.hpp"
#include "convert/planner.hpp"
#include "convert/preview.hpp"
#include "convert/space.hpp"

namespace quillet {
namespace {

// A malformed request is the caller's fault and says which argument; a choice that cannot be
// carried out is the user's, and the user reads its text as it stands.
Failure refuse_request(const CallArgs& args, Failure failure) {
  if (failure.code == FailureCode::kUnusableChoice) return failure;
  return args.refuse("req", failure.text);
}

}  // namespace

Result<Json> folder_answer(const std::filesystem::path& folder, bool all_levels) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a missing path, an unreachable
  // one and a plain file all end in the same refusal; ec itself is not looked at.
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail(curly_quoted(display_name(folder)) + " is not a folder.");
  }
  auto listed = collect_map_files(folder, all_levels);
  if (!listed) return std::move(listed).failure();
  Json files = Json::array();
  for (const auto& f : listed->files) files.push_back(path_to_text(f));
  Json j = Json::object();
  j["files"] = std::move(files);
  j["leftOut"] = listed->left_out;
  j["beyondCap"] = listed->beyond_cap;
  j["cap"] = kFolderFileCap;
  return j;
}

// The handlers capture `this` and read the members when a call runs, not when it is registered.
// That is why setters such as set_conversions_at_once still take effect after construction, and
// why replacing m_slots once tickets have been handed out would leave those tickets pointing at a
// line that is gone.
App::App(Resources resources, EventSink& events) : m_resources(std::move(resources)), m_events(events) {
  m_dispatcher.add("inspect_path", Command{[this](const CallArgs& args) -> Result<Json> {
                                             auto path = args.string("path");
                                             if (!path) return fail(path.error());
                                             auto assign = args.optional_string("assignCrs");
                                             if (!assign) return fail(assign.error());
                                             // Two layers: the outer one says whether the argument
                                             // could be read, the inner one whether it was given.
                                             // An absent assignCrs skips the check and goes on to
                                             // inspect_path as an empty optional.
                                             if (*assign && !parse_epsg_code(**assign)) {
                                               // dump() quotes and escapes the value, so an empty
                                               // text shows as "" in the message instead of as
                                               // nothing.
                                               return args.refuse("assignCrs", "expected \"EPSG:\" and a code, got " +
                                                                                   Json(**assign).dump());
                                             }
                                             auto id = begin_inspection();
                                             if (!id) return std::move(id).failure();
                                             // Inspections report to a sink of their own and keep
                                             // their cancel marks in m_inspections. The first one
                                             // has the id "1"; were the marks shared, cancelling
                                             // it would also cancel a conversion whose caller had
                                             // chosen "1".
                                             const JobContext job{*id, m_no_events, m_inspections};
                                             auto result =
                                                 inspect_path(m_resources, path_from_utf8(*path), *assign, &job);
                                             // Comes before the result is tested, so a failed
                                             // inspection leaves the active set just as a
                                             // successful one does.
                                             end_inspection(*id);
                                             if (!result) return std::move(result).failure();
                                             // Only map files: a name of any other kind is never served.
                                             if (result->kind != "unknown") remember_readable(path_from_utf8(*path));
                                             return to_json(*result);
                                           },
                                           CallMode::kPooled,
                                           nullptr,
                                           {"/path"}});

  m_dispatcher.add("convert_file",
                   Command{[this](const CallArgs& args) -> Result<Json> {
                             auto raw = args.raw("req");
                             if (!raw) return fail(raw.error());
                             // Admission decoded the same request but dropped the reason when that
                             // failed; decoding again here is what gives the caller the message.
                             auto req = decode_convert_request(*raw);
                             if (!req) return refuse_request(args, std::move(req).failure());
                             if (m_before_convert) m_before_convert(req->id);
                             const JobContext job{req->id, m_events, m_state};
                             uint64_t ticket = 0;
                             {
                               std::lock_guard lock(m_jobs_lock);
                               // at() throws for an unknown id, so this relies on admission: a
                               // request that decodes there has its ticket stored before the body
                               // runs, and the entry stays until the admission handle is released.
                               // The lock is needed because other conversions add and erase
                               // entries meanwhile.
                               ticket = m_tickets.at(req->id);
                             }
                             // The ticket decides this conversion's turn. The callback shows the
                             // page that the job is waiting, with progress at 0, and a failure
                             // here means that no slot was obtained, so nothing has been converted
                             // yet.
                             auto slot = m_slots->acquire(ticket, job, [&] {
                               m_events.set_status(req->id, JobStatus::kWaiting);
                               job.progress(0, kWaitingStage);
                             });
                             if (!slot) {
                               Failure failure = std::move(slot).failure();
                               // The failure is copied into the board's record because the same
                               // object is returned to the caller next. Without this call
                               // list_jobs would go on showing the job as unfinished.
                               m_events.finish(req->id, Result<ConvertResult>(failure));
                               return failure;
                             }
                             m_events.set_status(req->id, JobStatus::kRunning);
                             // Checked with the slot in hand, so free space is read when the run
                             // is about to start; conversions ahead in line may have used some
                             // since the request was made. A refusal takes the place of the result
                             // and follows the same path as a failed conversion.
                             Status room =
                                 check_room_for_run(m_resources, *req, job, usable_cores(), m_free_space, m_measured);
                             auto result = room ? convert_file(m_resources, m_claims, job, *req)
                                                : Result<ConvertResult>(std::move(room).failure());
                             // The slot is given up as soon as the file work is over, without
                             // waiting for the bookkeeping below.
                             slot->reset();
                             // Must stay ahead of the return below, which moves the failure out of
                             // `result`.
                             m_events.finish(req->id, result);
                             if (!result) return std::move(result).failure();
                             {
                               std::lock_guard lock(m_jobs_lock);
                               // Stored under written_key, the same form reveal_path looks up. A
                               // failed conversion has returned by now, so its output path is not
                               // recorded.
                               m_written.insert(written_key(std::filesystem::path(result->output_path)));
                             }
                             remember_readable(std::filesystem::path(result->output_path));
                             return to_json(*result);
                           },
                           CallMode::kOwnThread, [this](const CallArgs& args) { return admit_conversion(args); },
                           convert_request_paths("req")});

  // The output `convert_file` would write for the request, and whether a file stands there now.
  m_dispatcher.add("check_output", Command{[](const CallArgs& args) -> Result<Json> {
                                             auto raw = args.raw("req");
                                             if (!raw) return fail(raw.error());
                                             auto req = decode_convert_request(*raw);
                                             if (!req) return refuse_request(args, std::move(req).failure());
                                             // The answer holds for this moment only: nothing is
                                             // claimed, and a file may appear or vanish before the
                                             // conversion is asked for.
                                             auto status = output_status(*req);
                                             if (!status) return std::move(status).failure();
                                             Json j = Json::object();
                                             j["outputPath"] = path_to_text(status->output);
                                             j["exists"] = status->exists;
                                             return j;
                                           },
                                           CallMode::kPooled, nullptr, convert_request_paths("req")});

  // The map files inside a dropped or chosen folder; a path that is no folder is refused.
  m_dispatcher.add("list_folder", Command{[](const CallArgs& args) -> Result<Json> {
                                            auto path = args.string("path");
                                            if (!path) return fail(path.error());
                                            auto levels = args.raw("allLevels");
                                            if (!levels) return fail(levels.error());
                                            // get<bool>() throws on any other JSON type, so a 1 or
                                            // a "true" is turned away here with the argument's
                                            // name.
                                            if (!levels->is_boolean())
                                              return args.refuse("allLevels", "expected a boolean");
                                            return folder_answer(path_from_utf8(*path), levels->get<bool>());
                                          },
                                          CallMode::kPooled,
                                          nullptr,
                                          {"/path"}});

  // Only what a conversion of this run wrote: the page cannot make the desktop open anything else.
  m_dispatcher.add("reveal_path", Command{[this](const CallArgs& args) -> Result<Json> {
                                            auto path = args.string("path");
                                            if (!path) return fail(path.error());
                                            const std::filesystem::path file(*path);
                                            // The file manager gets the spelling that was checked.
                                            const std::filesystem::path key = written_key(file);
                                            bool written = false;
                                            {
                                              // The lock covers just the lookup. The file manager
                                              // is called after it is released, so a slow desktop
                                              // cannot hold up admissions or cancels.
                                              std::lock_guard lock(m_jobs_lock);
                                              written = m_written.contains(key);
                                            }
                                            if (!written) {
                                              return fail(curly_quoted(display_name(file)) +
                                                          " was not written by a conversion of this run.");
                                            }
                                            // Calling an empty std::function would throw. As this
                                            // test follows the one above, a path this run did not
                                            // write gets that refusal whether or not there is a
                                            // desktop.
                                            if (!m_reveal) return fail("showing files is not available here.");
                                            if (auto shown = m_reveal(key); !shown) return fail(shown.error());
                                            return Json(nullptr);
                                          },
                                          CallMode::kPooled,
                                          nullptr,
                                          {"/path"}});

  add_estimate_command();

  // A picture of a raster for the page's map; only of files the page may read.
  m_dispatcher.add("preview_image", Command{[this](const CallArgs& args) -> Result<Json> {
                                              auto path = args.string("path");
                                              if (!path) return fail(path.error());
                                              const std::filesystem::path file = path_from_utf8(*path);
                                              if (!readable_file(file)) {
                                                return fail(curly_quoted(display_name(file)) +
                                                            " was not written or inspected in this run.");
                                              }
                                              // A preview registers as an inspection, so
                                              // cancel_all() reaches it and it is refused once
                                              // closing has begun.
                                              auto id = begin_inspection();
                                              if (!id) return std::move(id).failure();
                                              const JobContext job{*id, m_no_events, m_inspections};
                                              auto image = preview_image(m_resources, file, &job);
                                              end_inspection(*id);
                                              if (!image) return std::move(image).failure();
                                              Json j = Json::object();
                                              // JSON strings hold text, so the picture's raw bytes
                                              // travel as base64.
                                              j["png"] = base64_encode(image->png);
                                              j["width"] = image->width;
                                              j["height"] = image->height;
                                              Json corners = Json::array();
                                              for (const auto& [lon, lat] : image->footprint) {
                                                // Longitude comes first in each pair; a reader that
                                                // expects latitude first would mirror the footprint.
                                                corners.push_back(Json::array({lon, lat}));
                                              }
                                              j["footprint"] = std::move(corners);
                                              return j;
                                            },
                                            CallMode::kPooled,
                                            nullptr,
                                            {"/path"}});

  // Inline: a cancel is ordered against the conversion requests around it and never queues.
  m_dispatcher.add("cancel_file", Command{[this](const CallArgs& args) -> Result<Json> {
                                            auto id = args.string("id");
                                            if (!id) return fail(id.error());
                                            // Mark first, then wake: a conversion still waiting in
                                            // line has to find the mark when it looks again. An id
                                            // that is not running is no error here, and its mark
                                            // is forgotten when a conversion with that id is next
                                            // admitted.
                                            m_state.cancel(*id);
                                            m_slots->wake();
                                            return Json(nullptr);
                                          },
                                          CallMode::kInline, nullptr});

  // The conversions of this run, running and ended, for a page that was loaded again. Inline:
  // a copy under one lock, never behind inspections.
  m_dispatcher.add("list_jobs", Command{[this](const CallArgs&) -> Result<Json> {
                                          Json jobs = Json::array();
                                          for (const auto& record : m_events.list()) jobs.push_back(to_json(record));
                                          return jobs;
                                        },
                                        CallMode::kInline, nullptr});
}

// Ends in one of three ways: a failure that refuses the call, an empty pointer for a malformed
// request, which reserves nothing, or a handle whose release undoes the reservation.
Result<std::shared_ptr<void>> App::admit_conversion(const CallArgs& args) {
  auto raw = args.raw("req");
  if (!raw) return std::shared_ptr<void>();  // the body refuses it with the reason
  auto req = decode_convert_request(*raw);
  if (!req) return std::shared_ptr<void>();
  std::lock_guard lock(m_jobs_lock);
  // Tested under the same lock that shutdown() sets it under, and held until the id is inserted. A
  // request is therefore either refused or already in m_active_jobs when shutdown() looks; it
  // cannot slip in between.
  if (m_closing) return cancel_failure();
  // insert() reports false for an id already present. A second "a" sent while the first runs
  // leaves here, before the running job's cancel mark, board record or ticket could be touched.
  if (!m_active_jobs.insert(req->id).second) {
    return fail("A conversion with the id " + curly_quoted(req->id) +
                " is already running; wait for it to end or cancel it first.");
  }
  // Cleared here, in the order requests arrive: a cancel sent before this request is forgotten,
  // one sent after it is kept however the threads are scheduled.
  m_state.clear_cancel_request(req->id);
  m_events.begin(*req);
  // In line as the request arrives, so conversions start in the order they were asked for.
  const uint64_t ticket = m_slots->line_up();
  m_tickets[req->id] = ticket;
  // The pointer owns no object and carries just its deleter, which shared_ptr runs even for null
  // when the last copy goes. Since the handle is null, testing it as a bool cannot tell it from
  // the empty pointer above. The id is copied because `req` ends with this function.
  return std::shared_ptr<void>(nullptr, [this, id = req->id, ticket](void*) {
    // Needed also when the conversion ended without getting a slot, so its ticket does not stay in
    // line. The deleter takes m_jobs_lock next, so the last copy of the handle must not be dropped
    // by code holding that lock.
    m_slots->leave(ticket);
    std::lock_guard release(m_jobs_lock);
    // shutdown() polls this set, so the id goes out after the place in line has been given back.
    m_active_jobs.erase(id);
    m_tickets.erase(id);
  });
}

// Each id handed out must be given to end_inspection(). The serial only grows, so ids are not used
// twice in a run, and a refused call uses up none.
Result<std::string> App::begin_inspection() {
  std::lock_guard lock(m_jobs_lock);
  if (m_closing) return cancel_failure();
  std::string id = std::to_string(++m_inspection_serial);
  m_active_inspections.insert(id);
  return id;
}

void App::end_inspection(const std::string& id) {
  {
    std::lock_guard lock(m_jobs_lock);
    // Erased before the mark is cleared: from here on cancel_all() no longer lists the id, so
    // clearing afterwards also removes a mark set while the inspection was ending.
    m_active_inspections.erase(id);
  }
  m_inspections.clear_cancel_request(id);
}

void App::remember_readable(const std::filesystem::path& path) {
  const auto key = written_key(path);
  // The file system is asked before the lock is taken, so a slow disk does not block the other
  // commands.
  const FileIdentity seen = file_identity(key);
  // A file that has gone by now is not recorded; an earlier record for the same key stays as it
  // was.
  if (!seen.exists) return;
  std::lock_guard lock(m_jobs_lock);
  // Assignment replaces an older record, so a file converted or inspected again is known by its
  // latest version.
  m_readable[key] = seen;
}

std::optional<FileIdentity> App::readable_file(const std::filesystem::path& path) const {
  const auto key = written_key(path);
  std::lock_guard lock(m_jobs_lock);
  const auto it = m_readable.find(key);
  if (it == m_readable.end()) return std::nullopt;
  // A copy, as the map may change once the lock is released. It describes the file as it was when
  // recorded, not as it is now.
  return it->second;
}

// Conversion threads read the hook without a lock, so set it before the first call.
void App::set_before_convert(std::function<void(const std::string&)> hook) { m_before_convert = std::move(hook); }

// Runs before any member is destroyed, so calls still in progress find the slots, claims and board
// intact while they end.
App::~App() { shutdown(); }

// The ids are copied under the lock and cancelled after it is released, so no ConvertState or slot
// call is made while holding m_jobs_lock. One wake() after the conversions are marked serves them
// all. New work is still accepted afterwards; refusing it is up to shutdown().
void App::cancel_all() {
  std::vector<std::string> ids;
  std::vector<std::string> inspections;
  {
    std::lock_guard lock(m_jobs_lock);
    ids.assign(m_active_jobs.begin(), m_active_jobs.end());
    inspections.assign(m_active_inspections.begin(), m_active_inspections.end());
  }
  for (const auto& id : ids) m_state.cancel(id);
  m_slots->wake();
  for (const auto& id : inspections) m_inspections.cancel(id);
}

void App::shutdown() {
  {
    std::lock_guard lock(m_jobs_lock);
    // Set before anything is cancelled; otherwise a request arriving after the cancel could still
    // be admitted.
    m_closing = true;
  }
  // Inspections not yet started would each run a tool before the window could close.
  m_dispatcher.drop_queued();
  // Again until every conversion has ended: a run clears its id's old cancel as it starts.
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  while (true) {
    cancel_all();
    {
      std::lock_guard lock(m_jobs_lock);
      // Held for the test alone: ending conversions need this lock to take their ids out, so
      // sleeping with it held would stall the very thing being waited for.
      if (m_active_jobs.empty()) break;
    }
    std::this_thread::sleep_for(kRecheck);
  }
  // The loop above watches conversions only; inspections, previews and other calls still running
  // are waited for here.
  m_dispatcher.wait_idle();
}

}  // namespace quillet
