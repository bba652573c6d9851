// The episode sort panel of the Jellyfin page: what a sort of one library
// folder would move, the sort itself, the undo of the last one and the
// folder's "Keep sorted" switch. The page holds the panel's state through
// useSortPanel and shows its element inside the Libraries card.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStoreObject } from '../context';
import { plural } from '../format';
import type { ToastKind } from '../store';
import type { Settings } from '../types';
import { Notice, Toggle } from './widgets';

export interface SortPlanMove {
  file: string;
  to: string;
  show: string;
  season: number | null;
  episode: number;
  extras: string[];
}

export interface SkippedFile {
  file: string;
  why: string;
}

export interface SortPreview {
  folder: string;
  moves: SortPlanMove[];
  skipped: SkippedFile[];
}

export interface SortResult {
  moved: number;
  shows: number;
  /** The plan's skipped files, then the run's own: the videos whose folder or move failed. */
  skipped: SkippedFile[];
  /** Videos the run set out to move: each of them moved or is among the run's own skipped files. */
  planned: number;
}

/** The folder the panel is open for, with the library it belongs to. */
export interface SortTarget {
  library: string;
  kind: string;
  path: string;
}

/** Distinct episode numbers, ascending, with runs of consecutive numbers as first-last: 1, 2, 3, 5 → "1-3, 5". */
export function episodeRuns(episodes: number[]): string {
  const sorted = [...new Set(episodes)].sort((a, b) => a - b);
  const parts: string[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    parts.push(i === j ? String(sorted[i]) : `${sorted[i]}-${sorted[j]}`);
    i = j + 1;
  }
  return parts.join(', ');
}

export const seasonLabel = (season: number) => `Season ${String(season).padStart(2, '0')}`;

export interface ShowSummary {
  show: string;
  /** One line per season, "· Season 01: 1-3, 5", moves without a season as "· episodes 4, 7". */
  lines: string[];
}

/** The moves of a preview per show (by name, in locale order), each with its seasons in order. */
export function summarizeMoves(moves: Pick<SortPlanMove, 'show' | 'season' | 'episode'>[]): ShowSummary[] {
  const shows = new Map<string, Map<number | null, number[]>>();
  for (const m of moves) {
    let seasons = shows.get(m.show);
    if (!seasons) shows.set(m.show, (seasons = new Map()));
    const episodes = seasons.get(m.season) ?? [];
    episodes.push(m.episode);
    seasons.set(m.season, episodes);
  }
  return [...shows.keys()]
    .sort((a, b) => a.localeCompare(b))
    .map((show) => {
      const seasons = shows.get(show)!;
      // Moves without a season lead; seasons follow by number, which is
      // the order of their two-digit labels.
      const keys = [...seasons.keys()].sort((a, b) => (a === null ? -1 : b === null ? 1 : a - b));
      return {
        show,
        lines: keys.map((s) =>
          s === null ? `· episodes ${episodeRuns(seasons.get(s)!)}` : `· ${seasonLabel(s)}: ${episodeRuns(seasons.get(s)!)}`,
        ),
      };
    });
}

/** "4 episodes into 1 show:" */
export function movesLine(moves: Pick<SortPlanMove, 'show'>[]): string {
  const shows = new Set(moves.map((m) => m.show)).size;
  return `${plural(moves.length, 'episode', 'episodes')} into ${plural(shows, 'show', 'shows')}:`;
}

/** The toast after a sort: a sort that set out to move something and moved nothing failed. */
export function sortedToast(result: Pick<SortResult, 'moved' | 'shows' | 'planned'>): { text: string; kind: ToastKind } {
  if (result.planned === 0) return { text: 'Nothing to move', kind: 'ok' };
  if (result.moved === 0) {
    return { text: `Couldn't move ${plural(result.planned, 'episode', 'episodes')}`, kind: 'err' };
  }
  return {
    text: `Moved ${plural(result.moved, 'episode', 'episodes')} into ${plural(result.shows, 'show', 'shows')}. Jellyfin is rescanning`,
    kind: 'ok',
  };
}

/** The run's own skipped files: the last `planned - moved` of the result's list. */
export function failedMoves(result: SortResult): SkippedFile[] {
  const failed = Math.max(0, result.planned - result.moved);
  return failed === 0 ? [] : result.skipped.slice(-failed);
}

export const notMovedText = (count: number) => `${plural(count, 'episode', 'episodes')} couldn't be moved:`;

export const putBackText = (count: number) => `Put ${plural(count, 'file', 'files')} back`;

export function noteText(folder: string): string {
  return (
    `Loose episodes at the top of ${folder} move into a folder per show (and per season, when the name says one), ` +
    "so Jellyfin lists them as episodes. Names stay the same and subfolders aren't touched."
  );
}

export function notShowsText(library: string, kindLabel: string): string {
  return (
    `${library} is a ${kindLabel} library. Jellyfin lists episodes only in a Shows library, ` +
    "and can't change a library's type: remove it and add the folder again as Shows."
  );
}

export const keptFolders = (settings: Settings): string[] => {
  const kept = settings.jellyfin.keepSorted;
  return Array.isArray(kept) ? (kept as string[]) : [];
};

/** The kept folders with `folder` taken out and, when `on`, put back at the end. */
export function withKeptFolder(kept: string[], folder: string, on: boolean): string[] {
  const rest = kept.filter((f) => f !== folder);
  return on ? [...rest, folder] : rest;
}

interface PanelState {
  target: SortTarget;
  /** null while the preview loads. */
  preview: SortPreview | null;
}

export interface SortPanelControl {
  /** Opens the panel on a folder; a panel open on another folder gives way. */
  open(target: SortTarget): void;
  close(): void;
  /** The open folder, null while the panel is closed. */
  target: SortTarget | null;
  /** null while the preview loads. */
  preview: SortPreview | null;
  /** The folders with a sort on record, as last loaded. */
  sortedFolders: string[];
  /** The open folder's last sort's own failures, kept until the panel closes or opens elsewhere. */
  failed: SkippedFile[];
  /** What runs: a sort, an undo or nothing. */
  busy: 'sort' | 'undo' | null;
  sort(): void;
  undo(): void;
}

/**
 * The sort panel's memory on the page: the open folder with its preview, the
 * folders with a sort on record (loaded each time the page becomes signed in,
 * the old list kept when that fails), and what runs. The panel closes when
 * the page is no longer signed in.
 */
export function useSortPanel(signedIn: boolean): SortPanelControl {
  const store = useStoreObject();
  const [panel, setPanel] = useState<PanelState | null>(null);
  const [sortedFolders, setSortedFolders] = useState<string[]>([]);
  const [busy, setBusy] = useState<SortPanelControl['busy']>(null);
  const [failed, setFailed] = useState<{ path: string; files: SkippedFile[] } | null>(null);
  // The newest preview asked for; replies to older ones are dropped.
  const asked = useRef(0);
  const shown = useRef<SortTarget | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const loadSorted = async () => {
    try {
      const folders = await store.api.jellyfinSortedFolders();
      if (mounted.current) setSortedFolders(folders);
    } catch {
      // The previous list stays.
    }
  };

  const close = () => {
    asked.current++;
    shown.current = null;
    setPanel(null);
    setFailed(null);
  };

  // Signing out closes the panel: its preview would be stale by the next sign-in.
  useEffect(() => {
    if (signedIn) void loadSorted();
    else close();
  }, [signedIn]);

  const loadPreview = async (target: SortTarget) => {
    const mine = ++asked.current;
    shown.current = target;
    setPanel({ target, preview: null });
    const preview = (await store.run(() => store.api.jellyfinSortPreview(target.path))) as SortPreview | undefined;
    if (!mounted.current || asked.current !== mine) return;
    if (preview === undefined) {
      shown.current = null;
      setPanel(null);
    } else {
      setPanel({ target, preview });
    }
  };

  // After a sort or an undo, whether it failed or not, what is on record is
  // loaded again: a sort whose rescan failed has still moved its files.
  const run = async <T,>(
    what: 'sort' | 'undo',
    path: string,
    command: () => Promise<T>,
    done: (result: T) => { text: string; kind: ToastKind },
  ) => {
    setBusy(what);
    try {
      const result = await store.run(command);
      if (result !== undefined) {
        const toast = done(result);
        store.notify(toast.text, toast.kind);
      }
      await loadSorted();
      const open = shown.current;
      if (mounted.current && open && open.path === path) await loadPreview(open);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const sorted = (path: string) => (result: SortResult) => {
    if (mounted.current && shown.current?.path === path) setFailed({ path, files: failedMoves(result) });
    return sortedToast(result);
  };

  const path = panel?.target.path;
  return {
    open: (target) => {
      if (shown.current?.path !== target.path) setFailed(null);
      void loadPreview(target);
    },
    close,
    target: panel?.target ?? null,
    preview: panel?.preview ?? null,
    sortedFolders,
    failed: failed !== null && failed.path === path ? failed.files : [],
    busy,
    sort: () => {
      if (path !== undefined) void run('sort', path, () => store.api.jellyfinSort(path) as Promise<SortResult>, sorted(path));
    },
    undo: () => {
      if (path !== undefined) {
        void run('undo', path, () => store.api.jellyfinSortUndo(path), (count) => ({ text: putBackText(count), kind: 'ok' }));
      }
    },
  };
}

function fileName(file: string): string {
  const cut = file.lastIndexOf('/');
  return cut < 0 ? file : file.slice(cut + 1);
}

/** The panel itself, for the folder the control has open (nothing when it is closed). */
export function SortPanel(props: {
  control: SortPanelControl;
  settings: Settings;
  kindLabel: (kind: string) => string;
}) {
  const store = useStoreObject();
  const { control } = props;
  const target = control.target;
  if (!target) return null;
  const preview = control.preview;
  const moves = preview?.moves ?? [];
  const kept = keptFolders(props.settings).includes(target.path);
  return (
    <div class="block sort-panel" aria-label="Sort into shows">
      <div class="card-head">
        <h3>Sort into shows</h3>
        <button class="small" onClick={control.close}>
          Close
        </button>
      </div>
      <p class="note">{noteText(target.path)}</p>
      {target.kind !== 'tvshows' && <Notice kind="warn">{notShowsText(target.library, props.kindLabel(target.kind))}</Notice>}
      {preview === null ? (
        <p class="muted">Looking at the folder…</p>
      ) : moves.length === 0 ? (
        <p>No loose episodes to sort.</p>
      ) : (
        <>
          <p class="sort-count">{movesLine(moves)}</p>
          <ul class="sort-shows">
            {summarizeMoves(moves).map((s) => (
              <li key={s.show}>
                <strong>{s.show}</strong>
                {s.lines.map((line) => (
                  <div class="sort-season" key={line}>
                    {line}
                  </div>
                ))}
              </li>
            ))}
          </ul>
        </>
      )}
      {preview !== null && preview.skipped.length > 0 && (
        <details class="sort-skipped">
          <summary>{plural(preview.skipped.length, 'file', 'files')} left where they are</summary>
          <ul>
            {preview.skipped.map((s, i) => (
              <li key={i}>
                <code>{fileName(s.file)}</code>: {s.why}
              </li>
            ))}
          </ul>
        </details>
      )}
      {control.failed.length > 0 && (
        <Notice kind="err">
          <div class="sort-failed">
            {notMovedText(control.failed.length)}
            <ul>
              {control.failed.map((s, i) => (
                <li key={i}>
                  <code>{fileName(s.file)}</code>: {s.why}
                </li>
              ))}
            </ul>
          </div>
        </Notice>
      )}
      <div class="buttons">
        <button class="primary" disabled={control.busy !== null || moves.length === 0} onClick={control.sort}>
          {control.busy === 'sort' ? 'Sorting…' : `Sort ${plural(moves.length, 'episode', 'episodes')}`}
        </button>
        {control.sortedFolders.includes(target.path) && (
          <button disabled={control.busy !== null} onClick={control.undo}>
            Undo last sort
          </button>
        )}
      </div>
      <Toggle
        label="Keep sorted"
        hint="Every few minutes, new loose episodes in this folder move into their show's folder too"
        checked={kept}
        onChange={(on) =>
          store.save((s) => {
            s.jellyfin.keepSorted = withKeptFolder(keptFolders(s), target.path, on);
          })
        }
      />
    </div>
  );
}
