import { Check, ChevronRight, Download, FolderOpen, Info, ScanFace, X } from 'lucide-react';
import { REMOVAL_MODES, type ModelId, type RemovalMode, type UiModelEntry } from '../lib/catalog';
import type { UiSettings } from '../lib/settings';
import { Spinner } from './Spinner';
import { ToggleRow } from './ToggleRow';

interface Props {
  settings: UiSettings;
  models: UiModelEntry[];
  installingModel: ModelId | null;
  installModel: (id: ModelId) => void;
  switchMode: (mode: RemovalMode) => void;
  setSettings: (settings: UiSettings) => void;
  close: () => void;
}

/** The settings drawer: removal type, quality and downloads, export preferences. */
export function SettingsPanel({ settings, models, installingModel, installModel, switchMode, setSettings, close }: Props) {
  const faceModel = models.find((m) => m.id === 'portrait');
  const faceMode = settings.removalMode === 'portrait';
  const installing = installingModel !== null;

  return (
    <div
      className="overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <aside className="settings-panel" role="dialog" aria-label="Settings">
        <header className="panel-header">
          <div>
            <h2>Settings</h2>
            <p>Processing and export preferences</p>
          </div>
          <button type="button" className="icon-button" aria-label="Close" onClick={close}>
            <X size={20} />
          </button>
        </header>

        <section className="panel-section">
          <h3>Removal type</h3>
          <p>Optimize the cutout for the subject in your image.</p>
          <div className="option-list">
            {REMOVAL_MODES.map((entry) => {
              const Icon = entry.icon;
              const selected = entry.id === settings.removalMode;
              const needsDownload = entry.id === 'portrait' && !faceModel?.installed;
              return (
                <button
                  key={entry.id}
                  type="button"
                  className={selected ? 'removal-option selected' : 'removal-option'}
                  aria-pressed={selected}
                  disabled={installing}
                  onClick={() => (needsDownload ? installModel('portrait') : switchMode(entry.id))}
                >
                  <Icon size={20} />
                  <span className="option-text">
                    <strong>{entry.name}</strong>
                    <span>{entry.description}</span>
                  </span>
                  {needsDownload ? (
                    <span className="option-state">{installingModel === 'portrait' ? 'Downloading…' : 'Download'}</span>
                  ) : (
                    selected && <Check size={17} />
                  )}
                </button>
              );
            })}
          </div>
        </section>

        <section className="panel-section">
          <h3>Removal quality</h3>
          <p>Choose the right balance of speed and detail.</p>
          <div className="option-list">
            {models
              .filter((m) => m.id !== 'portrait')
              .map((model) => {
                const selected = model.id === settings.quality;
                return (
                  <button
                    key={model.id}
                    type="button"
                    className={selected ? 'model-option selected' : 'model-option'}
                    aria-pressed={selected}
                    disabled={installing || faceMode}
                    onClick={() =>
                      model.installed ? setSettings({ ...settings, quality: model.id }) : installModel(model.id)
                    }
                  >
                    <span className={selected ? 'radio selected' : 'radio'}>{selected && <Check size={13} />}</span>
                    <span className="option-text">
                      <strong>{model.name}</strong>
                      <span>{model.description}</span>
                    </span>
                    <span className="option-state">
                      {installingModel === model.id ? (
                        <>
                          <Spinner dark />
                          Downloading
                        </>
                      ) : model.installed ? (
                        <>
                          <Check size={14} />
                          Ready
                        </>
                      ) : (
                        <>
                          <Download size={14} />
                          Download
                        </>
                      )}
                    </span>
                  </button>
                );
              })}
          </div>
          {faceMode && (
            <div className="info-box">
              <ScanFace size={16} />
              <span>
                Face Cutout keeps facial features, ears, hair, hats and glasses while removing the neck, clothing and
                background. The quality choice is remembered for General and Logo modes.
              </span>
            </div>
          )}
          <div className="info-box">
            <Info size={16} />
            <span>Quality packs are installed separately to keep the app lightweight. You only download the modes you use.</span>
          </div>
        </section>

        <section className="panel-section">
          <h3>Export</h3>
          <button type="button" className="folder-row">
            <FolderOpen size={18} />
            <span className="option-text">
              <strong>Output folder</strong>
              <span>{typeof settings.outputFolder === 'string' ? settings.outputFolder : 'Ask every time'}</span>
            </span>
            <ChevronRight size={17} />
          </button>
          <ToggleRow
            label="Save automatically after processing"
            value={settings.autoSave}
            onChange={(autoSave) => setSettings({ ...settings, autoSave })}
          />
          <ToggleRow
            label="Recover fine details and thin edges"
            value={settings.edgeRefinement}
            onChange={(edgeRefinement) => setSettings({ ...settings, edgeRefinement })}
          />
        </section>

        <footer className="panel-footer">
          <button type="button" className="primary" onClick={close}>
            Done
          </button>
        </footer>
      </aside>
    </div>
  );
}
