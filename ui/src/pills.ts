// Status pills: a colour kind and a short text for each service, computed from
// the snapshot. The first matching rule wins.
import { formatSize, plural } from './format';
import type { Pill, PillKind, StateSnapshot, UpnpMapping } from './types';

const pill = (kind: PillKind, text: string): Pill => ({ kind, text });
const percent = (done: number, total: number | null | undefined) =>
  total ? Math.floor((done / total) * 100) : 0;

export function syncplayPill(s: StateSnapshot): Pill {
  if (s.syncplay.running) {
    return pill('ok', s.syncplay.users === 0 ? 'Running' : plural(s.syncplay.users, 'user', 'users'));
  }
  if (s.syncplay.error) return pill('err', 'Error');
  return pill('', 'Off');
}

export function voicePill(s: StateSnapshot): Pill {
  const sp = s.settings.syncplay;
  if (sp.vanillaMode) return pill('warn', 'Vanilla');
  if (!sp.enabled) return pill('', 'Syncplay off');
  if (!sp.voice) return pill('', 'Off');
  if (!s.voice.relayUp) return pill('busy', 'Starting');
  const n = s.voice.activeUsers;
  return pill('ok', n === 0 ? 'On' : `${n} talking`);
}

export function jellyfinPill(s: StateSnapshot): Pill {
  const j = s.jellyfin;
  switch (j.phase) {
    case 'running':
      return pill('ok', 'Running');
    case 'downloading':
      if (j.progress) {
        const { downloaded, total } = j.progress;
        return pill('busy', `Downloading ${percent(downloaded, total)}% of ${formatSize(total)}`);
      }
      return pill('busy', 'Downloading');
    case 'installing':
      return pill('busy', 'Installing');
    case 'starting':
      return pill('busy', 'Starting');
    case 'stopping':
      return pill('busy', 'Stopping');
    case 'error':
      return pill('err', 'Error');
    default:
      return pill('', 'Off');
  }
}

export function plexPill(s: StateSnapshot): Pill {
  switch (s.plex.phase) {
    case 'running':
      if (s.plexAccount.ownsServer === false) return pill('err', "Another account's server");
      return s.plexAccount.signedIn ? pill('ok', 'Running') : pill('warn', 'Link your account');
    case 'unclaimed':
      return pill('warn', 'Needs setup in Plex');
    case 'notRunning':
      return pill('warn', 'Not running');
    case 'notInstalled':
      return pill('warn', 'Not installed');
    default:
      return pill('', 'Off');
  }
}

export function certificatePill(s: StateSnapshot): Pill {
  switch (s.tls.phase) {
    case 'ready':
      if (s.tls.error) return pill('warn', 'Renewal failed');
      if (s.tls.staging) return pill('warn', 'Test certificate');
      return pill('ok', 'Certificate active');
    case 'issuing':
      return pill('busy', 'Getting certificate');
    case 'incomplete':
      return pill('warn', 'Needs setup');
    case 'error':
      return pill('err', 'Error');
    default:
      return pill('', 'Off');
  }
}

export function portForwardingPill(s: StateSnapshot): Pill {
  const u = s.upnp;
  if (!u.active) return pill('', 'Off');
  if (u.error || u.mappings.some((m) => m.state === 'error')) return pill('err', 'Not forwarded');
  if (u.doubleNat) return pill('warn', 'Double NAT');
  return pill('ok', 'Forwarded');
}

export function updatesPill(s: StateSnapshot): Pill {
  const u = s.update;
  if (u.managedBy === 'microsoft-store') return pill('', 'Microsoft Store');
  if (u.managedBy === 'snap') return pill('', 'Snap Store');
  if (u.managedBy) return pill('', 'Package manager');
  if (!u.supported) return pill('', 'Development build');
  switch (u.phase) {
    case 'checking':
      return pill('busy', 'Checking');
    case 'downloading':
      return pill('busy', u.total ? `Downloading ${percent(u.downloaded, u.total)}%` : 'Downloading');
    case 'ready':
      return pill('warn', `Update ${u.version ?? ''} ready`);
    case 'installing':
      return pill('busy', 'Installing');
    case 'upToDate':
      return pill('ok', 'Up to date');
    case 'error':
      return pill('err', 'Update failed');
    default:
      return pill('', 'Not checked yet');
  }
}

export function mappingPill(m: UpnpMapping): Pill {
  if (m.state === 'error') return pill('err', 'Failed');
  if (m.state === 'manual') return pill('ok', 'Already forwarded');
  return pill('ok', 'Forwarded');
}

export function managerSentence(managedBy: string): string {
  if (managedBy === 'microsoft-store') return 'Updated by the Microsoft Store';
  if (managedBy === 'snap') return 'Updated by the Snap Store';
  return 'Updated by your package manager';
}

/** The Network entry shows the certificate while TLS is on, else the port forwards. */
export function networkPill(s: StateSnapshot): Pill {
  return s.settings.tls.enabled ? certificatePill(s) : portForwardingPill(s);
}
