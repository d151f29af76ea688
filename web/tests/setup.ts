import { afterEach, beforeEach } from 'vitest';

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
