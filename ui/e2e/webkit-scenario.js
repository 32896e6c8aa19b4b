// Runs inside WebKitGTK as the body of an async function; returns a JSON text.
const errors = [];
window.addEventListener('error', (e) => errors.push(String(e.message)));
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (what, fn, ms = 10000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await wait(25);
  }
};
const all = (sel) => [...document.querySelectorAll(sel)];
const cardOf = (name) => all('.qitem').find((c) => c.querySelector('.qi-name').textContent === name);
const button = (root, label) =>
  [...root.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') || b.textContent) === label);

const transfer = new DataTransfer();
for (const [name, size] of [
  ['city.mbtiles', 2097152],
  ['photo.TIFF', 1572864],
  ['scan_nocrs.tif', 300000],
  ['ortho_cog.tif', 4194304],
  ['coast-dem.tif', 3000000],
]) {
  transfer.items.add(new File([new Uint8Array(size)], name));
}
const zone = await until('the page', () => document.querySelector('.dropzone'));
zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
const draggingClass = await until('hover look', () => zone.classList.contains('dragging') && zone.className);
zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
await until('inspections', () => all('.qi-meta').length === 5 && !all('.qi-meta').some((m) => m.textContent === 'Inspecting…'));

// Choose PMTiles for the data raster the way a user's pick reaches React.
const select = cardOf('coast-dem.tif').querySelector('select');
Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'pmtiles');
select.dispatchEvent(new Event('change', { bubbles: true }));
const warning = await until('warning', () => cardOf('coast-dem.tif').querySelector('.qi-warn')?.textContent);

const metas = all('.qi-meta').map((m) => m.textContent);
const summaryBefore = document.querySelector('.summary').textContent;
button(document, 'Convert all (3)').click();
const cityDone = await until('city done', () => cardOf('city.mbtiles').querySelector('.lbl')?.textContent.startsWith('Saved') && cardOf('city.mbtiles').querySelector('.lbl').textContent);
await until('photo progress', () => Number(cardOf('photo.TIFF').querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) > 5);
button(cardOf('photo.TIFF'), 'Cancel').click();
const photoBadge = await until('photo cancelled', () => cardOf('photo.TIFF').querySelector('.badge')?.textContent);
await until('dem progress', () => cardOf('coast-dem.tif').querySelector('[role=progressbar]'));

// Only a chosen folder's name may end in an ellipsis (its tooltip holds the whole path).
const cutInBar = all('.actionbar span')
  .filter((e) => !e.classList.contains('ol-path') && e.scrollWidth > e.clientWidth + 1)
  .map((e) => e.textContent);

button(document, 'Help').click();
const helpHeading = await until('help', () => document.querySelector('[role=dialog] h2')?.textContent);
document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
await until('help closed', () => !document.querySelector('[role=dialog]'));

button(document, 'Toggle theme').click();
await wait(400);
const darkBackground = getComputedStyle(document.body).backgroundColor;

return JSON.stringify({
  draggingClass,
  metas,
  warning,
  summaryBefore,
  cityDone,
  photoBadge,
  cutInBar,
  helpHeading,
  darkBackground,
  rootClass: document.documentElement.className,
  errors,
});
