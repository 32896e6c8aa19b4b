// Stands in for the page until its build output exists: shows the bridge works end to end.
const root = document.getElementById('root');
root.innerHTML = `<main class="dropzone">
  <div aria-hidden="true">🗺️</div>
  <h1>Quillet Tile Converter</h1>
  <p>Drop GeoTIFFs to tile</p>
  <button type="button" id="choose">Choose files</button>
  <ul id="files"></ul>
</main>`;
const zone = root.querySelector('main');
const list = root.querySelector('#files');
const ipc = window.__QUILLET_IPC__;

async function inspect(paths) {
  for (const path of paths) {
    const item = document.createElement('li');
    item.textContent = `${path}: inspecting…`;
    list.append(item);
    try {
      const result = await ipc.invoke('inspect_path', { path });
      item.textContent = `${path}: ${result.kind}, ${result.validation.code}`;
    } catch (err) {
      item.textContent = `${path}: ${String(err)}`;
    }
  }
}

if (ipc) {
  ipc.listen('drag-drop', ({ payload }) => {
    zone.classList.toggle('dragging', payload.type === 'enter' || payload.type === 'over');
    if (payload.type === 'drop') inspect(payload.paths ?? []);
  });
  root.querySelector('#choose').addEventListener('click', async () => {
    const picked = await ipc.invoke('dialog_open', {
      multiple: true,
      filters: [{ name: 'Maps', extensions: ['tif', 'tiff', 'mbtiles', 'tpk', 'tpkx'] }],
      directory: false,
      title: null,
    });
    inspect(Array.isArray(picked) ? picked : picked ? [picked] : []);
  });
}
