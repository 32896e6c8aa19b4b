#pragma once
// How the page reaches the WebView2 back end: window.chrome.webview.postMessage carries
// {"id", "text"}; the reply comes back as a posted JSON message {"id", "reply"}. File drags
// from outside are taken from the page's own drag events: enter, over and leave as plain
// messages, the drop with the dropped File objects attached, from which the host reads the paths.

#include <string>

namespace quillet::shell {

inline std::string webview2_transport_script() {
  return R"JS(var hook = window.chrome && window.chrome.webview;
    if (!hook || typeof hook.postMessage !== 'function') return null;
    var stringify = JSON.stringify;
    var pending = new Map();
    var nextCall = 1;
    hook.addEventListener('message', function (event) {
      var data = event.data;
      if (!data || typeof data.id !== 'number') return;
      var settle = pending.get(data.id);
      if (!settle) return;
      pending.delete(data.id);
      settle(String(data.reply));
    });
    var carriesFiles = function (event) {
      var types = event.dataTransfer && event.dataTransfer.types;
      return !!types && Array.prototype.indexOf.call(types, 'Files') >= 0;
    };
    var depth = 0;
    var tell = function (type) { hook.postMessage(stringify({ drag: type })); };
    window.addEventListener('dragenter', function (event) {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      if (depth++ === 0) tell('enter');
    }, true);
    window.addEventListener('dragover', function (event) {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
      tell('over');
    }, true);
    window.addEventListener('dragleave', function (event) {
      if (!carriesFiles(event)) return;
      if (--depth <= 0) {
        depth = 0;
        tell('leave');
      }
    }, true);
    window.addEventListener('drop', function (event) {
      if (!carriesFiles(event)) return;
      // The web view would open the file itself; the page hears of it through the bridge.
      event.preventDefault();
      event.stopPropagation();
      depth = 0;
      if (typeof hook.postMessageWithAdditionalObjects === 'function') {
        hook.postMessageWithAdditionalObjects(stringify({ drag: 'drop' }), event.dataTransfer.files);
      } else {
        tell('drop');
      }
    }, true);
    return function (text) {
      return new Promise(function (resolve) {
        var id = nextCall++;
        pending.set(id, resolve);
        hook.postMessage(stringify({ id: id, text: text }));
      });
    };)JS";
}

}  // namespace quillet::shell
