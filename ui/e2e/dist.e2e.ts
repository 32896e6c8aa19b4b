// The built asset set that the program embeds: entry document, the main stylesheet and script,
// the modules it loads on demand, and the map's own stylesheet and worker.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { distDir } from './harness';

const html = () => readFileSync(join(distDir, 'index.html'), 'utf8');
const assets = () => readdirSync(join(distDir, 'assets')).sort();
const asset = (name: string) => readFileSync(join(distDir, 'assets', name));
const brotli = (bytes: Buffer) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

function mainScript(): string {
  const m = /<script type="module" crossorigin src="\.\/assets\/([^"]+\.js)"><\/script>/.exec(html());
  if (!m) throw new Error('no main module in index.html');
  return m[1];
}

describe('built page', () => {
  it('has the entry document the shell expects', () => {
    const doc = html();
    expect(doc).toMatch(/^<!doctype html>\s*<html lang="en">/i);
    expect(doc).toContain('<meta charset="UTF-8" />');
    expect(doc).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(doc).toContain('<meta name="color-scheme" content="light dark" />');
    expect(doc).toContain('<title>Quillet Tile Converter</title>');
    expect(doc.match(/<script\b[^>]*>/g)).toEqual([expect.stringMatching(/ src="\.\/assets\/index-[^"]+\.js"/)]);
    expect(doc.match(/<link\b[^>]*>/g)).toEqual([
      expect.stringMatching(/^<link rel="stylesheet" crossorigin href="\.\/assets\/[^"]+\.css">$/),
    ]);
    expect(doc).not.toMatch(/<style\b/);
    expect(doc).not.toMatch(/<script\b[^>]*>[^<]+<\/script>/); // no inline script
    expect(doc).not.toMatch(/ style="/);
    expect(/<body>([\s\S]*)<\/body>/.exec(doc)?.[1].trim()).toBe('<div id="root"></div>');
  });

  it('holds the main stylesheet and script, three on-demand modules that import it, and the map\'s worker', () => {
    const main = mainScript();
    const names = assets();
    const sheets = names.filter((n) => n.endsWith('.css'));
    expect(sheets).toEqual([expect.stringMatching(/^MapView-/), expect.stringMatching(/^index-/)]);
    expect(names.filter((n) => n.endsWith('.mjs'))).toEqual([expect.stringMatching(/^maplibre-gl-worker-/)]);
    // The mock back end's archives are served to the browser preview, never built in.
    expect(readdirSync(distDir, { recursive: true }).filter((n) => String(n).endsWith('.pmtiles'))).toEqual([]);
    const scripts = names.filter((n) => n.endsWith('.js'));
    expect(scripts).toHaveLength(4);
    const lazy = scripts.filter((n) => n !== main);
    // The map's stylesheet is loaded with the map's module, never by the entry document.
    expect(lazy.filter((n) => n.startsWith('MapView-'))).toHaveLength(1);
    expect(asset(main).toString('utf8')).toContain(sheets[0]);
    expect(html()).not.toContain('MapView');
    const mainText = asset(main).toString('utf8');
    for (const name of lazy) {
      expect(mainText).toContain(`import("./${name}")`);
      expect(asset(name).toString('utf8')).toMatch(new RegExp(`^import\\{[^}]+\\}from"\\./${main.replace('.', '\\.')}"`));
    }
  });

  it('keeps the main script below 206,000 bytes, 60,000 compressed', () => {
    const bytes = asset(mainScript());
    const sizes = { plain: bytes.length, brotli: brotli(bytes) };
    console.log(`main script: ${sizes.plain} bytes, ${sizes.brotli} with brotli`);
    expect(sizes.plain).toBeLessThan(206_000);
    expect(sizes.brotli).toBeLessThan(60_000);
  });
});
