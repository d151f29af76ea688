import { useEffect, useRef, useState } from 'react';
import { Check, ChevronRight, FolderOpen, Images, Info, Sparkles, X } from 'lucide-react';
import { modeEntry, type UiModelEntry } from '../lib/catalog';
import { batchProcess, failureText, pickFolderDialog } from '../lib/native';
import { batchResultText } from '../lib/naming';
import type { UiSettings } from '../lib/settings';
import { Spinner } from './Spinner';

interface Props {
  settings: UiSettings;
  activeModel: UiModelEntry;
  close: () => void;
}

type Slot = 'input' | 'output';

/** The bulk dialog: one folder of images in, transparent PNG files out. */
export function BatchPanel({ settings, activeModel, close }: Props) {
  const [folders, setFolders] = useState<Record<Slot, string | null>>({ input: null, output: null });
  const [running, setRunning] = useState(false);
  const [resultText, setResultText] = useState<string | null>(null);
  const [errorText, setErrorText] = useState<string | null>(null);
  // A run still outstanding when the dialog closes finishes without being shown.
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const pickFolder = async (slot: Slot) => {
    try {
      const path = await pickFolderDialog();
      if (path !== null && open.current) setFolders((f) => ({ ...f, [slot]: path }));
    } catch (reason) {
      if (open.current) setErrorText(failureText(reason));
    }
  };

  const ready = folders.input !== null && folders.output !== null && activeModel.installed;

  const runBatch = async () => {
    if (!ready || running) return;
    setRunning(true);
    setErrorText(null);
    setResultText(null);
    try {
      const result = await batchProcess({
        inputDirectory: folders.input!,
        outputDirectory: folders.output!,
        quality: settings.quality,
        removalMode: settings.removalMode,
        refineEdges: settings.edgeRefinement,
      });
      if (open.current) setResultText(batchResultText(result));
    } catch (reason) {
      if (open.current) setErrorText(failureText(reason));
    } finally {
      if (open.current) setRunning(false);
    }
  };

  const rows: { slot: Slot; title: string; hint: string }[] = [
    { slot: 'input', title: 'Input folder', hint: 'Choose the folder containing source images' },
    { slot: 'output', title: 'Output folder', hint: 'Choose where transparent PNG files will be saved' },
  ];

  return (
    <div
      className="overlay centered"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div className="batch-panel" role="dialog" aria-label="Bulk background removal">
        <header className="panel-header">
          <div>
            <h2>Bulk background removal</h2>
            <p>Process every PNG, JPG, or WEBP in one folder.</p>
          </div>
          <button type="button" className="icon-button" aria-label="Close" onClick={close}>
            <X size={20} />
          </button>
        </header>
        <div className="batch-body">
          <div className="batch-quality">
            <Sparkles size={18} />
            <strong>
              {modeEntry(settings.removalMode).name} · {activeModel.name}
            </strong>
            {!activeModel.installed && <span className="warning">Download this quality mode in Settings first</span>}
          </div>
          {rows.map(({ slot, title, hint }) => (
            <button key={slot} type="button" className="directory-picker" onClick={() => void pickFolder(slot)}>
              <FolderOpen size={21} />
              <span className="option-text">
                <strong>{title}</strong>
                <span className="path" title={folders[slot] ?? undefined}>
                  {folders[slot] ?? hint}
                </span>
              </span>
              <ChevronRight size={18} />
            </button>
          ))}
          {resultText !== null && (
            <div className="success-box" role="status">
              <Check size={17} />
              <span>{resultText}</span>
            </div>
          )}
          {errorText !== null && (
            <div className="error-box" role="alert">
              <Info size={17} />
              <span>{errorText}</span>
            </div>
          )}
        </div>
        <footer className="panel-footer">
          <button type="button" className="secondary" onClick={close}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={running || !ready} onClick={() => void runBatch()}>
            {running ? (
              <>
                <Spinner />
                Processing…
              </>
            ) : (
              <>
                <Images size={17} />
                Process folder
              </>
            )}
          </button>
        </footer>
      </div>
    </div>
  );
}
