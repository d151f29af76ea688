import { Sparkles } from 'lucide-react';
import type { ReactNode } from 'react';
import type { ModeResult } from '../lib/history';

interface Props {
  inputUrl: string;
  result: ModeResult | null;
  dividerPercent: number;
  onDivider: (percent: number) => void;
  /** Shown in the middle of the card while there is no result. */
  placeholder: ReactNode;
}

/** The input image with the result laid over it right of a movable divider. */
export function ComparisonCard({ inputUrl, result, dividerPercent, onDivider, placeholder }: Props) {
  return (
    <div className={result ? 'comparison-card has-result' : 'comparison-card'}>
      <div className="comparison-layer">
        <img src={inputUrl} alt="Original" />
      </div>
      {result ? (
        <>
          <div className="comparison-layer result-layer" style={{ clipPath: `inset(0 0 0 ${dividerPercent}%)` }}>
            <div className="checker-fill" />
            <img src={result.url} alt="Background removed" />
          </div>
          <span className="comparison-label left">Original</span>
          <span className="comparison-label right">Removed</span>
          <div className="curtain-line" style={{ left: `${dividerPercent}%` }}>
            <span className="curtain-handle">↔</span>
          </div>
          <input
            className="curtain-range"
            type="range"
            min={0}
            max={100}
            step={1}
            value={dividerPercent}
            aria-label="Compare original and removed background"
            onChange={(event) => onDivider(Number(event.target.value))}
          />
        </>
      ) : (
        <div className="preview-placeholder">
          <Sparkles size={28} />
          {placeholder}
        </div>
      )}
    </div>
  );
}
