import { describe, expect, test } from 'vitest';
import { MODELS, mergeInstalled } from '../src/lib/catalog';
import { batchResultText, defaultSaveName, pastedImageName, saveFlags } from '../src/lib/naming';

test.each([
  ['photo.final.jpg', 'photo.final-no-background.png'],
  ['scan', 'scan-no-background.png'],
  ['pasted-image-1765950000000.png', 'pasted-image-1765950000000-no-background.png'],
  ['archive.tar.gz', 'archive.tar-no-background.png'],
  ['trailing.', 'trailing.-no-background.png'],
  ['Été 2024.WEBP', 'Été 2024-no-background.png'],
])('default save name of %s', (name, expected) => {
  expect(defaultSaveName(name)).toBe(expected);
});

test('pasted images are named after the paste time in milliseconds', () => {
  expect(pastedImageName(1765950000123)).toBe('pasted-image-1765950000123.png');
});

test.each([
  ['general', false, false],
  ['logo', false, true],
  ['portrait', true, true],
] as const)('save flags in mode %s', (mode, trimTransparent, upscaleForPrint) => {
  expect(saveFlags(mode)).toEqual({ trimTransparent, upscaleForPrint });
});

test.each([
  [1, 0, 'Completed 1 image. Saved to /out'],
  [2, 0, 'Completed 2 images. Saved to /out'],
  [0, 0, 'Completed 0 images. Saved to /out'],
  [5, 2, 'Completed 5 images. Saved to /out · 2 failed'],
])('batch result with %i written and %i failed', (processed, failures, text) => {
  const failed = Array.from({ length: failures }, (_, i) => `/in/${i}.png: Cannot read image`);
  expect(batchResultText({ processed, failed, outputDirectory: '/out' })).toBe(text);
});

describe('mergeInstalled', () => {
  const installed = (list: ReturnType<typeof mergeInstalled>) => list.map((m) => [m.id, m.installed]);

  test('flags come from the answer; unknown ids, names and missing entries are ignored', () => {
    const answer = [
      { id: 'fast', displayName: 'X', installed: false },
      { id: 'max', installed: true },
      { id: 'logo', installed: true },
    ];
    const merged = mergeInstalled(MODELS, answer);
    expect(installed(merged)).toEqual([
      ['fast', false],
      ['balanced', false],
      ['max', true],
      ['portrait', false],
    ]);
    expect(merged.map((m) => m.name)).toEqual(['Fast', 'Balanced', 'Max Quality', 'Face Cutout']);
  });

  test.each([[null], ['oops'], [[null, 3, { id: 'max', installed: 'yes' }]]])('a malformed answer %j changes nothing', (answer) => {
    expect(mergeInstalled(MODELS, answer)).toEqual(MODELS);
  });
});
