/**
 * Every call the page makes to the native side goes through this module.
 *
 * The shell injects `window.__MORLA__.invoke(name, args)`, which returns a
 * promise of the command's JSON result; a failed command rejects with its
 * error text. Byte payloads travel as JSON arrays of integers 0..255.
 *
 * Calls and their exact argument objects:
 *
 *   get_models      {}                                          -> ModelInfo[]
 *   install_model   { quality: string }                         -> ModelInfo
 *   process_image   { bytes: number[], quality: string,
 *                     removalMode: string, refineEdges: boolean } -> number[] (PNG)
 *   save_output     { path: string, bytes: number[],
 *                     trimTransparent: boolean,
 *                     upscaleForPrint: boolean }                 -> string (saved path)
 *   batch_process   { inputDirectory: string, outputDirectory: string,
 *                     quality: string, removalMode: string,
 *                     refineEdges: boolean }                     -> BatchResult
 *
 *   plugin:dialog|save  { options: { defaultPath: string,
 *                          filters: [{ name: string, extensions: string[] }] } }
 *                       -> string (chosen path) or null when cancelled
 *   plugin:dialog|open  { options: { directory: true, multiple: false } }
 *                       -> string (chosen folder) or null when cancelled
 *
 * The options objects are frozen before they are sent; nothing else is added.
 */

export interface ModelInfo {
  id: string;
  displayName: string;
  modelName: string;
  inputSize: number;
  expectedFile: string;
  sizeLabel: string;
  installed: boolean;
}

export interface BatchResult {
  processed: number;
  failed: string[];
  outputDirectory: string;
}

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

interface Bridge {
  invoke: Invoke;
}

declare global {
  interface Window {
    __MORLA__?: Bridge;
  }
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__MORLA__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('The native bridge is not available');
  }
  return bridge.invoke(command, args) as Promise<T>;
}

/** The text shown for a failed call: an error text verbatim, anything else as its text form. */
export function failureText(reason: unknown): string {
  return typeof reason === 'string' ? reason : String(reason);
}

export function toByteList(bytes: Uint8Array): number[] {
  return Array.from(bytes);
}

export function fromByteList(list: unknown): Uint8Array {
  if (!Array.isArray(list)) throw 'The result is not an image';
  return Uint8Array.from(list as number[]);
}

export const getModels = () => invoke<ModelInfo[]>('get_models');

export const installModel = (quality: string) => invoke<ModelInfo>('install_model', { quality });

export async function processImage(
  bytes: Uint8Array,
  quality: string,
  removalMode: string,
  refineEdges: boolean,
): Promise<Uint8Array> {
  const reply = await invoke<unknown>('process_image', {
    bytes: toByteList(bytes),
    quality,
    removalMode,
    refineEdges,
  });
  return fromByteList(reply);
}

export const saveOutput = (
  path: string,
  bytes: Uint8Array,
  trimTransparent: boolean,
  upscaleForPrint: boolean,
) =>
  invoke<string>('save_output', {
    path,
    bytes: toByteList(bytes),
    trimTransparent,
    upscaleForPrint,
  });

export const batchProcess = (args: {
  inputDirectory: string;
  outputDirectory: string;
  quality: string;
  removalMode: string;
  refineEdges: boolean;
}) => invoke<BatchResult>('batch_process', { ...args });

/** Native save dialog with one file-type filter; resolves to the chosen path or null. */
export async function saveDialog(defaultPath: string, filterName: string, extension: string): Promise<string | null> {
  const options = Object.freeze({
    defaultPath,
    filters: [Object.freeze({ name: filterName, extensions: [extension] })],
  });
  const answer = await invoke<unknown>('plugin:dialog|save', { options });
  return typeof answer === 'string' ? answer : null;
}

/** Native folder picker; resolves to the chosen folder or null. */
export async function pickFolderDialog(): Promise<string | null> {
  const options = Object.freeze({ directory: true, multiple: false });
  const answer = await invoke<unknown>('plugin:dialog|open', { options });
  return typeof answer === 'string' ? answer : null;
}

/** The whole content of a chosen, dropped or pasted file. */
export function readFileBytes(file: Blob): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === 'function') return file.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error ? reader.error.message : 'Could not read the image file');
    reader.readAsArrayBuffer(file);
  });
}
