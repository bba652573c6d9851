// The library manager: a media server's libraries with their folders, and a
// form to add one. It knows nothing of the server behind it; the page passes
// the list, the kinds it offers and what each action does.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useStoreObject } from '../context';
import type { Store } from '../store';
import { Field, PillView } from './widgets';

export interface ManagedLibrary {
  id: string;
  name: string;
  kind: string;
  locations: string[];
}

export interface LibraryKind {
  value: string;
  label: string;
}

export interface LibraryManagerProps {
  /** null while the list loads. */
  libraries: ManagedLibrary[] | null;
  kinds: LibraryKind[];
  kindLabel: (kind: string) => string;
  /** A muted note under the folder field of the add form. */
  folderNote?: ComponentChildren;
  /** Whether "Sort into shows" is offered for a folder; every folder when not given. */
  canSort?: (library: ManagedLibrary, folder: string) => boolean;
  /** Resolves to whether the library was added; the form empties only then. */
  onAdd: (name: string, kind: string, folder: string) => Promise<boolean>;
  onAddFolder: (id: string, folder: string) => unknown;
  onRemoveFolder: (id: string, folder: string) => unknown;
  onRemove: (id: string, name: string) => unknown;
  /** Offered per folder only when given. */
  onSort?: (id: string, folder: string) => unknown;
}

/** Runs a command through the store's toasts; whether it worked. */
export async function ran(store: Store, action: () => Promise<unknown>, message: string): Promise<boolean> {
  let worked = false;
  await store.run(async () => {
    await action();
    worked = true;
  }, message);
  return worked;
}

/**
 * A server's library list for a page: loaded while `active` holds and no list
 * is held, forgotten when it no longer holds; a failed load keeps its text.
 */
export function useLibraryList<T>(active: boolean, fetchList: () => Promise<T[]>) {
  const store = useStoreObject();
  const [libraries, setLibraries] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    setError(null);
    try {
      setLibraries(await fetchList());
    } catch (e) {
      setError(store.failureText(e));
    }
  };
  useEffect(() => {
    if (active) {
      if (libraries === null) void load();
    } else {
      setLibraries(null);
      setError(null);
    }
  }, [active]);
  return { libraries, error, load };
}

export const kLibrariesEmpty = 'No libraries yet. Add a folder with your movies or shows below.';
export const kOneFolderLeft = 'A library needs at least one folder';

export const kPickerElsewhere = "Choose the folder in the dialog that opened on this PC's desktop. It may be behind this browser window.";

/**
 * Asks the program's folder picker: null when the user cancelled or it
 * failed (the failure is a toast). `picking` holds until the dialog
 * answers, which from a browser tab can be a while: the dialog opens on
 * the desktop, not in the tab.
 */
function usePickFolder() {
  const store = useStoreObject();
  const [picking, setPicking] = useState(false);
  const pick = async (): Promise<string | null> => {
    setPicking(true);
    try {
      return (await store.run(() => store.api.pickFolder())) ?? null;
    } finally {
      setPicking(false);
    }
  };
  return { picking, pick };
}

/** In a browser tab, where the folder dialog is while it is open; the window's dialog needs no pointer. */
function PickerNote({ picking }: { picking: boolean }) {
  const store = useStoreObject();
  if (!picking || store.transport.mode !== 'browser') return null;
  return (
    <p class="muted picker-note" role="status">
      {kPickerElsewhere}
    </p>
  );
}

function LibraryEntry(props: {
  library: ManagedLibrary;
  manager: LibraryManagerProps;
  asking: boolean;
  onAsk: (ask: boolean) => void;
}) {
  const { library, manager, asking, onAsk } = props;
  const { picking, pick } = usePickFolder();
  const lastFolder = library.locations.length < 2;
  const sortable = (folder: string) => !!manager.onSort && (manager.canSort ? manager.canSort(library, folder) : true);
  return (
    <li class="library">
      <div class="library-head">
        <strong class="library-name">{library.name}</strong>
        <PillView pill={{ kind: '', text: manager.kindLabel(library.kind) }} />
        <span class="grow" />
        <button
          class="small"
          disabled={picking}
          aria-busy={picking ? 'true' : undefined}
          onClick={async () => {
            const folder = await pick();
            if (folder) await manager.onAddFolder(library.id, folder);
          }}
        >
          {picking ? 'Choosing…' : 'Add folder'}
        </button>
        {asking ? (
          <>
            <button
              class="small danger"
              onClick={() => {
                onAsk(false);
                manager.onRemove(library.id, library.name);
              }}
            >
              Really remove?
            </button>
            <button class="small" onClick={() => onAsk(false)}>
              Cancel
            </button>
          </>
        ) : (
          <button class="small" onClick={() => onAsk(true)}>
            Remove
          </button>
        )}
      </div>
      <PickerNote picking={picking} />
      <ul class="folders">
        {library.locations.map((folder) => (
          <li class="folder" key={folder}>
            <code class="selectable">{folder}</code>
            <span class="grow" />
            {sortable(folder) && (
              <button class="small" onClick={() => manager.onSort!(library.id, folder)}>
                Sort into shows
              </button>
            )}
            <button
              class="small"
              disabled={lastFolder}
              title={lastFolder ? kOneFolderLeft : undefined}
              onClick={() => manager.onRemoveFolder(library.id, folder)}
            >
              Remove folder
            </button>
          </li>
        ))}
      </ul>
    </li>
  );
}

function AddLibraryForm({ manager }: { manager: LibraryManagerProps }) {
  const { picking, pick } = usePickFolder();
  const [name, setName] = useState('');
  const [kind, setKind] = useState(manager.kinds[0]?.value ?? '');
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  const ready = name.trim() !== '' && folder.trim() !== '' && !busy;
  const add = async (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    setBusy(true);
    try {
      if (await manager.onAdd(name.trim(), kind, folder.trim())) {
        setName('');
        setFolder('');
      }
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="add-library" onSubmit={add}>
      <h3>Add a library</h3>
      <div class="form">
        <Field label="Name">
          <input value={name} placeholder="Movies" onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        </Field>
        <Field label="Content">
          <select value={kind} onChange={(e) => setKind((e.currentTarget as HTMLSelectElement).value)}>
            {manager.kinds.map((k) => (
              <option key={k.value} value={k.value}>
                {k.label}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <div class="input-row">
        <Field label="Folder">
          <input
            value={folder}
            placeholder="Choose a folder"
            onInput={(e) => setFolder((e.currentTarget as HTMLInputElement).value)}
          />
        </Field>
        <button
          type="button"
          class="browse"
          disabled={picking}
          aria-busy={picking ? 'true' : undefined}
          onClick={async () => {
            const chosen = await pick();
            if (chosen) setFolder(chosen);
          }}
        >
          {picking ? 'Choosing…' : 'Browse'}
        </button>
      </div>
      <PickerNote picking={picking} />
      {manager.folderNote !== undefined && <p class="muted folder-note">{manager.folderNote}</p>}
      <div class="buttons">
        <button type="submit" class="primary" disabled={!ready}>
          Add library
        </button>
      </div>
    </form>
  );
}

export function LibraryManager(props: LibraryManagerProps) {
  // Only one library asks "Really remove?" at a time.
  const [asking, setAsking] = useState<string | null>(null);
  const list = props.libraries;
  return (
    <div class="library-manager">
      {list === null ? (
        <p class="muted">Loading…</p>
      ) : list.length === 0 ? (
        <p class="muted">{kLibrariesEmpty}</p>
      ) : (
        <ul class="libraries">
          {list.map((library) => (
            <LibraryEntry
              key={library.id}
              library={library}
              manager={props}
              asking={asking === library.id}
              onAsk={(ask) => setAsking(ask ? library.id : null)}
            />
          ))}
        </ul>
      )}
      <AddLibraryForm manager={props} />
    </div>
  );
}
