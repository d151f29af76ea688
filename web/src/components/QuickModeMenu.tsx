import { useEffect, useRef } from 'react';
import { Check, ChevronDown } from 'lucide-react';
import { REMOVAL_MODES, modeEntry, type ModelId, type RemovalMode } from '../lib/catalog';

interface Props {
  open: boolean;
  setOpen: (open: boolean) => void;
  mode: RemovalMode;
  faceInstalled: boolean;
  installingModel: ModelId | null;
  processing: boolean;
  onChoose: (mode: RemovalMode) => void;
}

/** The header's mode button and its drop-down menu of removal modes. */
export function QuickModeMenu({ open, setOpen, mode, faceInstalled, installingModel, processing, onChoose }: Props) {
  const container = useRef<HTMLDivElement>(null);
  const current = modeEntry(mode);
  const CurrentIcon = current.icon;

  // A press anywhere outside the button and its menu closes the menu.
  useEffect(() => {
    if (!open) return;
    const onPointer = (event: Event) => {
      if (container.current && event.target instanceof Node && container.current.contains(event.target)) return;
      setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('mousedown', onPointer);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('mousedown', onPointer);
    };
  }, [open, setOpen]);

  const disabled = installingModel !== null || processing;

  return (
    <div className="quick-mode" ref={container}>
      <button
        type="button"
        className="quick-mode-button"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <CurrentIcon size={17} /> {current.shortName}
        <ChevronDown size={15} />
      </button>
      {open && (
        <div className="quick-mode-menu" role="menu">
          {REMOVAL_MODES.map((entry) => {
            const Icon = entry.icon;
            const selected = entry.id === mode;
            const needsDownload = entry.id === 'portrait' && !faceInstalled;
            return (
              <button
                key={entry.id}
                type="button"
                role="menuitem"
                className={selected ? 'quick-mode-item selected' : 'quick-mode-item'}
                aria-current={selected ? 'true' : undefined}
                disabled={disabled}
                onClick={() => {
                  setOpen(false);
                  onChoose(entry.id);
                }}
              >
                <Icon size={18} />
                <span className="quick-mode-text">
                  <strong>{entry.name}</strong>
                  <span>{entry.description}</span>
                </span>
                {needsDownload ? (
                  <span className="tag">{installingModel === 'portrait' ? 'Downloading…' : 'Download'}</span>
                ) : (
                  selected && <Check size={16} />
                )}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
