// The bridge's user script and event batches, run in node against a stand-in message port.
// Usage: node user_script_test.mjs path/to/shell_script_dump
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const dump = process.argv[2];
const run = (...args) => execFileSync(dump, args, { encoding: 'utf8' });
const ORIGIN = 'app://localhost';

// A page context; `respond(message)` answers the reply envelope text for each posted message.
function page({ protocol = 'app:', host = 'localhost', top = true, respond } = {}) {
  const posted = [];
  const context = {
    console,
    location: { protocol, host },
    webkit: {
      messageHandlers: {
        quillet: {
          postMessage(text) {
            assert.equal(typeof text, 'string');
            const message = JSON.parse(text);
            posted.push(message);
            return Promise.resolve(respond ? respond(message) : run('reply-ok', 'null'));
          },
        },
      },
    },
  };
  context.window = context;
  context.top = top ? context : {};
  vm.createContext(context);
  vm.runInContext(run('user-script', 'tok-1', ORIGIN), context);
  return { context, posted, ipc: context.__QUILLET_IPC__ };
}

// Objects made inside the page's realm have its prototypes: compare their JSON form.
const plain = (v) => JSON.parse(JSON.stringify(v));

const cases = [];
const test = (name, fn) => cases.push([name, fn]);

test('invoke resolves with the result, null staying null', async () => {
  const values = { inspect_path: '{"kind":"mbtiles"}', cancel_file: 'null' };
  const { ipc, posted } = page({ respond: (m) => run('reply-ok', values[m.cmd]) });
  assert.deepEqual(plain(await ipc.invoke('inspect_path', { path: 'x.mbtiles' })), { kind: 'mbtiles' });
  assert.strictEqual(await ipc.invoke('cancel_file', { id: 'a' }), null);
  assert.deepEqual(posted[0], { token: 'tok-1', cmd: 'inspect_path', args: { path: 'x.mbtiles' } });
  await ipc.invoke('cancel_file');
  assert.deepEqual(posted[2].args, {});
});

test('a failure rejects with the bare value, not an Error', async () => {
  const { ipc } = page({ respond: () => run('reply-error', '"cancelled"') });
  await assert.rejects(ipc.invoke('convert_file', { req: {} }), (err) => err === 'cancelled');
});

test('arguments that cannot be sent reject with a text', async () => {
  const { ipc, posted } = page();
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(ipc.invoke('inspect_path', cyclic), (err) => typeof err === 'string' && err.includes('inspect_path'));
  assert.equal(posted.length, 0);
});

test('the bridge exists only in the top frame of the app origin', () => {
  assert.equal(page({ protocol: 'https:', host: 'example.com' }).ipc, undefined);
  assert.equal(page({ host: 'localhost.evil' }).ipc, undefined);
  assert.equal(page({ top: false }).ipc, undefined);
  assert.notEqual(page({ host: 'LOCALHOST' }).ipc, undefined);
});

test('the bridge cannot be replaced or altered by the page', () => {
  const { context, ipc } = page();
  vm.runInContext("try { window.__QUILLET_IPC__ = {}; } catch (e) {} try { window.__QUILLET_IPC__.invoke = null; } catch (e) {}", context);
  assert.equal(context.__QUILLET_IPC__, ipc);
  assert.equal(typeof ipc.invoke, 'function');
  assert.deepEqual(Object.keys(ipc).sort(), ['invoke', 'listen']);
});

test('batches reach listeners in order with payloads intact; unlisten stops them', async () => {
  const { context, ipc, posted } = page();
  const seen = [];
  const other = [];
  const unlisten = await ipc.listen('convert:progress', (e) => seen.push(e));
  await ipc.listen('drag-drop', (e) => other.push(e));
  assert.deepEqual(posted.map((m) => [m.cmd, m.args.event]), [['listen', 'convert:progress'], ['listen', 'drag-drop']]);
  const tricky = { id: 'a\u2028b"\'</script>', fraction: 0.25, stage: 'Tiling 🗺️ \\ done' };
  const batch = [['convert:progress', tricky], ['unheard', {}], ['drag-drop', { type: 'drop', paths: ['/a b.tif'] }],
    ['convert:progress', { id: 'b', fraction: 1, stage: 'Done' }]];
  vm.runInContext(run('batch', JSON.stringify(batch)), context);
  assert.deepEqual(plain(seen), [{ event: 'convert:progress', payload: tricky },
    { event: 'convert:progress', payload: { id: 'b', fraction: 1, stage: 'Done' } }]);
  assert.deepEqual(plain(other), [{ event: 'drag-drop', payload: { type: 'drop', paths: ['/a b.tif'] } }]);

  unlisten();
  unlisten();  // a second call changes nothing
  assert.equal(posted.filter((m) => m.cmd === 'unlisten').length, 1);
  vm.runInContext(run('batch', JSON.stringify([['convert:progress', { id: 'c' }]])), context);
  assert.equal(seen.length, 2);
});

test('a throwing listener does not stop the others', async () => {
  const { context, ipc } = page();
  const seen = [];
  const quiet = console.error;
  console.error = () => {};
  try {
    await ipc.listen('e', () => { throw new Error('boom'); });
    await ipc.listen('e', (ev) => seen.push(ev.payload));
    vm.runInContext(run('batch', JSON.stringify([['e', 1], ['e', 2]])), context);
  } finally {
    console.error = quiet;
  }
  assert.deepEqual(plain(seen), [1, 2]);
});

test('a refused listen rejects and leaves no handler behind', async () => {
  const { context, ipc } = page({ respond: () => run('reply-error', '"no"') });
  const seen = [];
  await assert.rejects(ipc.listen('e', (ev) => seen.push(ev)), (err) => err === 'no');
  vm.runInContext(run('batch', JSON.stringify([['e', 1]])), context);
  assert.equal(seen.length, 0);
  await assert.rejects(ipc.listen('e', 'not a function'), (err) => typeof err === 'string');
});

let failed = 0;
for (const [name, fn] of cases) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`FAIL ${name}\n${err.stack}`);
  }
}
process.exit(failed ? 1 : 0);
