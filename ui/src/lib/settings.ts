// What the page keeps between runs in the web view's storage: the theme, the output folder, whether
// folders add their subfolders and, per input kind, the last output choice, zoom range and advanced options. Anything broken or
// from another version falls back to its default without a word.

import { kNoAdvanced, type AdvancedChoice, type ZoomRange } from '../types';

export const kSettingsKey = 'quillet.settings';
export const kSettingsVersion = 1;

/** The choices a new file of one kind starts with. */
export interface KindChoice {
  outputFormat: string;
  reproject: boolean;
  zoom: ZoomRange;
  advanced: AdvancedChoice;
}

export interface Settings {
  theme: 'light' | 'dark' | null;
  outputDir: string | null;
  choices: Record<string, KindChoice>;
  /** Whether a folder adds its subfolders' files too. */
  allLevels: boolean;
}

export const kDefaultSettings: Settings = { theme: null, outputDir: null, choices: {}, allLevels: false };

/** The part of the web platform's storage used here. */
export type SettingsStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export const kResamplings = ['nearest', 'bilinear', 'cubic', 'average', 'lanczos'] as const;
export const kCompressions = ['deflate', 'zstd', 'jpeg', 'webp'] as const;
export const kTileSizes = [256, 512] as const;
const kKinds = ['geotiff', 'cog', 'tpk', 'tpkx', 'mbtiles'];
const kFormats = ['cog', 'pmtiles'];
const kMaxZoom = 24;

type Loose = Record<string, unknown>;

function isObject(v: unknown): v is Loose {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function zoomBound(v: unknown): number | null {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= kMaxZoom ? v : null;
}

function oneOf<T>(v: unknown, allowed: readonly T[]): T | null {
  return allowed.includes(v as T) ? (v as T) : null;
}

export function readAdvanced(v: unknown): AdvancedChoice {
  if (!isObject(v)) return kNoAdvanced;
  const q = v.webpQuality;
  return {
    resampling: oneOf(v.resampling, kResamplings),
    webpQuality: typeof q === 'number' && Number.isInteger(q) && q >= 1 && q <= 100 ? q : null,
    tileSize: oneOf(v.tileSize, kTileSizes),
    compression: oneOf(v.compression, kCompressions),
  };
}

function readChoice(v: unknown): KindChoice | null {
  if (!isObject(v)) return null;
  const outputFormat = oneOf(v.outputFormat, kFormats);
  if (outputFormat === null) return null;
  const zoom = isObject(v.zoom) ? v.zoom : {};
  let min = zoomBound(zoom.min);
  let max = zoomBound(zoom.max);
  if (min !== null && max !== null && min > max) min = max = null;
  return { outputFormat, reproject: v.reproject === true, zoom: { min, max }, advanced: readAdvanced(v.advanced) };
}

/** The stored settings, each part checked on its own; defaults for what is missing or broken. */
export function parseSettings(text: string | null): Settings {
  if (text === null) return kDefaultSettings;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return kDefaultSettings;
  }
  if (!isObject(value) || value.version !== kSettingsVersion) return kDefaultSettings;
  const choices: Record<string, KindChoice> = {};
  if (isObject(value.choices)) {
    for (const kind of kKinds) {
      const choice = readChoice(value.choices[kind]);
      if (choice) choices[kind] = choice;
    }
  }
  return {
    theme: oneOf(value.theme, ['light', 'dark'] as const),
    outputDir: typeof value.outputDir === 'string' && value.outputDir !== '' ? value.outputDir : null,
    choices,
    allLevels: value.allLevels === true,
  };
}

export function serializeSettings(settings: Settings): string {
  return JSON.stringify({ version: kSettingsVersion, ...settings });
}

export interface SettingsStore {
  get(): Settings;
  update(change: (s: Settings) => Settings): void;
  reset(): void;
}

/** Settings over a storage; without one (or when it refuses) they last for this run only. */
export function createSettingsStore(storage: SettingsStorage | null): SettingsStore {
  let current = kDefaultSettings;
  try {
    current = parseSettings(storage?.getItem(kSettingsKey) ?? null);
  } catch {
    // A storage that cannot be read (disabled, or a sandbox) keeps the defaults.
  }
  const write = () => {
    try {
      storage?.setItem(kSettingsKey, serializeSettings(current));
    } catch {
      // Full or refused: the settings still hold for this run.
    }
  };
  return {
    get: () => current,
    update(change) {
      current = change(current);
      write();
    },
    reset() {
      current = kDefaultSettings;
      try {
        storage?.removeItem(kSettingsKey);
      } catch {
        // As above.
      }
    },
  };
}

/** The page's storage, when the web view gives one. */
export function pageStorage(): SettingsStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
