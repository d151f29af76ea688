import type { RemovalMode } from './catalog';

export const HISTORY_LIMIT = 30;

export interface ModeResult {
  /** Object URL of a blob of type "image/png" holding the result. */
  url: string;
  bytes: Uint8Array;
}

export type ResultsMap = Partial<Record<RemovalMode, ModeResult>>;

export interface HistoryEntry {
  removalMode: RemovalMode;
  results: ResultsMap;
}

/** The part of the page's state that history steps move. */
export interface HistoryState {
  settings: { removalMode: RemovalMode };
  results: ResultsMap;
  undoStack: HistoryEntry[];
  redoStack: HistoryEntry[];
}

/** Appends to a stack, newest last, keeping only the last HISTORY_LIMIT entries. */
export function pushLimited(stack: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  const next = [...stack, entry];
  return next.length > HISTORY_LIMIT ? next.slice(next.length - HISTORY_LIMIT) : next;
}

/** A new step: the current mode and results go onto the undo stack and redo is forgotten. */
export function commitStep<S extends HistoryState>(state: S, removalMode: RemovalMode, results: ResultsMap): S {
  return {
    ...state,
    undoStack: pushLimited(state.undoStack, { removalMode: state.settings.removalMode, results: state.results }),
    redoStack: [],
    results,
    settings: { ...state.settings, removalMode },
  };
}

/** Steps back; null when there is nothing to undo. */
export function undoStep<S extends HistoryState>(state: S): S | null {
  const entry = state.undoStack[state.undoStack.length - 1];
  if (!entry) return null;
  return {
    ...state,
    undoStack: state.undoStack.slice(0, -1),
    redoStack: pushLimited(state.redoStack, { removalMode: state.settings.removalMode, results: state.results }),
    results: entry.results,
    settings: { ...state.settings, removalMode: entry.removalMode },
  };
}

/** Steps forward again; null when there is nothing to redo. */
export function redoStep<S extends HistoryState>(state: S): S | null {
  const entry = state.redoStack[state.redoStack.length - 1];
  if (!entry) return null;
  return {
    ...state,
    redoStack: state.redoStack.slice(0, -1),
    undoStack: pushLimited(state.undoStack, { removalMode: state.settings.removalMode, results: state.results }),
    results: entry.results,
    settings: { ...state.settings, removalMode: entry.removalMode },
  };
}
