import { useState } from 'preact/hooks';
import type { PageProps } from '../App';
import { LibraryManager, ran, useLibraryList, type ManagedLibrary } from '../components/libraries';
import { ShareSwitch } from '../components/sharing';
import { SortPanel, useSortPanel, type SortPanelControl } from '../components/sort_panel';
import { AddressLine, Card, Field, Notice, NumberInput, PillView, SaveRevert, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { pick, useFormCopy, useFormSave } from '../form';
import { formatSize } from '../format';
import { kJellyfinDownloadHost } from '../links';
import { jellyfinPill } from '../pills';
import type { JellyfinLibrary, StateSnapshot } from '../types';
import { LibraryBrowser } from './JellyfinBrowser';

const kPortKeys = ['httpPort', 'httpsPort'] as const;

/** Jellyfin's library kinds as value and label; a missing type counts as "mixed". */
export const kJellyfinKinds = [
  { value: 'movies', label: 'Movies' },
  { value: 'tvshows', label: 'Shows' },
  { value: 'music', label: 'Music' },
  { value: 'homevideos', label: 'Home videos & photos' },
  { value: 'mixed', label: 'Mixed movies & shows' },
];

export const jellyfinKindLabel = (kind: string) => kJellyfinKinds.find((k) => k.value === kind)?.label ?? 'Mixed';

/** "TCP 8096", with the HTTPS port while Jellyfin serves HTTPS. */
export function jellyfinPorts(snap: StateSnapshot): string {
  const j = snap.settings.jellyfin;
  return `TCP ${j.httpPort}${snap.jellyfin.https ? ` and ${j.httpsPort}` : ''}`;
}

function httpsNote(snap: StateSnapshot): string {
  if (snap.jellyfin.https) return `HTTPS is on with the certificate for ${snap.tls.host ?? ''}.`;
  if (snap.settings.tls.enabled) return 'HTTPS turns on once the certificate is ready.';
  return 'Set up DuckDNS or your own domain on the Network page to serve Jellyfin over HTTPS.';
}

function ServerCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const j = snap.jellyfin;
  const on = snap.settings.jellyfin.enabled;
  const progress = (j.phase === 'downloading' || j.phase === 'installing') && j.progress ? j.progress : null;
  return (
    <Card title="Server">
      <Toggle
        label="Jellyfin server"
        hint={
          j.installedVersion
            ? `Jellyfin ${j.installedVersion}`
            : `Switching on downloads Jellyfin ${j.pinnedVersion} (about 150–250 MB) from ${kJellyfinDownloadHost}`
        }
        checked={on}
        onChange={(v) => store.save((s) => void (s.jellyfin.enabled = v))}
      />
      {progress && (
        <>
          <progress
            class="bar"
            aria-label="Download progress"
            max={progress.total || 1}
            value={progress.total ? progress.downloaded : 0}
          />
          <p class="note">
            {j.phase === 'installing'
              ? 'Unpacking…'
              : `${formatSize(progress.downloaded)} of ${formatSize(progress.total)}`}
          </p>
        </>
      )}
      {j.phase === 'error' && j.error && (
        <>
          <Notice kind="err">{j.error}</Notice>
          <div class="buttons">
            <button onClick={() => store.api.jellyfinRetry().catch(() => {})}>Retry now</button>
          </div>
        </>
      )}
      {on && (
        <>
          <AddressLine label="This PC" value={snap.addresses.jellyfinLocal} link />
          <AddressLine label="On your network" value={snap.addresses.jellyfinLan} />
          <AddressLine label="Over the internet" value={snap.addresses.jellyfinPublic} />
          <p class="note">{httpsNote(snap)}</p>
          <div class="buttons">
            <button onClick={() => store.run(() => store.api.openFolder('jellyfin-logs'))}>Jellyfin log folder</button>
          </div>
        </>
      )}
    </Card>
  );
}

function PortsCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const j = snap.settings.jellyfin;
  const form = useFormCopy('jellyfin.ports', pick(j, kPortKeys));
  const saver = useFormSave(
    form,
    (s, draft) => Object.assign(s.jellyfin, draft),
    (s) => pick(s.jellyfin, kPortKeys),
    'Ports saved',
  );
  const d = form.draft;
  return (
    <Card title="Ports" sub="Changing a port restarts Jellyfin.">
      <div class="form">
        <Field label="HTTP port">
          <NumberInput value={d.httpPort} min={1024} max={65535} onInput={(httpPort) => form.set({ httpPort })} />
        </Field>
        <Field label="HTTPS port">
          <NumberInput value={d.httpsPort} min={1024} max={65535} onInput={(httpsPort) => form.set({ httpsPort })} />
        </Field>
      </div>
      <SaveRevert dirty={form.dirty} busy={saver.saving} onSave={saver.save} onRevert={form.reset} />
      <Toggle
        label="Forward the ports with UPnP"
        hint={`Asks your router to forward ${jellyfinPorts(snap)} to this PC`}
        checked={j.upnp}
        onChange={(on) => store.save((s) => void (s.jellyfin.upnp = on))}
      />
    </Card>
  );
}

export type JellyfinAccess = 'off' | 'setup' | 'signIn' | 'signedIn';

export function jellyfinAccess(snap: StateSnapshot): JellyfinAccess {
  if (snap.jellyfin.phase !== 'running') return 'off';
  if (snap.jellyfinSignedIn) return 'signedIn';
  if (snap.jellyfin.wizardCompleted === false && !snap.settings.jellyfin.setupComplete) return 'setup';
  return 'signIn';
}

/** Runs a form's command, keeping its failure for the form's own notice. */
function useFormAction() {
  const store = useStoreObject();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const act = async (action: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await action();
    } catch (e) {
      setError(store.failureText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, act };
}

const kDefaultServerName = 'CorvanithHostdesk';

function SetupCard() {
  const store = useStoreObject();
  const [serverName, setServerName] = useState(kDefaultServerName);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const form = useFormAction();
  const submit = (e: Event) => {
    e.preventDefault();
    if (password !== repeat) {
      form.setError("The passwords don't match");
      return;
    }
    void form.act(async () => {
      const snap = await store.api.jellyfinSetup(serverName, username, password);
      store.setSnap(snap);
      setPassword('');
      setRepeat('');
      store.notify('Jellyfin is set up');
    });
  };
  const text = (set: (v: string) => void) => (e: Event) => set((e.currentTarget as HTMLInputElement).value);
  return (
    <Card title="Set up Jellyfin" sub="Create the administrator account. You use it to sign in to Jellyfin from CorvanithView.">
      <form class="account-form" onSubmit={submit}>
        <div class="form">
          <Field label="Server name">
            <input value={serverName} onInput={text(setServerName)} />
          </Field>
          <Field label="Administrator username">
            <input value={username} required autocomplete="off" onInput={text(setUsername)} />
          </Field>
          <Field label="Password">
            <input type="password" value={password} required autocomplete="new-password" onInput={text(setPassword)} />
          </Field>
          <Field label="Repeat password">
            <input type="password" value={repeat} required autocomplete="new-password" onInput={text(setRepeat)} />
          </Field>
        </div>
        {form.error && <Notice kind="err">{form.error}</Notice>}
        <div class="buttons">
          <button type="submit" class="primary" disabled={form.busy}>
            {form.busy ? 'Setting up…' : 'Finish setup'}
          </button>
        </div>
      </form>
    </Card>
  );
}

function SignInCard() {
  const store = useStoreObject();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const form = useFormAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void form.act(async () => {
      store.setSnap(await store.api.jellyfinLogin(username, password));
      setPassword('');
    });
  };
  return (
    <Card title="Sign in" sub="Sign in with a Jellyfin administrator account to manage libraries from here.">
      <form class="account-form" onSubmit={submit}>
        <div class="form">
          <Field label="Username">
            <input
              value={username}
              required
              autocomplete="username"
              onInput={(e) => setUsername((e.currentTarget as HTMLInputElement).value)}
            />
          </Field>
          <Field label="Password">
            <input
              type="password"
              value={password}
              autocomplete="current-password"
              onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
            />
          </Field>
        </div>
        {form.error && <Notice kind="err">{form.error}</Notice>}
        <div class="buttons">
          <button type="submit" class="primary" disabled={form.busy}>
            Sign in
          </button>
        </div>
      </form>
    </Card>
  );
}

function LibrariesCard(props: {
  snap: StateSnapshot;
  libraries: JellyfinLibrary[] | null;
  error: string | null;
  reload: () => Promise<void>;
  sorting: SortPanelControl;
}) {
  const store = useStoreObject();
  const api = store.api;
  const [refreshing, setRefreshing] = useState(false);
  const { snap, libraries, reload } = props;
  const server = snap.jellyfin.serverName;
  const managed: ManagedLibrary[] | null =
    libraries?.map((l) => ({ id: l.name, name: l.name, kind: l.collectionType ?? 'mixed', locations: l.locations })) ?? null;
  const then = async <T,>(p: Promise<T>) => {
    const result = await p;
    await reload();
    return result;
  };
  return (
    <Card
      title="Libraries"
      sub={`Signed in as ${snap.settings.jellyfin.adminUser ?? ''}${server ? ` on ${server}` : ''}.`}
    >
      <div class="buttons">
        <button
          disabled={refreshing}
          onClick={async () => {
            setRefreshing(true);
            try {
              await then(store.run(() => api.jellyfinRescan(), 'Refreshing libraries'));
            } finally {
              setRefreshing(false);
            }
          }}
        >
          {refreshing ? 'Refreshing…' : 'Refresh libraries'}
        </button>
        <button onClick={() => store.runState(() => api.jellyfinLogout())}>Sign out</button>
      </div>
      {props.error && <Notice kind="err">{props.error}</Notice>}
      <LibraryManager
        libraries={managed}
        kinds={kJellyfinKinds}
        kindLabel={jellyfinKindLabel}
        onAdd={(name, kind, folder) => then(ran(store, () => api.jellyfinAddLibrary(name, kind, folder), `Added ${name}`))}
        onAddFolder={(id, folder) => then(ran(store, () => api.jellyfinAddPath(id, folder), 'Folder added'))}
        onRemoveFolder={(id, folder) => then(ran(store, () => api.jellyfinRemovePath(id, folder), 'Folder removed'))}
        onRemove={(id, name) => then(ran(store, () => api.jellyfinRemoveLibrary(id), `Removed ${name}`))}
        onSort={(id, folder) => {
          const library = managed?.find((l) => l.id === id);
          if (library) props.sorting.open({ library: library.name, kind: library.kind, path: folder });
        }}
      />
      <SortPanel control={props.sorting} settings={snap.settings} kindLabel={jellyfinKindLabel} />
    </Card>
  );
}

function sharingNote(snap: StateSnapshot): string {
  if (snap.jellyfinShare.active) return 'Shared. Turning this off signs every guest out.';
  if (!snap.settings.syncplay.enabled) return 'Turn on the Syncplay server to share Jellyfin with its users.';
  if (jellyfinAccess(snap) === 'signedIn') return 'Setting up the guest account…';
  return "Sharing starts once Jellyfin is running and you're signed in here.";
}

/**
 * The pass-through on the Syncplay port forwards every path that is not its
 * own to the shared Jellyfin, so a Syncplay password or device approval
 * guards the rooms, never Jellyfin's web side.
 */
export const jellyfinExposure = (port: number) =>
  `While Jellyfin is shared, its own sign-in page and API are reachable through Syncplay port ${port} by anyone who can reach that port, whatever "Who can join" says.`;

function SharingCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  return (
    <Card title="Sharing">
      <ShareSwitch
        snap={snap}
        setting={snap.settings.jellyfin.shareWithSyncplay}
        hint="People on your Syncplay server can add this Jellyfin in CorvanithView with one tap, signed in as a hidden guest account that can watch but not change anything"
        openRisk="watch your libraries"
        exposure={jellyfinExposure(snap.settings.syncplay.port)}
        error={snap.jellyfinShare.error}
        note={sharingNote(snap)}
        onChange={(v) => store.save((s) => void (s.jellyfin.shareWithSyncplay = v))}
      />
    </Card>
  );
}

export function JellyfinPage({ snap }: PageProps) {
  const access = jellyfinAccess(snap);
  const store = useStoreObject();
  const libs = useLibraryList(access === 'signedIn', () => store.api.jellyfinLibraries());
  const sorting = useSortPanel(access === 'signedIn');
  return (
    <div class="page">
      <div class="page-head">
        <h1>Jellyfin</h1>
        <PillView pill={jellyfinPill(snap)} />
      </div>
      <div class="stack">
        <ServerCard snap={snap} />
        {access === 'setup' && <SetupCard />}
        {access === 'signIn' && <SignInCard />}
        {access === 'signedIn' && (
          <>
            <LibrariesCard snap={snap} libraries={libs.libraries} error={libs.error} reload={libs.load} sorting={sorting} />
            <LibraryBrowser libraries={libs.libraries} />
          </>
        )}
        <SharingCard snap={snap} />
        <PortsCard snap={snap} />
      </div>
    </div>
  );
}
