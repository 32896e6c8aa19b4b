// The WebView2 transport of the bridge script, as the window injects it (read from the stand-in's
// log), run against a stand-in window.chrome.webview: calls and replies by id, refusals, file drags.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const script = readFileSync(process.argv[2], 'utf8');

function load(host) {
  const posted = [];
  const hookListeners = {};
  const windowListeners = {};
  const webview = {
    postMessage(text) { posted.push({ text }); },
    postMessageWithAdditionalObjects(text, objects) { posted.push({ text, objects }); },
    addEventListener(type, fn) { (hookListeners[type] ||= []).push(fn); },
  };
  const window = { chrome: { webview }, addEventListener(type, fn) { (windowListeners[type] ||= []).push(fn); } };
  window.top = window;
  new Function('window', 'location', script)(window, { protocol: 'https:', host });
  const reply = (data) => hookListeners.message.forEach((fn) => fn({ data }));
  const drag = (type, types, files) => {
    const event = { dataTransfer: { types, files, dropEffect: 'none' }, prevented: false, stopped: false,
      preventDefault() { this.prevented = true; }, stopPropagation() { this.stopped = true; } };
    (windowListeners[type] || []).forEach((fn) => fn(event));
    return event;
  };
  return { window, posted, reply, drag };
}

const page = load('quillet.localhost');
const ipc = page.window.__QUILLET_IPC__;
assert.ok(ipc, 'the bridge is defined on the app origin');

const first = ipc.invoke('inspect_path', { path: 'C:\\a.tif' });
const second = ipc.invoke('no_such_command');
assert.equal(page.posted.length, 2);
const sent = page.posted.map((p) => JSON.parse(p.text));
assert.deepEqual(sent.map((m) => m.id), [1, 2]);
const message = JSON.parse(sent[0].text);
assert.equal(message.cmd, 'inspect_path');
assert.deepEqual(message.args, { path: 'C:\\a.tif' });
assert.match(message.token, /^[0-9a-f]{32}$/);

// Replies settle their own call whatever their order; an unknown id is ignored.
page.reply({ id: 99, reply: JSON.stringify({ ok: true, value: 'stray' }) });
page.reply({ id: 2, reply: JSON.stringify({ ok: false, error: 'command `no_such_command` is not allowed' }) });
page.reply({ id: 1, reply: JSON.stringify({ ok: true, value: { kind: 'geotiff' } }) });
assert.deepEqual(await first, { kind: 'geotiff' });
await assert.rejects(second, (err) => err === 'command `no_such_command` is not allowed');

// File drags: enter, over and the drop with its File objects; the web view never opens the file.
const files = [{ name: 'a.tif' }, { name: 'b.tpkx' }];
page.posted.length = 0;
const enter = page.drag('dragenter', ['Files'], []);
const over = page.drag('dragover', ['Files'], []);
const drop = page.drag('drop', ['Files'], files);
assert.ok(enter.prevented && over.prevented && drop.prevented && drop.stopped);
assert.equal(over.dataTransfer.dropEffect, 'copy');
assert.deepEqual(page.posted.map((p) => JSON.parse(p.text).drag), ['enter', 'over', 'drop']);
assert.equal(page.posted[2].objects, files);
// The page's own drags (text, elements) stay the page's.
page.posted.length = 0;
const text = page.drag('drop', ['text/plain'], []);
assert.ok(!text.prevented);
assert.equal(page.posted.length, 0);

// Another origin gets no bridge.
assert.equal(load('example.org').window.__QUILLET_IPC__, undefined);
console.log('transport ok');
