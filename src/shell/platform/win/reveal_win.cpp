// Showing a file in Explorer, selected; without that, its folder opened.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "base/text.hpp"
#include "shell/reveal.hpp"

namespace quillet::shell {
namespace {

// Shell calls need COM on the calling thread, which may be a worker.
class ComScope {
 public:
  ComScope() : m_ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComScope() {
    if (m_ok) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool m_ok;
};

}  // namespace

Status reveal_file(const std::filesystem::path& file) {
  if (!file.is_absolute()) return fail("not an absolute path");
  ComScope com;
  const std::wstring path = file.wstring();
  if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str())) {
    const HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ILFree(item);
    if (SUCCEEDED(hr)) return ok();
  }
  const std::wstring folder = file.parent_path().wstring();
  const auto opened =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (opened <= 32) return fail("could not show " + curly_quoted(display_name(file)));
  return ok();
}

}  // namespace quillet::shell
