import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');

// The page's brand icon is a copy of the application icon; keep the two the same file.
test.skipIf(!existsSync(join(web, '..', 'icons', 'morla-icon.png')))('the page icon matches the application icon', () => {
  const page = readFileSync(join(web, 'public', 'morla-icon.png'));
  const app = readFileSync(join(web, '..', 'icons', 'morla-icon.png'));
  expect(page.equals(app)).toBe(true);
});

// The content policy admits no inline script: the document may only load the bundle.
test('the page document has no inline script and mounts into #root', () => {
  const html = readFileSync(join(web, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  expect(scripts).toHaveLength(1);
  expect(scripts[0][1]).toContain('type="module"');
  expect(scripts[0][1]).toContain('src=');
  expect(scripts[0][2].trim()).toBe('');
  expect(html).toContain('<div id="root"></div>');
  expect(html).toContain('<title>Morla Background Removal</title>');
});
