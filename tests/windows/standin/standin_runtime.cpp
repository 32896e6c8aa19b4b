// A stand-in for the WebView2 runtime, for tests under wine, where the real one cannot run.
// Built as the loader library the host looks for beside the program; it implements the
// interfaces the host declares (src/shell/platform/win/webview2_abi.hpp) and plays the page:
// QUILLET_STANDIN_SCRIPT names a JSON list of steps (resource requests, page messages, drops,
// navigations, closing the window), run one after another on the UI thread once the host has
// navigated; QUILLET_STANDIN_LOG receives one JSON line for every call the host makes and every
// step's outcome.
#include <windows.h>
// After windows.h:
#include <objidl.h>
#include <shlwapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/platform/win/webview2_abi.hpp"
#include "shell/platform/win/win_text.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace quillet::shell::wv2;
using quillet::shell::win::narrow;
using quillet::shell::win::widen;
using Json = nlohmann::ordered_json;

// Uses the COM task allocator because a caller frees returned strings with CoTaskMemFree. "GET"
// takes four wide characters with its terminator, 8 bytes on Windows.
LPWSTR co_string(const std::string& text) {
  const std::wstring wide = widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.begin(), wide.end(), out);
  out[wide.size()] = L'\0';
  return out;
}

// Reference counting shared by every stand-in object.
template <class... Interfaces>
class Object : public Interfaces... {
 public:
  // Release deletes through this class, so the destructor must be virtual for derived objects to
  // drop the references they hold.
  virtual ~Object() = default;
  // Adds the reference itself, so a query override returns a bare pointer and must not count. On
  // an unknown interface the caller's pointer is set to null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = query(riid);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because the member is gone once the object has deleted itself.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Derived classes test their own interface first and fall back to this one, which knows IUnknown
  // alone.
  virtual void* query(REFIID riid) {
    if (IsEqualGUID(riid, IID_IUnknown)) return static_cast<void*>(this);
    return nullptr;
  }

 private:
  // Starts at one: whoever calls new owns that reference. Hence the pattern below of new, Invoke,
  // Release, where a host that wants to keep the object adds its own reference.
  std::atomic<ULONG> m_refs{1};
};

// Fills an interface slot that must exist for the class to be instantiable. The call fails with
// E_NOTIMPL and leaves its out parameters untouched.
#define NOT_USED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// --- the log and the page's steps ---

struct State {
  std::ofstream log;
  // Stays an array whatever the script holds, since run_steps indexes it by position.
  Json steps = Json::array();
  // Moves on only when a step reports that it is done, so a waiting step is tried again. Navigate
  // does not rewind it.
  size_t next_step = 0;
  // The start of the current step's timeout, set when the page loads and again after each finished
  // step.
  std::chrono::steady_clock::time_point step_started;
  HWND parent = nullptr;
  // Set by the entry point before its first log line; write compares the calling thread with it.
  DWORD ui_thread = 0;
  // Taken from the script the host injects, and put into the messages of "send" steps that name no
  // token of their own.
  std::string token;
  std::string page;  // the URI the host navigated to
  bool script_added = false;
  std::vector<std::string> filters;
  std::vector<std::string> posted;    // PostWebMessageAsJson texts, in order
  std::vector<std::string> executed;  // ExecuteScript texts, in order
  // The handler slots hold one reference each, managed by keep, and are null until the host
  // registers. A second registration for the same event replaces the first.
  ICoreWebView2WebResourceRequestedEventHandler* on_request = nullptr;
  ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
  ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
  ICoreWebView2ContentLoadingEventHandler* on_content = nullptr;
  // Borrowed from the Controller, which owns the reference; it is passed as the sender to the
  // handlers.
  ICoreWebView2* webview = nullptr;
  // Numbers the "send" steps from 1, so a script can predict the id that its "wait_reply" must
  // name: the second "send" has id 2.
  int next_call = 1;
  // They start as TRUE, so a FALSE in the "window" step's line shows that the host switched the
  // feature off.
  BOOL devtools = TRUE, context_menus = TRUE, status_bar = TRUE;
};

// Built on first use, so the order in which static objects are initialised does not matter.
State& state() {
  static State s;
  return s;
}

// Takes a copy because it adds a field. Invalid UTF-8 is replaced, as dump would otherwise throw,
// and flushing after each line keeps the log readable if the process ends abruptly.
void write(Json entry) {
  State& s = state();
  entry["ui_thread"] = GetCurrentThreadId() == s.ui_thread;
  if (s.log.is_open()) {
    s.log << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    s.log.flush();
  }
}

std::string env(const char* name) {
  char buf[4096];
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  // For a value that does not fit, Windows returns the size needed, which is at least the buffer
  // size. So 4095 characters are returned whole, while 4096 give an empty string, the same as an
  // unset variable.
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

void open_log() {
  State& s = state();
  // An open log marks the setup as done, so creating a second environment does not load the script
  // again.
  if (s.log.is_open()) return;
  const std::string log = env("QUILLET_STANDIN_LOG");
  // Appends, so several runs of the host can share one log.
  if (!log.empty()) s.log.open(log, std::ios::app);
  const std::string script = env("QUILLET_STANDIN_SCRIPT");
  if (!script.empty()) {
    std::ifstream in(script);
    // Parsing without exceptions turns bad or missing input into a discarded value, which the next
    // line replaces with an empty list.
    s.steps = Json::parse(in, nullptr, false);
    if (!s.steps.is_array()) s.steps = Json::array();
  }
}

// Work for the UI thread later, through its own timer, the way the runtime answers.
std::deque<std::function<void()>>& later_queue() {
  // First in, first out. later adds one item and one timer together, and run_later uses up one of
  // each, so the two stay in step.
  static std::deque<std::function<void()>> q;
  return q;
}

// Runs the oldest item, not the one its timer was made for, so queue order outranks the delays. If
// run_steps waits with 10 ms and a script completion is then queued with 0, the first timer to
// fire runs run_steps and the second the completion.
void CALLBACK run_later(HWND, UINT, UINT_PTR id, DWORD) {
  // Windows timers repeat until killed, and each item must run once.
  KillTimer(nullptr, id);
  if (later_queue().empty()) return;
  // Taken off the queue before it runs: the work may open a message loop, and a timer firing
  // inside it would otherwise find the same item at the front.
  auto work = std::move(later_queue().front());
  later_queue().pop_front();
  work();
}

void later(std::function<void()> work, UINT ms = 0) {
  later_queue().push_back(std::move(work));
  // Without a window the timer belongs to the calling thread and fires only while that thread
  // dispatches messages, so this must be called on the UI thread. Windows picks the id and hands
  // it to run_later, which needs it to kill the timer.
  SetTimer(nullptr, 0, ms, &run_later);
}

// How long the process has run: what the host did before its first navigation, with the
// stand-in answering at once.
double ms_since_process_start() {
  FILETIME created, exited, kernel, user, now;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  GetSystemTimeAsFileTime(&now);
  // Joins the two 32-bit halves. The high one is widened before the shift, which would otherwise
  // push its bits out.
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // File times count units of 100 ns, 10000 to the millisecond: a difference of 2500000 is 250.0
  // ms.
  return static_cast<double>(ticks(now) - ticks(created)) / 10000.0;
}

// --- objects handed to the host ---

class Stream final {
 public:
  // Rewinds first, because a stream that has just been written stands at its end. A null stream
  // gives an empty body.
  static std::string read_all(IStream* stream) {
    std::string out;
    if (stream == nullptr) return out;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buf[65536];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
    return out;
  }
};

// CreateWebResourceResponse fills the fields, the host passes the object back through
// put_Response, and the "request" step reads them directly.
class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  int status = 0;
  std::string reason, headers, body;
};

// Carries the address alone; the method is reported as GET whatever the step says.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string uri) : m_uri(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(m_uri);
    return S_OK;
  }
  NOT_USED(put_Uri, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_string("GET");
    return S_OK;
  }

 private:
  std::string m_uri;
};

class RequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit RequestArgs(std::string uri) : m_request(new Request(std::move(uri))) {}
  // Drops the Request's first reference and the one put_Response took. A host that kept either
  // object still holds its own.
  ~RequestArgs() override {
    m_request->Release();
    if (response != nullptr) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    // The caller releases what it receives, so handing out the pointer without a count would
    // destroy the request too early.
    m_request->AddRef();
    *request = m_request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    if (response != nullptr) response->AddRef();
    *out = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // The new value is counted before the old one is released. If the host sets the same response
    // twice, the reverse order could delete it in between.
    if (value != nullptr) value->AddRef();
    if (response != nullptr) response->Release();
    // Holds because the host gets its responses from CreateWebResourceResponse, which makes this
    // class. A response implemented by the host itself would break the cast.
    response = static_cast<Response*>(value);
    return S_OK;
  }
  // Null means that the host's handler gave no answer.
  Response* response = nullptr;

 private:
  Request* m_request;
};

class File final : public Object<ICoreWebView2File> {
 public:
  explicit File(std::string path) : m_path(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) override {
    *path = co_string(m_path);
    return S_OK;
  }

 protected:
  // The collection hands its items out as IUnknown, so the host needs this to get from there to
  // the path.
  void* query(REFIID riid) override {
    if (IsEqualGUID(riid, IID_File)) return static_cast<ICoreWebView2File*>(this);
    return Object::query(riid);
  }

 private:
  std::string m_path;
};

class Files final : public Object<ICoreWebView2ObjectCollectionView> {
 public:
  // Each File starts with one reference, which the collection owns and gives back in its
  // destructor.
  explicit Files(const std::vector<std::string>& paths) {
    for (const auto& p : paths) m_files.push_back(new File(p));
  }
  ~Files() override {
    for (auto* f : m_files) f->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    *count = static_cast<UINT32>(m_files.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) override {
    // The index is unsigned, so this one test covers the whole range, and an empty collection
    // refuses index 0.
    if (index >= m_files.size()) return E_INVALIDARG;
    m_files[index]->AddRef();
    *value = static_cast<ICoreWebView2File*>(m_files[index]);
    return S_OK;
  }

 private:
  std::vector<File*> m_files;
};

// One message as the page would post it. The files travel beside the text as objects, since a page
// cannot put real paths into the text.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs2> {
 public:
  MessageArgs(std::string source, std::string text, std::vector<std::string> files)
      : m_source(std::move(source)), m_text(std::move(text)), m_files(std::move(files)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_string(m_source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = co_string(Json(m_text).dump());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    *text = co_string(m_text);
    return S_OK;
  }
  // Builds a new collection for each call and gives its first reference to the caller. Without
  // files the host gets an empty collection, not null.
  HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) override {
    *objects = new Files(m_files);
    return S_OK;
  }

 protected:
  // The event passes the older arguments interface; a host reaches get_AdditionalObjects by
  // querying for this one.
  void* query(REFIID riid) override {
    if (IsEqualGUID(riid, IID_WebMessageReceivedEventArgs2)) {
      return static_cast<ICoreWebView2WebMessageReceivedEventArgs2*>(this);
    }
    return Object::query(riid);
  }

 private:
  std::string m_source, m_text;
  std::vector<std::string> m_files;
};

// The handler runs inside Invoke, so the step can read the host's decision from the object as soon
// as that returns.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationArgs(std::string uri) : m_uri(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(m_uri);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_IsRedirected, BOOL*)
  NOT_USED(get_RequestHeaders, void**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancelled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel;
    return S_OK;
  }
  // The host's verdict; FALSE, which lets the navigation go ahead, stands if no handler is
  // registered.
  BOOL cancelled = FALSE;

 private:
  std::string m_uri;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string uri, bool user) : m_uri(std::move(uri)), m_user(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(m_uri);
    return S_OK;
  }
  NOT_USED(put_NewWindow, ICoreWebView2*)
  NOT_USED(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = m_user ? TRUE : FALSE;
    return S_OK;
  }
  // Remains FALSE unless the host claims the request, and is logged by the "new_window" step.
  BOOL handled = FALSE;

 private:
  std::string m_uri;
  bool m_user;
};

// Keeps nothing itself: the setters write to the shared state, so it does not matter that
// get_Settings returns a new object for each call.
class Settings final : public Object<ICoreWebView2Settings> {
 public:
  NOT_USED(get_IsScriptEnabled, BOOL*)
  NOT_USED(put_IsScriptEnabled, BOOL)
  NOT_USED(get_IsWebMessageEnabled, BOOL*)
  NOT_USED(put_IsWebMessageEnabled, BOOL)
  NOT_USED(get_AreDefaultScriptDialogsEnabled, BOOL*)
  NOT_USED(put_AreDefaultScriptDialogsEnabled, BOOL)
  NOT_USED(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override {
    state().status_bar = value;
    return S_OK;
  }
  NOT_USED(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    state().devtools = value;
    return S_OK;
  }
  NOT_USED(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
    state().context_menus = value;
    return S_OK;
  }
};

// Stores a handler in its slot and takes a reference. Adding before releasing keeps a handler
// alive that is registered twice, and a null handler empties the slot. The token is the same 1 for
// all events, as the remove methods do not use it.
template <class T>
void keep(T*& slot, T* handler, EventRegistrationToken* token) {
  if (handler != nullptr) handler->AddRef();
  if (slot != nullptr) slot->Release();
  slot = handler;
  if (token != nullptr) token->value = 1;
}

void run_steps();

class WebView final : public Object<ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = co_string(state().page);
    return S_OK;
  }
  // Returns before anything happens on the page: the content event and the steps wait in the queue
  // until the host is back in its message loop.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    State& s = state();
    s.page = narrow(uri);
    // script_added turns true when the completion of the injected script is delivered, so a host
    // that navigates without waiting for it is logged with false.
    write({{"call", "Navigate"},
           {"uri", s.page},
           {"script_added_before", s.script_added},
           {"ms_since_process_start", ms_since_process_start()}});
    // A new document: content loading, then the page's steps.
    later([] {
      State& st = state();
      // The arguments are null, so the host's handler must not use them.
      if (st.on_content != nullptr) st.on_content->Invoke(st.webview, nullptr);
      // Set here so that time spent before the page loads does not count against the first step's
      // timeout.
      st.step_started = std::chrono::steady_clock::now();
      run_steps();
    });
    return S_OK;
  }
  NOT_USED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    keep(state().on_navigation, handler, token);
    return S_OK;
  }
  NOT_USED(remove_NavigationStarting, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override {
    keep(state().on_content, handler, token);
    return S_OK;
  }
  NOT_USED(remove_ContentLoading, EventRegistrationToken)
  NOT_USED(add_SourceChanged, void*, EventRegistrationToken*)
  NOT_USED(remove_SourceChanged, EventRegistrationToken)
  NOT_USED(add_HistoryChanged, void*, EventRegistrationToken*)
  NOT_USED(remove_HistoryChanged, EventRegistrationToken)
  NOT_USED(add_NavigationCompleted, void*, EventRegistrationToken*)
  NOT_USED(remove_NavigationCompleted, EventRegistrationToken)
  NOT_USED(add_FrameNavigationStarting, void*, EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationStarting, EventRegistrationToken)
  NOT_USED(add_FrameNavigationCompleted, void*, EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationCompleted, EventRegistrationToken)
  NOT_USED(add_ScriptDialogOpening, void*, EventRegistrationToken*)
  NOT_USED(remove_ScriptDialogOpening, EventRegistrationToken)
  NOT_USED(add_PermissionRequested, void*, EventRegistrationToken*)
  NOT_USED(remove_PermissionRequested, EventRegistrationToken)
  NOT_USED(add_ProcessFailed, void*, EventRegistrationToken*)
  NOT_USED(remove_ProcessFailed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    State& s = state();
    const std::string text = narrow(script);
    std::smatch token;
    // Keeps the hex digits between the quotes: var TOKEN = "a1f0" stores a1f0. A script without
    // such a line leaves the earlier token in place.
    if (std::regex_search(text, token, std::regex(R"re(var TOKEN = "([0-9a-f]+)")re"))) s.token = token[1];
    write({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"script", text}});
    if (handler != nullptr) {
      // The handler must outlive this call, so the queued work owns a reference and releases it
      // after use.
      handler->AddRef();
      later([handler] {
        // Set before the handler runs, because the handler may itself call Navigate, which logs
        // this flag.
        state().script_added = true;
        handler->Invoke(S_OK, L"1");
        handler->Release();
      });
    }
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                          ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    // The script is recorded, not run. "wait_script" searches these texts, and the handler later
    // receives the JSON result null.
    state().executed.push_back(narrow(script));
    write({{"call", "ExecuteScript"}, {"script", state().executed.back()}, {"handler", handler != nullptr}});
    if (handler != nullptr) {
      handler->AddRef();
      later([handler] {
        handler->Invoke(S_OK, L"null");
        handler->Release();
      });
    }
    return S_OK;
  }
  NOT_USED(CapturePreview, int32_t, IStream*, void*)
  NOT_USED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // Kept from the start of the run, so "wait_reply" also finds a reply that arrived before it
    // began to wait.
    state().posted.push_back(narrow(json));
    write({{"call", "PostWebMessageAsJson"}, {"json", Json::parse(state().posted.back(), nullptr, false)}});
    return S_OK;
  }
  NOT_USED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    keep(state().on_message, handler, token);
    return S_OK;
  }
  NOT_USED(remove_WebMessageReceived, EventRegistrationToken)
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, void*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, void**)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    keep(state().on_new_window, handler, token);
    return S_OK;
  }
  NOT_USED(remove_NewWindowRequested, EventRegistrationToken)
  NOT_USED(add_DocumentTitleChanged, void*, EventRegistrationToken*)
  NOT_USED(remove_DocumentTitleChanged, EventRegistrationToken)
  NOT_USED(get_DocumentTitle, LPWSTR*)
  NOT_USED(AddHostObjectToScript, LPCWSTR, void*)
  NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
  NOT_USED(OpenDevToolsWindow)
  NOT_USED(add_ContainsFullScreenElementChanged, void*, EventRegistrationToken*)
  NOT_USED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  NOT_USED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    keep(state().on_request, handler, token);
    return S_OK;
  }
  NOT_USED(remove_WebResourceRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    // The resource context is ignored; filtered goes by the address alone.
    state().filters.push_back(narrow(uri));
    write({{"call", "AddWebResourceRequestedFilter"}, {"filter", state().filters.back()}});
    return S_OK;
  }
};

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  // The member owns the reference from new, while the shared state borrows the pointer.
  Controller() : m_webview(new WebView()) { state().webview = m_webview; }
  ~Controller() override { m_webview->Release(); }
  NOT_USED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    write({{"call", "put_IsVisible"}, {"visible", visible != FALSE}});
    return S_OK;
  }
  NOT_USED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Compared with the parent's client area at this moment. In an 800 by 600 client area, bounds
    // from (0,0) to (800,600) fill it; moved right by 10 they keep their size but fills_client is
    // false.
    RECT client{};
    GetClientRect(state().parent, &client);
    write({{"call", "put_Bounds"},
           {"width", bounds.right - bounds.left},
           {"height", bounds.bottom - bounds.top},
           {"fills_client", EqualRect(&bounds, &client) != FALSE}});
    return S_OK;
  }
  NOT_USED(get_ZoomFactor, void*)
  NOT_USED(put_ZoomFactor, double)
  NOT_USED(add_ZoomFactorChanged, void*, EventRegistrationToken*)
  NOT_USED(remove_ZoomFactorChanged, EventRegistrationToken)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(int32_t) override { return S_OK; }
  NOT_USED(add_MoveFocusRequested, void*, EventRegistrationToken*)
  NOT_USED(remove_MoveFocusRequested, EventRegistrationToken)
  NOT_USED(add_GotFocus, void*, EventRegistrationToken*)
  NOT_USED(remove_GotFocus, EventRegistrationToken)
  NOT_USED(add_LostFocus, void*, EventRegistrationToken*)
  NOT_USED(remove_LostFocus, EventRegistrationToken)
  NOT_USED(add_AcceleratorKeyPressed, void*, EventRegistrationToken*)
  NOT_USED(remove_AcceleratorKeyPressed, EventRegistrationToken)
  NOT_USED(get_ParentWindow, HWND*)
  NOT_USED(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Logs the call and frees nothing; the objects go when their references do.
  HRESULT STDMETHODCALLTYPE Close() override {
    write({{"call", "Controller.Close"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
    m_webview->AddRef();
    *webview = m_webview;
    return S_OK;
  }

 private:
  WebView* m_webview;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Stored before the controller exists, since put_Bounds and the "window", "close" and similar
    // steps use this window.
    state().parent = parent;
    write({{"call", "CreateCoreWebView2Controller"}, {"parent_is_window", IsWindow(parent) != FALSE}});
    handler->AddRef();
    later([handler] {
      auto* controller = new Controller();
      // The host has to add a reference during this call if it wants to keep the controller,
      // because the next line gives up the first one.
      handler->Invoke(S_OK, controller);
      controller->Release();
      handler->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    // The first reference goes straight to the caller, so none is added here.
    auto* made = new Response();
    made->status = status;
    made->reason = narrow(reason != nullptr ? reason : L"");
    made->headers = narrow(headers != nullptr ? headers : L"");
    // Copied at once, so the response does not depend on the stream after this call.
    made->body = Stream::read_all(content);
    *response = made;
    return S_OK;
  }
};

// --- the page's steps ---

bool filtered(const std::string& uri) {
  // A wildcard match against each registered pattern; with no patterns registered, no request
  // reaches the host.
  for (const auto& filter : state().filters) {
    if (PathMatchSpecA(uri.c_str(), filter.c_str())) return true;
  }
  return false;
}

void send_message(const std::string& source, const std::string& text, const std::vector<std::string>& files = {}) {
  State& s = state();
  if (s.on_message == nullptr) return;
  auto* args = new MessageArgs(source, text, files);
  // Runs the host's handler to its end before returning, so calls the host makes inside it are
  // logged ahead of the step's own line.
  s.on_message->Invoke(s.webview, args);
  args->Release();
}

// Builds a message in two layers: the bridge call becomes a JSON text inside the outer object.
// Call 1 with cmd "open" gives an id of 1 and a text that parses to token, cmd "open" and empty
// args. A step can name its own token to try a wrong one.
std::string message_for(const Json& step, int call) {
  State& s = state();
  Json bridge = {
      {"token", step.value("token", s.token)}, {"cmd", step.at("cmd")}, {"args", step.value("args", Json::object())}};
  return Json({{"id", call}, {"text", bridge.dump()}}).dump();
}

// One step; false while it waits.
bool step(const Json& st) {
  State& s = state();
  const std::string what = st.value("do", "");
  const double timeout = st.value("timeout", 60.0);
  // True once the step has lasted longer than its timeout in seconds, 60 by default. The waiting
  // steps use it to give up.
  const bool late = std::chrono::steady_clock::now() - s.step_started > std::chrono::duration<double>(timeout);
  if (what == "window") {
    wchar_t title[256] = {};
    GetWindowTextW(s.parent, title, 256);
    MINMAXINFO info{};
    // Asks the window procedure directly. The structure starts at zero, so the logged minimum is
    // what the window itself filled in.
    SendMessageW(s.parent, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    RECT frame{};
    GetWindowRect(s.parent, &frame);
    const UINT dpi = GetDpiForWindow(s.parent);
    write({{"step", what},
           {"title", narrow(title)},
           {"min_track", {info.ptMinTrackSize.x, info.ptMinTrackSize.y}},
           {"frame", {frame.right - frame.left, frame.bottom - frame.top}},
           {"dpi", dpi},
           {"dpi_awareness", static_cast<int>(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()))},
           {"icon", GetClassLongPtrW(s.parent, GCLP_HICON) != 0},
           {"visible", IsWindowVisible(s.parent) != FALSE},
           {"devtools", s.devtools != FALSE},
           {"context_menus", s.context_menus != FALSE},
           {"status_bar", s.status_bar != FALSE}});
    return true;
  }
  if (what == "request") {
    const std::string uri = st.at("uri");
    Json out = {{"step", what}, {"uri", uri}, {"intercepted", false}};
    // Both are needed, a matching filter and a handler; otherwise the line says intercepted false.
    // True without a status means that the host was asked but set no response.
    if (filtered(uri) && s.on_request != nullptr) {
      auto* args = new RequestArgs(uri);
      s.on_request->Invoke(s.webview, args);
      out["intercepted"] = true;
      if (args->response != nullptr) {
        out["status"] = args->response->status;
        out["reason"] = args->response->reason;
        out["headers"] = args->response->headers;
        out["size"] = args->response->body.size();
        // A shorter body is taken whole. The cut at 200 bytes may split a UTF-8 character, which
        // write tolerates.
        out["head"] = args->response->body.substr(0, 200);
      }
      args->Release();
    }
    write(out);
    return true;
  }
  if (what == "send") {
    const int call = s.next_call++;
    // A step may name another source, to show how the host treats messages from a page that is not
    // its own.
    const std::string source = st.value("source", s.page);
    send_message(source, message_for(st, call));
    write({{"step", what}, {"tag", st.value("tag", "")}, {"id", call}});
    return true;
  }
  if (what == "send_text") {  // a message that is not the bridge's
    send_message(st.value("source", s.page), st.at("text").get<std::string>());
    write({{"step", what}});
    return true;
  }
  if (what == "wait_reply") {
    const int id = st.at("id");
    for (const auto& text : s.posted) {
      const Json reply = Json::parse(text, nullptr, false);
      // The type is checked first because value throws on anything but an object, and a text that
      // failed to parse is not one.
      if (reply.is_object() && reply.value("id", -1) == id) {
        write({{"step", what}, {"id", id}, {"found", true}});
        return true;
      }
    }
    // False makes run_steps try again in 10 ms. Once late, the miss is logged and the step counts
    // as done, so the rest of the script still runs.
    if (!late) return false;
    write({{"step", what}, {"id", id}, {"found", false}});
    return true;
  }
  if (what == "wait_script") {
    const std::string needle = st.at("contains");
    for (const auto& text : s.executed) {
      // Any part of any script run so far will do, including those from before this step.
      if (text.find(needle) != std::string::npos) {
        write({{"step", what}, {"contains", needle}, {"found", true}});
        return true;
      }
    }
    if (!late) return false;
    write({{"step", what}, {"contains", needle}, {"found", false}});
    return true;
  }
  if (what == "drag") {
    const std::vector<std::string> paths = st.value("paths", std::vector<std::string>{});
    send_message(st.value("source", s.page), Json({{"drag", st.at("type")}}).dump(), paths);
    write({{"step", what}, {"type", st.at("type")}});
    return true;
  }
  if (what == "navigate") {
    auto* args = new NavigationArgs(st.at("uri"));
    if (s.on_navigation != nullptr) s.on_navigation->Invoke(s.webview, args);
    // Logged before the release, which may destroy the arguments. The step only reports the
    // verdict; the current page stays as it was.
    write({{"step", what}, {"uri", st.at("uri")}, {"cancelled", args->cancelled != FALSE}});
    args->Release();
    return true;
  }
  if (what == "new_window") {
    auto* args = new NewWindowArgs(st.at("uri"), st.value("user", false));
    if (s.on_new_window != nullptr) s.on_new_window->Invoke(s.webview, args);
    write({{"step", what}, {"uri", st.at("uri")}, {"handled", args->handled != FALSE}});
    args->Release();
    return true;
  }
  if (what == "answer_dialog") {  // the host's file dialog, answered like a user would
    HWND dialog = nullptr;
    // Thread timers are dispatched by whichever message loop is running on the thread, so this
    // step can poll from inside the dialog's own modal loop.
    EnumThreadWindows(
        s.ui_thread,
        [](HWND hwnd, LPARAM out) {
          wchar_t cls[16] = {};
          GetClassNameW(hwnd, cls, 16);
          // Hidden windows and other classes are passed over; TRUE continues the search.
          if (std::wstring(cls) != L"#32770" || !IsWindowVisible(hwnd)) return TRUE;
          *reinterpret_cast<HWND*>(out) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&dialog));
    if (dialog == nullptr) {
      if (!late) return false;
      write({{"step", what}, {"found", false}});
      return true;
    }
    wchar_t title[256] = {};
    GetWindowTextW(dialog, title, 256);
    write({{"step", what}, {"found", true}, {"title", narrow(title)}});
    if (st.value("cancel", false)) {
      // Posted, not sent, so the step returns before the dialog starts to close.
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      return true;
    }
    HWND edit = nullptr;
    // Takes the first visible edit field at any depth below the dialog as the place for the file
    // name.
    EnumChildWindows(
        dialog,
        [](HWND hwnd, LPARAM out) {
          wchar_t cls[16] = {};
          GetClassNameW(hwnd, cls, 16);
          if (std::wstring(cls) != L"Edit" || !IsWindowVisible(hwnd)) return TRUE;
          *reinterpret_cast<HWND*>(out) = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&edit));
    // The text is set immediately while OK waits in the message queue, so the dialog sees the path
    // when it handles the button.
    if (edit != nullptr) SetWindowTextW(edit, widen(st.value("path", "")).c_str());
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    return true;
  }
  // Does nothing until its timeout has passed, so "timeout" is the length of the sleep: 0.5 ends
  // it at the first check after half a second. It writes no line.
  if (what == "sleep") return late;
  if (what == "close") {
    // Logged first, since closing the window may end the program before another line is written.
    write({{"step", what}});
    PostMessageW(s.parent, WM_CLOSE, 0, 0);
    return true;
  }
  // Counts as done, so a misspelt step shows in the log without stalling the script.
  write({{"step", what}, {"error", "unknown step"}});
  return true;
}

// Steps that finish at once follow each other within one timer call. One that must wait ends the
// loop and queues this function again.
void run_steps() {
  State& s = state();
  while (s.next_step < s.steps.size()) {
    if (!step(s.steps[s.next_step])) {
      // Returning to the message loop is what lets the awaited reply or dialog arrive; waiting
      // here would block the UI thread that has to produce it.
      later(&run_steps, 10);
      return;
    }
    ++s.next_step;
    s.step_started = std::chrono::steady_clock::now();
  }
}

}  // namespace

#pragma GCC diagnostic pop

// The loader's documented entry point.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The log must be open and the UI thread known before the first write, or that line would be
  // lost or carry a wrong ui_thread.
  open_log();
  State& s = state();
  s.ui_thread = GetCurrentThreadId();
  write({{"call", "CreateCoreWebView2EnvironmentWithOptions"},
         {"browser_folder", browser_folder != nullptr ? narrow(browser_folder) : std::string()},
         {"user_data_folder", user_data_folder != nullptr ? narrow(user_data_folder) : std::string()},
         {"options", options != nullptr}});
  // Checked after logging, so a call without a handler still leaves its line.
  if (handler == nullptr) return E_POINTER;
  handler->AddRef();
  // The answer comes from the message loop after this function has returned, so the host has to
  // dispatch messages to receive its environment.
  later([handler] {
    auto* environment = new Environment();
    handler->Invoke(S_OK, environment);
    environment->Release();
    handler->Release();
  });
  return S_OK;
}
