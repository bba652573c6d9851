import { useEffect, useState } from 'preact/hooks';
import type { PageProps } from '../App';
import { LibraryManager, ran, useLibraryList, type LibraryKind, type ManagedLibrary } from '../components/libraries';
import { ShareSwitch } from '../components/sharing';
import { AddressLine, Card, Field, Notice, NumberInput, PillView, SaveRevert, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { pick, useFormCopy, useFormSave } from '../form';
import { formatDate } from '../format';
import { kPlexDownloadPage, kPlexLinkPage, kPlexLinkPageName, kPlexSiteName } from '../links';
import { plexPill } from '../pills';
import type { PlexLibrary, StateSnapshot } from '../types';

export const kPlexKinds: LibraryKind[] = [
  { value: 'movies', label: 'Movies' },
  { value: 'shows', label: 'TV shows' },
  { value: 'music', label: 'Music' },
  { value: 'photos', label: 'Photos' },
  { value: 'other', label: 'Other videos' },
];

const kReportedKinds: Record<string, string> = { movie: 'Movies', show: 'TV shows', artist: 'Music', photo: 'Photos' };

/** The label of a kind the server reports. */
export function plexKindLabel(kind: string): string {
  return kReportedKinds[kind] ?? 'Other';
}

export type Platform = 'windows' | 'mac' | 'linux';

export function platformOf(userAgent: string): Platform {
  if (userAgent.includes('Windows')) return 'windows';
  if (userAgent.includes('Mac')) return 'mac';
  return 'linux';
}

/** Whole minutes a code has left, at least one. */
export function minutesLeft(expiresAt: number, nowSeconds: number): number {
  return Math.max(1, Math.round((expiresAt - nowSeconds) / 60));
}

/** Whether a library counts as shared: every library while the choice is null. */
export function isShared(shared: string[] | null, key: string): boolean {
  return shared === null || shared.includes(key);
}

/**
 * The choice after one box changed: null when it holds every loaded library,
 * else the list.
 */
export function nextSharedSections(
  shared: string[] | null,
  libraries: PlexLibrary[],
  key: string,
  on: boolean,
): string[] | null {
  const all = libraries.map((l) => l.key);
  let next = shared === null ? [...all] : [...shared];
  if (on) {
    if (!next.includes(key)) next.push(key);
  } else {
    next = next.filter((k) => k !== key);
  }
  return all.every((k) => next.includes(k)) ? null : next;
}

type Ownership = 'notRunning' | 'signedOut' | 'checking' | 'owned' | 'foreign';

function ownership(snap: StateSnapshot): Ownership {
  if (snap.plex.phase !== 'running') return 'notRunning';
  if (!snap.plexAccount.signedIn) return 'signedOut';
  if (snap.plexAccount.ownsServer === null) return 'checking';
  return snap.plexAccount.ownsServer ? 'owned' : 'foreign';
}

function PhasePanel({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const download = () => store.run(() => store.api.openUrl(kPlexDownloadPage));
  const refresh = () => store.api.plexRefresh().catch(() => {});
  const phase = snap.plex.phase;
  const port = snap.settings.plex.port;
  if (phase === 'notInstalled') {
    return (
      <div class="panel warn">
        <h3>Install Plex Media Server</h3>
        <p>Download it from {kPlexSiteName}, install it and start it. This page picks it up on its own.</p>
        <div class="buttons">
          <button class="primary" onClick={download}>
            Download Plex
          </button>
        </div>
      </div>
    );
  }
  if (phase === 'notRunning') {
    const platform = platformOf(navigator.userAgent);
    return (
      <div class="panel warn">
        <h3>{snap.update.managedBy === 'snap' ? "Plex isn't reachable" : "Plex isn't running"}</h3>
        {platform === 'windows' && (
          <p>
            Start <em>Plex Media Server</em> from the Start menu. Not installed yet? Get it from {kPlexSiteName}.
          </p>
        )}
        {platform === 'mac' && (
          <p>
            Open <em>Plex Media Server</em> from your Applications folder. Not installed yet? Get it from {kPlexSiteName}.
          </p>
        )}
        {platform === 'linux' && (
          <p>
            Start it with <code>sudo systemctl start plexmediaserver</code>. Not installed yet? Get the package for your
            distribution from {kPlexSiteName}.
          </p>
        )}
        {port !== 32400 && <p class="muted">Looking for Plex on port {port}.</p>}
        <div class="buttons">
          <button onClick={refresh}>Check again</button>
          <button onClick={download}>Download Plex</button>
        </div>
      </div>
    );
  }
  if (phase === 'unclaimed') {
    const local = snap.addresses.plexLocal;
    return (
      <div class="panel warn">
        <h3>Finish setting up Plex</h3>
        <p>Plex is running but not signed in to a Plex account yet. Sign in and name your server in Plex's own setup.</p>
        <div class="buttons">
          <button class="primary" onClick={() => local && store.run(() => store.api.openUrl(local))}>
            Finish setup in Plex
          </button>
          <button onClick={refresh}>Check again</button>
        </div>
      </div>
    );
  }
  return null;
}

function ServerCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const on = snap.settings.plex.enabled;
  const p = snap.plex;
  const answers = p.phase === 'running' || p.phase === 'unclaimed';
  return (
    <Card title="Server">
      <Toggle
        label="Plex Media Server"
        hint="Use the Plex Media Server installed on this PC: manage its libraries here and share it with your Syncplay users. Plex itself is installed and run by you."
        checked={on}
        onChange={(v) => store.save((s) => void (s.plex.enabled = v))}
      />
      {on && <PhasePanel snap={snap} />}
      {on && answers && (
        <>
          <AddressLine label="This PC" value={snap.addresses.plexLocal} link />
          <AddressLine label="On your network" value={snap.addresses.plexLan} />
          <AddressLine label="Over the internet" value={snap.addresses.plexPublic} />
          {p.version && (
            <p class="note">
              {p.serverName ? `${p.serverName} · ` : ''}Plex Media Server {p.version}
            </p>
          )}
        </>
      )}
    </Card>
  );
}

function LinkCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const link = snap.plexAccount.link;
  // Asking the account service for a code can take a while; a second press
  // meanwhile would only ask again.
  const [starting, setStarting] = useState(false);
  const start = async () => {
    setStarting(true);
    try {
      await store.runState(() => store.api.plexLinkStart());
    } finally {
      setStarting(false);
    }
  };
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    if (!link) return;
    const timer = setInterval(() => setNow(Date.now() / 1000), 10_000);
    return () => clearInterval(timer);
  }, [link?.code]);
  const minutes = link ? minutesLeft(link.expiresAt, now) : 0;
  return (
    <Card
      title="Link your Plex account"
      sub={`Link the Plex account this server belongs to, so you can manage libraries and sharing from here. You sign in on ${kPlexSiteName}; this app never sees your password.`}
    >
      {link ? (
        <>
          <p>
            On your phone or PC, go to <strong>{kPlexLinkPageName}</strong> and enter this code:
          </p>
          <p class="link-code selectable">{link.code}</p>
          <p class="muted">
            Waiting for you to enter it… The code works for about {minutes} more minute{minutes === 1 ? '' : 's'}.
          </p>
          <div class="buttons">
            <button class="primary" onClick={() => store.run(() => store.api.openUrl(kPlexLinkPage))}>
              Open {kPlexLinkPageName}
            </button>
            <button
              onClick={() =>
                store.api.plexLinkCancel().then(
                  (s) => store.setSnap(s),
                  () => {},
                )
              }
            >
              Cancel
            </button>
          </div>
        </>
      ) : (
        <>
          {snap.plexAccount.error && <Notice kind="err">{snap.plexAccount.error}</Notice>}
          <div class="buttons">
            <button class="primary" disabled={starting} onClick={() => void start()}>
              {starting ? 'Getting a link code…' : 'Get a link code'}
            </button>
          </div>
        </>
      )}
    </Card>
  );
}

/** The account is linked and the server runs, but whether the account owns it is not known yet. */
function CheckingCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const error = snap.plexAccount.error;
  return (
    <Card title="Plex account">
      {error ? (
        <>
          <Notice kind="err">{error}</Notice>
          <div class="buttons">
            <button onClick={() => store.api.plexRefresh().catch(() => {})}>Check again</button>
          </div>
        </>
      ) : (
        <p class="note">Checking your Plex account…</p>
      )}
    </Card>
  );
}

function signOut(store: ReturnType<typeof useStoreObject>) {
  return store.api.plexLogout().then(
    (s) => store.setSnap(s),
    () => {},
  );
}

function ForeignCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  return (
    <Card title="Plex account">
      <Notice kind="err">
        This Plex server belongs to another {kPlexSiteName} account than <strong>{snap.settings.plex.accountUser ?? ''}</strong>.
        Link the account that owns it.
      </Notice>
      <div class="buttons">
        <button onClick={() => signOut(store)}>Sign out</button>
        <button onClick={() => store.api.plexRefresh().catch(() => {})}>Check again</button>
      </div>
    </Card>
  );
}

function LibrariesCard(props: { snap: StateSnapshot; libraries: PlexLibrary[] | null; error: string | null; reload: () => Promise<void> }) {
  const store = useStoreObject();
  const api = store.api;
  const { snap, libraries, reload } = props;
  const managed: ManagedLibrary[] | null =
    libraries?.map((l) => ({ id: l.key, name: l.name, kind: l.kind, locations: l.locations })) ?? null;
  const then = async <T,>(p: Promise<T>) => {
    const result = await p;
    await reload();
    return result;
  };
  const server = snap.plex.serverName;
  return (
    <Card
      title="Libraries"
      sub={
        <>
          Linked to <strong>{snap.settings.plex.accountUser ?? ''}</strong>
          {server ? ` on ${server}` : ''}.
        </>
      }
    >
      <div class="buttons">
        <button onClick={() => store.run(() => api.plexRescan(), 'Scanning libraries')}>Scan all</button>
        <button onClick={() => signOut(store)}>Sign out</button>
      </div>
      {props.error && <Notice kind="err">{props.error}</Notice>}
      {/* A failed list is asked again with the next snapshot; until then the
          error stands alone, not over a "Loading…" that is not happening. */}
      {!(props.error && libraries === null) && (
        <LibraryManager
          libraries={managed}
          kinds={kPlexKinds}
          kindLabel={plexKindLabel}
          folderNote={
            platformOf(navigator.userAgent) === 'linux'
              ? 'Plex runs as its own user (plex), which must be able to read the folder.'
              : 'Plex must be able to read this folder.'
          }
          onAdd={(name, kind, folder) => then(ran(store, () => api.plexAddLibrary(name, kind, folder), `Added ${name}`))}
          onAddFolder={(id, folder) => then(ran(store, () => api.plexAddPath(id, folder), 'Folder added'))}
          onRemoveFolder={(id, folder) => then(ran(store, () => api.plexRemovePath(id, folder), 'Folder removed'))}
          onRemove={(id, name) => then(ran(store, () => api.plexRemoveLibrary(id), `Removed ${name}`))}
        />
      )}
    </Card>
  );
}

function sharingNote(snap: StateSnapshot, owned: boolean): string {
  if (snap.plexShare.active)
    return 'Shared. Turning this off removes the invites made from here; friends you added in Plex keep their access.';
  if (!snap.settings.syncplay.enabled) return 'Turn on the Syncplay server to share Plex with its users.';
  if (owned) return 'Setting up sharing…';
  return 'Sharing starts once Plex is running and your Plex account is linked here.';
}

function SharingCard(props: { snap: StateSnapshot; owned: boolean; libraries: PlexLibrary[] | null }) {
  const store = useStoreObject();
  const { snap, owned, libraries } = props;
  const p = snap.settings.plex;
  return (
    <Card title="Sharing">
      <ShareSwitch
        snap={snap}
        setting={p.shareWithSyncplay}
        hint="People on your Syncplay server can ask for your Plex in CorvanithView. Each one gets a Plex friend invite to the libraries you pick, which they accept with their own Plex account."
        openRisk="ask for your Plex"
        error={snap.plexShare.error}
        note={sharingNote(snap, owned)}
        onChange={(v) => store.save((s) => void (s.plex.shareWithSyncplay = v))}
      >
        {owned && libraries && libraries.length > 0 && (
          <div class="shared-libraries">
            <h3>Shared libraries</h3>
            {libraries.map((l) => (
              <label class="check" key={l.key}>
                <input
                  type="checkbox"
                  checked={isShared(p.sharedSections, l.key)}
                  onChange={(e) => {
                    const on = (e.currentTarget as HTMLInputElement).checked;
                    void store.save((s) => {
                      s.plex.sharedSections = nextSharedSections(s.plex.sharedSections, libraries, l.key, on);
                    });
                  }}
                />
                {l.name}
              </label>
            ))}
          </div>
        )}
      </ShareSwitch>
      {p.invited.length > 0 && (
        <div class="invites">
          <h3>Invited from Syncplay</h3>
          <ul class="rows">
            {p.invited.map((i) => (
              <li key={i.shareId} class="invite">
                <div class="row">
                  <strong>{i.username}</strong>
                  <span class="grow" />
                  <button
                    class="small"
                    onClick={() => store.runState(() => store.api.plexRemoveInvite(i.shareId), `${i.username} removed`)}
                  >
                    Remove
                  </button>
                </div>
                <p class="muted">
                  Asked as {i.syncplayName} on {formatDate(i.at)}
                </p>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Card>
  );
}

const kPortKeys = ['port'] as const;

function PortCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const p = snap.settings.plex;
  const form = useFormCopy('plex.port', pick(p, kPortKeys));
  const saver = useFormSave(
    form,
    (s, draft) => Object.assign(s.plex, draft),
    (s) => pick(s.plex, kPortKeys),
    'Port saved',
  );
  return (
    <Card title="Port" sub="The port Plex listens on. Change it only if you changed it in Plex too.">
      <div class="form">
        <Field label="Plex port">
          <NumberInput value={form.draft.port} min={1024} max={65535} onInput={(port) => form.set({ port })} />
        </Field>
      </div>
      <SaveRevert dirty={form.dirty} busy={saver.saving} onSave={saver.save} onRevert={form.reset} />
      <Toggle
        label="Forward the port with UPnP"
        hint={`Asks your router to forward TCP ${p.port} to this PC. Leave Plex's own "Remote Access" port forwarding off when this is on.`}
        checked={p.upnp}
        onChange={(on) => store.save((s) => void (s.plex.upnp = on))}
      />
    </Card>
  );
}

export function PlexPage({ snap }: PageProps) {
  const on = snap.settings.plex.enabled;
  const state = ownership(snap);
  const owned = state === 'owned';
  const store = useStoreObject();
  const libs = useLibraryList(owned, () => store.api.plexLibraries());
  // The list is loaded whenever the server is owned and none is held: a
  // failed load is tried again with each new snapshot.
  useEffect(() => {
    if (owned && libs.libraries === null && libs.error !== null) void libs.load();
  }, [snap]);
  return (
    <div class="page">
      <div class="page-head">
        <h1>Plex</h1>
        <PillView pill={plexPill(snap)} />
      </div>
      <div class="stack">
        <ServerCard snap={snap} />
        {on && state === 'signedOut' && <LinkCard snap={snap} />}
        {on && state === 'foreign' && <ForeignCard snap={snap} />}
        {on && state === 'checking' && <CheckingCard snap={snap} />}
        {on && owned && <LibrariesCard snap={snap} libraries={libs.libraries} error={libs.error} reload={libs.load} />}
        {on && <SharingCard snap={snap} owned={owned} libraries={libs.libraries} />}
        {on && <PortCard snap={snap} />}
      </div>
    </div>
  );
}
