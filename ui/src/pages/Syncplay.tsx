import { useEffect, useRef, useState } from 'preact/hooks';
import type { PageProps } from '../App';
import { AddressLine, Card, Field, Notice, NumberInput, PillView, SaveRevert, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { pick, useFormCopy } from '../form';
import { formatDateTime, formatRoomName, formatSize, needsPassword } from '../format';
import { kViewerWebApp } from '../links';
import { syncplayPill } from '../pills';
import type { AccessMode, ManagedRoomReply, RelayTransfer, StateSnapshot } from '../types';

const kServerKeys = [
  'port',
  'access',
  'password',
  'autoApprovePassword',
  'maxChatMessageLength',
  'maxUsernameLength',
  'motd',
  'isolateRooms',
  'disableChat',
  'disableReady',
  'managedRooms',
] as const;

const kAccessChoices: [AccessMode, string][] = [
  ['open', 'Anyone'],
  ['passwordOnly', 'Password only'],
  ['password', 'Password or approved devices'],
  ['approved', 'Approved devices only'],
];

/** Origins typed one per line, or separated by blanks or commas. */
export function parseOrigins(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
}

export function accessSentence(s: StateSnapshot): string {
  const sp = s.settings.syncplay;
  switch (sp.access) {
    case 'passwordOnly':
      return 'Every client needs the server password, including approved CorvanithView devices.';
    case 'password': {
      let text = 'Clients need the server password' + (sp.vanillaMode ? '.' : ', except CorvanithView devices you approved.');
      if (!sp.vanillaMode && sp.autoApprovePassword) text += ' A CorvanithView device that joins with the password is added to that list.';
      return text;
    }
    case 'approved':
      return 'Only CorvanithView devices you approve can join; official Syncplay clients are turned away.';
    default:
      return 'Anyone who knows the address can join.';
  }
}

export function relayLine(t: RelayTransfer): string {
  const rate = t.rate > 0 ? `${((t.rate * 8) / 1e6).toFixed(1)} Mbit/s` : 'idle';
  return (
    `Relaying ${t.name}: ${formatSize(t.cachedBytes)} of ${formatSize(t.size)} cached, ` +
    `${t.sources} ${t.sources === 1 ? 'source' : 'sources'}, ${t.readers} ${t.readers === 1 ? 'viewer' : 'viewers'}, ${rate}`
  );
}

export function SyncplayPage({ snap }: PageProps) {
  const store = useStoreObject();
  const sp = snap.settings.syncplay;
  return (
    <div class="page">
      <div class="page-head">
        <h1>Syncplay</h1>
        <PillView pill={syncplayPill(snap)} />
      </div>
      <div class="stack">
        <Card title="Server">
          <Toggle
            label="Syncplay server"
            hint={`A Syncplay ${snap.syncplayVersion}-compatible server built into this app`}
            checked={sp.enabled}
            onChange={(on) => store.save((s) => void (s.syncplay.enabled = on))}
          />
          {snap.syncplay.error && <Notice kind="err">{snap.syncplay.error}</Notice>}
          {sp.enabled && (
            <>
              <AddressLine label="On your network" value={snap.addresses.syncplayLan} />
              <AddressLine label="Over the internet" value={snap.addresses.syncplayPublic} />
              <p class="note">
                {(snap.syncplay.tls
                  ? `Encrypted connections are available with the certificate for ${snap.tls.host ?? ''}. Connect with that name so clients can verify it.`
                  : 'Connections are unencrypted. Set up DuckDNS or your own domain on the Network page to enable TLS.') +
                  ' ' +
                  accessSentence(snap)}
              </p>
            </>
          )}
        </Card>
        <ServerSettings snap={snap} />
        <Devices snap={snap} />
        <Extras snap={snap} />
        <WebOrigins snap={snap} />
        <Card>
          <Toggle
            label="Forward the port with UPnP"
            hint={`Asks your router to forward TCP ${sp.port} to this PC. Voice chat uses that same Syncplay port, so there is no extra port to open.`}
            checked={sp.upnp}
            onChange={(on) => store.save((s) => void (s.syncplay.upnp = on))}
          />
        </Card>
        <Rooms snap={snap} />
        {sp.managedRooms && <ManagedRooms />}
      </div>
    </div>
  );
}

function ServerSettings({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const sp = snap.settings.syncplay;
  const form = useFormCopy('syncplay.server', pick(sp, kServerKeys));
  const [saving, setSaving] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const d = form.draft;
  const vanilla = sp.vanillaMode;
  const text = (key: 'password' | 'motd') => (e: Event) =>
    form.set({ [key]: (e.currentTarget as HTMLInputElement).value } as Partial<typeof d>);
  return (
    <Card title="Settings" sub="Changing the port restarts the server and disconnects everyone.">
      <div class="form">
        <Field label="Port">
          <NumberInput value={d.port} min={1024} max={65535} onInput={(port) => form.set({ port })} />
        </Field>
        <Field label="Who can join">
          <select
            value={d.access}
            onChange={(e) => form.set({ access: (e.currentTarget as HTMLSelectElement).value as AccessMode })}
          >
            {kAccessChoices.map(([value, label]) => (
              <option key={value} value={value} disabled={value === 'approved' && vanilla}>
                {label}
              </option>
            ))}
          </select>
        </Field>
        {needsPassword(d.access) && (
          <Field label="Server password">
            <div class="input-row">
              <input
                type={showPassword ? 'text' : 'password'}
                value={d.password}
                placeholder="Required"
                autocomplete="off"
                onInput={text('password')}
              />
              <button type="button" class="small" onClick={() => setShowPassword(!showPassword)}>
                {showPassword ? 'Hide' : 'Show'}
              </button>
            </div>
          </Field>
        )}
        <Field label="Max chat message length">
          <NumberInput value={d.maxChatMessageLength} min={1} onInput={(n) => form.set({ maxChatMessageLength: n })} />
        </Field>
        <Field label="Max username length">
          <NumberInput value={d.maxUsernameLength} min={1} onInput={(n) => form.set({ maxUsernameLength: n })} />
        </Field>
      </div>
      {d.access === 'password' && (
        <Toggle
          label="Approve devices that join with the password"
          hint={
            vanilla
              ? 'Does nothing while vanilla Syncplay mode is on'
              : 'A CorvanithView device that enters the server password is added to the approved list, so next time it can join without the password'
          }
          checked={d.autoApprovePassword}
          onChange={(v) => form.set({ autoApprovePassword: v })}
        />
      )}
      <Field label="Welcome message">
        <textarea
          rows={3}
          maxLength={2000}
          placeholder="Syncplay clients show this when they join"
          value={d.motd}
          onInput={text('motd')}
        />
      </Field>
      <Toggle label="Isolate rooms" hint="Users only see people in their own room" checked={d.isolateRooms} onChange={(v) => form.set({ isolateRooms: v })} />
      <Toggle label="Disable chat" checked={d.disableChat} onChange={(v) => form.set({ disableChat: v })} />
      <Toggle label="Disable readiness" hint="Hide the ready / not ready indicator" checked={d.disableReady} onChange={(v) => form.set({ disableReady: v })} />
      <Toggle
        label="Managed rooms"
        hint="Let Syncplay users create rooms where only operators can play, pause and seek"
        checked={d.managedRooms}
        onChange={(v) => form.set({ managedRooms: v })}
      />
      <SaveRevert
        dirty={form.dirty}
        busy={saving}
        onSave={async () => {
          setSaving(true);
          const draft = form.draft;
          await store.save((s) => void Object.assign(s.syncplay, draft), 'Syncplay settings saved');
          setSaving(false);
        }}
        onRevert={form.reset}
      />
    </Card>
  );
}

function Devices({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const sp = snap.settings.syncplay;
  const [editing, setEditing] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const nameBox = useRef<HTMLInputElement>(null);
  // The name box takes the focus once, when its editing starts; later
  // renders (each status event) leave the focus where the user put it.
  useEffect(() => {
    if (editing !== null) nameBox.current?.focus();
  }, [editing]);
  const { pending, approved } = snap.devices;
  const notice = sp.vanillaMode
    ? "The list isn't in use while vanilla Syncplay mode is on."
    : sp.access === 'open'
      ? 'Devices are only checked when joining needs a password or approval.'
      : sp.access === 'passwordOnly'
        ? 'Approvals aren\'t used to join while "Password only" is chosen. The list is kept for when you switch back.'
        : null;
  const rename = async (fingerprint: string) => {
    if (await store.runState(() => store.api.renameDevice(fingerprint, typed))) setEditing(null);
  };
  return (
    <Card
      title="Devices"
      sub="CorvanithView devices prove who they are with a key of their own. Compare the code with the one the device shows before approving it."
    >
      {notice && <Notice kind="plain">{notice}</Notice>}
      {pending.length > 0 && (
        <>
          <h3>Waiting for approval</h3>
          <ul class="rows">
            {pending.map((d) => (
              <li key={d.fingerprint} class="row device">
                <div class="device-text">
                  <strong>{d.name}</strong>
                  <code class="selectable">{d.fingerprint}</code>
                  <span class="muted">
                    {`${d.username || 'No username'} · ${d.ip} · ${formatDateTime(d.requestedAt)}${d.connected ? '' : ' · gave up waiting'}`}
                  </span>
                </div>
                <div class="buttons">
                  <button class="primary" onClick={() => store.runState(() => store.api.approveDevice(d.fingerprint), `${d.name} approved`)}>
                    Approve
                  </button>
                  <button onClick={() => store.runState(() => store.api.denyDevice(d.fingerprint))}>Deny</button>
                </div>
              </li>
            ))}
          </ul>
        </>
      )}
      <h3>Approved</h3>
      {approved.length === 0 ? (
        <p class="muted">No devices yet.</p>
      ) : (
        <ul class="rows">
          {approved.map((d) => (
            <li key={d.fingerprint} class="row device">
              {editing === d.fingerprint ? (
                <div class="input-row grow">
                  <input
                    aria-label="Device name"
                    maxLength={60}
                    value={typed}
                    onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') rename(d.fingerprint);
                      else if (e.key === 'Escape') setEditing(null);
                    }}
                    ref={nameBox}
                  />
                  <button class="primary" onClick={() => rename(d.fingerprint)}>
                    Save
                  </button>
                  <button onClick={() => setEditing(null)}>Cancel</button>
                </div>
              ) : (
                <>
                  <div class="device-text">
                    <strong>{d.name}</strong>
                    <code class="selectable">{d.fingerprint}</code>
                    <span class="muted">
                      {`Last seen ${formatDateTime(d.lastSeen)}${d.lastUsername ? ` as ${d.lastUsername}` : ''}`}
                    </span>
                  </div>
                  <div class="buttons">
                    <button
                      onClick={() => {
                        setEditing(d.fingerprint);
                        setTyped(d.name);
                      }}
                    >
                      Rename
                    </button>
                    <button onClick={() => store.runState(() => store.api.removeDevice(d.fingerprint), `${d.name} removed`)}>
                      Remove
                    </button>
                  </div>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

function Extras({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const sp = snap.settings.syncplay;
  const vanilla = sp.vanillaMode;
  const cache = useFormCopy('syncplay.relayCache', { relayCacheGb: sp.relayCacheGb });
  const vanillaLocked = sp.access === 'approved' && !vanilla;
  const dimmed = vanilla || !sp.fileRelay;
  return (
    <Card title="CorvanithView extras" sub="Extra features for CorvanithView clients. Official Syncplay clients never see them.">
      <Toggle
        label="Vanilla Syncplay mode"
        checked={vanilla}
        disabled={vanillaLocked}
        hint={
          vanillaLocked
            ? 'Choose another way to join first: approved devices need CorvanithView features'
            : 'Behave exactly like the official Syncplay server. CorvanithView features such as approved devices, the file relay, voice chat, and Jellyfin and Plex sharing are off.'
        }
        onChange={(on) => store.save((s) => void (s.syncplay.vanillaMode = on))}
      />
      <Toggle
        label="File relay"
        checked={sp.fileRelay && !vanilla}
        disabled={vanilla}
        hint={
          vanilla
            ? 'Off in vanilla Syncplay mode'
            : "People in a room can play each other's video files, streamed through this PC and cached on its disk for a day"
        }
        onChange={(on) => store.save((s) => void (s.syncplay.fileRelay = on))}
      />
      <p class="note">{`Voice chat is on the Voice page. It is relayed on Syncplay port ${sp.port}. No extra port to open.`}</p>
      <div class={dimmed ? 'block dimmed' : 'block'}>
        <div class="input-row">
          <Field label="Cache size (GB)">
            <NumberInput value={cache.draft.relayCacheGb} min={1} max={2000} onInput={(n) => cache.set({ relayCacheGb: n })} />
          </Field>
          <button
            class="small"
            disabled={!cache.dirty || vanilla}
            onClick={() => {
              const gb = cache.draft.relayCacheGb;
              store.save((s) => void (s.syncplay.relayCacheGb = gb), 'Cache size saved');
            }}
          >
            Save
          </button>
        </div>
        <p class="note">
          {`${formatSize(snap.relay.cacheBytes)} of ${formatSize(snap.relay.cacheLimitBytes)} used. The cache is emptied when the app starts, and at least 2 GB of the disk always stays free.`}
        </p>
        <button
          disabled={snap.relay.cacheBytes === 0}
          onClick={() => store.runState(() => store.api.clearRelayCache(), 'Relay cache cleared')}
        >
          Clear cache
        </button>
      </div>
    </Card>
  );
}

function WebOrigins({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const form = useFormCopy('syncplay.webOrigins', { text: snap.settings.syncplay.webOrigins.join('\n') });
  return (
    <details class="card folded">
      <summary>Advanced: web pages allowed to connect</summary>
      <p class="sub">
        {`Browsers may join and stream from this server only from these pages (one per line). Native apps aren't affected. ${kViewerWebApp} is the CorvanithView web app; the localhost entries are for developing it.`}
      </p>
      <textarea
        rows={4}
        spellcheck={false}
        value={form.draft.text}
        onInput={(e) => form.set({ text: (e.currentTarget as HTMLTextAreaElement).value })}
      />
      <SaveRevert
        dirty={form.dirty}
        onSave={() => {
          const origins = parseOrigins(form.draft.text);
          store.save((s) => void (s.syncplay.webOrigins = origins), 'Allowed web pages saved');
        }}
        onRevert={form.reset}
      />
    </details>
  );
}

function Rooms({ snap }: { snap: StateSnapshot }) {
  const rooms = snap.syncplay.rooms;
  let body;
  if (!snap.syncplay.running) body = <p class="muted">The server is off.</p>;
  else if (rooms.length === 0) body = <p class="muted">Nobody is connected.</p>;
  else
    body = (
      <ul class="rows">
        {rooms.map((r) => (
          <li key={r.name} class="room">
            <div class="room-head">
              {r.controlled && (
                <span class="lock" role="img" aria-label="Managed room" title="Managed room">
                  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
                    <path d="M5 7V5a3 3 0 0 1 6 0v2" fill="none" stroke="currentColor" stroke-width="1.6" />
                    <rect x="3" y="7" width="10" height="7" rx="1.5" fill="currentColor" />
                  </svg>
                </span>
              )}
              <strong class="selectable" title={r.name}>
                {formatRoomName(r.name)}
              </strong>
              <PillView pill={{ kind: r.paused ? '' : 'ok', text: r.paused ? 'Paused' : 'Playing' }} />
            </div>
            <div class="room-users selectable">
              {r.users.map((u) => (r.controllers.includes(u) ? `${u} (operator)` : u)).join(', ')}
            </div>
            {r.controlled && r.controllers.length === 0 && (
              <div class="muted">No operator yet: nobody can play, pause or seek.</div>
            )}
            {snap.relay.active
              .filter((t) => t.room === r.name)
              .map((t) => (
                <div class="muted" key={t.name}>
                  {relayLine(t)}
                </div>
              ))}
          </li>
        ))}
      </ul>
    );
  return <Card title="Rooms">{body}</Card>;
}

function ManagedRooms() {
  const store = useStoreObject();
  const [name, setName] = useState('');
  const [made, setMade] = useState<ManagedRoomReply | null>(null);
  const [confirming, setConfirming] = useState(false);
  const create = async () => {
    if (!name.trim()) return;
    const reply = await store.run(() => store.api.createManagedRoom(name));
    if (reply) setMade(reply);
  };
  return (
    <Card
      title="Create a managed room"
      sub="Only the room's operators can play, pause, seek and change the playlist. Anyone else who joins can watch but not control."
    >
      <div class="input-row">
        <input
          placeholder="Room name"
          maxLength={21}
          value={name}
          onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && create()}
        />
        <button class="primary" disabled={!name.trim()} onClick={create}>
          Create
        </button>
      </div>
      {made && (
        <div class="made-room">
          <AddressLine label="Room name" value={made.room} />
          <AddressLine label="Operator password" value={made.password} />
          <p class="note">
            Join this room in Syncplay, then enter the password under Room → Identify as room operator. Share the room name
            with everyone, and the password only with the people who should control playback.
          </p>
        </div>
      )}
      {confirming ? (
        <div class="confirm">
          <p>Every managed room name and password made so far stops working.</p>
          <div class="buttons">
            <button
              class="danger"
              onClick={async () => {
                setConfirming(false);
                setMade(null);
                await store.runState(() => store.api.resetRoomSalt(), 'Managed-room passwords reset');
              }}
            >
              Reset
            </button>
            <button onClick={() => setConfirming(false)}>Cancel</button>
          </div>
        </div>
      ) : (
        <button class="link" onClick={() => setConfirming(true)}>
          Reset all managed-room passwords…
        </button>
      )}
    </Card>
  );
}
