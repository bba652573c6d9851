import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { makeApi } from '../../src/api';
import { kPickerElsewhere, LibraryManager, type LibraryManagerProps, type ManagedLibrary } from '../../src/components/libraries';
import { StoreContext } from '../../src/context';
import { Store } from '../../src/store';
import type { Mode } from '../../src/transport';
import { button, choose, click, deferred, FakeTransport, field, flush, type Handler, type } from './harness';

const kinds = [
  { value: 'movies', label: 'Movies' },
  { value: 'tvshows', label: 'Shows' },
];
const kindLabel = (k: string) => kinds.find((x) => x.value === k)?.label ?? 'Mixed';

const films: ManagedLibrary = { id: 'Films', name: 'Films', kind: 'movies', locations: ['/srv/films'] };
const shows: ManagedLibrary = { id: 'Shows', name: 'Shows', kind: 'odd', locations: ['/srv/tv', '/mnt/tv '] };

/** The manager alone, with handlers that record what they were called with. */
async function manager(props: Partial<LibraryManagerProps> = {}, commands: Record<string, Handler> = {}, mode: Mode = 'browser') {
  const t = new FakeTransport(commands, mode);
  const store = new Store(makeApi(t), t);
  const calls: unknown[][] = [];
  const record =
    (name: string, result?: unknown) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return result;
    };
  const all: LibraryManagerProps = {
    libraries: [films, shows],
    kinds,
    kindLabel,
    onAdd: record('add', Promise.resolve(true)) as LibraryManagerProps['onAdd'],
    onAddFolder: record('addFolder'),
    onRemoveFolder: record('removeFolder'),
    onRemove: record('remove'),
    ...props,
  };
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  const draw = (p: LibraryManagerProps) =>
    act(() => {
      render(
        <StoreContext.Provider value={store}>
          <LibraryManager {...p} />
        </StoreContext.Provider>,
        root,
      );
    });
  await draw(all);
  const entry = (name: string) =>
    [...root.querySelectorAll('li.library')].find((li) => li.querySelector('.library-name')?.textContent === name)!;
  const folders = (name: string) =>
    [...entry(name).querySelectorAll('li.folder')].map((f) => [
      f.querySelector('code')!.textContent,
      [...f.querySelectorAll('button')].map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}${b.title ? `: ${b.title}` : ''}`),
    ]);
  return { t, store, root, calls, entry, folders, redraw: (p: Partial<LibraryManagerProps>) => draw({ ...all, ...p }) };
}

describe('library manager', () => {
  it.each<[string, ManagedLibrary[] | null, string]>([
    ['loading', null, 'Loading…'],
    ['empty', [], 'No libraries yet. Add a folder with your movies or shows below.'],
  ])('says so while the list is %s, and still offers the add form', async (_, libraries, text) => {
    const { root } = await manager({ libraries });
    expect(root.querySelector('.library-manager > p')!.textContent).toBe(text);
    expect(root.querySelectorAll('li.library')).toHaveLength(0);
    expect(root.querySelector('.add-library h3')!.textContent).toBe('Add a library');
  });

  it("lists each library with its kind's label, and keeps the last folder with a tooltip", async () => {
    const { entry, folders } = await manager();
    expect(entry('Films').querySelector('.pill')!.textContent).toBe('Movies');
    expect(entry('Shows').querySelector('.pill')!.textContent).toBe('Mixed');
    expect(folders('Films')).toEqual([['/srv/films', ['Remove folder (off): A library needs at least one folder']]]);
    expect(folders('Shows')).toEqual([
      ['/srv/tv', ['Remove folder']],
      ['/mnt/tv ', ['Remove folder']],
    ]);
  });

  it('offers sorting only with a sort handler, and only for the folders it allows', async () => {
    const { folders, calls, entry } = await manager({
      onSort: (id, folder) => void calls.push(['sort', id, folder]),
      canSort: (lib, folder) => lib.id === 'Shows' && folder === '/srv/tv',
    });
    expect(folders('Shows')).toEqual([
      ['/srv/tv', ['Sort into shows', 'Remove folder']],
      ['/mnt/tv ', ['Remove folder']],
    ]);
    expect(folders('Films')[0][1]).toEqual(['Remove folder (off): A library needs at least one folder']);
    await click(button(entry('Shows'), 'Sort into shows'));
    expect(calls).toEqual([['sort', 'Shows', '/srv/tv']]);
    const everyFolder = await manager({ onSort: () => {} });
    expect(everyFolder.folders('Films')[0][1][0]).toBe('Sort into shows');
  });

  it('removes a folder as listed and adds a picked one, ignoring a cancelled picker', async () => {
    const picks: (string | null)[] = ['/srv/more', null];
    const { calls, entry } = await manager({}, { pick_folder: () => picks.shift() });
    await click(button(entry('Shows').querySelectorAll('li.folder')[1] as HTMLElement, 'Remove folder'));
    await click(button(entry('Shows'), 'Add folder'));
    await click(button(entry('Shows'), 'Add folder'));
    expect(calls).toEqual([
      ['removeFolder', 'Shows', '/mnt/tv '],
      ['addFolder', 'Shows', '/srv/more'],
    ]);
  });

  it('asks "Really remove?" for one library at a time, and Cancel takes it back', async () => {
    const { calls, entry, root } = await manager();
    await click(button(entry('Films'), 'Remove'));
    expect(button(entry('Films'), 'Really remove?').className).toContain('danger');
    await click(button(entry('Shows'), 'Remove'));
    expect(() => button(entry('Films'), 'Really remove?')).toThrow();
    expect(button(entry('Films'), 'Remove')).toBeTruthy();
    await click(button(entry('Shows'), 'Cancel'));
    expect(root.textContent).not.toContain('Really remove?');
    expect(calls).toEqual([]);
    await click(button(entry('Shows'), 'Remove'));
    await click(button(entry('Shows'), 'Really remove?'));
    expect(calls).toEqual([['remove', 'Shows', 'Shows']]);
    expect(root.textContent).not.toContain('Really remove?');
  });

  it('adds a library from the form, emptying it only when the add worked', async () => {
    const results = [deferred<boolean>(), deferred<boolean>()];
    const sent: unknown[][] = [];
    const picks: (string | null)[] = ['/srv/kids', null];
    const { root } = await manager(
      {
        folderNote: 'The server must be able to read this folder.',
        onAdd: (...args) => {
          sent.push(args);
          return results[sent.length - 1].promise;
        },
      },
      { pick_folder: () => picks.shift() },
    );
    const form = root.querySelector('form.add-library') as HTMLElement;
    const add = () => button(form, 'Add library');
    expect([field(form, 'Name').placeholder, field(form, 'Folder').placeholder]).toEqual(['Movies', 'Choose a folder']);
    expect(field(form, 'Content').value).toBe('movies');
    expect(form.querySelector('.folder-note')!.textContent).toBe('The server must be able to read this folder.');
    expect(add().disabled).toBe(true);
    await type(field(form, 'Name'), '   ');
    await click(button(form, 'Browse'));
    expect(field(form, 'Folder').value).toBe('/srv/kids');
    expect(add().disabled).toBe(true);
    // A cancelled picker keeps what the field holds.
    await click(button(form, 'Browse'));
    expect(field(form, 'Folder').value).toBe('/srv/kids');
    await type(field(form, 'Name'), '  Kids ');
    await choose(field(form, 'Content'), 'tvshows');
    expect(add().disabled).toBe(false);

    await click(add());
    expect(sent).toEqual([['Kids', 'tvshows', '/srv/kids']]);
    expect(add().disabled).toBe(true);
    results[0].resolve(false);
    await flush();
    expect([field(form, 'Name').value, field(form, 'Folder').value]).toEqual(['  Kids ', '/srv/kids']);

    await click(add());
    results[1].resolve(true);
    await flush();
    expect([field(form, 'Name').value, field(form, 'Folder').value, field(form, 'Content').value]).toEqual(['', '', 'tvshows']);
    expect(add().disabled).toBe(true);
  });

  it.each<[string, Mode, string, boolean]>([
    ['Browse in a browser tab', 'browser', 'Browse', true],
    ['Add folder in a browser tab', 'browser', 'Add folder', true],
    ['Browse in the window', 'window', 'Browse', false],
    ['Add folder in the window', 'window', 'Add folder', false],
  ])('%s is busy until the folder dialog answers', async (_, mode, label, pointsAway) => {
    const answer = deferred<string | null>();
    const { root, calls, entry } = await manager({}, { pick_folder: () => answer.promise }, mode);
    const scope = label === 'Browse' ? (root.querySelector('form.add-library') as HTMLElement) : (entry('Films') as HTMLElement);
    await click(button(scope, label));
    const busy = button(scope, 'Choosing…');
    expect([busy.disabled, busy.getAttribute('aria-busy')]).toEqual([true, 'true']);
    // The dialog of a browser tab opens on the desktop, where the tab cannot show it.
    expect([...scope.querySelectorAll('.picker-note')].map((n) => n.textContent)).toEqual(pointsAway ? [kPickerElsewhere] : []);
    answer.resolve('/srv/more');
    await flush();
    expect(button(scope, label).disabled).toBe(false);
    expect(scope.querySelector('.picker-note')).toBeNull();
    if (label === 'Browse') expect(field(scope, 'Folder').value).toBe('/srv/more');
    else expect(calls).toEqual([['addFolder', 'Films', '/srv/more']]);
  });

  it('shows a failing folder picker as an error toast and changes nothing', async () => {
    const { store, calls, entry } = await manager({}, {
      pick_folder: () => {
        throw 'No folder dialog is available here';
      },
    });
    await click(button(entry('Films'), 'Add folder'));
    expect(store.toast).toEqual({ text: 'No folder dialog is available here', kind: 'err' });
    expect(calls).toEqual([]);
  });
});
