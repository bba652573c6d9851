import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { nearView } from '../../src/components/artwork';
import type { BrowseItem, BrowsePage, JellyfinLibrary, StateSnapshot } from '../../src/types';
import { snapshot } from './fixture';
import { basicCommands, button, choose, click, deferred, FakeTransport, field, flush, type Handler, mountApp, openPage, type } from './harness';

type Patch = NonNullable<Parameters<typeof snapshot>[0]>;

const running: Patch = { settings: { jellyfin: { enabled: true } }, jellyfin: { phase: 'running', installedVersion: '10.10.7' } };
const signedIn: Patch = {
  ...running,
  jellyfinSignedIn: true,
  jellyfin: { ...running.jellyfin, wizardCompleted: true, serverName: 'Den' },
  settings: { jellyfin: { enabled: true, setupComplete: true, adminUser: 'ada', adminUserId: 'aaaaaaaa' } },
};

const shows: JellyfinLibrary = { name: 'TV', collectionType: 'tvshows', locations: ['/srv/tv'], itemId: 'a1000000' };
const films: JellyfinLibrary = { name: 'Films', collectionType: null, locations: ['/srv/films', '/mnt/films'], itemId: 'b2000000' };
const odd: JellyfinLibrary = { name: 'Odd', collectionType: 'boxsets', locations: ['/srv/odd'], itemId: null };

function item(id: string, name: string, kind: string, more: Partial<BrowseItem> = {}): BrowseItem {
  return {
    id,
    name,
    kind,
    year: null,
    indexNumber: null,
    parentIndex: null,
    seriesName: null,
    childCount: null,
    poster: null,
    logo: null,
    files: [],
    canDrill: ['Series', 'Season'].includes(kind),
    ...more,
  };
}
const page = (items: BrowseItem[], total = items.length, start = 0): BrowsePage => ({ items, total, start });

async function jellyfin(patch: Patch, extra: Record<string, Handler> = {}, mode: 'window' | 'browser' = 'browser') {
  const t = new FakeTransport({ ...basicCommands(snapshot(patch)), ...extra }, mode);
  const mounted = await mountApp(t);
  await openPage(mounted.root, 'Jellyfin');
  const card = (title: string) =>
    [...mounted.root.querySelectorAll('section.card')].find((c) => c.querySelector('.card-head h2')?.textContent === title) as
      | HTMLElement
      | undefined;
  const titles = () => [...mounted.root.querySelectorAll('section.card .card-head h2')].map((h) => h.textContent);
  return { t, ...mounted, card, titles };
}

async function submit(form: HTMLElement) {
  await act(async () => {
    form.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
  await flush();
}

describe('Jellyfin page: account cards', () => {
  it.each<[string, Patch, string[]]>([
    ['off', {}, ['Server', 'Sharing', 'Ports']],
    ['starting', { jellyfin: { phase: 'starting', wizardCompleted: false } }, ['Server', 'Sharing', 'Ports']],
    ['running, wizard not done', { ...running, jellyfin: { ...running.jellyfin, wizardCompleted: false } }, ['Server', 'Set up Jellyfin', 'Sharing', 'Ports']],
    ['running, wizard not known', running, ['Server', 'Sign in', 'Sharing', 'Ports']],
    [
      'running, wizard not done but set up here before',
      { ...running, jellyfin: { ...running.jellyfin, wizardCompleted: false }, settings: { jellyfin: { setupComplete: true } } },
      ['Server', 'Sign in', 'Sharing', 'Ports'],
    ],
    ['signed in', signedIn, ['Server', 'Libraries', 'Library', 'Sharing', 'Ports']],
  ])('%s shows %j', async (_, patch, cards) => {
    const { titles } = await jellyfin(patch, { jellyfin_libraries: () => [] });
    expect(titles()).toEqual(cards);
  });

  it('sets Jellyfin up: refuses differing passwords, then sends the form and loads the libraries', async () => {
    const reply = deferred<StateSnapshot>();
    const { t, card, store } = await jellyfin(
      { ...running, jellyfin: { ...running.jellyfin, wizardCompleted: false } },
      { jellyfin_setup: () => reply.promise, jellyfin_libraries: () => [shows] },
    );
    const setup = card('Set up Jellyfin')!;
    expect(setup.querySelector('.sub')!.textContent).toBe(
      'Create the administrator account. You use it to sign in to Jellyfin from CorvanithView.',
    );
    expect(field(setup, 'Server name').value).toBe('CorvanithHostdesk');
    const user = field(setup, 'Administrator username');
    expect([user.required, user.getAttribute('autocomplete')]).toEqual([true, 'off']);
    for (const label of ['Password', 'Repeat password']) {
      const f = field(setup, label);
      expect([f.type, f.required, f.getAttribute('autocomplete')]).toEqual(['password', true, 'new-password']);
    }
    await type(field(setup, 'Server name'), ' Den ');
    await type(user, ' ada ');
    await type(field(setup, 'Password'), 'pässwörd');
    await type(field(setup, 'Repeat password'), 'passwörd');
    await submit(setup);
    expect(setup.querySelector('.notice.err')!.textContent).toBe("The passwords don't match");
    expect(t.sent('jellyfin_setup')).toEqual([]);

    await type(field(setup, 'Repeat password'), 'pässwörd');
    await submit(setup);
    expect(setup.querySelector('.notice.err')).toBeNull();
    expect(t.sent('jellyfin_setup')).toEqual([{ serverName: ' Den ', username: ' ada ', password: 'pässwörd' }]);
    expect(button(setup, 'Setting up…').disabled).toBe(true);
    reply.resolve(snapshot(signedIn));
    await flush();
    expect(store.toast?.text).toBe('Jellyfin is set up');
    expect(t.sent('jellyfin_libraries')).toHaveLength(1);
    expect(card('Libraries')!.querySelector('.sub')!.textContent).toBe('Signed in as ada on Den.');
  });

  it('keeps the set-up form and shows the failure in it', async () => {
    const { card } = await jellyfin(
      { ...running, jellyfin: { ...running.jellyfin, wizardCompleted: false } },
      {
        jellyfin_setup: () => {
          throw 'Use a password of at least 4 characters';
        },
      },
    );
    const setup = card('Set up Jellyfin')!;
    await type(field(setup, 'Administrator username'), 'ada');
    await type(field(setup, 'Password'), 'abc');
    await type(field(setup, 'Repeat password'), 'abc');
    await submit(setup);
    expect(setup.querySelector('.notice.err')!.textContent).toBe('Use a password of at least 4 characters');
    expect(field(setup, 'Password').value).toBe('abc');
    expect(button(setup, 'Finish setup').disabled).toBe(false);
  });

  it('signs in, emptying the password, and shows a refused sign-in in the form', async () => {
    let refuse = true;
    const { t, card } = await jellyfin(running, {
      jellyfin_login: () => {
        if (refuse) throw 'Wrong Jellyfin username or password';
        return snapshot(signedIn);
      },
      jellyfin_libraries: () => [],
    });
    const signIn = card('Sign in')!;
    expect(signIn.querySelector('.sub')!.textContent).toBe(
      'Sign in with a Jellyfin administrator account to manage libraries from here.',
    );
    const [user, pass] = [field(signIn, 'Username'), field(signIn, 'Password')];
    expect([user.required, user.getAttribute('autocomplete')]).toEqual([true, 'username']);
    expect([pass.type, pass.required, pass.getAttribute('autocomplete')]).toEqual(['password', false, 'current-password']);
    await type(user, 'ada');
    await type(pass, 'secret');
    await submit(signIn);
    expect(signIn.querySelector('.notice.err')!.textContent).toBe('Wrong Jellyfin username or password');
    expect(pass.value).toBe('secret');
    refuse = false;
    await submit(signIn);
    expect(t.sent('jellyfin_login')[1]).toEqual({ username: 'ada', password: 'secret' });
    expect(card('Sign in')).toBeUndefined();
    expect(card('Libraries')).toBeDefined();
  });
});

describe('Jellyfin page: Libraries card', () => {
  it("lists the libraries with Jellyfin's kinds, and each change reloads them", async () => {
    let list = [shows, films, odd];
    const ok = () => null;
    const { t, card, store } = await jellyfin(signedIn, {
      jellyfin_libraries: () => list,
      jellyfin_add_library: ok,
      jellyfin_remove_library: ok,
      jellyfin_add_path: ok,
      jellyfin_remove_path: ok,
      pick_folder: () => '/srv/more',
    });
    const libs = card('Libraries')!;
    const pills = [...libs.querySelectorAll('li.library')].map((li) => [
      li.querySelector('.library-name')!.textContent,
      li.querySelector('.pill')!.textContent,
    ]);
    expect(pills).toEqual([
      ['TV', 'Shows'],
      ['Films', 'Mixed movies & shows'],
      ['Odd', 'Mixed'],
    ]);
    expect([...libs.querySelectorAll('select option')].map((o) => o.textContent)).toEqual([
      'Movies',
      'Shows',
      'Music',
      'Home videos & photos',
      'Mixed movies & shows',
    ]);
    const entry = (name: string) =>
      [...libs.querySelectorAll('li.library')].find((li) => li.querySelector('.library-name')?.textContent === name) as HTMLElement;
    const loads = () => t.sent('jellyfin_libraries').length;
    expect(loads()).toBe(1);

    await click(button(entry('Films'), 'Add folder'));
    expect(t.sent('jellyfin_add_path')).toEqual([{ library: 'Films', path: '/srv/more' }]);
    expect([store.toast?.text, loads()]).toEqual(['Folder added', 2]);
    await click(button(entry('Films').querySelectorAll('li.folder')[1] as HTMLElement, 'Remove folder'));
    expect(t.sent('jellyfin_remove_path')).toEqual([{ library: 'Films', path: '/mnt/films' }]);
    expect([store.toast?.text, loads()]).toEqual(['Folder removed', 3]);
    await click(button(entry('TV'), 'Remove'));
    await click(button(entry('TV'), 'Really remove?'));
    expect(t.sent('jellyfin_remove_library')).toEqual([{ name: 'TV' }]);
    expect([store.toast?.text, loads()]).toEqual(['Removed TV', 4]);

    list = [films];
    const form = libs.querySelector('form.add-library') as HTMLElement;
    await type(field(form, 'Name'), ' Kids ');
    await choose(field(form, 'Content'), 'homevideos');
    await type(field(form, 'Folder'), '/srv/kids');
    await click(button(form, 'Add library'));
    expect(t.sent('jellyfin_add_library')).toEqual([{ name: 'Kids', collectionType: 'homevideos', path: '/srv/kids' }]);
    expect([store.toast?.text, loads()]).toEqual(['Added Kids', 5]);
    expect(field(form, 'Name').value).toBe('');
    expect(libs.querySelectorAll('li.library')).toHaveLength(1);
  });

  it('opens the sort panel in the card for a folder, warning about a library without a type', async () => {
    const { t, card } = await jellyfin(signedIn, {
      jellyfin_libraries: () => [shows, films],
      jellyfin_sorted_folders: () => [],
      jellyfin_sort_preview: () => ({ moves: [], skipped: [] }),
    });
    const libs = card('Libraries')!;
    const films_ = [...libs.querySelectorAll('li.library')][1] as HTMLElement;
    await click(films_.querySelectorAll('li.folder button')[0] as HTMLElement);
    expect(t.sent('jellyfin_sort_preview')).toEqual([{ path: '/srv/films' }]);
    const panel = libs.querySelector('.sort-panel')!;
    expect(panel.querySelector('.notice.warn')!.textContent).toBe(
      "Films is a Mixed movies & shows library. Jellyfin lists episodes only in a Shows library, and can't change a library's type: remove it and add the folder again as Shows.",
    );
  });

  it('keeps the add form when the add fails, and shows a failed load in the card', async () => {
    let fail = false;
    const { card, store } = await jellyfin(signedIn, {
      jellyfin_libraries: () => {
        if (fail) throw 'libraries: Jellyfin answered 500';
        return [];
      },
      jellyfin_add_library: () => {
        fail = true;
        throw 'add library: Jellyfin answered 400';
      },
    });
    const libs = card('Libraries')!;
    expect(libs.querySelector('.library-manager > p')!.textContent).toBe(
      'No libraries yet. Add a folder with your movies or shows below.',
    );
    const form = libs.querySelector('form.add-library') as HTMLElement;
    await type(field(form, 'Name'), 'Kids');
    await type(field(form, 'Folder'), '/srv/kids');
    await click(button(form, 'Add library'));
    expect(store.toast).toEqual({ text: 'add library: Jellyfin answered 400', kind: 'err' });
    expect(field(form, 'Name').value).toBe('Kids');
    expect(libs.querySelector('.notice.err')!.textContent).toBe('libraries: Jellyfin answered 500');
  });

  it('refreshes the libraries, busy meanwhile, then loads them again; and signs out', async () => {
    const rescan = deferred<null>();
    const { t, card, store } = await jellyfin(signedIn, {
      jellyfin_libraries: () => [shows],
      jellyfin_rescan: () => rescan.promise,
      jellyfin_logout: () => snapshot(running),
    });
    const libs = card('Libraries')!;
    await click(button(libs, 'Refresh libraries'));
    expect(button(libs, 'Refreshing…').disabled).toBe(true);
    rescan.resolve(null);
    await flush();
    expect(store.toast?.text).toBe('Refreshing libraries');
    expect(t.sent('jellyfin_libraries')).toHaveLength(2);
    expect(button(libs, 'Refresh libraries').disabled).toBe(false);

    await click(button(libs, 'Sign out'));
    expect(t.sent('jellyfin_logout')).toHaveLength(1);
    expect(card('Libraries')).toBeUndefined();
    expect(card('Sign in')).toBeDefined();
  });
});

describe('Jellyfin page: library browser', () => {
  const show = item('c3000000', 'Bluey', 'Series', { year: 2018, childCount: 2, poster: { tag: 'ab12', kind: 'Primary' } });
  const season = item('d4000000', 'Season 1', 'Season', { seriesName: 'Bluey', indexNumber: 1 });
  const movie = item('e5000000', 'Heat', 'Movie', {
    year: 1995,
    files: [{ id: 'e5000000', name: 'Heat', path: '/srv/films/Heat.mkv', removesItem: true }],
  });

  async function browsing(libraries: JellyfinLibrary[], browse: Handler, extra: Record<string, Handler> = {}) {
    const opened = await jellyfin(signedIn, { jellyfin_libraries: () => libraries, jellyfin_browse: browse, ...extra });
    const lib = () => opened.card('Library')!;
    const tiles = () =>
      [...lib().querySelectorAll('li.tile')].map((t) => [t.querySelector('.tile-name')!.textContent, t.querySelector('.tile-detail')!.textContent]);
    const tile = (name: string) =>
      [...lib().querySelectorAll('li.tile')].find((t) => t.querySelector('.tile-name')!.textContent === name) as HTMLElement;
    const path = () => lib().querySelector('[aria-label="Library path"]')?.textContent;
    return { ...opened, lib, tiles, tile, path };
  }

  it('lists browsable libraries, or says to add one, and opens a lone one by itself', async () => {
    const none = await browsing([odd], () => page([]));
    expect(none.lib().querySelector('.sub')!.textContent).toBe(
      'Shows and movies, with their Jellyfin artwork. Deleting asks you to confirm, then Jellyfin removes the files.',
    );
    expect(none.lib().querySelector('p.muted')!.textContent).toBe('Add a library above, then open it here.');

    const two = await browsing([shows, films, odd], () => page([movie]));
    expect([...two.lib().querySelectorAll('button')].map((b) => b.textContent)).toEqual(['TV', 'Films']);
    expect(two.t.sent('jellyfin_browse')).toEqual([]);
    await click(button(two.lib(), 'Films'));
    expect(two.t.sent('jellyfin_browse')).toEqual([{ parentId: 'b2000000', start: 0, limit: 48 }]);
    expect(two.path()).toBe('Libraries / Films');

    const one = await browsing([shows, odd], () => page([]));
    expect(one.t.sent('jellyfin_browse')).toEqual([{ parentId: 'a1000000', start: 0, limit: 48 }]);
    expect(one.lib().querySelector('p.muted')!.textContent).toBe('Nothing here yet. Refresh libraries if files were just added.');
    // Back to the list: the lone library does not open itself a second time.
    await click(button(one.lib(), 'Libraries'));
    expect(one.path()).toBeUndefined();
    expect(one.t.sent('jellyfin_browse')).toHaveLength(1);
  });

  it.each<[string, BrowseItem, string]>([
    ['an episode with its season', item('f1000000', 'Pilot', 'Episode', { parentIndex: 1, indexNumber: 2, seriesName: 'Bluey' }), 'S01E02 · Bluey'],
    ['an episode without a season', item('f1000000', 'Pilot', 'Episode', { indexNumber: 12, seriesName: 'Bluey' }), 'Episode 12 · Bluey'],
    ['an episode without a number', item('f1000000', 'Special', 'Episode', { parentIndex: 0 }), 'Special'],
    ['a season', season, 'Bluey'],
    ['a series', show, '2018 · 2 seasons'],
    ['a series of one season', item('f1000000', 'Mini', 'Series', { childCount: 1 }), '1 season'],
    ['a movie', movie, '1995'],
    ['a folder', item('f1000000', 'Extras', 'Folder'), ''],
  ])('labels %s', async (_, it_, detail) => {
    const { tiles } = await browsing([shows], () => page([it_]));
    expect(tiles()).toEqual([[it_.name, detail]]);
  });

  it('browses into a show and a season and back along the path, switching grid and list', async () => {
    const levels: Record<string, BrowseItem[]> = {
      a1000000: [show],
      c3000000: [season],
      d4000000: [item('f1000000', 'Magic Xylophone', 'Episode', { parentIndex: 1, indexNumber: 1, seriesName: 'Bluey' })],
    };
    const { t, lib, tile, path, tiles } = await browsing([shows], (a) => page(levels[a.parentId as string]));
    await click(tile('Bluey').querySelector('.tile-open') as HTMLElement);
    await click(tile('Season 1').querySelector('.tile-open') as HTMLElement);
    expect(path()).toBe('Libraries / TV / Bluey / Season 1');
    expect(tiles()).toEqual([['Magic Xylophone', 'S01E01 · Bluey']]);
    expect(lib().querySelector('.browse-path .here')!.textContent).toBe('Season 1');
    await click(button(lib(), 'Bluey'));
    expect(path()).toBe('Libraries / TV / Bluey');
    expect(t.sent('jellyfin_browse').map((a) => a.parentId)).toEqual(['a1000000', 'c3000000', 'd4000000', 'c3000000']);
    expect(lib().querySelector('ul.tiles')!.className).toContain('grid-view');
    await click(button(lib(), 'List'));
    expect(lib().querySelector('ul.tiles')!.className).toContain('list-view');
  });

  it('shows more in pages of 48, and a failed first load empties the level', async () => {
    const many = Array.from({ length: 50 }, (_, i) => item(`a${String(i).padStart(7, '0')}`, `Movie ${i}`, 'Movie'));
    const more = deferred<BrowsePage>();
    let fail = false;
    const { t, lib } = await browsing([films], (a) => {
      if (fail) throw 'library: Jellyfin answered 500';
      return a.start === 0 ? page(many.slice(0, 48), 50) : more.promise;
    });
    expect(lib().querySelectorAll('li.tile')).toHaveLength(48);
    await click(button(lib(), 'Show more (48 of 50)'));
    expect(t.sent('jellyfin_browse')[1]).toEqual({ parentId: 'b2000000', start: 48, limit: 48 });
    expect(button(lib(), 'Loading…').disabled).toBe(true);
    more.resolve(page(many.slice(48), 50, 48));
    await flush();
    expect(lib().querySelectorAll('li.tile')).toHaveLength(50);
    expect(() => button(lib(), 'Show more (50 of 50)')).toThrow();

    fail = true;
    await click(button(lib(), 'Libraries'));
    await click(button(lib(), 'Films'));
    expect(lib().querySelector('.notice.err')!.textContent).toBe('library: Jellyfin answered 500');
    expect(lib().querySelectorAll('li.tile')).toHaveLength(0);
  });

  it('drops a late reply for a level left behind', async () => {
    const slow = deferred<BrowsePage>();
    const { lib, tiles, tile } = await browsing([shows], (a) =>
      a.parentId === 'c3000000' ? slow.promise : a.parentId === 'a1000000' ? page([show, movie]) : page([season]),
    );
    await click(tile('Bluey').querySelector('.tile-open') as HTMLElement);
    expect(button(lib(), 'TV')).toBeTruthy();
    await click(button(lib(), 'TV'));
    expect(tiles().map((x) => x[0])).toEqual(['Bluey', 'Heat']);
    slow.resolve(page([season]));
    await flush();
    expect(tiles().map((x) => x[0])).toEqual(['Bluey', 'Heat']);
  });

  it.each<[string, BrowseItem, number | null, string, string]>([
    ['a show', show, null, 'Delete this show?', 'Delete the show “Bluey”? Jellyfin removes the show, its seasons and episodes, and their files.'],
    ['a season', season, null, 'Delete this season?', 'Delete “Season 1” of “Bluey”? Jellyfin removes that season, its episodes, and their files.'],
    [
      'a season of no known show',
      item('d4000000', 'Season 2', 'Season'),
      null,
      'Delete this season?',
      'Delete “Season 2”? Jellyfin removes that season, its episodes, and their files.',
    ],
    [
      'an episode',
      item('f1000000', 'Pilot', 'Episode', { parentIndex: 1, indexNumber: 2 }),
      null,
      'Delete this episode?',
      'Delete S01E02 “Pilot”? Jellyfin removes that episode and its files.',
    ],
    ['a movie', movie, null, 'Delete this movie?', 'Delete the movie “Heat”? Jellyfin removes the movie and its files.'],
    ['a box set', item('f1000000', 'Trilogy', 'BoxSet'), null, 'Delete this item?', 'Delete “Trilogy”? Jellyfin removes it and its files.'],
    [
      "a movie's only file",
      movie,
      0,
      'Delete this file?',
      "Delete the file “Heat”? Jellyfin deletes that file. It is this movie's only file, so the movie is removed too.",
    ],
    [
      'one file of two',
      item('f1000000', 'Heat', 'Video', {
        files: [
          { id: 'f1000001', name: 'Heat 4K', path: '/a/Heat 4K.mkv', removesItem: false },
          { id: 'f1000002', name: 'Heat SD', path: '/a/Heat SD.mkv', removesItem: false },
        ],
      }),
      1,
      'Delete this file?',
      'Delete the file “Heat SD”? Jellyfin deletes that file.',
    ],
  ])('asks before deleting %s', async (_, target, file, title, sentence) => {
    const { lib, tile, root } = await browsing([shows], () => page([target]));
    if (file === null) await click(button(tile(target.name), 'Delete'));
    else {
      await click(tile(target.name).querySelector('.tile-open') as HTMLElement);
      await click(lib().querySelectorAll('.file-panel button.danger')[file] as HTMLElement);
    }
    const dialog = root.querySelector('[role="dialog"]') as HTMLElement;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.querySelector('h2')!.textContent).toBe(title);
    expect(dialog.querySelector('p')!.textContent).toBe(sentence);
    expect(document.activeElement).toBe(button(dialog, 'Cancel'));
  });

  it("deletes an episode's last file: the panel closes and the level loads again", async () => {
    const episode = item('f1000000', 'Pilot', 'Episode', {
      parentIndex: 1,
      indexNumber: 1,
      files: [{ id: 'f1000000', name: 'Pilot.mkv', path: '/srv/tv/Pilot.mkv', removesItem: true }],
    });
    const removal = deferred<null>();
    let listed = [episode];
    const { t, lib, tile, root, store } = await browsing([shows], () => page(listed), { jellyfin_delete_item: () => removal.promise });
    await click(tile('Pilot').querySelector('.tile-open') as HTMLElement);
    const panel = lib().querySelector('.file-panel') as HTMLElement;
    expect(panel.querySelector('strong')!.textContent).toBe('Pilot');
    expect(panel.querySelector('.row')!.textContent).toBe('Pilot.mkv/srv/tv/Pilot.mkvDelete file');
    await click(button(panel, 'Delete file'));
    const dialog = root.querySelector('[role="dialog"]') as HTMLElement;
    await click(button(dialog, 'Delete'));
    expect(t.sent('jellyfin_delete_item')).toEqual([{ itemId: 'f1000000', confirmed: true }]);
    expect([button(dialog, 'Deleting…').disabled, button(dialog, 'Cancel').disabled]).toEqual([true, true]);
    // Escape does nothing while the delete runs.
    await act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(root.querySelector('[role="dialog"]')).not.toBeNull();
    listed = [];
    removal.resolve(null);
    await flush();
    expect(store.toast?.text).toBe('Deleted');
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    expect(lib().querySelector('.file-panel')).toBeNull();
    expect(t.sent('jellyfin_browse')).toHaveLength(2);
    expect(lib().querySelector('p.muted')!.textContent).toBe('Nothing here yet. Refresh libraries if files were just added.');
  });

  it('keeps the file panel after deleting one file of two, closes the dialog with Escape, and keeps it after a failure', async () => {
    const both = [
      { id: 'f1000001', name: 'Heat 4K', path: '/a/Heat 4K.mkv', removesItem: false },
      { id: 'f1000002', name: 'Heat SD', path: '/a/Heat SD.mkv', removesItem: false },
    ];
    let listed = [item('f1000000', 'Heat', 'Movie', { files: both })];
    let refuse = true;
    const { t, lib, tile, root, store } = await browsing([films], () => page(listed), {
      jellyfin_delete_item: () => {
        if (refuse) throw 'delete: Jellyfin answered 403';
        return null;
      },
    });
    await click(tile('Heat').querySelector('.tile-open') as HTMLElement);
    const dialog = () => root.querySelector('[role="dialog"]') as HTMLElement | null;
    await click(lib().querySelectorAll('.file-panel button.danger')[0] as HTMLElement);
    await act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(dialog()).toBeNull();

    await click(lib().querySelectorAll('.file-panel button.danger')[0] as HTMLElement);
    await click(button(dialog()!, 'Delete'));
    expect(store.toast).toEqual({ text: 'delete: Jellyfin answered 403', kind: 'err' });
    expect(button(dialog()!, 'Delete').disabled).toBe(false);
    refuse = false;
    listed = [item('f1000000', 'Heat', 'Movie', { files: [{ ...both[1], id: 'f1000000', removesItem: true }] })];
    await click(button(dialog()!, 'Delete'));
    expect(t.sent('jellyfin_delete_item').at(-1)).toEqual({ itemId: 'f1000001', confirmed: true });
    expect(dialog()).toBeNull();
    expect([...lib().querySelectorAll('.file-panel .row')].map((r) => r.querySelector('span span')!.textContent)).toEqual(['Heat SD']);
  });

  // What has the focus: a tile (by name), or a button (by its text).
  const focusedOn = () => {
    const el = document.activeElement as HTMLElement;
    return el.classList.contains('tile-open') ? `tile ${el.querySelector('.tile-name')!.textContent}` : el.textContent;
  };
  const two = [
    { id: 'f1000001', name: 'Heat 4K', path: '/a/Heat 4K.mkv', removesItem: false },
    { id: 'f1000002', name: 'Heat SD', path: '/a/Heat SD.mkv', removesItem: false },
  ];
  const movies = (...names: string[]) => names.map((n, i) => item(`f100000${i}`, n, 'Movie', n === 'Heat' ? { files: two } : {}));

  it.each<[string, string[], string, number | null, string[], string]>([
    ['a tile between others', ['Alien', 'Brazil', 'Casablanca'], 'Brazil', null, ['Alien', 'Casablanca'], 'tile Casablanca'],
    ['the last tile', ['Alien', 'Brazil'], 'Brazil', null, ['Alien'], 'tile Alien'],
    ['the only tile', ['Alien'], 'Alien', null, [], 'Libraries'],
    ['one file of two', ['Alien', 'Heat', 'Dune'], 'Heat', 0, ['Alien', 'Heat', 'Dune'], 'tile Heat'],
  ])('after deleting %s, the focus goes to the tile in its place', async (_, before, name, file, after, focus) => {
    let listed = movies(...before);
    const { lib, tile, root } = await browsing([films], () => page(listed), { jellyfin_delete_item: () => null });
    if (file === null) await click(button(tile(name), 'Delete'));
    else {
      await click(tile(name).querySelector('.tile-open') as HTMLElement);
      await click(lib().querySelectorAll('.file-panel button.danger')[file] as HTMLElement);
    }
    listed = movies(...after);
    if (file !== null) listed[1] = { ...listed[1], files: [two[1]] };
    await click(button(root.querySelector('[role="dialog"]') as HTMLElement, 'Delete'));
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    expect(focusedOn()).toBe(focus);
  });

  it('holds the focus on the dialog while a delete runs, and gives it to Cancel when the delete is refused', async () => {
    const removal = deferred<null>();
    const { tile, root } = await browsing([films], () => page(movies('Alien')), { jellyfin_delete_item: () => removal.promise });
    const opener = button(tile('Alien'), 'Delete');
    await click(opener);
    const dialog = root.querySelector('[role="dialog"]') as HTMLElement;
    const tab = (shiftKey = false) =>
      act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, cancelable: true })));
    // From the last control Tab wraps to the first, and Shift+Tab from the first to the last.
    await tab();
    expect(document.activeElement).toBe(button(dialog, 'Delete'));
    await tab(true);
    expect(document.activeElement).toBe(button(dialog, 'Cancel'));
    await click(button(dialog, 'Delete'));
    await tab();
    expect(document.activeElement).toBe(dialog);
    removal.reject('delete: Jellyfin answered 403');
    await flush();
    expect(document.activeElement).toBe(button(dialog, 'Cancel'));
    await click(button(dialog, 'Cancel'));
    expect(document.activeElement).toBe(opener);
  });

  it('says when an item has no file listed', async () => {
    const { lib, tile } = await browsing([films], () => page([item('f1000000', 'Lost', 'Movie')]));
    await click(tile('Lost').querySelector('.tile-open') as HTMLElement);
    expect(lib().querySelector('.file-panel p')!.textContent).toBe('Jellyfin has no video file listed for this movie.');
    await click(button(lib().querySelector('.file-panel') as HTMLElement, 'Close'));
    expect(lib().querySelector('.file-panel')).toBeNull();
  });
});

describe('artwork', () => {
  const poster = (tag: string) =>
    item('c3000000', 'bluey', 'Series', { poster: { tag, kind: 'Primary' }, logo: { tag: 'ff', kind: 'Logo' } });

  it.each<[string, BrowseItem, string[]]>([
    ['a plain tag', poster('ab12CD'), ['/api/jellyfin-image/c3000000/Primary?tag=ab12CD', '/api/jellyfin-image/c3000000/Logo?tag=ff']],
    ['a tag with other characters', poster('ab&x=1'), ['/api/jellyfin-image/c3000000/Primary', '/api/jellyfin-image/c3000000/Logo?tag=ff']],
    ['no image', item('c3000000', 'bluey', 'Series'), []],
  ])('in a browser comes from the image route, with %s', async (_, it_, sources) => {
    const t = await jellyfin(signedIn, { jellyfin_libraries: () => [shows], jellyfin_browse: () => page([it_]) });
    const lib = t.card('Library')!;
    expect([...lib.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual(sources);
    expect([...lib.querySelectorAll('img')].every((i) => i.getAttribute('loading') === 'lazy' && i.alt === 'bluey')).toBe(true);
    // The placeholder letter stays until an image has loaded.
    expect(lib.querySelector('.poster .artwork-placeholder')!.textContent).toBe('B');
    expect(t.t.sent('jellyfin_artwork')).toEqual([]);
  });

  it('in the window comes through the command as bytes once near the view, the placeholder staying after a failure', async () => {
    // The page's view of what is visible: the test says when the widgets come near it.
    const watched: { margin: string | undefined; el: Element; fire: () => void }[] = [];
    const Watch = class {
      constructor(
        private readonly callback: IntersectionObserverCallback,
        private readonly options?: IntersectionObserverInit,
      ) {}
      observe(el: Element) {
        watched.push({
          margin: this.options?.rootMargin,
          el,
          fire: () => this.callback([{ isIntersecting: true, target: el } as IntersectionObserverEntry], this as never),
        });
      }
      disconnect() {}
    };
    const real = nearView.observer;
    nearView.observer = (callback, options) => new Watch(callback, options) as unknown as IntersectionObserver;
    try {
      await inWindow(watched);
    } finally {
      nearView.observer = real;
    }
  });

  async function inWindow(watched: { margin: string | undefined; el: Element; fire: () => void }[]) {
    const { card, t } = await jellyfin(
      signedIn,
      {
        jellyfin_libraries: () => [shows],
        jellyfin_browse: () => page([poster('ab12'), item('d4000000', '', 'Season', { poster: { tag: 'x', kind: 'Thumb' } })]),
        jellyfin_artwork: (a) => {
          if (a.itemId === 'd4000000') throw 'artwork: Jellyfin answered 404';
          return { contentType: 'image/png', data: [137, 80, 78, 71] };
        },
      },
      'window',
    );
    // The widgets start watching once the browser has painted them.
    await vi.waitFor(() => expect(watched).toHaveLength(3));
    expect(watched.map((w) => w.margin)).toEqual(['240px', '240px', '240px']);
    expect(t.sent('jellyfin_artwork')).toEqual([]);
    await act(async () => watched.forEach((w) => w.fire()));
    await vi.waitFor(() => expect(card('Library')!.querySelectorAll('img')).toHaveLength(2));
    expect(t.sent('jellyfin_artwork')).toEqual([
      { itemId: 'c3000000', kind: 'Primary' },
      { itemId: 'c3000000', kind: 'Logo' },
      { itemId: 'd4000000', kind: 'Thumb' },
    ]);
    const lib = card('Library')!;
    const sources = [...lib.querySelectorAll('img')].map((i) => i.getAttribute('src')!);
    expect(sources).toHaveLength(2);
    expect(sources.every((s) => s.startsWith('blob:'))).toBe(true);
    expect([...lib.querySelectorAll('.poster .artwork-placeholder')].map((p) => p.textContent)).toEqual(['B', '?']);
  }
});
