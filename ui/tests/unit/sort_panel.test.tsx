import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { makeApi } from '../../src/api';
import {
  episodeRuns,
  movesLine,
  failedMoves,
  notMovedText,
  putBackText,
  SortPanel,
  sortedToast,
  summarizeMoves,
  useSortPanel,
  withKeptFolder,
  type SkippedFile,
  type SortPanelControl,
  type SortPreview,
  type SortTarget,
} from '../../src/components/sort_panel';
import { StoreContext, useStoreValue } from '../../src/context';
import { Store } from '../../src/store';
import type { Settings } from '../../src/types';
import { snapshot } from './fixture';
import { basicCommands, button, click, deferred, FakeTransport, flush, toggle, type Handler } from './harness';

const kShows: SortTarget = { library: 'Shows', kind: 'tvshows', path: '/media/tv' };
const kMixed: SortTarget = { library: 'Home', kind: 'mixed', path: '/media/home' };
const kLabels: Record<string, string> = { tvshows: 'Shows', mixed: 'Mixed movies & shows', movies: 'Movies' };

const move = (show: string, season: number | null, episode: number) => ({
  file: `${show} ${episode}.mkv`,
  to: `${show}/${episode}.mkv`,
  show,
  season,
  episode,
  extras: [],
});

/** Episodes 1, 2, 3 and 5 of season 1 of one show, and a video without an episode number. */
const fourEpisodes = (folder = '/media/tv'): SortPreview => ({
  folder,
  moves: [1, 2, 3, 5].map((e) => move('My Show', 1, e)),
  skipped: [{ file: 'Holiday trip.mkv', why: 'no episode number in its name' }],
});
const nothingLeft = (folder = '/media/tv'): SortPreview => ({ folder, moves: [], skipped: [] });

describe('sort panel texts', () => {
  it.each<[number[], string]>([
    [[1, 2, 3, 5], '1-3, 5'],
    [[5, 3, 1, 2, 2], '1-3, 5'],
    [[7], '7'],
    [[4, 5], '4-5'],
    [[1, 3, 4, 5, 9, 10, 12], '1, 3-5, 9-10, 12'],
    [[0, 1], '0-1'],
    [[], ''],
  ])('episodes %j read %s', (episodes, text) => {
    expect(episodeRuns(episodes)).toBe(text);
  });

  it('lists shows in locale order, seasonless episodes first, seasons by number', () => {
    const moves = [
      move('beta', 10, 1),
      move('beta', 2, 3),
      move('beta', null, 7),
      move('Alpha', 1, 2),
      move('beta', 2, 2),
      move('beta', 0, 1),
      move('Alpha', 1, 1),
      move('beta', null, 4),
    ];
    expect(summarizeMoves(moves)).toEqual([
      { show: 'Alpha', lines: ['· Season 01: 1-2'] },
      { show: 'beta', lines: ['· episodes 4, 7', '· Season 00: 1', '· Season 02: 2-3', '· Season 10: 1'] },
    ]);
    expect(movesLine(moves)).toBe('8 episodes into 2 shows:');
    expect(movesLine([move('Alpha', 1, 1)])).toBe('1 episode into 1 show:');
  });

  it.each<[number, number, number, string, string]>([
    [0, 0, 0, 'Nothing to move', 'ok'],
    [1, 0, 0, "Couldn't move 1 episode", 'err'],
    [3, 0, 0, "Couldn't move 3 episodes", 'err'],
    [1, 1, 1, 'Moved 1 episode into 1 show. Jellyfin is rescanning', 'ok'],
    [4, 4, 1, 'Moved 4 episodes into 1 show. Jellyfin is rescanning', 'ok'],
    [6, 5, 2, 'Moved 5 episodes into 2 shows. Jellyfin is rescanning', 'ok'],
  ])('a sort that set out to move %i and moved %i files into %i shows reads "%s"', (planned, moved, shows, text, kind) => {
    expect(sortedToast({ planned, moved, shows })).toEqual({ text, kind });
  });

  it('takes the run\'s own skipped files from the end of the list', () => {
    const plan = { file: 'Holiday trip.mkv', why: 'no episode number in its name' };
    const run = [
      { file: 'A 1.mkv', why: "couldn't move it (is it playing?): Permission denied (os error 13)" },
      { file: 'B 2.mkv', why: "couldn't make its folder: Read-only file system (os error 30)" },
    ];
    expect(failedMoves({ moved: 1, shows: 1, skipped: [plan, ...run], planned: 3 })).toEqual(run);
    expect(failedMoves({ moved: 2, shows: 1, skipped: [plan], planned: 2 })).toEqual([]);
    expect(failedMoves({ moved: 0, shows: 0, skipped: [plan], planned: 0 })).toEqual([]);
    expect(notMovedText(1)).toBe("1 episode couldn't be moved:");
    expect(notMovedText(2)).toBe("2 episodes couldn't be moved:");
  });

  it.each<[number, string]>([
    [0, 'Put 0 files back'],
    [1, 'Put 1 file back'],
    [4, 'Put 4 files back'],
  ])('an undo of %i reads "%s"', (count, text) => {
    expect(putBackText(count)).toBe(text);
  });

  it.each<[string[], boolean, string[]]>([
    [[], true, ['/a']],
    [['/b'], true, ['/b', '/a']],
    [['/a', '/b'], true, ['/b', '/a']],
    [['/a', '/b'], false, ['/b']],
    [['/b'], false, ['/b']],
  ])('kept folders %j with /a switched %s give %j', (kept, on, result) => {
    expect(withKeptFolder(kept, '/a', on)).toEqual(result);
  });
});

// The panel on a page of its own: the hook and the element, with a store over the fake transport.
async function mountPanel(commands: Record<string, Handler>, options: { signedIn?: boolean; kept?: string[] } = {}) {
  const snap = snapshot({ settings: { jellyfin: { keepSorted: options.kept ?? [] } } as unknown as Partial<Settings> });
  const t = new FakeTransport({ ...basicCommands(snap), jellyfin_sorted_folders: () => [], ...commands });
  const store = new Store(makeApi(t), t);
  store.setSnap(snap);
  const held: { control: SortPanelControl | null } = { control: null };
  function Host(props: { signedIn: boolean }) {
    const current = useStoreValue('snap')!;
    const control = useSortPanel(props.signedIn);
    held.control = control;
    return <SortPanel control={control} settings={current.settings} kindLabel={(k) => kLabels[k] ?? 'Mixed'} />;
  }
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  const show = async (signedIn: boolean) => {
    await act(async () => {
      render(
        <StoreContext.Provider value={store}>
          <Host signedIn={signedIn} />
        </StoreContext.Provider>,
        root,
      );
    });
    await flush();
  };
  await show(options.signedIn ?? true);
  const open = async (target: SortTarget) => {
    await act(async () => held.control!.open(target));
    await flush();
  };
  const panel = () => root.querySelector('.sort-panel');
  const text = (selector: string) => [...root.querySelectorAll(selector)].map((e) => e.textContent);
  return { t, store, root, open, show, panel, text };
}

describe('sort panel', () => {
  it('shows the note and "Looking at the folder…", then the episodes per show and the files left where they are', async () => {
    const reply = deferred<SortPreview>();
    const { t, root, open, panel, text } = await mountPanel({ jellyfin_sort_preview: () => reply.promise });
    expect(panel()).toBeNull();
    await open(kShows);
    expect(t.sent('jellyfin_sort_preview')).toEqual([{ path: '/media/tv' }]);
    expect(text('.sort-panel h3')).toEqual(['Sort into shows']);
    expect(text('.sort-panel > .note')).toEqual([
      "Loose episodes at the top of /media/tv move into a folder per show (and per season, when the name says one), so Jellyfin lists them as episodes. Names stay the same and subfolders aren't touched.",
    ]);
    expect(panel()!.querySelector('.notice')).toBeNull();
    expect(text('.sort-panel .muted')).toEqual(['Looking at the folder…']);
    expect(button(root, 'Sort 0 episodes').disabled).toBe(true);

    await act(async () => reply.resolve(fourEpisodes()));
    await flush();
    expect(text('.sort-panel .muted')).toEqual([]);
    expect(text('.sort-count')).toEqual(['4 episodes into 1 show:']);
    expect(text('.sort-shows > li strong')).toEqual(['My Show']);
    expect(text('.sort-season')).toEqual(['· Season 01: 1-3, 5']);
    expect(text('.sort-skipped summary')).toEqual(['1 file left where they are']);
    expect(text('.sort-skipped li')).toEqual(['Holiday trip.mkv: no episode number in its name']);
    expect(button(root, 'Sort 4 episodes').disabled).toBe(false);
    expect(() => button(root, 'Undo last sort')).toThrow();

    await click(button(root, 'Close'));
    expect(panel()).toBeNull();
  });

  it.each<[string, SortTarget, string | null]>([
    ['a Shows library', kShows, null],
    [
      'a library without a type',
      kMixed,
      "Home is a Mixed movies & shows library. Jellyfin lists episodes only in a Shows library, and can't change a library's type: remove it and add the folder again as Shows.",
    ],
    [
      'a Movies library',
      { library: 'Films', kind: 'movies', path: '/media/films' },
      "Films is a Movies library. Jellyfin lists episodes only in a Shows library, and can't change a library's type: remove it and add the folder again as Shows.",
    ],
  ])('warns about the library type for %s', async (_, target, warning) => {
    const { open, text } = await mountPanel({ jellyfin_sort_preview: () => nothingLeft(target.path) });
    await open(target);
    expect(text('.sort-panel .notice.warn')).toEqual(warning === null ? [] : [warning]);
    expect(text('.sort-panel p')).toContain('No loose episodes to sort.');
  });

  it('closes when the preview fails, with the failure as a toast', async () => {
    const { open, panel, store } = await mountPanel({
      jellyfin_sort_preview: () => {
        throw "Couldn't open /media/tv: No such file or directory";
      },
    });
    await open(kShows);
    expect(panel()).toBeNull();
    expect(store.toast).toEqual({ text: "Couldn't open /media/tv: No such file or directory", kind: 'err' });
  });

  it('drops a late preview of a folder the panel no longer shows', async () => {
    const first = deferred<SortPreview>();
    const { open, text } = await mountPanel({
      jellyfin_sort_preview: (args) => (args.path === '/media/tv' ? first.promise : fourEpisodes('/media/home')),
    });
    await open(kShows);
    await open(kMixed);
    expect(text('.sort-count')).toEqual(['4 episodes into 1 show:']);
    await act(async () => first.resolve(nothingLeft()));
    await flush();
    expect(text('.sort-panel > .note')[0]).toContain('/media/home');
    expect(text('.sort-count')).toEqual(['4 episodes into 1 show:']);
  });

  it('sorts: "Sorting…" while it runs, the toast, then the new preview and "Undo last sort"', async () => {
    const sorting = deferred<unknown>();
    let sorted = false;
    const { t, root, open, store, text } = await mountPanel({
      jellyfin_sort_preview: () => (sorted ? nothingLeft() : fourEpisodes()),
      jellyfin_sort: () => sorting.promise,
      jellyfin_sorted_folders: () => (sorted ? ['/media/tv'] : []),
    });
    await open(kShows);
    await click(button(root, 'Sort 4 episodes'));
    expect(t.sent('jellyfin_sort')).toEqual([{ path: '/media/tv' }]);
    expect(button(root, 'Sorting…').disabled).toBe(true);
    sorted = true;
    await act(async () => sorting.resolve({ moved: 4, shows: 1, skipped: [], planned: 4 }));
    await flush();
    expect(store.toast).toEqual({ text: 'Moved 4 episodes into 1 show. Jellyfin is rescanning', kind: 'ok' });
    expect(t.sent('jellyfin_sort_preview')).toHaveLength(2);
    expect(text('.sort-panel p')).toContain('No loose episodes to sort.');
    expect(button(root, 'Sort 0 episodes').disabled).toBe(true);
    expect(button(root, 'Undo last sort').disabled).toBe(false);
  });

  it('says "Nothing to move" when the sort found nothing to move', async () => {
    const { root, open, store, text } = await mountPanel({
      jellyfin_sort_preview: () => fourEpisodes(),
      jellyfin_sort: () => ({ moved: 0, shows: 0, skipped: [], planned: 0 }),
    });
    await open(kShows);
    await click(button(root, 'Sort 4 episodes'));
    expect(store.toast).toEqual({ text: 'Nothing to move', kind: 'ok' });
    expect(text('.sort-failed')).toEqual([]);
  });

  const kMoveFailed = { file: 'My Show S01E05.mkv', why: "couldn't move it (is it playing?): Permission denied (os error 13)" };
  const kFolderFailed = { file: 'My Show S01E03.mkv', why: "couldn't make its folder: Read-only file system (os error 30)" };
  type Counts = { moved: number; shows: number; planned: number };
  it.each<[string, Counts, SkippedFile[], { text: string; kind: string }]>([
    [
      'some',
      { moved: 3, shows: 1, planned: 4 },
      [kMoveFailed],
      { text: 'Moved 3 episodes into 1 show. Jellyfin is rescanning', kind: 'ok' },
    ],
    ['every one', { moved: 0, shows: 0, planned: 2 }, [kFolderFailed, kMoveFailed], { text: "Couldn't move 2 episodes", kind: 'err' }],
  ])('after a sort whose moves failed for %s, shows those files with their reasons until the panel closes', async (_, counts, runOwn, toast) => {
    const planSkipped = { file: 'Holiday trip.mkv', why: 'no episode number in its name' };
    const { root, open, store, text } = await mountPanel({
      jellyfin_sort_preview: (args) => fourEpisodes(args.path as string),
      jellyfin_sort: () => ({ ...counts, skipped: [planSkipped, ...runOwn] }),
      jellyfin_sort_undo: () => 3,
      jellyfin_sorted_folders: () => ['/media/tv'],
    });
    const lines = runOwn.map((s) => `${s.file}: ${s.why}`);
    await open(kShows);
    await click(button(root, 'Sort 4 episodes'));
    expect(store.toast).toEqual(toast);
    const titles = [...root.querySelectorAll('.sort-failed')].map((e) => e.firstChild?.textContent);
    expect(titles).toEqual([notMovedText(runOwn.length)]);
    expect(text('.sort-failed li')).toEqual(lines);
    expect(root.querySelector('.sort-failed')!.closest('.notice.err')).not.toBeNull();

    // The new preview and an undo leave them on show; closing the panel ends it.
    expect(text('.sort-count')).toEqual(['4 episodes into 1 show:']);
    await click(button(root, 'Undo last sort'));
    expect(text('.sort-failed li')).toEqual(lines);
    await click(button(root, 'Close'));
    await open(kShows);
    expect(text('.sort-failed')).toEqual([]);

    // So does opening another folder.
    await click(button(root, 'Sort 4 episodes'));
    expect(text('.sort-failed li')).toEqual(lines);
    await open(kMixed);
    expect(text('.sort-failed')).toEqual([]);
  });

  it('after a failed sort shows what is on record: the moved files can be put back', async () => {
    // The files moved and were logged; only the rescan that follows failed.
    let sorted = false;
    const { root, open, store, text } = await mountPanel({
      jellyfin_sort_preview: () => (sorted ? nothingLeft() : fourEpisodes()),
      jellyfin_sort: () => {
        sorted = true;
        throw 'Jellyfin is not running yet';
      },
      jellyfin_sorted_folders: () => (sorted ? ['/media/tv'] : []),
    });
    await open(kShows);
    await click(button(root, 'Sort 4 episodes'));
    expect(store.toast).toEqual({ text: 'Jellyfin is not running yet', kind: 'err' });
    expect(text('.sort-panel p')).toContain('No loose episodes to sort.');
    expect(button(root, 'Undo last sort').disabled).toBe(false);
  });

  it.each<[string, Handler, { text: string; kind: string }]>([
    ['puts the files back', () => 4, { text: 'Put 4 files back', kind: 'ok' }],
    [
      'fails part way',
      () => {
        throw "Couldn't move My Show/Season 01/My Show S01E05.mkv back: Permission denied";
      },
      { text: "Couldn't move My Show/Season 01/My Show S01E05.mkv back: Permission denied", kind: 'err' },
    ],
  ])('an undo that %s reloads the preview and the folders on record', async (_, undo, toast) => {
    let undone = false;
    const { t, root, open, store, text } = await mountPanel({
      jellyfin_sort_preview: () => (undone ? fourEpisodes() : nothingLeft()),
      jellyfin_sort_undo: (args) => {
        undone = true;
        return undo(args);
      },
      jellyfin_sorted_folders: () => (undone ? [] : ['/media/tv']),
    });
    await open(kShows);
    await click(button(root, 'Undo last sort'));
    expect(t.sent('jellyfin_sort_undo')).toEqual([{ path: '/media/tv' }]);
    expect(store.toast).toEqual(toast);
    expect(text('.sort-count')).toEqual(['4 episodes into 1 show:']);
    expect(() => button(root, 'Undo last sort')).toThrow();
  });

  it('keeps the other folder on show when an undo ends after the panel moved on', async () => {
    const undo = deferred<number>();
    const { t, root, open, text } = await mountPanel({
      jellyfin_sort_preview: (args) => nothingLeft(args.path as string),
      jellyfin_sort_undo: () => undo.promise,
      jellyfin_sorted_folders: () => ['/media/tv'],
    });
    await open(kShows);
    await click(button(root, 'Undo last sort'));
    expect(button(root, 'Undo last sort').disabled).toBe(true);
    expect(button(root, 'Sort 0 episodes').disabled).toBe(true);
    await open(kMixed);
    await act(async () => undo.resolve(2));
    await flush();
    expect(t.sent('jellyfin_sort_preview').map((a) => a.path)).toEqual(['/media/tv', '/media/home']);
    expect(text('.sort-panel > .note')[0]).toContain('/media/home');
  });

  it('loads the folders on record each time it becomes signed in, keeping them when a load fails; signing out closes it', async () => {
    let fail = false;
    const { t, root, open, show, panel } = await mountPanel(
      {
        jellyfin_sort_preview: () => nothingLeft(),
        jellyfin_sorted_folders: () => {
          if (fail) throw 'no';
          return ['/media/tv'];
        },
      },
      { signedIn: false },
    );
    expect(t.sent('jellyfin_sorted_folders')).toHaveLength(0);
    await show(true);
    await open(kShows);
    expect(button(root, 'Undo last sort')).toBeTruthy();
    fail = true;
    await show(false);
    expect(panel()).toBeNull();
    await show(true);
    expect(t.sent('jellyfin_sorted_folders')).toHaveLength(2);
    await open(kShows);
    expect(button(root, 'Undo last sort')).toBeTruthy();
  });

  it.each<[string, string[], boolean, string[]]>([
    ['switches on, appending the folder', ['/media/other'], false, ['/media/other', '/media/tv']],
    ['switches off, keeping the others', ['/media/tv', '/media/other'], true, ['/media/other']],
  ])('"Keep sorted" %s', async (_, kept, on, saved) => {
    const { t, root, open } = await mountPanel({ jellyfin_sort_preview: () => nothingLeft() }, { kept });
    await open(kShows);
    const keep = toggle(root, 'Keep sorted');
    expect(keep.checked).toBe(on);
    expect(keep.closest('label')!.querySelector('.hint')!.textContent).toBe(
      "Every few minutes, new loose episodes in this folder move into their show's folder too",
    );
    await click(keep);
    expect((t.sent('update_settings')[0].settings as Settings).jellyfin.keepSorted).toEqual(saved);
    expect(toggle(root, 'Keep sorted').checked).toBe(!on);
  });
});
