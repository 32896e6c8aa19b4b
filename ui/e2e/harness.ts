// Serves the built page on a free localhost port and drives it in Debian's Chromium.
import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { serveMockFile } from './mock-files';

export const distDir = resolve(import.meta.dirname, '../../dist');
export const shotsDir = resolve(import.meta.dirname, '../test-results');
const kChromium = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

const kTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export interface StaticServer {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

export async function serveDist(): Promise<StaticServer> {
  if (!existsSync(join(distDir, 'index.html'))) {
    throw new Error(`no built page in ${distDir}: run "npm run build" first`);
  }
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://localhost').pathname);
    requests.push(path);
    if (serveMockFile(req, res)) return;
    if (path === '/favicon.ico') {
      res.writeHead(204).end(); // the page has no icon of its own; the window carries the program's
      return;
    }
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': kTypes[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: kChromium,
    headless: true,
    // The sandbox cannot run as root; elsewhere keep it.
    chromiumSandbox: process.getuid?.() !== 0,
  });
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  errors: string[];
}

export interface PageOptions {
  dark?: boolean;
  initScript?: string;
  reducedMotion?: 'reduce' | 'no-preference';
}

/** A fresh page at the served document, collecting script errors. */
export async function openPage(browser: Browser, url: string, options: PageOptions = {}): Promise<Opened> {
  const context = await browser.newContext({
    viewport: { width: 900, height: 740 },
    colorScheme: options.dark ? 'dark' : 'light',
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  if (options.initScript) await context.addInitScript(options.initScript);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  await page.goto(url);
  await page.locator('.app').waitFor();
  return { context, page, errors };
}

/**
 * The built page served and a browser, for the tests of one file: started before them, and closed
 * after them together with every page `open` gave.
 */
export function pagesOfDist() {
  let server: StaticServer | undefined;
  let browser: Browser | undefined;
  const opened: Opened[] = [];
  beforeAll(async () => {
    server = await serveDist();
    browser = await launch();
  });
  afterAll(async () => {
    for (const o of opened) await o.context.close();
    await browser?.close();
    await server?.close();
  });
  return {
    get server(): StaticServer {
      if (!server) throw new Error('the page is served only while the tests run');
      return server;
    },
    async open(options: PageOptions = {}): Promise<Opened> {
      if (!server || !browser) throw new Error('the browser runs only while the tests run');
      const o = await openPage(browser, server.url, options);
      opened.push(o);
      return o;
    },
  };
}

/** A queue card by its file name. */
export const card = (page: Page, name: string) => page.getByRole('article', { name, exact: true });
export const text = (loc: Locator) => loc.textContent({ timeout: 5000 });

/** File contents of a given size for the file input or a synthetic drop. */
export function fileOf(name: string, sizeBytes: number) {
  return { name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(sizeBytes) };
}

/** Waits for running CSS transitions and animations, so screenshots show the final look. */
export async function settle(page: Page): Promise<void> {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        // An endless one (the busy stripe) never finishes.
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
}
