import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, test, vi } from 'vitest';
import { AppShell } from '../src/AppShell';
import { SETTINGS_KEY } from '../src/lib/settings';
import { deferred, imageFile, installBridge, PNG_BYTES, type Handler } from './bridge';
import { objectUrls } from './setup';

const ALL_INSTALLED = ['fast', 'balanced', 'max', 'portrait', 'logo'].map((id) => ({ id, installed: true }));

function start(handlers: Record<string, Handler> = {}) {
  const bridge = installBridge({ get_models: () => ALL_INSTALLED, process_image: () => PNG_BYTES, ...handlers });
  const view = render(<AppShell />);
  return { bridge, view };
}

async function loadImage(file = imageFile('photo.final.jpg', 'image/jpeg')) {
  fireEvent.change(screen.getByTestId('file-input'), { target: { files: [file] } });
  await screen.findByRole('heading', { name: file.name });
}

const modeButton = (name: string) => within(screen.getByRole('group', { name: 'Removal type' })).getByRole('button', { name: new RegExp(name) });

async function removeBackground() {
  fireEvent.click(screen.getAllByRole('button', { name: /Remove background/ })[0]);
  await screen.findByRole('img', { name: 'Background removed' });
}

const stored = () => JSON.parse(window.localStorage.getItem(SETTINGS_KEY) ?? 'null');

describe('page start', () => {
  test('empty storage: General with Fast, and the default record is stored at once', async () => {
    start();
    expect(screen.getByRole('heading', { name: 'Remove any background' })).toBeTruthy();
    expect(screen.getByRole('button', { name: /General · Fast/ })).toBeTruthy();
    expect(window.localStorage.getItem(SETTINGS_KEY)).toBe(
      '{"quality":"fast","removalMode":"general","outputFolder":null,"preserveMetadata":false,"autoSave":false,"edgeRefinement":true}',
    );
  });

  test.each([
    ['{"quality":"max"}', 'max', /General · Max Quality/],
    ['not json at all', 'fast', /General · Fast/],
  ])('stored %s is merged and written back in full', (text, quality, footer) => {
    window.localStorage.setItem(SETTINGS_KEY, text);
    start();
    expect(screen.getByRole('button', { name: footer })).toBeTruthy();
    expect(stored()).toEqual({
      quality,
      removalMode: 'general',
      outputFolder: null,
      preserveMetadata: false,
      autoSave: false,
      edgeRefinement: true,
    });
  });

  test('get_models decides the installed flags; its failure keeps the built-in ones', async () => {
    start({ get_models: () => [{ id: 'fast', installed: false }] });
    await loadImage();
    await screen.findAllByRole('button', { name: /Download Fast/ });
    expect(screen.getByRole('button', { name: /Download pack/ })).toBeTruthy();
  });

  test('a failing get_models leaves Fast usable and the face model missing', async () => {
    start({
      get_models: () => {
        throw 'boom';
      },
    });
    await loadImage();
    expect(screen.getAllByRole('button', { name: /Remove background/ }).length).toBeGreaterThan(0);
    expect(modeButton('Face').textContent).toContain('Download pack');
  });
});

describe('single image', () => {
  test('loading ignores files that are not images and keeps the first of several', async () => {
    start();
    fireEvent.change(screen.getByTestId('file-input'), { target: { files: [new File(['x'], 'notes.txt', { type: 'text/plain' })] } });
    expect(screen.getByRole('heading', { name: 'Remove any background' })).toBeTruthy();

    const zone = screen.getByTestId('drop-zone');
    fireEvent.dragOver(zone, { dataTransfer: { files: [] } });
    expect(zone.className).toContain('dragging');
    fireEvent.drop(zone, { dataTransfer: { files: [imageFile('first.png'), imageFile('second.png')] } });
    await screen.findByRole('heading', { name: 'first.png' });
  });

  test('process sends the file bytes and settings, then compares and saves', async () => {
    const { bridge } = start({
      'plugin:dialog|save': () => '/home/me/out.png',
      save_output: (args) => args.path,
    });
    await loadImage(imageFile('photo.final.jpg', 'image/jpeg', [9, 8, 7]));
    expect(screen.getByText('General Background · Fast · Original resolution')).toBeTruthy();
    await removeBackground();

    expect(bridge.of('process_image').map((c) => c.args)).toEqual([
      { bytes: [9, 8, 7], quality: 'fast', removalMode: 'general', refineEdges: true },
    ]);
    const range = screen.getByRole('slider', { name: 'Compare original and removed background' });
    fireEvent.change(range, { target: { value: '30' } });
    expect((range as HTMLInputElement).value).toBe('30');

    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    await screen.findByText('Saved to /home/me/out.png');
    expect(bridge.of('plugin:dialog|save')[0].args).toEqual({
      options: { defaultPath: 'photo.final-no-background.png', filters: [{ name: 'PNG image', extensions: ['png'] }] },
    });
    expect(Object.isFrozen(bridge.of('plugin:dialog|save')[0].args.options)).toBe(true);
    expect(bridge.of('save_output')[0].args).toEqual({
      path: '/home/me/out.png',
      bytes: PNG_BYTES,
      trimTransparent: false,
      upscaleForPrint: false,
    });
  });

  test.each([
    ['Logo', false, true],
    ['Face', true, true],
  ])('saving in mode %s sends trim %s and upscale %s', async (mode, trimTransparent, upscaleForPrint) => {
    const { bridge } = start({ 'plugin:dialog|save': () => '/o.png', save_output: () => '/o.png' });
    await loadImage();
    // get_models answers asynchronously: until it has, Face counts as not installed and a press
    // would start its download instead of selecting it.
    await waitFor(() => expect(modeButton('Face').textContent).not.toContain('Download pack'));
    fireEvent.click(modeButton(mode));
    await removeBackground();
    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    await screen.findByText('Saved to /o.png');
    expect(bridge.of('save_output')[0].args).toMatchObject({ trimTransparent, upscaleForPrint });
  });

  test('a cancelled save dialog calls no command and keeps the texts; each save shows only its own', async () => {
    const refusal = 'Could not save PNG: Permission denied (os error 13)';
    let answer: unknown = null;
    let outcome: (path: unknown) => unknown = () => {
      throw refusal;
    };
    const { bridge } = start({
      'plugin:dialog|save': () => answer,
      save_output: (args) => outcome(args.path),
    });
    await loadImage();
    await removeBackground();
    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    await waitFor(() => expect(bridge.of('plugin:dialog|save')).toHaveLength(1));
    await act(async () => {});
    expect(bridge.of('save_output')).toHaveLength(0);
    expect(screen.queryByRole('alert')).toBeNull();

    answer = '/root/x.png';
    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    expect((await screen.findByRole('alert')).textContent).toBe(refusal);
    expect(screen.queryByRole('status')).toBeNull();

    // Cancelled after a refusal: the refusal's text stays.
    answer = null;
    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    await waitFor(() => expect(bridge.of('plugin:dialog|save')).toHaveLength(3));
    await act(async () => {});
    expect(bridge.of('save_output')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe(refusal);

    // A save that succeeds clears the refusal as it starts and then shows only its own text.
    const pending = deferred();
    outcome = () => pending.promise;
    answer = '/home/me/out.png';
    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    await waitFor(() => expect(bridge.of('save_output')).toHaveLength(2));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await act(async () => pending.resolve('/home/me/out.png'));
    expect((await screen.findByRole('status')).textContent).toBe('Saved to /home/me/out.png');
    expect(screen.queryByRole('alert')).toBeNull();

    // A refusal after it shows only the refusal.
    outcome = () => {
      throw refusal;
    };
    fireEvent.click(screen.getByRole('button', { name: /Save PNG/ }));
    expect((await screen.findByRole('alert')).textContent).toBe(refusal);
    expect(screen.queryByRole('status')).toBeNull();
  });

  test('a processing failure shows the text and keeps earlier results', async () => {
    let fail = false;
    start({
      process_image: () => {
        if (fail) throw 'Cannot read image: unsupported format';
        return PNG_BYTES;
      },
    });
    await loadImage();
    await removeBackground();
    fail = true;
    fireEvent.click(modeButton('Logo'));
    fireEvent.click(screen.getAllByRole('button', { name: /Remove background/ })[0]);
    expect((await screen.findByRole('alert')).textContent).toBe('Cannot read image: unsupported format');
    fireEvent.click(modeButton('General'));
    expect(screen.getByRole('img', { name: 'Background removed' })).toBeTruthy();
  });

  test('while processing the controls wait and the placeholder says so', async () => {
    const pending = deferred();
    start({ process_image: () => pending.promise });
    await loadImage();
    fireEvent.click(screen.getAllByRole('button', { name: /Remove background/ })[0]);
    await screen.findByText('Removing background…');
    expect(screen.getByRole('button', { name: /Processing…/ }).hasAttribute('disabled')).toBe(true);
    expect(modeButton('Logo').hasAttribute('disabled')).toBe(true);
    expect(screen.getByRole('button', { name: 'Remove' }).hasAttribute('disabled')).toBe(false);
    await act(async () => pending.resolve(PNG_BYTES));
    expect(await screen.findByRole('img', { name: 'Background removed' })).toBeTruthy();
  });

  test('an answer for an image that was removed or replaced is dropped', async () => {
    const pending = deferred();
    start({ process_image: () => pending.promise });
    await loadImage(imageFile('old.png'));
    fireEvent.click(screen.getAllByRole('button', { name: /Remove background/ })[0]);
    await screen.findByText('Removing background…');
    await loadImage(imageFile('new.png'));
    await act(async () => pending.resolve(PNG_BYTES));
    expect(screen.queryByRole('img', { name: 'Background removed' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Undo' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getAllByRole('button', { name: /Remove background/ })[0].hasAttribute('disabled')).toBe(false);
  });

  test('Remove returns to the drop zone and revokes the object URLs', async () => {
    start();
    await loadImage();
    await removeBackground();
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    expect(screen.getByRole('heading', { name: 'Remove any background' })).toBeTruthy();
    expect(objectUrls.made.length).toBe(2);
    expect(objectUrls.made.every((url) => objectUrls.revoked.has(url))).toBe(true);
  });
});

describe('history keys and buttons', () => {
  test('switch, process, switch back; undo and redo by keys and buttons', async () => {
    start();
    await loadImage();
    await removeBackground();
    fireEvent.click(modeButton('Logo'));
    await removeBackground();
    fireEvent.click(modeButton('General'));
    const generalUrl = screen.getByRole('img', { name: 'Background removed' }).getAttribute('src');

    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    expect(modeButton('Logo').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('img', { name: 'Background removed' }).getAttribute('src')).not.toBe(generalUrl);
    fireEvent.keyDown(window, { key: 'Z', metaKey: true });
    expect(screen.getByText('Logo & Graphics is ready')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Z', ctrlKey: true, shiftKey: true });
    expect(screen.getByRole('img', { name: 'Background removed' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Redo' }));
    expect(modeButton('General').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Redo' }).hasAttribute('disabled')).toBe(true);
    expect(stored().removalMode).toBe('general');
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(stored().removalMode).toBe('logo');
  });

  test('Control+Z on the comparison slider is left to the slider', async () => {
    start();
    await loadImage();
    await removeBackground();
    const range = screen.getByRole('slider');
    const event = new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true, cancelable: true });
    range.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    expect(screen.getByRole('img', { name: 'Background removed' })).toBeTruthy();
  });
});

describe('paste', () => {
  function paste(items: { type: string; file: File | null }[]) {
    const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(event, 'clipboardData', {
      value: { items: items.map((i) => ({ kind: i.file ? 'file' : 'string', type: i.type, getAsFile: () => i.file })) },
    });
    act(() => {
      document.body.dispatchEvent(event);
    });
    return event;
  }

  test('text is ignored; an unnamed image becomes pasted-image-{ms}.png and replaces the current one', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1765950000123);
    start();
    expect(paste([{ type: 'text/plain', file: null }]).defaultPrevented).toBe(false);
    expect(screen.getByRole('heading', { name: 'Remove any background' })).toBeTruthy();

    await loadImage();
    await removeBackground();
    const event = paste([
      { type: 'text/html', file: null },
      { type: 'image/webp', file: new File([new Uint8Array([5])], '', { type: '' }) },
    ]);
    expect(event.defaultPrevented).toBe(true);
    await screen.findByRole('heading', { name: 'pasted-image-1765950000123.png' });
    expect(screen.queryByRole('img', { name: 'Background removed' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Undo' }).hasAttribute('disabled')).toBe(true);
  });
});

describe('models and modes', () => {
  test('downloading the face model switches to Face as a history step', async () => {
    const pending = deferred();
    const { bridge } = start({ get_models: () => [], install_model: () => pending.promise });
    await loadImage();
    fireEvent.click(modeButton('Face'));
    expect(bridge.of('install_model')[0].args).toEqual({ quality: 'portrait' });
    await screen.findByText('Downloading…');
    expect(modeButton('General').hasAttribute('disabled')).toBe(true);
    await act(async () => pending.resolve({ id: 'portrait', installed: true }));
    expect(modeButton('Face').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('Face Cutout · Face Cutout · Original resolution')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(modeButton('General').getAttribute('aria-pressed')).toBe('true');
  });

  test('a failed download shows its text and changes neither mode nor quality', async () => {
    start({
      get_models: () => [],
      install_model: () => {
        throw 'Download failed: HTTP status 404';
      },
    });
    await loadImage();
    fireEvent.click(modeButton('Face'));
    expect((await screen.findByRole('alert')).textContent).toBe('Download failed: HTTP status 404');
    expect(modeButton('General').getAttribute('aria-pressed')).toBe('true');
    expect(modeButton('Face').textContent).toContain('Download pack');
  });

  test('the quick-mode menu switches modes and closes on an outside press', async () => {
    start();
    await act(async () => {}); // get_models answered: every model installed
    const button = screen.getByRole('button', { name: /General/, expanded: false });
    fireEvent.click(button);
    const menu = screen.getByRole('menu');
    expect(within(menu).getAllByRole('menuitem').map((i) => i.textContent)).toEqual([
      'General BackgroundProducts, animals and everyday photos',
      'Logo & GraphicsSolid marks, text and sharp artwork',
      'Face CutoutKeep only face, hair, hats and glasses',
    ]);
    fireEvent.click(within(menu).getByRole('menuitem', { name: /Logo/ }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(stored().removalMode).toBe('logo');

    fireEvent.click(screen.getByRole('button', { name: /Logo/, expanded: false }));
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
