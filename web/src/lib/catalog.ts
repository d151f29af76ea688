import { ScanFace, Shapes, WandSparkles, type LucideIcon } from 'lucide-react';

export type ModelId = 'fast' | 'balanced' | 'max' | 'portrait';
export type RemovalMode = 'general' | 'logo' | 'portrait';

export interface UiModelEntry {
  id: ModelId;
  name: string;
  description: string;
  inputSize: number;
  installed: boolean;
}

export interface RemovalModeEntry {
  id: RemovalMode;
  name: string;
  shortName: string;
  description: string;
  icon: LucideIcon;
}

export const MODELS: readonly UiModelEntry[] = [
  { id: 'fast', name: 'Fast', description: 'Products & simple portraits', inputSize: 320, installed: true },
  { id: 'balanced', name: 'Balanced', description: 'Best for everyday images', inputSize: 1024, installed: false },
  { id: 'max', name: 'Max Quality', description: 'Hair, fur & fine details', inputSize: 1024, installed: false },
  { id: 'portrait', name: 'Face Cutout', description: 'Face, hair, hats & glasses', inputSize: 512, installed: false },
];

export const REMOVAL_MODES: readonly RemovalModeEntry[] = [
  {
    id: 'general',
    name: 'General Background',
    shortName: 'General',
    description: 'Products, animals and everyday photos',
    icon: WandSparkles,
  },
  { id: 'logo', name: 'Logo & Graphics', shortName: 'Logo', description: 'Solid marks, text and sharp artwork', icon: Shapes },
  {
    id: 'portrait',
    name: 'Face Cutout',
    shortName: 'Face',
    description: 'Keep only face, hair, hats and glasses',
    icon: ScanFace,
  },
];

export const isModelId = (v: unknown): v is ModelId => MODELS.some((m) => m.id === v);
export const isRemovalMode = (v: unknown): v is RemovalMode => REMOVAL_MODES.some((m) => m.id === v);

export function modeEntry(id: RemovalMode): RemovalModeEntry {
  return REMOVAL_MODES.find((m) => m.id === id) ?? REMOVAL_MODES[0];
}

/**
 * Installed flags from the native list laid over the page's own list: an entry
 * takes the answer's flag when the answer lists its id with a boolean flag;
 * ids the page does not list are ignored, names stay the page's own.
 */
export function mergeInstalled(models: readonly UiModelEntry[], answer: unknown): UiModelEntry[] {
  const list = Array.isArray(answer) ? answer : [];
  return models.map((entry) => {
    const match = list.find(
      (info) => info !== null && typeof info === 'object' && (info as { id?: unknown }).id === entry.id,
    ) as { installed?: unknown } | undefined;
    return match && typeof match.installed === 'boolean' ? { ...entry, installed: match.installed } : entry;
  });
}
