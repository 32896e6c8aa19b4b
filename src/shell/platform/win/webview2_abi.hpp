/*
 * Declares the binary contract between the host and WebView2 without the vendor's SDK: GUIDs,
 * interface tables and the loader's entry type. Control moves through callbacks: the loader call
 * hands an environment to a completed handler, the environment creates a controller in the same
 * way, and the controller gives out the ICoreWebView2 on which scripts, navigation and event
 * handlers are set up. The host implements the handler interfaces and calls the others. A call is
 * found by its position in the table, not by its name, so a slot moved, dropped or inserted makes
 * later calls land on the wrong function.
 */
#pragma once
// Our own declarations of the WebView2 COM interfaces the host calls or implements, and nothing
// else. Each interface lists every slot up to the last one we use, in vtable order; slots we never
// call keep their name but take untyped arguments.
//
// Checked by hand, every IID and every slot: the IIDs against the IID tables of the CoreWebView2
// Perl binding (CoreWebView2.pm) and of WebView4Delphi (uWVTypeLibrary.pas); the method order
// against the generated Rust bindings documented on docs.rs (webview2-sys, webview2-com-sys) and
// the Go binding go-webview2 (pkg/edge). The meaning of each method follows the vendor's Win32
// reference pages. The interfaces that carry dropped files (WebMessageReceivedEventArgs2,
// ObjectCollectionView, File) were checked against the same IID tables and against two Go
// bindings' slot numbers.

#include <objidl.h>
#include <windows.h>

#include <cstdint>

// COM interfaces have no virtual destructor by design: Release() ends an object, and a
// destructor slot would shift every method.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace quillet::shell::wv2 {

// GUIDs written out so the header needs no SDK: {l, w1, w2, {b...}}.
constexpr GUID make_guid(uint32_t l, uint16_t w1, uint16_t w2, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                         uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
  // The first three groups are integers and the last eight bytes keep their printed order. In
  // {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D} the fourth group gives b0 = B6 and b1 = B5, and the
  // fifth gives b2 = 12 through b7 = 4D.
  return GUID{l, w1, w2, {b0, b1, b2, b3, b4, b5, b6, b7}};
}

// An add_ method fills in this token, and the matching remove_ method takes it back by value to
// end that subscription. Its eight bytes are part of the call's layout, so the size has to stay.
struct EventRegistrationToken {
  int64_t value;
};

// Declared ahead so that the interfaces below can take pointers to these types before their tables
// are spelled out.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;

// The fixed int32_t base keeps the argument of AddWebResourceRequestedFilter at 32 bits. The value
// 0 selects requests of every kind, such as documents, images, scripts and fetches.
enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int32_t { COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0 };

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr GUID IID_EnvironmentCompletedHandler =
    make_guid(0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d);
// IUnknown fills table positions 0 to 2, so Invoke sits at 3, here and in the other handlers. The
// class that implements a handler answers QueryInterface for the handler's IID and for IUnknown's.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The environment is meaningful when result is a success code. It is borrowed for the length of
  // the call, so an implementation that keeps it calls AddRef first. STDMETHODCALLTYPE fixes the
  // calling convention, which matters on 32-bit x86, where a mismatch upsets the stack.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr GUID IID_ControllerCompletedHandler =
    make_guid(0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c);
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Arrives through the message loop of the thread that asked for the controller, so that thread
  // has to keep pumping messages. A controller that is kept needs its own AddRef, as the
  // environment does.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

// {B96D755E-0319-4E92-A296-23436F46A1FC}
inline constexpr GUID IID_Environment =
    make_guid(0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc);
struct ICoreWebView2Environment : IUnknown {
  // A success code here says that creation has started; the outcome goes to the handler's Invoke.
  // The parent is the window that will hold the web view.
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Builds the object that put_Response later hands over. The body is read from the stream, and
  // headers is a single string with its lines separated by newlines.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers,
                                                              ICoreWebView2WebResourceResponse** response) = 0;
};

// {4D00C0D1-9434-4EB6-8078-8697A560334F}
inline constexpr GUID IID_Controller =
    make_guid(0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f);
// Manages the web view as a child of a window: visibility, bounds, focus and lifetime, while
// ICoreWebView2 deals with the page. Its 23 methods follow the three of IUnknown, so
// get_CoreWebView2, the last, is at table position 25.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle is in the parent's client coordinates. The web view does not follow the parent's
  // size by itself, so a resized parent has to pass its new bounds here.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  // Uncalled slots such as this one hold the later ones in place. A void* can stand for an
  // interface pointer or another pointer because the table entry has the same size either way.
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int32_t reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // Bounds do not change when the parent window moves on the screen, so this tells the web view
  // separately; accessibility and certain dialogs depend on it.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the web view down explicitly. Afterwards methods on it fail and its event handlers stop
  // running, so whatever is still needed from it has to be fetched first.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // As with COM out parameters in general, the pointer comes with a reference that the caller
  // releases.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// {E562E4F0-D7FA-43AC-8D71-C05150499F00}
inline constexpr GUID IID_Settings =
    make_guid(0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00);
// The switches come as get/put pairs in table order. A change to script support, for one, applies
// from the next navigation, so it has to be made before the page it is meant for is loaded.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  // With this off, messages the page posts do not raise WebMessageReceived.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
};

// {5B495469-E119-438A-9B18-7604F25F2E49}
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // The string is allocated by WebView2 and the caller frees it with CoTaskMemFree. The same holds
  // for the other LPWSTR* getters here.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;
  // TRUE stops the navigation. It has to be set before the handler's Invoke returns, because the
  // navigation goes on from there.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

// {9ADBE429-F36D-432B-9DDC-F8881FBD76E3}
inline constexpr GUID IID_NavigationStartingHandler =
    make_guid(0x9adbe429, 0xf36d, 0x432b, 0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3);
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

// {364471E7-F2BE-4910-BDBA-D72077D51C4B}; its arguments are not read.
inline constexpr GUID IID_ContentLoadingHandler =
    make_guid(0x364471e7, 0xf2be, 0x4910, 0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b);
struct ICoreWebView2ContentLoadingEventHandler : IUnknown {
  // A plain IUnknown can stand for the real argument type, since both are passed as one pointer
  // and none of its own methods is called.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

// {B99369F3-9B11-47B5-BC6F-8E7895FCEA17}
inline constexpr GUID IID_AddScriptCompletedHandler =
    make_guid(0xb99369f3, 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17);
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id names the registered script and is what RemoveScriptToExecuteOnDocumentCreated takes.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

// {49511172-CC67-4BCA-9923-137112F4C4CC}
inline constexpr GUID IID_ExecuteScriptCompletedHandler =
    make_guid(0x49511172, 0xcc67, 0x4bca, 0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc);
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The script's value comes encoded as JSON: the string a arrives as "a" with its quotes, and
  // undefined arrives as null.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};

// {0F99A40C-E962-4207-9E92-E3D542EFF849}
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // Gives the URI of the document that posted the message, which lets a handler tell its own page
  // from another one.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // Works for a message of whatever type: a posted string keeps its JSON quotes here, while an
  // object arrives as its JSON text.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Returns the bare text when the page posted a string and fails for other types, so the HRESULT
  // has to be checked before text is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// {0F36FD87-4F69-4415-98DA-888F89FB9A33}
struct ICoreWebView2ObjectCollectionView : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) = 0;
  // Indexes start at 0, so a count of 3 allows 0, 1 and 2. The value comes as IUnknown because the
  // objects can differ in type; QueryInterface with IID_File picks out the files.
  virtual HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, IUnknown** value) = 0;
};

// {06FC7AB7-C90C-4297-9389-33CA01CF6D5E}
inline constexpr GUID IID_WebMessageReceivedEventArgs2 =
    make_guid(0x06fc7ab7, 0xc90c, 0x4297, 0x93, 0x89, 0x33, 0xca, 0x01, 0xcf, 0x6d, 0x5e);
// Reached by QueryInterface on the arguments passed to Invoke, which an older runtime may refuse.
// Inheriting the first version keeps its three methods at positions 3 to 5 and puts
// get_AdditionalObjects at 6.
struct ICoreWebView2WebMessageReceivedEventArgs2 : ICoreWebView2WebMessageReceivedEventArgs {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalObjects(ICoreWebView2ObjectCollectionView** objects) = 0;
};

// {F2C19559-6BC1-4583-A757-90021BE9AFEC}
inline constexpr GUID IID_File = make_guid(0xf2c19559, 0x6bc1, 0x4583, 0xa7, 0x57, 0x90, 0x02, 0x1b, 0xe9, 0xaf, 0xec);
struct ICoreWebView2File : IUnknown {
  // Gives the path on disk, which page script cannot read from its own File object.
  virtual HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* path) = 0;
};

// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr GUID IID_WebMessageReceivedHandler =
    make_guid(0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2);
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// {34ACB11C-FC37-4418-9132-F9C21D1EAFB9}
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
  // TRUE with no window given through put_NewWindow means that no window opens; left at FALSE,
  // WebView2 opens one of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;
};

// {D4C185FE-C81C-4989-97AF-2D3FA7AB5651}
inline constexpr GUID IID_NewWindowRequestedHandler =
    make_guid(0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51);
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// {97055CD4-512C-4264-8B5F-E3F446CEA6A5}
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

// {AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}; made by the environment and handed back whole.
struct ICoreWebView2WebResourceResponse : IUnknown {};

// {453E667F-12C7-49D4-BE6D-DDBE7956F57A}
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  // A request whose handler sets no response goes on to the network as usual.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
};

// {AB00B74C-15F1-4646-80E8-E76341D25D71}
inline constexpr GUID IID_WebResourceRequestedHandler =
    make_guid(0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71);
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// {76ECEACB-0462-4D94-AC83-423A6793775E}: the first 55 of its 58 slots.
inline constexpr GUID IID_WebView =
    make_guid(0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e);
// Positions count from 0 with IUnknown's three first: Navigate, the third method here, is at 5,
// and AddWebResourceRequestedFilter, the 55th, is at 57. Leaving off the tail does no harm to a
// caller, because WebView2 supplies the full table and calls through this type do not reach past
// the last declared slot.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                       EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
  // The script runs in new documents before their own scripts do. Registration is asynchronous, so
  // a page that depends on it should be navigated to after the handler has reported success.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
  // Runs in the document shown at the moment and returns before the script has finished; the
  // handler gets the result.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int32_t, IStream*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The page receives the parsed value in event.data, not the text. A string that is not valid
  // JSON makes the call fail.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(void*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;
  // The handler alone receives nothing: the event is raised for requests that match a filter added
  // with AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;
  // The uri is a pattern in which * matches a run of characters, even an empty one, and ? matches
  // a single one. It is compared with the whole request URI, so a prefix needs a trailing * to
  // cover what lies below it.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
};

// The loader's documented entry point, exported by the loader library.
using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace quillet::shell::wv2

#pragma GCC diagnostic pop
