// The Jellyfin library browser: libraries, shows, seasons and episodes with
// their artwork, and deleting an item or one of its files after a confirmation.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Artwork } from '../components/artwork';
import { Card, Notice } from '../components/widgets';
import { useStoreObject } from '../context';
import type { BrowseFile, BrowseItem, JellyfinLibrary } from '../types';

/** Items asked for per page of a level. */
export const kBrowsePage = 48;

interface Level {
  id: string;
  name: string;
}

const kKindWords: Record<string, string> = {
  Series: 'show',
  Season: 'season',
  Episode: 'episode',
  Movie: 'movie',
  Video: 'video',
};

export function kindWord(kind: string): string {
  return kKindWords[kind] ?? 'item';
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** "S01E02" when both numbers are known; the name without an episode number; else "Episode 2". */
export function episodeLabel(item: BrowseItem): string {
  if (item.indexNumber === null) return item.name;
  if (item.parentIndex !== null) return `S${twoDigits(item.parentIndex)}E${twoDigits(item.indexNumber)}`;
  return `Episode ${item.indexNumber}`;
}

/** The muted line under a tile's name. */
export function itemDetail(item: BrowseItem): string {
  if (item.kind === 'Episode') return [episodeLabel(item), item.seriesName].filter(Boolean).join(' · ');
  if (item.kind === 'Season') return item.seriesName ?? '';
  const parts: string[] = [];
  if (item.year !== null) parts.push(String(item.year));
  if (item.kind === 'Series' && item.childCount !== null)
    parts.push(`${item.childCount} ${item.childCount === 1 ? 'season' : 'seasons'}`);
  return parts.join(' · ');
}

/** What a delete removes: a whole item, or one file of it. */
export interface DeleteTarget {
  item: BrowseItem;
  file: BrowseFile | null;
  /** The button that opened the dialog; it has the focus back when the dialog is cancelled. */
  opener?: HTMLElement | null;
}

export function deleteTitle({ item, file }: DeleteTarget): string {
  return `Delete this ${file ? 'file' : kindWord(item.kind)}?`;
}

export function deleteSentence({ item, file }: DeleteTarget): string {
  const q = (s: string) => `“${s}”`;
  if (file) {
    const word = kindWord(item.kind);
    const whole = file.removesItem ? ` It is this ${word}'s only file, so the ${word} is removed too.` : '';
    return `Delete the file ${q(file.name)}? Jellyfin deletes that file.${whole}`;
  }
  switch (item.kind) {
    case 'Series':
      return `Delete the show ${q(item.name)}? Jellyfin removes the show, its seasons and episodes, and their files.`;
    case 'Season':
      return `Delete ${q(item.name)}${item.seriesName ? ` of ${q(item.seriesName)}` : ''}? Jellyfin removes that season, its episodes, and their files.`;
    case 'Episode':
      return `Delete ${episodeLabel(item)} ${q(item.name)}? Jellyfin removes that episode and its files.`;
    case 'Movie':
      return `Delete the movie ${q(item.name)}? Jellyfin removes the movie and its files.`;
    default:
      return `Delete ${q(item.name)}? Jellyfin removes it and its files.`;
  }
}

/** The controls inside `box` that Tab can reach. */
function tabStops(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href]')].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0,
  );
}

function DeleteDialog(props: { target: DeleteTarget; onClose: () => void; onDeleted: () => void }) {
  const store = useStoreObject();
  const [busy, setBusy] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !busy) props.onClose();
      if (e.key !== 'Tab' || !box.current) return;
      // The page behind the backdrop is out of reach: Tab and Shift+Tab go
      // round the dialog's own controls, and while a delete runs (both
      // buttons disabled) the focus stays on the dialog itself.
      const stops = tabStops(box.current);
      const at = stops.indexOf(document.activeElement as HTMLElement);
      if (at !== -1 && at !== (e.shiftKey ? 0 : stops.length - 1)) return;
      e.preventDefault();
      const next = e.shiftKey ? stops[stops.length - 1] : stops[0];
      (next ?? box.current).focus();
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, [busy, props.onClose]);
  const remove = async () => {
    setBusy(true);
    const id = props.target.file?.id ?? props.target.item.id;
    let done = false;
    await store.run(async () => {
      await store.api.jellyfinDeleteItem(id, true);
      done = true;
    }, 'Deleted');
    if (done) props.onDeleted();
    else setBusy(false);
  };
  // The buttons were disabled while the delete ran, which took the focus off
  // them; after a refused delete it goes back to Cancel.
  const wasBusy = useRef(false);
  useEffect(() => {
    if (busy) wasBusy.current = true;
    else if (wasBusy.current) {
      wasBusy.current = false;
      if (!tabStops(box.current!).includes(document.activeElement as HTMLElement)) cancel.current?.focus();
    }
  }, [busy]);
  return (
    <div class="modal-backdrop">
      <div
        class="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="delete-title"
        aria-describedby="delete-sentence"
        tabIndex={-1}
        ref={box}
      >
        <h2 id="delete-title">{deleteTitle(props.target)}</h2>
        <p id="delete-sentence">{deleteSentence(props.target)}</p>
        <div class="buttons">
          <button class="danger" disabled={busy} onClick={remove}>
            {busy ? 'Deleting…' : 'Delete'}
          </button>
          <button ref={cancel} disabled={busy} onClick={props.onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

function Tile(props: { item: BrowseItem; grid: boolean; onOpen: () => void; onDelete: (opener: HTMLElement) => void }) {
  const { item, grid } = props;
  return (
    <li class="tile">
      <button class="tile-open" onClick={props.onOpen}>
        <div class="tile-art">
          <Artwork itemId={item.id} image={item.poster} alt={item.name} class="poster" />
          {grid && item.logo && <Artwork itemId={item.id} image={item.logo} alt={item.name} class="logo" />}
        </div>
        <span class="tile-text">
          <span class="tile-name">{item.name}</span>
          <span class="muted tile-detail">{itemDetail(item)}</span>
        </span>
      </button>
      <button class="small danger tile-delete" onClick={(e) => props.onDelete(e.currentTarget)}>
        Delete
      </button>
    </li>
  );
}

function FilePanel(props: { item: BrowseItem; onClose: () => void; onDelete: (file: BrowseFile, opener: HTMLElement) => void }) {
  const { item } = props;
  return (
    <div class="file-panel">
      <div class="file-panel-head">
        <strong>{item.name}</strong>
        <button class="small" onClick={props.onClose}>
          Close
        </button>
      </div>
      {item.files.length === 0 ? (
        <p class="muted">Jellyfin has no video file listed for this {kindWord(item.kind)}.</p>
      ) : (
        <ul class="rows">
          {item.files.map((f) => (
            <li class="row" key={f.id + f.path}>
              <span class="device-text">
                <span>{f.name}</span>
                <code class="selectable">{f.path}</code>
              </span>
              <button class="small danger" onClick={(e) => props.onDelete(f, e.currentTarget)}>
                Delete file
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** The items of the level shown, and the loads that fill it; a reply for a level left behind is dropped. */
function useLevelItems(level: Level | null) {
  const store = useStoreObject();
  const [items, setItems] = useState<BrowseItem[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Every load takes a number; only the newest one's reply is kept.
  const generation = useRef(0);
  // fresh: from the first item on; a new level also lets go of the old level's items at once.
  const load = async (fresh: boolean, newLevel = false) => {
    if (!level) return;
    const mine = ++generation.current;
    const start = fresh ? 0 : items.length;
    setLoading(true);
    setError(null);
    if (newLevel) {
      setItems([]);
      setTotal(0);
    }
    try {
      const page = await store.api.jellyfinBrowse(level.id, start, kBrowsePage);
      if (mine !== generation.current) return;
      setItems((old) => (fresh ? page.items : [...old, ...page.items]));
      setTotal(page.total);
    } catch (e) {
      if (mine !== generation.current) return;
      setError(store.failureText(e));
      if (fresh) setItems([]);
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  };
  useEffect(() => {
    if (level) void load(true, true);
    else {
      generation.current++;
      setItems([]);
      setTotal(0);
      setError(null);
      setLoading(false);
    }
  }, [level?.id]);
  return { items, total, loading, error, reload: () => load(true), more: () => load(false) };
}

export function LibraryBrowser({ libraries }: { libraries: JellyfinLibrary[] | null }) {
  const [levels, setLevels] = useState<Level[]>([]);
  const [grid, setGrid] = useState(true);
  const [openedItem, setOpened] = useState<BrowseItem | null>(null);
  const [deleting, setDeleting] = useState<DeleteTarget | null>(null);
  const autoOpened = useRef(false);
  const tiles = useRef<HTMLUListElement>(null);
  const pathStart = useRef<HTMLButtonElement>(null);
  // After a delete: the place in the list of the deleted item, whose tile
  // gets the focus once the level has loaded again.
  const focusAfterLoad = useRef<number | null>(null);
  const browsable = (libraries ?? []).filter((l) => l.itemId);
  const level = levels.length ? levels[levels.length - 1] : null;
  const { items, total, loading, error, reload, more } = useLevelItems(level);
  // The file panel follows the item as the level loads again.
  const opened = openedItem ? (items.find((i) => i.id === openedItem.id) ?? openedItem) : null;

  useEffect(() => {
    if (autoOpened.current || levels.length || browsable.length !== 1) return;
    autoOpened.current = true;
    setLevels([{ id: browsable[0].itemId!, name: browsable[0].name }]);
  }, [browsable.length, levels.length]);

  const goTo = (next: Level[]) => {
    setOpened(null);
    setLevels(next);
  };
  const open = (item: BrowseItem) => {
    if (item.canDrill) goTo([...levels, { id: item.id, name: item.name }]);
    else setOpened(item);
  };
  const cancelled = (target: DeleteTarget) => {
    setDeleting(null);
    if (target.opener?.isConnected) target.opener.focus();
  };
  const deleted = (target: DeleteTarget) => {
    setDeleting(null);
    const wholeItem = !target.file || target.file.removesItem || target.item.files.length === 1;
    if (wholeItem && opened?.id === target.item.id) setOpened(null);
    focusAfterLoad.current = Math.max(0, items.findIndex((i) => i.id === target.item.id));
    void reload();
  };
  // The tile now in the deleted item's place: the next one, or the last when
  // it was the last; the item itself when only one of its files went. With
  // no tile left, the start of the path.
  useEffect(() => {
    if (focusAfterLoad.current === null || loading) return;
    const place = focusAfterLoad.current;
    focusAfterLoad.current = null;
    const opens = tiles.current?.querySelectorAll<HTMLElement>('.tile-open');
    const next = opens?.length ? opens[Math.min(place, opens.length - 1)] : pathStart.current;
    next?.focus();
  }, [items, loading]);

  return (
    <Card
      title="Library"
      sub="Shows and movies, with their Jellyfin artwork. Deleting asks you to confirm, then Jellyfin removes the files."
      class="library-browser"
    >
      {libraries === null ? (
        <p class="muted">Loading…</p>
      ) : !level ? (
        browsable.length === 0 ? (
          <p class="muted">Add a library above, then open it here.</p>
        ) : (
          <div class="buttons">
            {browsable.map((l) => (
              <button key={l.itemId} onClick={() => goTo([{ id: l.itemId!, name: l.name }])}>
                {l.name}
              </button>
            ))}
          </div>
        )
      ) : (
        <>
          <div class="browse-bar">
            <nav class="browse-path" aria-label="Library path">
              <button class="link" ref={pathStart} onClick={() => goTo([])}>
                Libraries
              </button>
              {levels.map((l, i) => (
                <span key={l.id}>
                  {' / '}
                  {i === levels.length - 1 ? (
                    <span class="here">{l.name}</span>
                  ) : (
                    <button class="link" onClick={() => goTo(levels.slice(0, i + 1))}>
                      {l.name}
                    </button>
                  )}
                </span>
              ))}
            </nav>
            <div class="buttons">
              <button class="small" aria-pressed={grid} onClick={() => setGrid(true)}>
                Grid
              </button>
              <button class="small" aria-pressed={!grid} onClick={() => setGrid(false)}>
                List
              </button>
            </div>
          </div>
          {error && <Notice kind="err">{error}</Notice>}
          {items.length === 0 && !loading ? (
            !error && <p class="muted">Nothing here yet. Refresh libraries if files were just added.</p>
          ) : (
            <ul class={grid ? 'tiles grid-view' : 'tiles list-view'} ref={tiles}>
              {items.map((item) => (
                <Tile
                  key={item.id}
                  item={item}
                  grid={grid}
                  onOpen={() => open(item)}
                  onDelete={(opener) => setDeleting({ item, file: null, opener })}
                />
              ))}
            </ul>
          )}
          {items.length < total && (
            <div class="buttons">
              <button disabled={loading} onClick={() => void more()}>
                {loading ? 'Loading…' : `Show more (${items.length} of ${total})`}
              </button>
            </div>
          )}
          {opened && (
            <FilePanel
              item={opened}
              onClose={() => setOpened(null)}
              onDelete={(file, opener) => setDeleting({ item: opened, file, opener })}
            />
          )}
        </>
      )}
      {deleting && <DeleteDialog target={deleting} onClose={() => cancelled(deleting)} onDeleted={() => deleted(deleting)} />}
    </Card>
  );
}
