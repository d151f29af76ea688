import { MODELS, modeEntry, type ModelId, type RemovalMode, type UiModelEntry } from './catalog';
import { commitStep, redoStep, undoStep, type HistoryEntry, type ModeResult, type ResultsMap } from './history';
import type { UiSettings } from './settings';

/** Everything the page shows, held by AppShell and changed only by the operations below. */
export interface PageState {
  settings: UiSettings;
  settingsOpen: boolean;
  bulkOpen: boolean;
  quickMenuOpen: boolean;
  models: UiModelEntry[];
  installingModel: ModelId | null;
  inputUrl: string | null;
  inputFile: File | null;
  results: ResultsMap;
  undoStack: HistoryEntry[];
  redoStack: HistoryEntry[];
  processing: boolean;
  errorText: string | null;
  noticeText: string | null;
  fileName: string;
  dragging: boolean;
  dividerPercent: number;
}

export function initialPageState(settings: UiSettings): PageState {
  return {
    settings,
    settingsOpen: false,
    bulkOpen: false,
    quickMenuOpen: false,
    models: MODELS.map((m) => ({ ...m })),
    installingModel: null,
    inputUrl: null,
    inputFile: null,
    results: {},
    undoStack: [],
    redoStack: [],
    processing: false,
    errorText: null,
    noticeText: null,
    fileName: '',
    dragging: false,
    dividerPercent: 50,
  };
}

export function derived(state: PageState) {
  const selectedModel = state.models.find((m) => m.id === state.settings.quality) ?? state.models[0];
  const faceModel = state.models.find((m) => m.id === 'portrait') ?? state.models[state.models.length - 1];
  const mode = state.settings.removalMode;
  return {
    selectedModel,
    faceModel,
    activeModel: mode === 'portrait' ? faceModel : selectedModel,
    activeMode: modeEntry(mode),
    currentResult: state.results[mode] ?? null,
  };
}

/** Results and history of the current image go; notice and error too. (Object URLs are revoked by the caller.) */
export function clearResults(state: PageState): PageState {
  return { ...state, results: {}, undoStack: [], redoStack: [], noticeText: null, errorText: null };
}

export function commitResults(state: PageState, mode: RemovalMode, results: ResultsMap): PageState {
  return commitStep(state, mode, results);
}

export function switchMode(state: PageState, mode: RemovalMode): PageState {
  if (state.processing || mode === state.settings.removalMode) return state;
  return { ...commitResults(state, mode, state.results), noticeText: null, errorText: null, dividerPercent: 50 };
}

export function undo(state: PageState): PageState {
  if (state.processing) return state;
  const next = undoStep(state);
  return next ? { ...next, noticeText: null, errorText: null, dividerPercent: 50 } : state;
}

export function redo(state: PageState): PageState {
  if (state.processing) return state;
  const next = redoStep(state);
  return next ? { ...next, noticeText: null, errorText: null, dividerPercent: 50 } : state;
}

/** A processing result for `mode` becomes one history step; the other modes' results stay. */
export function addResult(state: PageState, mode: RemovalMode, result: ModeResult): PageState {
  return { ...commitResults(state, mode, { ...state.results, [mode]: result }), dividerPercent: 50 };
}

/** A new input image: results, history, notice and error of the earlier one go. */
export function loadInput(state: PageState, url: string, file: File, fileName: string): PageState {
  return { ...clearResults(state), inputUrl: url, inputFile: file, fileName, dividerPercent: 50 };
}

export function removeInput(state: PageState): PageState {
  return { ...clearResults(state), inputUrl: null, inputFile: null };
}

/** After a successful download: the model is installed (and for the face model the mode switches, else it becomes the quality). */
export function modelInstalled(state: PageState, id: ModelId): PageState {
  const models = state.models.map((m) => (m.id === id ? { ...m, installed: true } : m));
  const next = { ...state, models };
  if (id === 'portrait') return switchMode(next, 'portrait');
  return { ...next, settings: { ...next.settings, quality: id } };
}
