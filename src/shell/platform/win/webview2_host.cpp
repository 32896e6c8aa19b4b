// The WebView2 back end of the shell: one Win32 window holding one web view.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/records.hpp"
#include "lib/startup.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/platform/win/com_ptr.hpp"
#include "shell/platform/win/runtime_win.hpp"
#include "shell/platform/win/webview2_abi.hpp"
#include "shell/platform/win/webview2_transport.hpp"
#include "shell/platform/win/win_text.hpp"
#include "shell/uri.hpp"
#include "shell/webview_host.hpp"

namespace quillet::shell {
namespace {

using namespace wv2;
using win::narrow;
using win::take_co_string;
using win::widen;

constexpr wchar_t kWindowClass[] = L"QuilletTileConverterWindow";
// Private messages start at WM_APP so that they can't collide with the system's or a control's
// own. This one tells the window to call run_posted on the UI thread.
constexpr UINT kRunPosted = WM_APP + 1;
// SetTimer with an id already in use replaces that timer, so one id means at most one pending
// wake-up for posted work.
constexpr UINT_PTR kPostTimer = 1;
constexpr int kIconResource = 1;
#ifdef NDEBUG
// Decides in controller_ready whether the page gets the browser's context menu and developer
// tools: off in release builds, on otherwise.
constexpr bool kRelease = true;
#else
constexpr bool kRelease = false;
#endif

// A COM callback around a function: the runtime holds it by reference count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  // The IID is passed in beside the interface type, and QueryInterface answers to it and to
  // IUnknown alone. Args must match the parameters of the interface's Invoke, or the override
  // below does not compile.
  Callback(const GUID& iid, std::function<HRESULT(Args...)> fn) : m_iid(iid), m_fn(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, m_iid)) {
      *out = static_cast<Interface*>(this);
      // COM's rule: a pointer handed out carries its own reference, which the receiver releases.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied to a local because the object, m_refs included, is gone after the
    // delete.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  // An empty function counts as success, so the caller gets S_OK and not an exception thrown
  // through a COM call.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn ? m_fn(args...) : S_OK; }

 private:
  // Private, so that a callback can live only on the heap and end only through Release.
  ~Callback() = default;
  const GUID m_iid;
  std::function<HRESULT(Args...)> m_fn;
  // Starts at one for whoever creates the object; callback() adopts that reference and does not
  // add a second.
  std::atomic<ULONG> m_refs{1};
};
#pragma GCC diagnostic pop

// Interface and Args are spelled out by the caller and Fn is deduced. The smart pointer holds the
// creator's reference, so a temporary passed with .get() lasts until the end of the full
// expression; the runtime adds its own reference to keep the handler longer.
template <class Interface, class... Args, class Fn>
win::ComPtr<Interface> callback(const GUID& iid, Fn&& fn) {
  return win::ComPtr<Interface>::adopt(
      new Callback<Interface, Args...>(iid, std::function<HRESULT(Args...)>(std::forward<Fn>(fn))));
}

// Eight hex digits, as HRESULTs are usually written: E_FAIL becomes 0x80004005. The cast to
// unsigned keeps the sign bit as a plain digit.
std::string hresult_text(HRESULT hr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

// The request path of a URI on our origin: what follows the authority, "/" when nothing does.
std::string request_path(const std::string& uri, const std::string& origin) {
  // Cuts by length without comparing the text, so the caller must already know that the URI is on
  // this origin; serve checks that first.
  if (uri.size() <= origin.size()) return "/";
  std::string rest = uri.substr(origin.size());
  // A query straight after the authority still needs a root: a rest of "?x=1" becomes "/?x=1". A
  // query is kept in the path, not stripped.
  if (rest.empty() || rest[0] != '/') rest.insert(rest.begin(), '/');
  return rest;
}

// Returns an empty path when the local application data folder can't be had; run then passes null
// and the runtime picks its own default place.
std::filesystem::path user_data_folder() {
  PWSTR base = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base))) {
    folder = std::filesystem::path(base) / widen(kProductName) / L"WebView2";
  }
  // The string has to be freed whether or not the call succeeded, and CoTaskMemFree accepts null.
  CoTaskMemFree(base);
  return folder;
}

// Per-monitor v2 where the system has it (Windows 10 1703 on), per-monitor otherwise.
void enable_per_monitor_dpi() {
  // Has to happen before the process makes any window, which is why init calls this ahead of its
  // message boxes.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  }
}

// A null window asks for the system's DPI, for use before a window exists. A zero from the system
// falls back to 96, so callers can scale by the result without a check.
UINT window_dpi(HWND hwnd) {
  const UINT dpi = hwnd != nullptr ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// MulDiv multiplies in 64 bits and rounds to nearest: 800 at 144 DPI gives 800 * 144 / 96 = 1200,
// and 333 gives 500 from 499.5.
int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

// The window size whose client area is the given size in logical pixels, as on Linux.
SIZE frame_size(int width, int height, DWORD style, UINT dpi) {
  // Starts as the client area in physical pixels. The call below pushes the edges outwards, so
  // left and top turn negative and the full size is the difference of the edges, not right and
  // bottom alone.
  RECT frame{0, 0, scaled(width, dpi), scaled(height, dpi)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

std::string shell_item_path(IShellItem* item) {
  PWSTR path = nullptr;
  // Items with no place in the file system fail here; the empty result makes show_dialog skip
  // them.
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return {};
  return take_co_string(path);
}

class Webview2Host final : public WebviewHost {
 public:
  // The constructing thread is taken to be the UI thread. init and run must be called on it, since
  // evaluate_script and open_dialog compare against it.
  Webview2Host() : m_ui_thread(std::this_thread::get_id()) {}

  ~Webview2Host() override {
    // The runtime's objects go before the library that made them.
    m_webview.reset();
    m_controller.reset();
    m_environment.reset();
    m_script_done.reset();
    if (m_loader != nullptr) FreeLibrary(m_loader);
    // Balances only a successful CoInitializeEx. When the thread was already in another apartment
    // mode the call failed, and uninitializing would take away someone else's reference.
    if (m_com) CoUninitialize();
  }

  Status init(int&, char**&) override {
    // WebView2 and the file dialog both need a single-threaded apartment with a message loop,
    // which run provides. S_FALSE, for COM already initialized here, counts as success and also
    // has to be balanced.
    m_com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    enable_per_monitor_dpi();
    auto runtime = win::find_runtime();
    if (!runtime) {
      MessageBoxW(nullptr, win::kRuntimeMissingText, widen(kProductName).c_str(), MB_OK | MB_ICONERROR);
      return fail(runtime.error());
    }
    m_runtime = *runtime;
    // The loader library is looked for beside the program only, never on the search path.
    wchar_t module[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, module, static_cast<DWORD>(std::size(module)));
    const std::filesystem::path loader =
        std::filesystem::path(std::wstring(module, n)).parent_path() / win::kLoaderLibrary;
    // The flag makes Windows look for the loader's own dependencies in the loader's folder; it
    // needs the full path built above.
    m_loader = LoadLibraryExW(loader.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m_loader == nullptr) {
      const std::wstring text =
          L"Quillet Tile Converter cannot start its window: the WebView2 loader library is "
          L"missing beside the program:\n\n" +
          loader.wstring() + L"\n\nThe command-line program quillet-cli.exe works without it.";
      MessageBoxW(nullptr, text.c_str(), widen(kProductName).c_str(), MB_OK | MB_ICONERROR);
      return fail("the WebView2 loader is missing: " + narrow(loader.wstring()));
    }
    m_create = reinterpret_cast<CreateEnvironmentWithOptions>(
        reinterpret_cast<void*>(GetProcAddress(m_loader, win::kLoaderEntry)));
    // m_create stays null on each failing path of init, and run refuses to start on a null
    // m_create.
    if (m_create == nullptr) return fail(narrow(loader.wstring()) + " has no " + win::kLoaderEntry);
    return ok();
  }

  Status run(const ShellConfig& config, Bridge& bridge) override {
    // Kept as plain pointers, so config and bridge must outlive the run. They are set before the
    // window is created because its messages, such as WM_GETMINMAXINFO, already read m_config.
    m_config = &config;
    m_bridge = &bridge;
    if (m_create == nullptr) return fail("the WebView2 loader is not loaded");

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Webview2Host::window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // Win32 takes a system colour as its index plus one in the brush field, so that colour zero is
    // not mistaken for no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    // LR_SHARED leaves the icons to the system, so nothing here destroys them.
    wc.hIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    // The class outlives its windows, so a second run in the same process finds it registered
    // already and goes on.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return fail("could not register the window class");
    }
    const DWORD style = config.window.resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPEDWINDOW & ~WS_THICKFRAME);
    const UINT dpi = window_dpi(nullptr);
    const SIZE size = frame_size(config.window.width, config.window.height, style, dpi);
    // Passing this hands the host to window_proc through WM_NCCREATE; by the time the call
    // returns, m_hwnd is already set.
    HWND hwnd = CreateWindowExW(0, kWindowClass, widen(config.window.title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
    if (hwnd == nullptr) return fail("could not create the window");
    // The monitor the window landed on may have another scale than the system's.
    if (const UINT own = window_dpi(hwnd); own != dpi) {
      const SIZE resized = frame_size(config.window.width, config.window.height, style, own);
      SetWindowPos(hwnd, nullptr, 0, 0, resized.cx, resized.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);

    const std::filesystem::path data = user_data_folder();
    auto on_environment =
        callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
            IID_EnvironmentCompletedHandler, [this](HRESULT result, ICoreWebView2Environment* environment) {
              return environment_ready(result, environment);
            });
    // Asynchronous: success here means only that the start is under way. The handler is called
    // from the message loop below, and the chain goes on through environment_ready and
    // controller_ready to the first navigation.
    const HRESULT started = m_create(m_runtime.folder.empty() ? nullptr : m_runtime.folder.c_str(),
                                     data.empty() ? nullptr : data.c_str(), nullptr, on_environment.get());
    if (FAILED(started)) {
      DestroyWindow(hwnd);
      return fail("could not start the WebView2 Runtime (" + hresult_text(started) + ")");
    }

    MSG msg;
    // Zero means WM_QUIT, posted by WM_DESTROY, and -1 an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      // Work still queued when the window closes is dropped without being run.
      std::lock_guard lock(m_posted_mutex);
      m_posted.clear();
    }
    // Failures in the asynchronous start can't be returned from here directly. give_up stores the
    // text and destroys the window, which ends the loop and brings the failure to this line.
    if (!m_failure.empty()) return fail(m_failure);
    return ok();
  }

  void post(std::function<void()> work, std::chrono::milliseconds delay) override {
    // The due time is fixed at the call, so time spent waiting for the loop counts towards the
    // delay.
    const auto due = std::chrono::steady_clock::now() + delay;
    HWND hwnd = nullptr;
    {
      // The insert and the read of m_hwnd share one lock with WM_NCCREATE. Either this call sees
      // the window and posts to it, or the window sees the queued work and posts to itself; work
      // posted before the window exists is not lost.
      std::lock_guard lock(m_posted_mutex);
      m_posted.emplace(due, std::move(work));
      hwnd = m_hwnd;
    }
    // One dispatch onto the window's loop; it runs whatever is due and times the rest.
    if (hwnd != nullptr) PostMessageW(hwnd, kRunPosted, 0, 0);
  }

  void evaluate_script(const std::string& script) override {
    if (!on_ui_thread()) {
      std::fputs("evaluate_script called off the UI thread; the script is dropped\n", stderr);
      return;
    }
    // Scripts are not queued: before the view is ready or after it has closed they are dropped.
    if (!m_webview) return;
    // The outcome is ignored, but the reference asks for a handler.
    if (!m_script_done) {
      m_script_done = callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
          IID_ExecuteScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
    }
    m_webview->ExecuteScript(widen(script).c_str(), m_script_done.get());
  }

  void open_dialog(const DialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Off the UI thread the dialog is refused, and done is called at once on the caller's thread
    // with no value.
    if (!on_ui_thread()) {
      done(std::nullopt);
      return;
    }
    // Shown from the loop, not inside the page message that asked for it.
    post([this, options, done = std::move(done)]() { done(show_dialog(options)); }, {});
  }

 private:
  bool on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread; }

  // No value means cancelled or failed; otherwise the chosen paths in the form path_for_page gives
  // them. Show runs its own message loop, so the host's messages, posted work among them, are
  // still handled while the dialog is open.
  std::optional<std::vector<std::string>> show_dialog(const DialogOptions& options) {
    win::ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.put())))) {
      return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS flags = 0;
    // Read first, so that the new flags are added to the dialog's defaults and do not replace
    // them.
    dialog->GetOptions(&flags);
    // FOS_FORCEFILESYSTEM limits the choice to items with a real path, which shell_item_path
    // needs.
    flags |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
    if (options.directory) flags |= FOS_PICKFOLDERS;
    if (options.multiple) flags |= FOS_ALLOWMULTISELECT;
    if (!options.directory) flags |= FOS_FILEMUSTEXIST;
    dialog->SetOptions(flags);
    const std::string title = !options.title.empty() ? options.title : options.directory ? "Choose folder" : "Open";
    dialog->SetTitle(widen(title).c_str());
    std::vector<std::wstring> names;
    std::vector<std::wstring> patterns;
    if (!options.directory) {
      for (const auto& filter : options.filters) {
        std::wstring pattern;
        // Extensions come without a dot: png and jpg become "*.png;*.jpg". A filter with none
        // falls back to "*.*" below.
        for (const auto& ext : filter.extensions) pattern += (pattern.empty() ? L"*." : L";*.") + widen(ext);
        names.push_back(widen(filter.name));
        patterns.push_back(pattern.empty() ? L"*.*" : pattern);
      }
    }
    std::vector<COMDLG_FILTERSPEC> specs;
    // The specs point into the strings of names and patterns, so they are built only once both
    // vectors are full. A push_back afterwards could move the strings and leave the pointers
    // dangling; both must also last until SetFileTypes has been called.
    for (size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
    if (!specs.empty()) dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    if (!options.default_path.empty()) {
      win::ComPtr<IShellItem> folder;
      // A default path that can't be resolved is skipped, and the dialog opens in the folder it
      // would pick itself.
      if (SUCCEEDED(SHCreateItemFromParsingName(widen(path_from_page(options.default_path)).c_str(), nullptr,
                                                IID_PPV_ARGS(folder.put())))) {
        dialog->SetFolder(folder.get());
      }
    }
    if (FAILED(dialog->Show(m_hwnd))) return std::nullopt;  // cancelled, too
    std::vector<std::string> paths;
    win::ComPtr<IShellItemArray> items;
    if (SUCCEEDED(dialog->GetResults(items.put()))) {
      DWORD count = 0;
      items->GetCount(&count);
      for (DWORD i = 0; i < count; ++i) {
        win::ComPtr<IShellItem> item;
        if (SUCCEEDED(items->GetItemAt(i, item.put()))) {
          const std::string path = shell_item_path(item.get());
          if (!path.empty()) paths.push_back(path_for_page(path));
        }
      }
    }
    return paths;
  }

  HRESULT environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) return give_up("the WebView2 Runtime did not start", result);
    // The argument is only lent for the call. A reference is kept because serve builds its
    // responses through the environment.
    m_environment = win::ComPtr<ICoreWebView2Environment>::retain(environment);
    auto on_controller =
        callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            IID_ControllerCompletedHandler,
            [this](HRESULT done, ICoreWebView2Controller* controller) { return controller_ready(done, controller); });
    // m_hwnd becomes the parent of the view. This too is asynchronous, ending in controller_ready.
    const HRESULT hr = environment->CreateCoreWebView2Controller(m_hwnd, on_controller.get());
    if (FAILED(hr)) return give_up("could not create the web view", hr);
    return S_OK;
  }

  // Sets the view up in an order that matters: settings and event handlers first, then the bridge
  // script, and the first navigation only when that script is installed. The page can therefore
  // not load before the host is listening.
  HRESULT controller_ready(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) return give_up("could not create the web view", result);
    if (m_hwnd == nullptr) return S_OK;  // closed meanwhile
    m_controller = win::ComPtr<ICoreWebView2Controller>::retain(controller);
    if (FAILED(controller->get_CoreWebView2(m_webview.put())) || !m_webview) {
      return give_up("the web view has no page", E_FAIL);
    }
    win::ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(m_webview->get_Settings(settings.put())) && settings) {
      const BOOL tools = kRelease ? FALSE : TRUE;
      settings->put_AreDefaultContextMenusEnabled(tools);
      settings->put_AreDevToolsEnabled(tools);
      settings->put_IsStatusBarEnabled(FALSE);
    }
    // The WM_SIZE messages so far found no controller, so the view gets its first bounds here.
    fit_view();
    controller->put_IsVisible(TRUE);
    controller->MoveFocus(0);

    // Each registration overwrites the same token; a token serves only to remove a handler, and
    // none is removed here.
    EventRegistrationToken token{};
    if (m_config->assets != nullptr) {
      // WebResourceRequested is raised only for URIs that match a filter. Without assets neither
      // is set up, and the view loads its pages by the usual route.
      m_webview->AddWebResourceRequestedFilter(widen(m_config->app_origin + "/*").c_str(),
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      m_webview->add_WebResourceRequested(
          callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebResourceRequestedEventArgs*>(
              IID_WebResourceRequestedHandler,
              [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(args); })
              .get(),
          &token);
    }
    m_webview->add_NavigationStarting(callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                               ICoreWebView2NavigationStartingEventArgs*>(
                                          IID_NavigationStartingHandler,
                                          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                            LPWSTR raw = nullptr;
                                            const std::string uri =
                                                SUCCEEDED(args->get_Uri(&raw)) ? take_co_string(raw) : std::string();
                                            // This event is also raised for the host's own
                                            // Navigate below, so navigation_allowed has to accept
                                            // start_url as well.
                                            if (!navigation_allowed(uri, m_config->app_origin)) args->put_Cancel(TRUE);
                                            return S_OK;
                                          })
                                          .get(),
                                      &token);
    m_webview->add_NewWindowRequested(
        callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                 ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_NewWindowRequestedHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return new_window(args); })
            .get(),
        &token);
    m_webview->add_ContentLoading(
        callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, IUnknown*>(IID_ContentLoadingHandler,
                                                                                     [this](ICoreWebView2*, IUnknown*) {
                                                                                       // ContentLoading comes before any script of the new
                                                                                       // document runs, so the bridge is reset before that
                                                                                       // document can send its first message.
                                                                                       m_bridge->page_reset();
                                                                                       return S_OK;
                                                                                     })
            .get(),
        &token);
    m_webview->add_WebMessageReceived(
        callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                 ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_WebMessageReceivedHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { return page_message(args); })
            .get(),
        &token);

    // The first document must find the bridge: navigate once the script is in place.
    const std::string script = user_script(m_bridge->token(), m_bridge->app_origin(), webview2_transport_script());
    const HRESULT added = m_webview->AddScriptToExecuteOnDocumentCreated(
        widen(script).c_str(), callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                                        LPCWSTR>(IID_AddScriptCompletedHandler, [this](HRESULT done, LPCWSTR) {
                                 if (FAILED(done)) return give_up("could not install the page bridge", done);
                                 // The window may have closed while the script was being
                                 // installed, which leaves m_webview empty.
                                 if (m_webview) m_webview->Navigate(widen(m_config->start_url).c_str());
                                 return S_OK;
                               }).get());
    if (FAILED(added)) return give_up("could not install the page bridge", added);
    return S_OK;
  }

  // Answers a request from the assets, or with a 404 when the asset is not found. The early return
  // sets no response, which leaves the request to the view's normal loading.
  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    win::ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR raw = nullptr;
    const std::string uri = SUCCEEDED(request->get_Uri(&raw)) ? take_co_string(raw) : std::string();
    Result<Asset> asset = fail("not found");
    // request_path relies on this comparison, as it only counts characters. A URI on another
    // origin keeps the "not found" set above.
    if (origin_of(uri) == m_config->app_origin) asset = m_config->assets->load(request_path(uri, m_config->app_origin));
    const bool found = asset.has_value();
    // found was taken before the move. Only bytes is moved out, so mime can still be read on the
    // next line.
    const std::string body = found ? std::move(asset->bytes) : std::string("Not Found");
    const std::string mime = found ? asset->mime : std::string("text/plain");
    win::ComPtr<IStream> stream = win::ComPtr<IStream>::adopt(
        SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    const std::wstring headers = L"Content-Type: " + widen(mime) + L"\r\nCache-Control: no-store";
    win::ComPtr<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = m_environment->CreateWebResourceResponse(
        stream.get(), found ? 200 : 404, found ? L"OK" : L"Not Found", headers.c_str(), response.put());
    if (SUCCEEDED(hr)) args->put_Response(response.get());
    return S_OK;
  }

  HRESULT new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
    // A new window is never opened; a clicked link to the web, mail or phone goes to the system.
    args->put_Handled(TRUE);
    LPWSTR raw = nullptr;
    const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? take_co_string(raw) : std::string();
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    // All three must hold: the config permits links, the request came from a user's action, and
    // the URI is of a kind that may leave the program. A script calling window.open by itself gets
    // nothing.
    if (m_config->open_links && user && opens_externally(uri)) {
      const auto opened = reinterpret_cast<INT_PTR>(
          ShellExecuteW(m_hwnd, L"open", widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
      // ShellExecuteW reports success by a value above 32; lower ones are error codes, not
      // handles.
      if (opened <= 32) std::fprintf(stderr, "could not open %s\n", uri.c_str());
    }
    return S_OK;
  }

  // Takes two shapes of message: an object with "drag", passed to drag_event, and an object with
  // an integer "id" and a string "text", passed to the bridge. Anything else is ignored. The
  // answer goes back as "id" and "reply", the id letting the page match it to its call.
  HRESULT page_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    const std::string source = SUCCEEDED(args->get_Source(&raw)) ? take_co_string(raw) : std::string();
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) return S_OK;  // not a string: not ours
    const std::string text = take_co_string(raw);
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object
    // test.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return S_OK;
    if (const auto drag = message.find("drag"); drag != message.end()) {
      const auto* type = drag->get_ptr<const std::string*>();
      // The origin is checked here because a drag message does not pass through handle_message,
      // which is given the source itself.
      if (type != nullptr && origin_of(source) == m_config->app_origin && m_config->window.file_drops) {
        drag_event(*type, args);
      }
      return S_OK;
    }
    const auto id = message.find("id");
    const auto body = message.find("text");
    if (id == message.end() || !id->is_number_integer() || body == message.end()) return S_OK;
    const auto* bridge_text = body->get_ptr<const std::string*>();
    if (bridge_text == nullptr) return S_OK;
    const int64_t call = id->get<int64_t>();
    // Replies come on the UI thread (the bridge hops them back); the web view is ours here.
    m_bridge->handle_message(source, *bridge_text, [this, call](std::string envelope) {
      // A reply can arrive after the window has closed and the view is gone.
      if (!m_webview) return;
      Json reply = Json::object();
      reply["id"] = call;
      reply["reply"] = std::move(envelope);
      // The replace handler turns invalid UTF-8 into replacement characters; the default one would
      // throw from dump.
      m_webview->PostWebMessageAsJson(widen(reply.dump(-1, ' ', false, Json::error_handler_t::replace)).c_str());
    });
    return S_OK;
  }

  void drag_event(const std::string& type, ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (type == "enter" || type == "over" || type == "leave") {
      m_bridge->send(kDragDropEvent, drag_drop_payload(type, {}));
      return;
    }
    // Unknown types are ignored, so the bridge only ever hears of the four names handled here.
    if (type != "drop") return;
    std::vector<std::string> paths;
    win::ComPtr<ICoreWebView2WebMessageReceivedEventArgs2> with_objects;
    win::ComPtr<ICoreWebView2ObjectCollectionView> objects;
    // A page can't read the path of a dropped file, so its file objects travel beside the message
    // and the host asks them. A runtime without this interface fails the query, and the drop is
    // still sent, with an empty list.
    if (SUCCEEDED(
            args->QueryInterface(IID_WebMessageReceivedEventArgs2, reinterpret_cast<void**>(with_objects.put()))) &&
        SUCCEEDED(with_objects->get_AdditionalObjects(objects.put())) && objects) {
      UINT32 count = 0;
      objects->get_Count(&count);
      for (UINT32 i = 0; i < count; ++i) {
        win::ComPtr<IUnknown> object;
        win::ComPtr<ICoreWebView2File> file;
        // Objects that are missing, are not files or have no path are passed over; the rest keep
        // their order.
        if (FAILED(objects->GetValueAtIndex(i, object.put())) || !object) continue;
        if (FAILED(object->QueryInterface(IID_File, reinterpret_cast<void**>(file.put())))) continue;
        LPWSTR path = nullptr;
        if (SUCCEEDED(file->get_Path(&path))) {
          const std::string utf8 = take_co_string(path);
          if (!utf8.empty()) paths.push_back(path_for_page(utf8));
        }
      }
    }
    m_bridge->send(kDragDropEvent, drag_drop_payload("drop", paths));
  }

  // Ends the run from inside a callback. DestroyWindow handles WM_DESTROY before it returns, so
  // the view, controller and environment are already released afterwards; callers must return at
  // once and not touch them. S_OK goes back because the failure is reported by run.
  HRESULT give_up(const std::string& what, HRESULT hr) {
    // The first failure is kept, as later ones may only follow from it.
    if (m_failure.empty()) m_failure = what + " (" + hresult_text(hr) + ")";
    if (m_hwnd != nullptr) DestroyWindow(m_hwnd);
    return S_OK;
  }

  void fit_view() {
    // WM_SIZE arrives during window creation too, long before there is a controller.
    if (!m_controller || m_hwnd == nullptr) return;
    RECT client{};
    GetClientRect(m_hwnd, &client);
    m_controller->put_Bounds(client);
  }

  // Runs what is due and sets the timer for the earliest of the rest. With items due at 0, 5 and
  // 40 ms and now at 10, the first two run and the timer is set for 30 ms.
  void run_posted() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> due;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
      std::lock_guard lock(m_posted_mutex);
      auto it = m_posted.begin();
      // Due work is moved out and run after the lock is released. It may call post, which takes
      // the same mutex, and a dialog's nested loop may enter run_posted again without finding the
      // same items.
      for (; it != m_posted.end() && it->first <= now; ++it) due.push_back(std::move(it->second));
      m_posted.erase(m_posted.begin(), it);
      if (!m_posted.empty()) next = m_posted.begin()->first;
    }
    for (auto& work : due) work();
    // The work just run may have closed the window.
    if (next && m_hwnd != nullptr) {
      // Rounded up, so the timer is not set short of the due time: 15.2 ms becomes 16.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      SetTimer(m_hwnd, kPostTimer, static_cast<UINT>(wait > 0 ? wait : 1), nullptr);
    }
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunPosted:
        run_posted();
        return 0;
      case WM_TIMER:
        if (wparam == kPostTimer) {
          // Win32 timers repeat until killed; run_posted sets a new one if work remains.
          KillTimer(hwnd, kPostTimer);
          run_posted();
          return 0;
        }
        break;
      case WM_SIZE:
        fit_view();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        // The view is told of moves because it places things such as popups by screen position.
        if (m_controller) m_controller->NotifyParentWindowPositionChanged();
        break;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // The configured minimum is for the client area in logical pixels, while Windows wants the
        // whole window in physical ones. The style and DPI are read afresh, so the limit follows
        // the window to another monitor.
        const SIZE least = frame_size(m_config->window.min_width, m_config->window.min_height,
                                      static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), window_dpi(hwnd));
        info->ptMinTrackSize.x = least.cx;
        info->ptMinTrackSize.y = least.cy;
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        // Taking the rectangle Windows suggests keeps the window's apparent size on the new
        // monitor. The resize brings a WM_SIZE, which refits the view.
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SETFOCUS:
        // Passes the keyboard on to the page; otherwise it would stay with the frame window.
        if (m_controller) m_controller->MoveFocus(0);
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        {
          std::lock_guard lock(m_posted_mutex);
          // Cleared first and under the lock, so that other threads stop posting to this window
          // and window_proc sends what still arrives to the default handler.
          m_hwnd = nullptr;
        }
        // Close shuts the view down while its parent window still exists; the references are
        // dropped after it.
        if (m_controller) m_controller->Close();
        m_webview.reset();
        m_controller.reset();
        m_environment.reset();
        PostQuitMessage(0);
        return 0;
      }
      default:
        break;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the pointer given to CreateWindowExW. It is stored in the window so that
    // later messages, which don't carry it, can find their host.
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Webview2Host*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      bool pending = false;
      {
        std::lock_guard lock(self->m_posted_mutex);
        self->m_hwnd = hwnd;
        pending = !self->m_posted.empty();
      }
      if (pending) PostMessageW(hwnd, kRunPosted, 0, 0);
    }
    auto* self = reinterpret_cast<Webview2Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages, WM_GETMINMAXINFO among them, come before WM_NCCREATE and find no host; those
    // after WM_DESTROY find m_hwnd cleared. Both get the default handling.
    if (self == nullptr || self->m_hwnd == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(hwnd, message, wparam, lparam);
  }

  const std::thread::id m_ui_thread;
  bool m_com = false;
  win::RuntimeFound m_runtime{};
  HMODULE m_loader = nullptr;
  CreateEnvironmentWithOptions m_create = nullptr;
  const ShellConfig* m_config = nullptr;
  Bridge* m_bridge = nullptr;
  // The first start-up failure, written by give_up and returned by run after its loop; empty when
  // there was none.
  std::string m_failure;
  win::ComPtr<ICoreWebView2Environment> m_environment;
  win::ComPtr<ICoreWebView2Controller> m_controller;
  win::ComPtr<ICoreWebView2> m_webview;
  win::ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> m_script_done;
  std::mutex m_posted_mutex;
  HWND m_hwnd = nullptr;  // guarded by m_posted_mutex off the UI thread
  // Ordered by due time, so the next work is at the front. Entries with an equal time keep the
  // order in which they were posted.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_posted;
};

}  // namespace

// Call it on the thread that will call init and run, since the host records the thread it is built
// on.
std::unique_ptr<WebviewHost> create_webview_host() { return std::make_unique<Webview2Host>(); }

}  // namespace quillet::shell
