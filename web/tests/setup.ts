import { configure } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';

// On a loaded machine a render can take longer than testing-library's default second to show
// what a test waits for. A wait ends as soon as its condition holds, so the longer ceiling costs
// nothing when all is well and only a real failure waits it out.
configure({ asyncUtilTimeout: 10000 });

// jsdom has no object URLs; hand out unique blob addresses and remember which were revoked.
export const objectUrls = { made: [] as string[], revoked: new Set<string>() };
let next = 0;
URL.createObjectURL = () => {
  const url = `blob:test/${++next}`;
  objectUrls.made.push(url);
  return url;
};
URL.revokeObjectURL = (url: string) => {
  objectUrls.revoked.add(url);
};

beforeEach(() => {
  window.localStorage.clear();
  objectUrls.made.length = 0;
  objectUrls.revoked.clear();
});

afterEach(() => {
  delete window.__MORLA__;
});
