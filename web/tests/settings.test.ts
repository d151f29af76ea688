import { describe, expect, test } from 'vitest';
import { DEFAULT_SETTINGS, parseSettings, serializeSettings } from '../src/lib/settings';

const DEFAULT_TEXT =
  '{"quality":"fast","removalMode":"general","outputFolder":null,"preserveMetadata":false,"autoSave":false,"edgeRefinement":true}';

describe('parseSettings', () => {
  test.each([
    ['nothing stored', null, DEFAULT_SETTINGS],
    ['empty text', '', DEFAULT_SETTINGS],
    ['text that is not JSON', '{quality: max', DEFAULT_SETTINGS],
    ['JSON that is not an object', '[1,2]', DEFAULT_SETTINGS],
    ['JSON null', 'null', DEFAULT_SETTINGS],
    ['only quality', '{"quality":"max"}', { ...DEFAULT_SETTINGS, quality: 'max' }],
    [
      'every key changed',
      '{"quality":"balanced","removalMode":"logo","outputFolder":"/tmp/out","preserveMetadata":true,"autoSave":true,"edgeRefinement":false}',
      {
        quality: 'balanced',
        removalMode: 'logo',
        outputFolder: '/tmp/out',
        preserveMetadata: true,
        autoSave: true,
        edgeRefinement: false,
      },
    ],
    ['an unknown quality and mode', '{"quality":"ultra","removalMode":"sky"}', DEFAULT_SETTINGS],
    ['a flag stored as text', '{"edgeRefinement":"false","autoSave":1}', DEFAULT_SETTINGS],
    ['a further key', '{"theme":"dark","quality":"max"}', { ...DEFAULT_SETTINGS, quality: 'max', theme: 'dark' }],
  ])('%s', (_name, text, expected) => {
    expect(parseSettings(text)).toEqual(expected);
  });
});

describe('serializeSettings', () => {
  test('defaults are written compactly in the fixed key order', () => {
    expect(serializeSettings({ ...DEFAULT_SETTINGS })).toBe(DEFAULT_TEXT);
  });

  test('further keys follow the known ones, whatever order they were read in', () => {
    const read = parseSettings('{"theme":"dark","edgeRefinement":false,"zoom":{"level":2},"quality":"max"}');
    expect(serializeSettings(read)).toBe(
      '{"quality":"max","removalMode":"general","outputFolder":null,"preserveMetadata":false,"autoSave":false,' +
        '"edgeRefinement":false,"theme":"dark","zoom":{"level":2}}',
    );
  });

  test('further keys named like Object members are kept as plain keys', () => {
    const text = '{"valueOf":1,"hasOwnProperty":"x","__proto__":{"a":1},"constructor":true,"quality":"max"}';
    const read = parseSettings(text);
    expect(read.quality).toBe('max');
    expect(Object.getPrototypeOf(read)).toBe(Object.prototype);
    expect(serializeSettings(read)).toBe(
      '{"quality":"max","removalMode":"general","outputFolder":null,"preserveMetadata":false,"autoSave":false,' +
        '"edgeRefinement":true,"valueOf":1,"hasOwnProperty":"x","__proto__":{"a":1},"constructor":true}',
    );
    expect(serializeSettings({ ...read, autoSave: true })).toContain('"__proto__":{"a":1}');
  });

  test('what is written reads back to the same record', () => {
    const settings = { ...DEFAULT_SETTINGS, removalMode: 'portrait' as const, outputFolder: 'C:\\out "x"', extra: [1] };
    expect(parseSettings(serializeSettings(settings))).toEqual(settings);
  });
});
