interface Props {
  label: string;
  value: boolean;
  onChange: (value: boolean) => void;
}

/** A settings row with an on/off switch; a click hands over the negated value. */
export function ToggleRow({ label, value, onChange }: Props) {
  return (
    <button type="button" className="toggle-row" role="switch" aria-checked={value} onClick={() => onChange(!value)}>
      <span>{label}</span>
      <span className={value ? 'toggle on' : 'toggle'}>
        <span className="knob" />
      </span>
    </button>
  );
}
