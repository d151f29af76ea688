/**
 * A stand-in for the shell's command bridge: each command is answered by a
 * handler (a value, a thrown error text, or a promise the test settles).
 */
export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export function installBridge(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  window.__MORLA__ = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    },
  };
  return {
    calls,
    of: (command: string) => calls.filter((c) => c.command === command),
  };
}

/** A promise the test resolves or rejects when it wants the command to finish. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** The first bytes of a PNG file, enough for the page, which never decodes results itself. */
export const PNG_BYTES = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13];

export function imageFile(name: string, type = 'image/png', bytes: number[] = [1, 2, 3, 4]) {
  return new File([new Uint8Array(bytes)], name, { type });
}
