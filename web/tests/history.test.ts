import { describe, expect, test } from 'vitest';
import { HISTORY_LIMIT } from '../src/lib/history';
import * as page from '../src/lib/pageState';
import { DEFAULT_SETTINGS } from '../src/lib/settings';

const result = (name: string) => ({ url: `blob:${name}`, bytes: new Uint8Array([1]) });
const start = () =>
  page.loadInput(page.initialPageState({ ...DEFAULT_SETTINGS }), 'blob:input', new File([], 'a.png'), 'a.png');

describe('history limits', () => {
  test('a 31st step drops the oldest entry; redo keeps at most 30 as well', () => {
    let s = start();
    for (let i = 0; i < HISTORY_LIMIT + 1; i++) s = page.addResult(s, 'general', result(String(i)));
    expect(s.undoStack).toHaveLength(HISTORY_LIMIT);
    // The oldest kept entry is the state after the first result: the empty start is gone.
    expect(s.undoStack[0].results.general?.url).toBe('blob:0');

    for (let i = 0; i < HISTORY_LIMIT + 5; i++) s = page.undo(s);
    expect(s.undoStack).toHaveLength(0);
    expect(s.redoStack).toHaveLength(HISTORY_LIMIT);
    expect(s.results.general?.url).toBe('blob:0');

    for (let i = 0; i < HISTORY_LIMIT + 5; i++) s = page.redo(s);
    expect(s.results.general?.url).toBe(`blob:${HISTORY_LIMIT}`);
    expect(s.redoStack).toHaveLength(0);
  });

  test('a new step after undo forgets the redo stack', () => {
    let s = page.addResult(start(), 'general', result('g1'));
    s = page.undo(s);
    expect(s.redoStack).toHaveLength(1);
    s = page.switchMode(s, 'logo');
    expect(s.redoStack).toHaveLength(0);
    expect(page.redo(s)).toBe(s);
  });
});

describe('undo and redo across mode switches', () => {
  test('results of every mode stay, and each switch is a step', () => {
    let s = page.addResult(start(), 'general', result('g'));
    s = page.switchMode(s, 'logo');
    expect(page.derived(s).currentResult).toBeNull();
    s = page.addResult(s, 'logo', result('l'));
    s = page.switchMode(s, 'general');
    // Back in general, its result shows at once.
    expect(page.derived(s).currentResult?.url).toBe('blob:g');

    s = page.undo(s);
    expect(s.settings.removalMode).toBe('logo');
    expect(page.derived(s).currentResult?.url).toBe('blob:l');
    s = page.undo(s);
    expect(s.settings.removalMode).toBe('logo');
    expect(page.derived(s).currentResult).toBeNull();
    s = page.undo(s);
    expect(s.settings.removalMode).toBe('general');
    expect(page.derived(s).currentResult?.url).toBe('blob:g');

    s = page.redo(page.redo(page.redo(s)));
    expect(s.settings.removalMode).toBe('general');
    expect(s.results).toEqual({ general: result('g'), logo: result('l') });
  });

  test('three switches undone three times return to the first mode', () => {
    let s = page.addResult(start(), 'general', result('g'));
    for (const mode of ['logo', 'portrait', 'general', 'logo'] as const) s = page.switchMode(s, mode);
    s = page.undo(page.undo(page.undo(page.undo(s))));
    expect(s.settings.removalMode).toBe('general');
    expect(page.derived(s).currentResult?.url).toBe('blob:g');
  });

  test('switch, undo and redo clear the messages and centre the divider; a result keeps the notice', () => {
    const busy = { ...page.addResult(start(), 'general', result('g')), noticeText: 'Saved to /x', dividerPercent: 20 };
    expect(page.addResult(busy, 'general', result('g2')).noticeText).toBe('Saved to /x');
    for (const next of [page.switchMode(busy, 'logo'), page.undo(busy)]) {
      expect(next).toMatchObject({ noticeText: null, errorText: null, dividerPercent: 50 });
    }
  });

  test('nothing moves while processing or when the mode is already current', () => {
    const s = page.switchMode(page.addResult(start(), 'general', result('g')), 'logo');
    const processing = { ...s, processing: true };
    expect(page.switchMode(processing, 'general')).toBe(processing);
    expect(page.undo(processing)).toBe(processing);
    expect(page.redo({ ...page.undo(s), processing: true }).settings.removalMode).toBe('general');
    expect(page.switchMode(s, 'logo')).toBe(s);
  });

  test('a new image clears results and both stacks', () => {
    let s = page.addResult(start(), 'general', result('g'));
    s = page.undo(page.switchMode(s, 'logo'));
    s = page.loadInput({ ...s, errorText: 'x', noticeText: 'y' }, 'blob:new', new File([], 'b.png'), 'b.png');
    expect(s).toMatchObject({ results: {}, undoStack: [], redoStack: [], errorText: null, noticeText: null });
  });
});
