import type { DragEvent } from 'react';
import { ImagePlus, Upload } from 'lucide-react';

interface Props {
  dragging: boolean;
  setDragging: (dragging: boolean) => void;
  onFile: (file: File | undefined) => void;
  onChoose: () => void;
}

/** The empty state: choose, paste or drop an image. */
export function DropZone({ dragging, setDragging, onFile, onChoose }: Props) {
  const over = (event: DragEvent) => {
    event.preventDefault();
    setDragging(true);
  };
  return (
    <section
      className={dragging ? 'drop-zone dragging' : 'drop-zone'}
      data-testid="drop-zone"
      onDragEnter={over}
      onDragOver={over}
      onDragLeave={(event) => {
        // Moving between the zone's own children is not leaving it.
        const to = event.relatedTarget;
        if (!(to instanceof Node && event.currentTarget.contains(to))) setDragging(false);
      }}
      onDrop={(event) => {
        event.preventDefault();
        setDragging(false);
        onFile(event.dataTransfer?.files?.[0]);
      }}
    >
      <div className="drop-picture">
        <ImagePlus size={42} strokeWidth={1.5} />
      </div>
      <h1>Remove any background</h1>
      <p>Drop an image here, paste with ⌘V / Ctrl+V, or choose a file.</p>
      <button type="button" className="primary" onClick={onChoose}>
        <Upload size={18} />
        Choose image
      </button>
      <small>PNG, JPG, WEBP or HEIC · Up to 100 MB</small>
    </section>
  );
}
