import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, test } from 'vitest';
import { AppShell } from '../src/AppShell';
import { SETTINGS_KEY } from '../src/lib/settings';
import { deferred, installBridge, type Handler } from './bridge';

const stored = () => JSON.parse(window.localStorage.getItem(SETTINGS_KEY) ?? 'null');

async function startWith(handlers: Record<string, Handler>) {
  const bridge = installBridge(handlers);
  const view = render(<AppShell />);
  await act(async () => {}); // let get_models answer
  return { bridge, view };
}

function openSettings() {
  fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
  return screen.getByRole('dialog', { name: 'Settings' });
}

const option = (drawer: HTMLElement, name: RegExp) => within(drawer).getByRole('button', { name });

describe('settings drawer', () => {
  test('downloading Balanced blocks every choice, then selects it as Ready', async () => {
    const pending = deferred();
    const { bridge } = await startWith({ get_models: () => [], install_model: () => pending.promise });
    const drawer = openSettings();
    fireEvent.click(option(drawer, /^Balanced/));
    expect(bridge.of('install_model')[0].args).toEqual({ quality: 'balanced' });

    expect(option(drawer, /^Balanced/).textContent).toContain('Downloading');
    for (const name of [/^Fast/, /^Max Quality/, /^General Background/, /^Logo & Graphics/, /^Face Cutout/]) {
      expect(option(drawer, name).hasAttribute('disabled')).toBe(true);
    }
    await act(async () => pending.resolve({ id: 'balanced', installed: true }));
    expect(option(drawer, /^Balanced/).getAttribute('aria-pressed')).toBe('true');
    expect(option(drawer, /^Balanced/).textContent).toContain('Ready');
    expect(stored().quality).toBe('balanced');
    expect(bridge.of('get_models')).toHaveLength(1);
  });

  test('Face Cutout downloads first and becomes the mode only on success; quality is kept for later', async () => {
    const pending = deferred();
    window.localStorage.setItem(SETTINGS_KEY, '{"quality":"max"}');
    await startWith({ get_models: () => [{ id: 'max', installed: true }], install_model: () => pending.promise });
    const drawer = openSettings();
    fireEvent.click(option(drawer, /^Face Cutout/));
    expect(option(drawer, /^Face Cutout/).textContent).toContain('Downloading…');
    expect(stored().removalMode).toBe('general');
    await act(async () => pending.resolve({ id: 'portrait', installed: true }));

    expect(stored().removalMode).toBe('portrait');
    expect(option(drawer, /^Max Quality/).hasAttribute('disabled')).toBe(true);
    expect(within(drawer).getByText(/Face Cutout keeps facial features/)).toBeTruthy();
    expect(screen.getByRole('button', { name: /Face · Face Cutout/ })).toBeTruthy();

    fireEvent.click(option(drawer, /^General Background/));
    expect(option(drawer, /^Max Quality/).getAttribute('aria-pressed')).toBe('true');
    expect(within(drawer).queryByText(/Face Cutout keeps facial features/)).toBeNull();
  });

  test('toggles are stored at once and survive a restart; the output folder row is informational', async () => {
    const { view } = await startWith({ get_models: () => [] });
    let drawer = openSettings();
    expect(within(drawer).getByText('Ask every time')).toBeTruthy();
    fireEvent.click(within(drawer).getByRole('switch', { name: 'Recover fine details and thin edges' }));
    fireEvent.click(within(drawer).getByRole('switch', { name: 'Save automatically after processing' }));
    expect(stored()).toMatchObject({ edgeRefinement: false, autoSave: true });

    view.unmount();
    render(<AppShell />);
    drawer = openSettings();
    expect(within(drawer).getByRole('switch', { name: 'Recover fine details and thin edges' }).getAttribute('aria-checked')).toBe('false');
    expect(within(drawer).getByRole('switch', { name: 'Save automatically after processing' }).querySelector('.toggle.on')).toBeTruthy();
  });

  test('Done and a press on the overlay close it; a press inside does not', async () => {
    await startWith({ get_models: () => [] });
    let drawer = openSettings();
    fireEvent.mouseDown(drawer);
    expect(screen.queryByRole('dialog')).toBeTruthy();
    fireEvent.mouseDown(drawer.parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
    drawer = openSettings();
    fireEvent.click(within(drawer).getByRole('button', { name: 'Done' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('bulk dialog', () => {
  function openBulk() {
    fireEvent.click(screen.getByRole('button', { name: /Bulk removal/ }));
    return screen.getByRole('dialog', { name: 'Bulk background removal' });
  }
  const processButton = (dialog: HTMLElement) => within(dialog).getByRole('button', { name: /Process folder|Processing…/ });

  test('a cancelled picker leaves the run disabled; two folders run with the current settings', async () => {
    const answers: unknown[] = ['/photos/in', null, '/photos/out'];
    const pending = deferred();
    const { bridge } = await startWith({
      get_models: () => [],
      'plugin:dialog|open': () => answers.shift(),
      batch_process: () => pending.promise,
    });
    const dialog = openBulk();
    expect(within(dialog).getByText('General Background · Fast')).toBeTruthy();

    fireEvent.click(within(dialog).getByRole('button', { name: /Input folder/ }));
    await within(dialog).findByText('/photos/in');
    fireEvent.click(within(dialog).getByRole('button', { name: /Output folder/ }));
    await act(async () => {});
    expect(within(dialog).getByText('Choose where transparent PNG files will be saved')).toBeTruthy();
    expect(processButton(dialog).hasAttribute('disabled')).toBe(true);

    fireEvent.click(within(dialog).getByRole('button', { name: /Output folder/ }));
    await within(dialog).findByText('/photos/out');
    expect(bridge.of('plugin:dialog|open')[0].args).toEqual({ options: { directory: true, multiple: false } });

    fireEvent.click(processButton(dialog));
    expect(processButton(dialog).textContent).toBe('Processing…');
    expect(processButton(dialog).hasAttribute('disabled')).toBe(true);
    expect(bridge.of('batch_process')[0].args).toEqual({
      inputDirectory: '/photos/in',
      outputDirectory: '/photos/out',
      quality: 'fast',
      removalMode: 'general',
      refineEdges: true,
    });
    await act(async () =>
      pending.resolve({ processed: 5, failed: ['/photos/in/a.png: x', '/photos/in/b.png: y'], outputDirectory: '/photos/out' }),
    );
    expect(within(dialog).getByRole('status').textContent).toBe('Completed 5 images. Saved to /photos/out · 2 failed');
  });

  test('a failed run shows its text in the dialog, not in the editor', async () => {
    await startWith({
      get_models: () => [],
      'plugin:dialog|open': () => '/d',
      batch_process: () => {
        throw 'The selected input folder does not exist';
      },
    });
    const dialog = openBulk();
    fireEvent.click(within(dialog).getByRole('button', { name: /Input folder/ }));
    fireEvent.click(within(dialog).getByRole('button', { name: /Output folder/ }));
    await act(async () => {});
    fireEvent.click(processButton(dialog));
    expect((await within(dialog).findByRole('alert')).textContent).toBe('The selected input folder does not exist');
    expect(processButton(dialog).hasAttribute('disabled')).toBe(false);
  });

  test('a missing model blocks the run and says where to get it; closing forgets the folders', async () => {
    window.localStorage.setItem(SETTINGS_KEY, '{"quality":"max"}');
    await startWith({ get_models: () => [], 'plugin:dialog|open': () => '/d' });
    let dialog = openBulk();
    expect(within(dialog).getByText('Download this quality mode in Settings first')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: /Input folder/ }));
    fireEvent.click(within(dialog).getByRole('button', { name: /Output folder/ }));
    await act(async () => {});
    expect(processButton(dialog).hasAttribute('disabled')).toBe(true);

    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    dialog = openBulk();
    expect(within(dialog).queryByText('/d')).toBeNull();
  });
});

test('a download that fails before any image is loaded shows its text under the drop zone until an image comes', async () => {
  await startWith({
    get_models: () => [],
    install_model: () => {
      throw 'Download failed: network unreachable';
    },
  });
  fireEvent.click(screen.getByRole('button', { name: /General/, expanded: false }));
  fireEvent.click(screen.getByRole('menuitem', { name: /Face Cutout/ }));
  expect((await screen.findByRole('alert')).textContent).toBe('Download failed: network unreachable');
  expect(screen.getByTestId('drop-zone')).toBeTruthy();
  fireEvent.change(screen.getByTestId('file-input'), { target: { files: [new File(['x'], 'a.png', { type: 'image/png' })] } });
  await screen.findByRole('heading', { name: 'a.png' });
  expect(screen.queryByRole('alert')).toBeNull();
});
