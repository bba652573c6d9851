import type { PageProps } from '../App';
import { Card, List, Notice, PillView, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { mappingPill, portForwardingPill } from '../pills';
import type { StateSnapshot } from '../types';
import { jellyfinPorts } from './Jellyfin';
import { DomainCard, WatchCard } from './NetworkDomain';

function ForwardingCard({ snap }: { snap: StateSnapshot }) {
  const store = useStoreObject();
  const st = snap.settings;
  const u = snap.upnp;
  const rows: [string, string][] = [];
  if (u.localIp) rows.push(['This PC', u.localIp]);
  if (u.externalIp) rows.push(['Public IP', u.externalIp]);
  return (
    <Card
      title="Port forwarding (UPnP)"
      pill={portForwardingPill(snap)}
      sub="Asks your router to forward the server ports to this PC. Off by default; you can also forward the ports by hand in your router's settings."
    >
      <Toggle
        label="Syncplay"
        hint={`TCP ${st.syncplay.port}`}
        checked={st.syncplay.upnp}
        onChange={(on) => store.save((s) => void (s.syncplay.upnp = on))}
      />
      <Toggle
        label="Jellyfin"
        hint={jellyfinPorts(snap)}
        checked={st.jellyfin.upnp}
        onChange={(on) => store.save((s) => void (s.jellyfin.upnp = on))}
      />
      {st.plex.enabled && (
        <Toggle
          label="Plex"
          hint={`TCP ${st.plex.port}`}
          checked={st.plex.upnp}
          onChange={(on) => store.save((s) => void (s.plex.upnp = on))}
        />
      )}
      {u.active ? (
        <>
          {rows.length > 0 && <List rows={rows} />}
          {u.error && <Notice kind="err">{u.error}</Notice>}
          {u.doubleNat && (
            <Notice kind="warn">
              Your router's internet address is private (double NAT or carrier-grade NAT). Forwards on this router may
              not be reachable from the internet.
            </Notice>
          )}
          {u.mappings.length > 0 && (
            <ul class="mappings">
              {u.mappings.map((m) => (
                <li class="mapping-line" key={`${m.protocol}-${m.port}`}>
                  <div class="mapping-head">
                    <span class="mapping">
                      {m.label} <span class="muted">{`${m.protocol} ${m.port}`}</span>
                    </span>
                    <PillView pill={mappingPill(m)} title={m.error} />
                  </div>
                  {m.error && <div class="muted mapping-error">{m.error}</div>}
                </li>
              ))}
            </ul>
          )}
        </>
      ) : (
        <p class="muted">Mappings are only made for servers that are switched on.</p>
      )}
    </Card>
  );
}

function AddressesCard({ snap }: { snap: StateSnapshot }) {
  return (
    <Card title="Addresses">
      <List
        rows={[
          ['This PC on your network', snap.addresses.lanIp ?? 'unknown'],
          ['Public name', snap.addresses.publicHost ?? 'unknown'],
        ]}
      />
    </Card>
  );
}

export function NetworkPage({ snap }: PageProps) {
  return (
    <div class="page">
      <div class="page-head">
        <h1>Network</h1>
      </div>
      <p class="lead">
        Everything here is optional. On your own network, friends can always connect with the LAN address without
        encryption; CorvanithView finds this PC at home and connects encrypted on its own.
      </p>
      <div class="stack">
        <DomainCard snap={snap} />
        <WatchCard snap={snap} />
        <ForwardingCard snap={snap} />
        <AddressesCard snap={snap} />
      </div>
    </div>
  );
}
