// The Network page's domain cards: the name and certificate set-up with its
// state, and the link with which browsers join a room.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { AddressLine, Card, Field, List, Notice, SaveRevert, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { pick, useFormCopy, useFormSave } from '../form';
import { formatDate } from '../format';
import { kDuckDnsSiteName, kDuckDnsSuffix, kDuckDnsWebsite, kViewerWatchPage, kViewerWebApp } from '../links';
import { certificatePill } from '../pills';
import type { StateSnapshot } from '../types';

const kFormKeys = ['duckdnsDomain', 'ownDomain', 'email', 'lanDomain'] as const;

/** A LAN name as the viewer's link carries it: a full DuckDNS host name. */
export function normaliseLanName(name: string): string {
  let n = name.trim().toLowerCase();
  if (n.endsWith('.')) n = n.slice(0, -1);
  return n.endsWith(kDuckDnsSuffix) ? n : n + kDuckDnsSuffix;
}

/** The viewer web app's join link for `room`, or null while browsers cannot join. */
export function watchLink(snap: StateSnapshot, room: string): string | null {
  const t = snap.settings.tls;
  if (!t.enabled || snap.tls.phase !== 'ready' || snap.settings.syncplay.vanillaMode || !snap.tls.host) return null;
  const r = room.trim() || 'lobby';
  let link = `${kViewerWebApp}/watch/#join=${snap.tls.host}:${snap.settings.syncplay.port}/${encodeURIComponent(r)}`;
  if (t.provider !== 'domain' && t.lanDomain.trim() !== '') link += '&lan=' + normaliseLanName(t.lanDomain);
  return link;
}

/** Port 80 goes out with the servers' forwards, unless the router refused that forward. */
function port80Forwarded(snap: StateSnapshot): boolean {
  const st = snap.settings;
  if (!(st.syncplay.upnp || st.jellyfin.upnp || st.plex.upnp)) return false;
  return !snap.upnp.mappings.some((m) => m.protocol === 'TCP' && m.port === 80 && m.state === 'error');
}

export function DomainCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const t = snap.settings.tls;
  const own = t.provider === 'domain';
  const form = useFormCopy('network.tls', pick(t, kFormKeys));
  const d = form.draft;
  const saver = useFormSave(
    form,
    (s, draft) => Object.assign(s.tls, draft),
    (s) => pick(s.tls, kFormKeys),
    'Saved',
  );
  const [test, setTest] = useState<{ ok: boolean; text: string } | null>(null);
  const [testing, setTesting] = useState(false);
  const [token, setToken] = useState('');
  const [showToken, setShowToken] = useState(false);
  const text = (key: (typeof kFormKeys)[number]) => (e: Event) =>
    form.set({ [key]: (e.currentTarget as HTMLInputElement).value } as Partial<typeof d>);

  const runTest = async () => {
    setTesting(true);
    try {
      setTest({ ok: true, text: await store.api.testLanName(d.lanDomain) });
    } catch (e) {
      setTest({ ok: false, text: store.failureText(e) });
    } finally {
      setTesting(false);
    }
  };
  const saveToken = async () => {
    if (await store.runState(() => store.api.setDuckdnsToken(token), 'DuckDNS token saved')) setToken('');
  };

  return (
    <Card
      title="Domain and HTTPS"
      pill={certificatePill(snap)}
      sub={
        <>
          {'A name for your home with a Let\'s Encrypt certificate, for encrypted Syncplay (TLS) and Jellyfin (HTTPS): a free '}
          <button type="button" class="inline-link" onClick={() => store.run(() => store.api.openUrl(kDuckDnsWebsite))}>
            DuckDNS
          </button>
          {' name that follows your home IP, or a domain of your own.'}
        </>
      }
    >
      <Toggle
        label="Use a domain and HTTPS"
        checked={t.enabled}
        onChange={(on) => store.save((s) => void (s.tls.enabled = on))}
      />
      <div class="form">
        <Field label="Domain type">
          <select
            value={t.provider}
            onChange={(e) => {
              const provider = (e.currentTarget as HTMLSelectElement).value as typeof t.provider;
              store.save((s) => void (s.tls.provider = provider));
            }}
          >
            <option value="duckDns">DuckDNS name (no port needed)</option>
            <option value="domain">My own domain (port 80)</option>
          </select>
        </Field>
        {own ? (
          <Field label="Domain">
            <input value={d.ownDomain} placeholder="media.example.com" onInput={text('ownDomain')} />
          </Field>
        ) : (
          <Field label="DuckDNS domain">
            <input value={d.duckdnsDomain} placeholder={'myhome' + kDuckDnsSuffix} onInput={text('duckdnsDomain')} />
          </Field>
        )}
        <Field label="Email for Let's Encrypt (optional)">
          <input type="email" value={d.email} placeholder="Expiry notices" onInput={text('email')} />
        </Field>
        {!own && (
          <Field label="LAN name for browsers (optional)">
            <input value={d.lanDomain} placeholder={'myhome-lan' + kDuckDnsSuffix} onInput={text('lanDomain')} />
          </Field>
        )}
      </div>
      {own ? (
        <p class="note">
          {'At your domain\'s DNS, point the name at your home: an A record with your public IP' +
            (snap.upnp.externalIp ? ` (${snap.upnp.externalIp})` : '') +
            ', or a CNAME to a DuckDNS name if your IP changes. Let\'s Encrypt checks the domain on port 80, so port 80 must reach this PC: ' +
            (port80Forwarded(snap)
              ? "it's forwarded with UPnP along with your servers."
              : 'forward it on your router, or switch on UPnP for a server.') +
            ' The app only listens on port 80 while it gets or renews the certificate.'}
        </p>
      ) : (
        <>
          <p class="note">
            A second DuckDNS name (on the same account) that this PC keeps pointed at its address on your network, and
            that goes on the same certificate. Browsers can't check a certificate when connecting to an IP address, so
            this lets people at home watch in a browser over your network instead of through the internet. Some routers
            block DNS answers with private addresses ("DNS rebinding protection") and need an exception for this name.
          </p>
          {d.lanDomain.trim() !== '' && (
            <div class="buttons">
              <button disabled={testing} onClick={runTest}>
                {testing ? 'Testing…' : 'Test'}
              </button>
            </div>
          )}
          {test && <Notice kind={test.ok ? 'ok' : 'warn'}>{test.text}</Notice>}
        </>
      )}
      <SaveRevert dirty={form.dirty} busy={saver.saving} onSave={saver.save} onRevert={form.reset} />
      {!own && (
        <Field label="DuckDNS token" hint="Stored in your system's credential store, never shown again.">
          <div class="input-row">
            <input
              type={showToken ? 'text' : 'password'}
              value={token}
              autocomplete="off"
              placeholder={
                snap.duckdnsTokenSet
                  ? 'Saved. Enter a new token to replace it'
                  : `Sign in on ${kDuckDnsSiteName} and copy your token from there`
              }
              onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)}
            />
            <button type="button" class="small" onClick={() => setShowToken(!showToken)}>
              {showToken ? 'Hide' : 'Show'}
            </button>
            <button type="button" class="primary" disabled={token.trim() === ''} onClick={saveToken}>
              Save token
            </button>
            {snap.duckdnsTokenSet && (
              <button
                type="button"
                class="danger"
                onClick={() => store.runState(() => store.api.setDuckdnsToken(null), 'DuckDNS token removed')}
              >
                Remove
              </button>
            )}
          </div>
        </Field>
      )}
      <Toggle
        label="Test certificates (Let's Encrypt staging)"
        hint="For trying things out: browsers and clients won't trust these certificates"
        checked={t.staging}
        onChange={(on) => store.save((s) => void (s.tls.staging = on))}
      />
      {!own && (
        <Toggle
          label="Publish IPv6 too"
          hint="Devices with IPv6 reach this PC by name directly, also at home where the router may not loop the IPv4 address back. From outside, your router's IPv6 firewall decides."
          checked={t.ipv6}
          onChange={(on) => store.save((s) => void (s.tls.ipv6 = on))}
        />
      )}
      {snap.tls.phase !== 'off' && <CertificateState snap={snap} />}
    </Card>
  );
}

function CertificateState({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const s = snap.tls;
  const t = snap.settings.tls;
  const own = t.provider === 'domain';
  const rows: [string, ComponentChildren][] = [];
  if (s.host) rows.push(['Domain', s.host]);
  if (s.notAfter) {
    rows.push(['Expires', formatDate(s.notAfter)]);
    rows.push(['Renews', formatDate(s.renewAt)]);
  }
  if (s.duckdnsIp) rows.push([own ? 'Domain points to' : 'DuckDNS points to', s.duckdnsIp]);
  if (own && s.duckdnsIpv6) rows.push(['Domain IPv6', s.duckdnsIpv6]);
  if (s.lanHost) rows.push(['LAN name', s.lanHost + (s.lanIp ? ` → ${s.lanIp}` : '')]);
  if (!own && t.ipv6) {
    rows.push(['DuckDNS IPv6', s.duckdnsIpv6 ?? <span class="muted">No public IPv6 on this network</span>]);
  }
  const external = snap.upnp.externalIp;
  return (
    <>
      {rows.length > 0 && <List rows={rows} />}
      {own && s.duckdnsIp && external && s.duckdnsIp !== external && (
        <Notice kind="warn">
          {`${s.host ?? t.ownDomain} points to ${s.duckdnsIp}, but your public IP is ${external}. Update its A record (or point it at a DuckDNS name with a CNAME) so Let's Encrypt and your friends reach this PC.`}
        </Notice>
      )}
      {!own && !t.ipv6 && s.duckdnsIpv6 && (
        <Notice kind="warn">
          {`DuckDNS still has the IPv6 address ${s.duckdnsIpv6}. Clear it on ${kDuckDnsSiteName} if it shouldn't be used.`}
        </Notice>
      )}
      {s.error && <Notice kind={s.phase === 'ready' ? 'warn' : 'err'}>{s.error}</Notice>}
      {(s.phase === 'ready' || s.phase === 'error') && (
        <div class="buttons">
          <button onClick={() => store.run(() => store.api.renewCertificate(), 'Requesting a new certificate')}>
            Renew now
          </button>
        </div>
      )}
    </>
  );
}

export function WatchCard({ snap }: { snap: StateSnapshot }) {
  const [room, setRoom] = useState('lobby');
  const link = watchLink(snap, room);
  const watchPage = kViewerWatchPage.replace(/^https?:\/\//, '');
  return (
    <Card title="Watch in a browser">
      {link ? (
        <>
          <p class="note">
            Anyone with this link can open CorvanithView in their browser and join the room (they still need your
            approval or the password, as on any device).
          </p>
          <Field label="Room">
            <input value={room} placeholder="lobby" onInput={(e) => setRoom((e.currentTarget as HTMLInputElement).value)} />
          </Field>
          <AddressLine label="Link" value={link} link />
        </>
      ) : (
        <p class="note">
          {'Browsers can only join over HTTPS with a real certificate: set up DuckDNS and HTTPS above' +
            (snap.settings.syncplay.vanillaMode ? ', and turn off vanilla Syncplay mode on the Syncplay page' : '') +
            `. Then a link to ${watchPage} shows here.`}
        </p>
      )}
    </Card>
  );
}
