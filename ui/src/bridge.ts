// The one typed client of the shell's page bridge. Nothing else reads the global.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

interface QuilletIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent<unknown>) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUILLET_IPC__?: QuilletIpc;
  }
}

function ipc(): QuilletIpc {
  const found = (globalThis as { __QUILLET_IPC__?: QuilletIpc }).__QUILLET_IPC__;
  if (!found) throw new Error('the desktop bridge is not available');
  return found;
}

/** True when the page runs inside the program's window (the shell defines the bridge first). */
export function isNativeShell(): boolean {
  return (globalThis as { __QUILLET_IPC__?: unknown }).__QUILLET_IPC__ != null;
}

export const bridge = {
  /** Resolves with the command's JSON result; rejects with its failure value unchanged. */
  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      return ipc().invoke(cmd, args) as Promise<T>;
    } catch (err) {
      return Promise.reject(err);
    }
  },

  /** Resolves with the unlisten function once the subscription is in place. */
  listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
    try {
      return ipc().listen(event, handler as (event: BridgeEvent<unknown>) => void);
    } catch (err) {
      return Promise.reject(err);
    }
  },
};

/** The text a failure shows to the user: the back end's own message for a string rejection. */
export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value === null || value === undefined) return String(value);
  if (typeof value === 'object') {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') return message;
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}
