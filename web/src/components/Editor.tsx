import { Check, ChevronRight, Download, Info, Redo2, Sparkles, Undo2, X } from 'lucide-react';
import { REMOVAL_MODES, type ModelId, type RemovalMode } from '../lib/catalog';
import { derived, type PageState } from '../lib/pageState';
import { ComparisonCard } from './ComparisonCard';
import { Spinner } from './Spinner';

interface Props {
  state: PageState;
  onUndo: () => void;
  onRedo: () => void;
  onRemove: () => void;
  onSwitchMode: (mode: RemovalMode) => void;
  onInstallModel: (id: ModelId) => void;
  onRemoveBackground: () => void;
  onSave: () => void;
  onDivider: (percent: number) => void;
}

/** The workspace for one loaded image. */
export function Editor(props: Props) {
  const { state } = props;
  const { activeMode, activeModel, faceModel, currentResult } = derived(state);
  const busy = state.processing || state.installingModel !== null;
  const mode = state.settings.removalMode;

  const runAction = () => {
    if (activeModel.installed) props.onRemoveBackground();
    else props.onInstallModel(activeModel.id);
  };

  const chooseMode = (id: RemovalMode) => {
    if (id === 'portrait' && !faceModel.installed) props.onInstallModel('portrait');
    else props.onSwitchMode(id);
  };

  return (
    <section className="editor">
      <div className="editor-top">
        <div className="editor-title">
          <h2>{state.fileName}</h2>
          <p>
            {activeMode.name} · {activeModel.name} · Original resolution
          </p>
        </div>
        <div className="editor-tools">
          <div className="history-actions" role="group" aria-label="Edit history">
            <button
              type="button"
              aria-label="Undo"
              title="Undo (⌘Z / Ctrl+Z)"
              disabled={state.processing || state.undoStack.length === 0}
              onClick={props.onUndo}
            >
              <Undo2 size={18} />
            </button>
            <button
              type="button"
              aria-label="Redo"
              title="Redo (⌘⇧Z / Ctrl+Shift+Z)"
              disabled={state.processing || state.redoStack.length === 0}
              onClick={props.onRedo}
            >
              <Redo2 size={18} />
            </button>
          </div>
          <button type="button" className="secondary" onClick={props.onRemove}>
            <X size={16} />
            Remove
          </button>
        </div>
      </div>

      <div className="mode-switch" role="group" aria-label="Removal type">
        {REMOVAL_MODES.map((entry) => {
          const Icon = entry.icon;
          const selected = entry.id === mode;
          return (
            <button
              key={entry.id}
              type="button"
              className={selected ? 'selected' : undefined}
              aria-pressed={selected}
              disabled={busy}
              onClick={() => chooseMode(entry.id)}
            >
              <Icon size={16} />
              {entry.shortName}
              {entry.id === 'portrait' && !faceModel.installed && (
                <span className="tag">{state.installingModel === 'portrait' ? 'Downloading…' : 'Download pack'}</span>
              )}
            </button>
          );
        })}
      </div>

      <ComparisonCard
        inputUrl={state.inputUrl ?? ''}
        result={currentResult}
        dividerPercent={state.dividerPercent}
        onDivider={props.onDivider}
        placeholder={
          <>
            <p>{state.processing ? 'Removing background…' : `${activeMode.name} is ready`}</p>
            <button type="button" className="primary small" disabled={busy} onClick={runAction}>
              {state.processing ? (
                <Spinner />
              ) : activeModel.installed ? (
                <Sparkles size={16} />
              ) : (
                <Download size={16} />
              )}{' '}
              {state.processing
                ? 'Processing'
                : activeModel.installed
                  ? 'Remove background'
                  : `Download ${activeModel.name}`}
            </button>
          </>
        }
      />

      {state.errorText !== null && (
        <div className="error-box" role="alert">
          <Info size={17} />
          <span>{state.errorText}</span>
        </div>
      )}
      {state.noticeText !== null && (
        <div className="success-box" role="status">
          <Check size={17} />
          <span>{state.noticeText}</span>
        </div>
      )}

      <div className="action-bar">
        <div className="action-text">
          <strong>{activeMode.name}</strong>
          <span>{activeMode.description}</span>
        </div>
        {currentResult ? (
          <button type="button" className="primary" onClick={props.onSave}>
            <Download size={18} />
            Save PNG
          </button>
        ) : (
          <button type="button" className="primary" disabled={busy} onClick={runAction}>
            {state.processing
              ? 'Processing…'
              : activeModel.installed
                ? 'Remove background'
                : `Download ${activeModel.name}`}
            <ChevronRight size={18} />
          </button>
        )}
      </div>
    </section>
  );
}
