import { useCallback, useEffect, useRef, useState } from 'react';
import { ChevronRight, Images, Info, Settings } from 'lucide-react';
import { BatchPanel } from './components/BatchPanel';
import { DropZone } from './components/DropZone';
import { Editor } from './components/Editor';
import { QuickModeMenu } from './components/QuickModeMenu';
import { SettingsPanel } from './components/SettingsPanel';
import { mergeInstalled, type ModelId, type RemovalMode } from './lib/catalog';
import * as native from './lib/native';
import { defaultSaveName, pastedImageName, saveFlags } from './lib/naming';
import * as page from './lib/pageState';
import { readSettings, writeSettings, type UiSettings } from './lib/settings';

export const ACCEPTED_TYPES = 'image/png,image/jpeg,image/webp,image/heic';

/** The page's root: holds all state and the operations that change it. */
export function AppShell() {
  const [state, setState] = useState(() => page.initialPageState(readSettings()));
  const stateRef = useRef(state);
  stateRef.current = state;

  const resultUrls = useRef(new Set<string>());
  const inputUrl = useRef<string | null>(null);
  // Bumped whenever the input image changes, so that an answer for an
  // earlier image is dropped instead of landing in the new image's history.
  const imageGeneration = useRef(0);
  const processingRef = useRef(false);
  const installingRef = useRef(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const { activeModel, activeMode, faceModel } = page.derived(state);

  useEffect(() => {
    writeSettings(state.settings);
  }, [state.settings]);

  useEffect(() => {
    let live = true;
    native.getModels().then(
      (answer) => {
        if (live) setState((s) => ({ ...s, models: mergeInstalled(s.models, answer) }));
      },
      () => {
        // The built-in list stands.
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const revokeResults = useCallback(() => {
    for (const url of resultUrls.current) URL.revokeObjectURL(url);
    resultUrls.current.clear();
  }, []);

  useEffect(
    () => () => {
      if (inputUrl.current) URL.revokeObjectURL(inputUrl.current);
      inputUrl.current = null;
      revokeResults();
    },
    [revokeResults],
  );

  const loadInputFile = useCallback(
    (file: File | null | undefined) => {
      if (!file || !file.type.startsWith('image/')) return;
      if (inputUrl.current) URL.revokeObjectURL(inputUrl.current);
      const url = URL.createObjectURL(file);
      inputUrl.current = url;
      imageGeneration.current += 1;
      revokeResults();
      const name = file.name || pastedImageName();
      setState((s) => page.loadInput(s, url, file, name));
    },
    [revokeResults],
  );

  const removeInput = useCallback(() => {
    if (inputUrl.current) URL.revokeObjectURL(inputUrl.current);
    inputUrl.current = null;
    imageGeneration.current += 1;
    revokeResults();
    setState(page.removeInput);
  }, [revokeResults]);

  const switchMode = useCallback((mode: RemovalMode) => setState((s) => page.switchMode(s, mode)), []);
  const undo = useCallback(() => setState(page.undo), []);
  const redo = useCallback(() => setState(page.redo), []);

  const installModel = useCallback(async (id: ModelId) => {
    if (installingRef.current) return;
    installingRef.current = true;
    setState((s) => ({ ...s, installingModel: id, errorText: null }));
    try {
      await native.installModel(id);
      setState((s) => page.modelInstalled(s, id));
    } catch (reason) {
      setState((s) => ({ ...s, errorText: native.failureText(reason) }));
    } finally {
      installingRef.current = false;
      setState((s) => ({ ...s, installingModel: null }));
    }
  }, []);

  const removeBackground = useCallback(async () => {
    const s = stateRef.current;
    if (!s.inputFile || processingRef.current) return;
    processingRef.current = true;
    const generation = imageGeneration.current;
    const file = s.inputFile;
    const { quality, removalMode, edgeRefinement } = s.settings;
    setState((prev) => ({ ...prev, processing: true, errorText: null }));
    try {
      const bytes = await native.readFileBytes(file);
      const png = await native.processImage(bytes, quality, removalMode, edgeRefinement);
      if (generation !== imageGeneration.current) return;
      const url = URL.createObjectURL(new Blob([png as BlobPart], { type: 'image/png' }));
      resultUrls.current.add(url);
      setState((prev) => page.addResult(prev, removalMode, { url, bytes: png }));
    } catch (reason) {
      if (generation === imageGeneration.current) {
        setState((prev) => ({ ...prev, errorText: native.failureText(reason) }));
      }
    } finally {
      processingRef.current = false;
      setState((prev) => ({ ...prev, processing: false }));
    }
  }, []);

  const savePng = useCallback(async () => {
    const s = stateRef.current;
    const { currentResult } = page.derived(s);
    if (!currentResult) return;
    const generation = imageGeneration.current;
    const flags = saveFlags(s.settings.removalMode);
    try {
      const path = await native.saveDialog(defaultSaveName(s.fileName), 'PNG image', 'png');
      if (path === null) return;
      // Once a destination is chosen, the texts of earlier operations give way to this save's own.
      if (generation === imageGeneration.current) {
        setState((prev) => ({ ...prev, errorText: null, noticeText: null }));
      }
      const saved = await native.saveOutput(path, currentResult.bytes, flags.trimTransparent, flags.upscaleForPrint);
      if (generation === imageGeneration.current) {
        setState((prev) => ({ ...prev, noticeText: `Saved to ${saved}` }));
      }
    } catch (reason) {
      if (generation === imageGeneration.current) {
        setState((prev) => ({ ...prev, errorText: native.failureText(reason) }));
      }
    }
  }, []);

  const setQuickMenuOpen = useCallback((open: boolean) => setState((s) => ({ ...s, quickMenuOpen: open })), []);

  const setSettings = useCallback((settings: UiSettings) => setState((s) => ({ ...s, settings })), []);

  // Page-wide paste of an image, in every state and also under an overlay.
  useEffect(() => {
    const onPaste = (event: ClipboardEvent) => {
      const items = event.clipboardData?.items;
      if (!items) return;
      const item = Array.from(items).find((i) => i.type.startsWith('image/'));
      const file = item?.getAsFile();
      if (!item || !file) return;
      event.preventDefault();
      loadInputFile(new File([file], file.name || pastedImageName(), { type: item.type || 'image/png' }));
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  }, [loadInputFile]);

  // A file dropped outside the drop zone must not make the web view open it in place of the page.
  useEffect(() => {
    const keepPage = (event: DragEvent) => {
      const types = event.dataTransfer?.types;
      if (types && Array.from(types).includes('Files')) event.preventDefault();
    };
    window.addEventListener('dragover', keepPage);
    window.addEventListener('drop', keepPage);
    return () => {
      window.removeEventListener('dragover', keepPage);
      window.removeEventListener('drop', keepPage);
    };
  }, []);

  // Undo with Command/Control+Z, redo with Shift added; text fields and the slider keep their own keys.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== 'z') return;
      const target = event.target;
      if (target instanceof Element && target.matches("input, textarea, [contenteditable='true']")) return;
      event.preventDefault();
      if (event.shiftKey) redo();
      else undo();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [undo, redo]);

  return (
    <div className="app-shell">
      <header className="titlebar">
        <div className="brand">
          <span className="brand-icon">
            <img src="/morla-icon.png" alt="Morla logo" />
          </span>
          <span className="brand-name">Morla</span>
          <span className="brand-sub">Background Removal</span>
        </div>
        <div className="titlebar-actions">
          <QuickModeMenu
            open={state.quickMenuOpen}
            setOpen={setQuickMenuOpen}
            mode={state.settings.removalMode}
            faceInstalled={faceModel.installed}
            installingModel={state.installingModel}
            processing={state.processing}
            onChoose={(mode) => {
              const s = stateRef.current;
              if (mode === 'portrait' && !page.derived(s).faceModel.installed) void installModel('portrait');
              else switchMode(mode);
            }}
          />
          <button type="button" className="secondary" onClick={() => setState((s) => ({ ...s, bulkOpen: true }))}>
            <Images size={17} />
            Bulk removal
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Settings"
            title="Settings"
            onClick={() => setState((s) => ({ ...s, settingsOpen: true }))}
          >
            <Settings size={20} />
          </button>
        </div>
      </header>

      <main className="workspace">
        {state.inputUrl ? (
          <Editor
            state={state}
            onUndo={undo}
            onRedo={redo}
            onRemove={removeInput}
            onSwitchMode={switchMode}
            onInstallModel={installModel}
            onRemoveBackground={removeBackground}
            onSave={savePng}
            onDivider={(percent) => setState((s) => ({ ...s, dividerPercent: percent }))}
          />
        ) : (
          <div className="empty-state">
            <DropZone
              dragging={state.dragging}
              setDragging={(dragging) => setState((s) => (s.dragging === dragging ? s : { ...s, dragging }))}
              onFile={loadInputFile}
              onChoose={() => fileInput.current?.click()}
            />
            {/* A download started before any image was loaded still reports its failure. */}
            {state.errorText !== null && (
              <div className="error-box" role="alert">
                <Info size={17} />
                <span>{state.errorText}</span>
              </div>
            )}
          </div>
        )}
        <input
          ref={fileInput}
          type="file"
          hidden
          accept={ACCEPTED_TYPES}
          data-testid="file-input"
          onChange={(event) => {
            loadInputFile(event.target.files?.[0]);
            event.target.value = '';
          }}
        />
      </main>

      <footer className="footer">
        <span className="footer-status">
          <span className="status-dot" />
          Everything stays on your device
        </span>
        <button type="button" className="footer-button" onClick={() => setState((s) => ({ ...s, settingsOpen: true }))}>
          {activeMode.shortName} · {activeModel.name}
          <ChevronRight size={14} />
        </button>
      </footer>

      {state.settingsOpen && (
        <SettingsPanel
          settings={state.settings}
          models={state.models}
          installingModel={state.installingModel}
          installModel={installModel}
          switchMode={switchMode}
          setSettings={setSettings}
          close={() => setState((s) => ({ ...s, settingsOpen: false }))}
        />
      )}
      {state.bulkOpen && (
        <BatchPanel
          settings={state.settings}
          activeModel={activeModel}
          close={() => setState((s) => ({ ...s, bulkOpen: false }))}
        />
      )}
    </div>
  );
}
