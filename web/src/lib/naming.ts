import type { RemovalMode } from './catalog';
import type { BatchResult } from './native';

/** The file name given to an image that arrives without one. */
export const pastedImageName = (now: number = Date.now()) => `pasted-image-${now}.png`;

/** The file name less a final extension ("photo.final.jpg" -> "photo.final"; "scan" stays). */
export const baseName = (fileName: string) => fileName.replace(/\.[^.]+$/, '');

export const defaultSaveName = (fileName: string) => `${baseName(fileName)}-no-background.png`;

/** Export flags sent with a save: face cutouts are trimmed; logos and faces are upscaled for print. */
export const saveFlags = (mode: RemovalMode) => ({
  trimTransparent: mode === 'portrait',
  upscaleForPrint: mode !== 'general',
});

export function batchResultText(result: BatchResult): string {
  const count = result.processed;
  let text = `Completed ${count} image${count === 1 ? '' : 's'}. Saved to ${result.outputDirectory}`;
  const failed = Array.isArray(result.failed) ? result.failed.length : 0;
  if (failed > 0) text += ` · ${failed} failed`;
  return text;
}
