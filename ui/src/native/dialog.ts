// Loaded on demand, in the program's window only: the native open-file dialog.
import { bridge } from '../bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple: boolean;
  filters: DialogFilter[];
  directory: boolean;
  title: string | null;
  /** The folder the dialog opens in; null for the platform's choice. */
  defaultPath: string | null;
}

/** Null when the dialog was cancelled, else one path or a list of paths. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return bridge.invoke<string | string[] | null>('dialog_open', { ...options });
}

/** The dialog's answer as a list: a single path becomes a list of one, nothing an empty list. */
export function dialogPaths(result: string | string[] | null | undefined): string[] {
  if (Array.isArray(result)) return result;
  if (typeof result === 'string') return [result];
  return [];
}
