import { isModelId, isRemovalMode, type ModelId, type RemovalMode } from './catalog';

export const SETTINGS_KEY = 'morla.settings';

export interface UiSettings {
  quality: ModelId;
  removalMode: RemovalMode;
  outputFolder: string | null;
  preserveMetadata: boolean;
  autoSave: boolean;
  edgeRefinement: boolean;
  /** Keys from storage that the page does not know are kept as they were read. */
  [extra: string]: unknown;
}

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  quality: 'fast',
  removalMode: 'general',
  outputFolder: null,
  preserveMetadata: false,
  autoSave: false,
  edgeRefinement: true,
});

const KNOWN_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof typeof DEFAULT_SETTINGS)[];

// A stored value the page could not have written (an unknown id, a flag that
// is not a boolean) would be sent as a command argument and fail every call,
// so it falls back to its default.
const VALID: Record<string, (v: unknown) => boolean> = {
  quality: isModelId,
  removalMode: isRemovalMode,
  outputFolder: (v) => v === null || typeof v === 'string',
  preserveMetadata: (v) => typeof v === 'boolean',
  autoSave: (v) => typeof v === 'boolean',
  edgeRefinement: (v) => typeof v === 'boolean',
};

/**
 * Settings from the stored text: nothing or an empty text gives the defaults;
 * otherwise the stored keys are laid over the defaults, further keys kept.
 * Text that does not parse to a JSON object gives the defaults.
 */
export function parseSettings(text: string | null | undefined): UiSettings {
  const settings: UiSettings = { ...DEFAULT_SETTINGS };
  if (!text) return settings;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return settings;
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return settings;
  for (const [key, value] of Object.entries(stored as Record<string, unknown>)) {
    // Own checks only: a further key may share its name with an Object method ("valueOf") or be "__proto__".
    const check = Object.prototype.hasOwnProperty.call(VALID, key) ? VALID[key] : undefined;
    if (check && !check(value)) continue;
    Object.defineProperty(settings, key, { value, enumerable: true, writable: true, configurable: true });
  }
  return settings;
}

/** The stored form: compact JSON, known keys in their fixed order, then the rest. */
export function serializeSettings(settings: UiSettings): string {
  const parts: string[] = [];
  for (const key of KNOWN_KEYS) parts.push(JSON.stringify(key) + ':' + JSON.stringify(settings[key] ?? null));
  for (const [key, value] of Object.entries(settings)) {
    if ((KNOWN_KEYS as string[]).includes(key) || value === undefined) continue;
    parts.push(JSON.stringify(key) + ':' + JSON.stringify(value));
  }
  return '{' + parts.join(',') + '}';
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readSettings(): UiSettings {
  try {
    return parseSettings(storage()?.getItem(SETTINGS_KEY));
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

export function writeSettings(settings: UiSettings): void {
  try {
    storage()?.setItem(SETTINGS_KEY, serializeSettings(settings));
  } catch {
    // Storage full or unavailable: the settings still apply until the window closes.
  }
}
