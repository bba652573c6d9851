import { useEffect, useRef, useState } from 'preact/hooks';
import type { PageProps } from '../App';
import { AddressLine, Card, Notice, PillView, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { formatDate } from '../format';
import {
  certificatePill,
  jellyfinPill,
  managerSentence,
  mappingPill,
  plexPill,
  portForwardingPill,
  syncplayPill,
  updatesPill,
} from '../pills';
import type { StateSnapshot } from '../types';

export const kIntervals: [number, string][] = [
  [15, '15 minutes'],
  [30, '30 minutes'],
  [60, '1 hour'],
  [120, '2 hours'],
  [360, '6 hours'],
  [720, '12 hours'],
  [1440, 'Daily'],
];

export function DashboardPage({ snap, navigate, canOpen }: PageProps) {
  return (
    <div class="page">
      <h1>Dashboard</h1>
      <p class="lead">
        Host a Syncplay server and a Jellyfin server, and share your Plex, for CorvanithView and other Syncplay clients.
      </p>
      <div class="grid">
        <SyncplayCard snap={snap} navigate={navigate} canOpen={canOpen} />
        <JellyfinCard snap={snap} navigate={navigate} canOpen={canOpen} />
        <PlexCard snap={snap} navigate={navigate} canOpen={canOpen} />
        <InternetCard snap={snap} navigate={navigate} canOpen={canOpen} />
        <AppCard snap={snap} />
        <UpdatesCard snap={snap} />
      </div>
    </div>
  );
}

function NavButton(props: PageProps & { page: Parameters<PageProps['navigate']>[0]; label: string; primary?: boolean }) {
  if (!props.canOpen(props.page)) return null;
  return (
    <button class={props.primary ? 'primary' : ''} onClick={() => props.navigate(props.page)}>
      {props.label}
    </button>
  );
}

function SyncplayCard(props: PageProps) {
  const store = useStoreObject();
  const { snap } = props;
  const sp = snap.settings.syncplay;
  const waiting = snap.devices.pending.length;
  return (
    <Card title="Syncplay" pill={syncplayPill(snap)} sub="Keeps everyone's playback in sync.">
      <Toggle
        label="Syncplay server"
        hint={`Port ${sp.port}`}
        checked={sp.enabled}
        onChange={(on) => store.save((s) => void (s.syncplay.enabled = on))}
      />
      {snap.syncplay.error && <Notice kind="err">{snap.syncplay.error}</Notice>}
      {waiting > 0 && (
        <Notice kind="warn">{(waiting === 1 ? '1 device is' : `${waiting} devices are`) + ' waiting for approval.'}</Notice>
      )}
      {sp.enabled && (
        <>
          <AddressLine label="On your network" value={snap.addresses.syncplayLan} />
          <AddressLine label="Over the internet" value={snap.addresses.syncplayPublic} />
        </>
      )}
      <div class="buttons">
        {waiting > 0 ? (
          <NavButton {...props} page="syncplay" label="Review devices" primary />
        ) : (
          <NavButton {...props} page="syncplay" label="Syncplay settings" />
        )}
        <NavButton {...props} page="voice" label="Voice" />
      </div>
    </Card>
  );
}

function JellyfinCard(props: PageProps) {
  const store = useStoreObject();
  const { snap } = props;
  const j = snap.jellyfin;
  const on = snap.settings.jellyfin.enabled;
  const notSetUp = j.phase === 'running' && j.wizardCompleted === false;
  return (
    <Card title="Jellyfin" pill={jellyfinPill(snap)} sub="Your media library, streamed to CorvanithView.">
      <Toggle
        label="Jellyfin server"
        hint={j.installedVersion ? `Version ${j.installedVersion}` : `Downloads Jellyfin ${j.pinnedVersion} when switched on`}
        checked={on}
        onChange={(v) => store.save((s) => void (s.jellyfin.enabled = v))}
      />
      {j.phase === 'error' && j.error && <Notice kind="err">{j.error}</Notice>}
      {notSetUp && <Notice kind="warn">Jellyfin is running but not set up yet.</Notice>}
      {on && (
        <>
          <AddressLine label="This PC" value={snap.addresses.jellyfinLocal} link />
          <AddressLine label="Over the internet" value={snap.addresses.jellyfinPublic} />
        </>
      )}
      <div class="buttons">
        {notSetUp ? (
          <NavButton {...props} page="jellyfin" label="Set up Jellyfin" primary />
        ) : (
          <NavButton {...props} page="jellyfin" label="Jellyfin settings" />
        )}
      </div>
    </Card>
  );
}

function PlexCard(props: PageProps) {
  const store = useStoreObject();
  const { snap } = props;
  const on = snap.settings.plex.enabled;
  const running = snap.plex.phase === 'running';
  const needsSetup = (on && !running) || !snap.plexAccount.signedIn || snap.plexAccount.ownsServer === false;
  return (
    <Card title="Plex" pill={plexPill(snap)} sub="Your own Plex Media Server, shared with your Syncplay users.">
      <Toggle
        label="Plex Media Server"
        hint="Works with the Plex Media Server you installed from plex.tv"
        checked={on}
        onChange={(v) => store.save((s) => void (s.plex.enabled = v))}
      />
      {on && running && <AddressLine label="This PC" value={snap.addresses.plexLocal} link />}
      <div class="buttons">
        {needsSetup ? (
          <NavButton {...props} page="plex" label="Set up Plex" primary />
        ) : (
          <NavButton {...props} page="plex" label="Plex settings" />
        )}
      </div>
    </Card>
  );
}

/** The servers switched on, in the order the UPnP hint names them. */
export function serversOn(s: StateSnapshot): string[] {
  const out: string[] = [];
  if (s.settings.syncplay.enabled) out.push('Syncplay');
  if (s.settings.jellyfin.enabled) out.push('Jellyfin');
  if (s.settings.plex.enabled) out.push('Plex');
  return out;
}

function InternetCard(props: PageProps) {
  const store = useStoreObject();
  const { snap } = props;
  const st = snap.settings;
  const on = serversOn(snap);
  const upnpOn = st.syncplay.upnp || st.jellyfin.upnp || st.plex.upnp;
  const setUpnp = (value: boolean) =>
    store.save((s) => {
      if (value) {
        if (s.syncplay.enabled) s.syncplay.upnp = true;
        if (s.jellyfin.enabled) s.jellyfin.upnp = true;
        if (s.plex.enabled) s.plex.upnp = true;
      } else {
        s.syncplay.upnp = s.jellyfin.upnp = s.plex.upnp = false;
      }
    });
  return (
    <Card title="Internet access" sub="Let friends outside your home network connect.">
      <dl class="kv">
        <div class="kv-row">
          <dt>{`Encryption (${st.tls.provider === 'domain' ? 'own domain' : 'DuckDNS'})`}</dt>
          <dd>
            <PillView pill={certificatePill(snap)} />
          </dd>
        </div>
        {snap.tls.host && (
          <>
            <div class="kv-row">
              <dt>Domain</dt>
              <dd class="selectable">{snap.tls.host}</dd>
            </div>
            <div class="kv-row">
              <dt>Certificate expires</dt>
              <dd>{formatDate(snap.tls.notAfter)}</dd>
            </div>
          </>
        )}
        <div class="kv-row">
          <dt>Port forwarding (UPnP)</dt>
          <dd>
            <PillView pill={portForwardingPill(snap)} />
          </dd>
        </div>
        {snap.upnp.externalIp && (
          <div class="kv-row">
            <dt>Public IP</dt>
            <dd class="selectable">{snap.upnp.externalIp}</dd>
          </div>
        )}
        {snap.upnp.mappings.map((m) => (
          <div class="kv-row" key={`${m.protocol}-${m.port}`}>
            <dt class="mapping">
              {m.label} <span class="muted">{`${m.protocol} ${m.port}`}</span>
            </dt>
            <dd>
              <PillView pill={mappingPill(m)} title={m.error} />
            </dd>
          </div>
        ))}
      </dl>
      <Toggle
        label="Forward ports with UPnP"
        hint={
          on.length
            ? `Asks your router to forward ${on.join(', ')}. Network settings picks them one by one`
            : 'Switch on a server first'
        }
        checked={upnpOn}
        disabled={!upnpOn && on.length === 0}
        onChange={setUpnp}
      />
      {snap.upnp.error && <Notice kind="err">{snap.upnp.error}</Notice>}
      {snap.upnp.doubleNat && (
        <Notice kind="warn">
          Your router's internet address is private (double NAT), so forwarded ports may not be reachable.
        </Notice>
      )}
      <div class="buttons">
        <NavButton {...props} page="network" label="Network settings" />
      </div>
    </Card>
  );
}

/**
 * Start with system as the system holds it. The program keeps no record of
 * its own, so it is read when the card is shown and again with every new
 * snapshot: a change made in the tray or in another window of the interface
 * comes with a status event. A read that was under way while this card
 * changed the state is dropped, so it cannot show the state from before.
 */
function useAutostart(snap: StateSnapshot): [boolean, (on: boolean) => Promise<void>] {
  const store = useStoreObject();
  const [on, setOn] = useState(false);
  const live = useRef(true);
  const changes = useRef(0); // changes started by this card
  const changing = useRef(0); // of those, still running
  const reading = useRef<'idle' | 'busy' | 'again'>('idle');

  const read = () => {
    if (reading.current !== 'idle') {
      reading.current = 'again';
      return;
    }
    reading.current = 'busy';
    const asOf = changes.current;
    const done = (value: boolean) => {
      const again = reading.current === 'again';
      reading.current = 'idle';
      if (!live.current) return;
      if (asOf === changes.current && changing.current === 0) setOn(value);
      if (again) read();
    };
    store.api.getAutostart().then(
      (v) => done(v === true),
      () => done(false),
    );
  };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  useEffect(read, [store, snap]);

  const change = async (value: boolean) => {
    changes.current++;
    changing.current++;
    try {
      const r = await store.run(() => store.api.setAutostart(value));
      if (live.current && typeof r === 'boolean') setOn(r);
    } finally {
      changing.current--;
    }
  };
  return [on, change];
}

function AppCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const [autostart, setAutostart] = useAutostart(snap);
  const inWindow = store.transport.mode === 'window';
  const browserOn = snap.settings.browser.enabled;
  return (
    <Card title="App" sub="Closing the window keeps the servers running in the tray.">
      <Toggle
        label="Start with system"
        hint="Starts minimized to the tray"
        checked={autostart}
        onChange={setAutostart}
      />
      <Toggle
        label="Browser access"
        hint={inWindow ? 'Open this control panel in a web browser on this PC' : 'Turning this off disconnects this browser tab'}
        checked={browserOn}
        onChange={(v) => store.save((s) => void (s.browser.enabled = v))}
      />
      <div class="buttons">
        <button onClick={() => store.run(() => store.api.openFolder('data'))}>Open data folder</button>
        {inWindow && browserOn && <button onClick={() => store.run(() => store.api.openInBrowser())}>Open in browser</button>}
      </div>
    </Card>
  );
}

function UpdatesCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const u = snap.update;
  const selfUpdating = !u.managedBy && u.supported;
  const jellyfinOn = snap.settings.jellyfin.enabled;
  const busy = u.phase === 'checking' || u.phase === 'downloading' || u.phase === 'installing';
  return (
    <Card
      title="Updates"
      pill={updatesPill(snap)}
      sub={
        u.managedBy
          ? `Version ${snap.version}. ${managerSentence(u.managedBy)}.`
          : `You're running version ${snap.version}.`
      }
    >
      {u.error && <Notice kind="err">{u.error}</Notice>}
      {selfUpdating && (
        <Toggle
          label="Automatic updates"
          hint={
            u.unattended
              ? 'Downloads and installs new versions when nobody is using Syncplay'
              : 'Downloads new versions. This copy was installed with an .msi or .deb package, which asks for administrator permission, so installing waits for you'
          }
          checked={snap.settings.updates.auto}
          onChange={(v) => store.save((s) => void (s.updates.auto = v))}
        />
      )}
      {(selfUpdating || jellyfinOn) && (
        <label class="field inline">
          <span class="field-label">Check every</span>
          <select
            value={String(snap.settings.updates.intervalMinutes)}
            onChange={(e) => {
              const minutes = Number((e.currentTarget as HTMLSelectElement).value);
              store.save((s) => void (s.updates.intervalMinutes = minutes));
            }}
          >
            {kIntervals.map(([n, label]) => (
              <option key={n} value={String(n)}>
                {label}
              </option>
            ))}
          </select>
        </label>
      )}
      {jellyfinOn && (
        <p class="hint">
          Jellyfin libraries refresh on this schedule. Empty libraries are removed, and media files stay until you delete them.
        </p>
      )}
      {selfUpdating && (
        <div class="buttons">
          {u.phase === 'ready' ? (
            <button class="primary" disabled={busy} onClick={() => store.run(() => store.api.installUpdate())}>
              {`Install ${u.version ?? ''} and restart`}
            </button>
          ) : (
            <button disabled={busy} onClick={() => store.run(() => store.api.checkForUpdate())}>
              Check for updates
            </button>
          )}
        </div>
      )}
    </Card>
  );
}
