// Windows child processes: CreateProcessW without a console window, only the pipe ends
// listed for inheritance, the child in a job object so a cancel ends the tool and whatever
// it started; each stream read on a thread of its own.

#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/platform/win/wide.hpp"
#include "convert/process.hpp"

namespace quillet {
namespace {

constexpr std::size_t kReadChunk = 4096;
// A reader waits once this much is queued, so a chatty tool blocks on its pipe as it would on POSIX.
constexpr std::size_t kQueueLimit = 64 * 1024;
constexpr UINT kTerminatedExitCode = 1;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      m_h = std::exchange(other.m_h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return m_h; }
  bool valid() const { return m_h != nullptr; }
  void reset() {
    if (m_h != nullptr) CloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  HANDLE m_h = nullptr;
};

struct Pipe {
  Handle read;
  Handle write;  // inheritable: it goes to the child
};

Result<Pipe> make_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return fail(win::last_error_text());
  Pipe pipe{Handle(r), Handle(w)};
  // Our end stays here, even for children started by other threads meanwhile.
  if (!SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) return fail(win::last_error_text());
  return pipe;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
  // "=C:=C:\dir" entries start with "=": the name runs to the second "=".
  const auto eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// The inherited environment with the given pairs added (names compare case-insensitively, as
// Windows does), sorted as CreateProcessW expects, as one block.
std::wstring environment_block(const EnvironmentList& added) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : added) names.push_back(win::to_wide(name));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring_view entry(p);
      const auto name = name_of(entry);
      if (std::none_of(names.begin(), names.end(), [&](const std::wstring& n) { return same_name(n, name); })) {
        entries.emplace_back(entry);
      }
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : added) entries.push_back(win::to_wide(name + "=" + value));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto na = name_of(a);
    const auto nb = name_of(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  if (entries.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    m_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
    if (InitializeProcThreadAttributeList(list, count, 0, &size)) m_list = list;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (m_list != nullptr) DeleteProcThreadAttributeList(m_list);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

 private:
  std::vector<unsigned char> m_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

// Standard input for the child: an inheritable copy of ours, or the null device.
Handle child_stdin(StdinMode mode) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (mode == StdinMode::kInherit) {
    HANDLE ours = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE copy = nullptr;
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return Handle(copy);
    }
  }
  return Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

class WinChild final : public ChildProcess {
 public:
  WinChild(Handle process, Handle job, Handle out, Handle err) : m_process(std::move(process)), m_job(std::move(job)) {
    m_readers[0] = std::thread([this, h = std::move(out)] { read_stream(0, h.get()); });
    m_readers[1] = std::thread([this, h = std::move(err)] { read_stream(1, h.get()); });
  }

  ~WinChild() override {
    // Whatever is left of the tree goes, so no helper of the tool keeps a pipe open; a job
    // handle names no recycled process, so this is safe after a wait too.
    TerminateJobObject(m_job.get(), kTerminatedExitCode);
    {
      // Readers blocked on a full queue give up; readers in ReadFile see the pipe break.
      std::lock_guard lock(m_queue_lock);
      m_closing = true;
    }
    m_queue_changed.notify_all();
    for (auto& t : m_readers) {
      if (t.joinable()) t.join();
    }
  }

  void terminate() noexcept override {
    std::lock_guard lock(m_reap_lock);
    if (!m_waited) TerminateJobObject(m_job.get(), kTerminatedExitCode);
  }

  std::optional<StreamPiece> next_piece(std::size_t max_bytes) override {
    std::unique_lock lock(m_queue_lock);
    while (true) {
      for (int k = 0; k < 2; ++k) {
        // Alternate which stream is served first, so a flood on one cannot starve the other.
        const int i = (m_first + k) % 2;
        auto& q = m_queues[i];
        if (q.pieces.empty()) continue;
        m_first = (i + 1) % 2;
        std::string& front = q.pieces.front();
        StreamPiece piece{stream_of(i), {}};
        if (front.size() > max_bytes && max_bytes > 0) {
          piece.bytes = front.substr(0, max_bytes);
          front.erase(0, max_bytes);
        } else {
          piece.bytes = std::move(front);
          q.pieces.pop_front();
        }
        q.queued -= piece.bytes.size();
        if (piece.bytes.empty()) q.reported_end = true;
        m_queue_changed.notify_all();
        return piece;
      }
      if (m_queues[0].reported_end && m_queues[1].reported_end) return std::nullopt;
      m_queue_changed.wait(lock);
    }
  }

  Result<ExitStatus> wait() override {
    const DWORD rc = WaitForSingleObject(m_process.get(), INFINITE);
    std::lock_guard lock(m_reap_lock);
    m_waited = true;
    if (rc != WAIT_OBJECT_0) return fail(win::last_error_text());
    DWORD code = 0;
    if (!GetExitCodeProcess(m_process.get(), &code)) return fail(win::last_error_text());
    m_process.reset();
    return ExitStatus{static_cast<int>(code), std::nullopt};
  }

 private:
  struct Queue {
    std::deque<std::string> pieces;  // an empty piece marks the end
    std::size_t queued = 0;
    bool reported_end = false;
  };

  static StreamId stream_of(int index) { return index == 0 ? StreamId::kStdout : StreamId::kStderr; }

  void read_stream(int index, HANDLE h) {
    std::string buffer(kReadChunk, '\0');
    while (true) {
      DWORD got = 0;
      // End of file and a broken pipe (every writer gone) end the stream alike.
      if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0) break;
      std::unique_lock lock(m_queue_lock);
      m_queue_changed.wait(lock, [&] { return m_closing || m_queues[index].queued < kQueueLimit; });
      if (m_closing) return;
      m_queues[index].pieces.emplace_back(buffer.data(), got);
      m_queues[index].queued += got;
      m_queue_changed.notify_all();
    }
    std::lock_guard lock(m_queue_lock);
    m_queues[index].pieces.emplace_back();
    m_queue_changed.notify_all();
  }

  Handle m_process;
  Handle m_job;
  std::mutex m_reap_lock;
  bool m_waited = false;

  std::mutex m_queue_lock;
  std::condition_variable m_queue_changed;
  std::array<Queue, 2> m_queues;  // 0: standard output, 1: standard error
  int m_first = 1;
  bool m_closing = false;
  std::array<std::thread, 2> m_readers;
};

}  // namespace

std::string tool_path_argument(const std::filesystem::path& path) {
  // Arguments travel as UTF-8 and become UTF-16 again in the command line.
  const std::string text = win::to_utf8(path.native());
  // "\maps\a.tif" and "D:a.tif" are not absolute here, but neither reads as an option, and
  // ".\" before them would name another file.
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return text;
  return ".\\" + text;
}

Result<std::shared_ptr<ChildProcess>> start_process(const ProcessSpec& spec) {
  // No tool of the Windows build is fed through its standard input.
  if (spec.stdin_mode == StdinMode::kPipe) return fail("a tool's input pipe is not available on Windows");
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  Handle in = child_stdin(spec.stdin_mode);
  if (!in.valid()) return fail(win::last_error_text());

  // The job ends the whole tree at once when cancelled, and when this program goes away.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(win::last_error_text());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail(win::last_error_text());
  }

  // Exactly these three handles reach the child, whatever else this program holds open.
  std::array<HANDLE, 3> inherited{in.get(), out->write.get(), err->write.get()};
  AttributeList attributes(1);
  if (attributes.get() == nullptr ||
      !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
    return fail(win::last_error_text());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = err->write.get();
  si.lpAttributeList = attributes.get();

  const std::wstring program = spec.program.native();
  std::wstring command_line;
  win::append_command_argument(command_line, program);
  for (const auto& a : spec.arguments) win::append_command_argument(command_line, win::to_wide(a));
  std::wstring env = environment_block(spec.environment);

  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts can escape.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(win::last_error_text());
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const std::string text = win::last_error_text();
    TerminateProcess(process.get(), kTerminatedExitCode);
    return fail(text);
  }
  ResumeThread(thread.get());

  // Only the child keeps the write ends; our copies would hold the pipes open forever.
  out->write.reset();
  err->write.reset();
  return std::shared_ptr<ChildProcess>(
      std::make_shared<WinChild>(std::move(process), std::move(job), std::move(out->read), std::move(err->read)));
}

}  // namespace quillet
