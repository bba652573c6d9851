import type { PageProps } from '../App';
import { SortPanel, useSortPanel } from '../components/sort_panel';
import { AddressLine, Card, Field, Notice, NumberInput, PillView, SaveRevert, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { pick, useFormCopy, useFormSave } from '../form';
import { formatSize } from '../format';
import { kJellyfinDownloadHost } from '../links';
import { jellyfinPill } from '../pills';
import type { StateSnapshot } from '../types';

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

export function JellyfinPage({ snap }: PageProps) {
  const sorting = useSortPanel(snap.jellyfin.phase === 'running' && snap.jellyfinSignedIn);
  return (
    <div class="page">
      <div class="page-head">
        <h1>Jellyfin</h1>
        <PillView pill={jellyfinPill(snap)} />
      </div>
      <div class="stack">
        <ServerCard snap={snap} />
        <SortPanel control={sorting} settings={snap.settings} kindLabel={jellyfinKindLabel} />
        <PortsCard snap={snap} />
      </div>
    </div>
  );
}
