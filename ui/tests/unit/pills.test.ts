import { describe, expect, it } from 'vitest';
import {
  certificatePill,
  jellyfinPill,
  managerSentence,
  mappingPill,
  networkPill,
  plexPill,
  portForwardingPill,
  syncplayPill,
  updatesPill,
  voicePill,
} from '../../src/pills';
import type { Pill, StateSnapshot } from '../../src/types';
import { snapshot } from './fixture';

type Case = [string, Parameters<typeof snapshot>[0], Pill];
const run = (fn: (s: StateSnapshot) => Pill, cases: Case[]) =>
  it.each(cases)('%s', (_, patch, expected) => expect(fn(snapshot(patch))).toEqual(expected));

const ok = (text: string): Pill => ({ kind: 'ok', text });
const warn = (text: string): Pill => ({ kind: 'warn', text });
const err = (text: string): Pill => ({ kind: 'err', text });
const busy = (text: string): Pill => ({ kind: 'busy', text });
const neutral = (text: string): Pill => ({ kind: '', text });

describe('Syncplay pill', () =>
  run(syncplayPill, [
    ['running without users', { syncplay: { running: true, users: 0 } }, ok('Running')],
    ['one user', { syncplay: { running: true, users: 1 } }, ok('1 user')],
    ['several users', { syncplay: { running: true, users: 5 } }, ok('5 users')],
    ['error', { syncplay: { running: false, error: 'address in use' } }, err('Error')],
    ['off', { syncplay: { running: false, error: null } }, neutral('Off')],
  ]));

describe('Voice pill', () =>
  run(voicePill, [
    ['vanilla wins over everything', { settings: { syncplay: { vanillaMode: true, enabled: false } } }, warn('Vanilla')],
    ['Syncplay off', { settings: { syncplay: { enabled: false } } }, neutral('Syncplay off')],
    ['voice off', { settings: { syncplay: { voice: false } } }, neutral('Off')],
    ['relay not up', { voice: { relayUp: false } }, busy('Starting')],
    ['nobody talks', { voice: { activeUsers: 0 } }, ok('On')],
    ['one talks', { voice: { activeUsers: 1 } }, ok('1 talking')],
    ['several talk', { voice: { activeUsers: 4 } }, ok('4 talking')],
  ]));

describe('Jellyfin pill', () =>
  run(jellyfinPill, [
    ['running', { jellyfin: { phase: 'running' } }, ok('Running')],
    [
      'downloading with progress',
      { jellyfin: { phase: 'downloading', progress: { downloaded: 99_900_000, total: 200_000_000, stage: 'download' } } },
      busy('Downloading 49% of 200 MB'),
    ],
    [
      'downloading with a zero total',
      { jellyfin: { phase: 'downloading', progress: { downloaded: 5, total: 0, stage: 'download' } } },
      busy('Downloading 0% of 0 MB'),
    ],
    ['downloading without progress', { jellyfin: { phase: 'downloading' } }, busy('Downloading')],
    ['installing', { jellyfin: { phase: 'installing' } }, busy('Installing')],
    ['starting', { jellyfin: { phase: 'starting' } }, busy('Starting')],
    ['stopping', { jellyfin: { phase: 'stopping' } }, busy('Stopping')],
    ['error', { jellyfin: { phase: 'error' } }, err('Error')],
    ['off', { jellyfin: { phase: 'off' } }, neutral('Off')],
  ]));

describe('Plex pill', () =>
  run(plexPill, [
    ['another account owns it', { plex: { phase: 'running' }, plexAccount: { signedIn: true, ownsServer: false } }, err("Another account's server")],
    ['running and signed in', { plex: { phase: 'running' }, plexAccount: { signedIn: true, ownsServer: null } }, ok('Running')],
    ['running, not signed in', { plex: { phase: 'running' }, plexAccount: { signedIn: false } }, warn('Link your account')],
    ['unclaimed', { plex: { phase: 'unclaimed' } }, warn('Needs setup in Plex')],
    ['not running', { plex: { phase: 'notRunning' } }, warn('Not running')],
    ['not installed', { plex: { phase: 'notInstalled' } }, warn('Not installed')],
    ['off', { plex: { phase: 'off' } }, neutral('Off')],
  ]));

describe('Certificate pill', () =>
  run(certificatePill, [
    ['ready with a renewal error', { tls: { phase: 'ready', error: 'rate limited', staging: true } }, warn('Renewal failed')],
    ['ready on staging', { tls: { phase: 'ready', staging: true } }, warn('Test certificate')],
    ['ready', { tls: { phase: 'ready' } }, ok('Certificate active')],
    ['issuing', { tls: { phase: 'issuing' } }, busy('Getting certificate')],
    ['incomplete', { tls: { phase: 'incomplete' } }, warn('Needs setup')],
    ['error', { tls: { phase: 'error' } }, err('Error')],
    ['off', { tls: { phase: 'off' } }, neutral('Off')],
  ]));

const mapping = (state: string) => ({ protocol: 'TCP', port: 8999, label: 'Syncplay', state, error: null });

describe('Port forwarding pill', () =>
  run(portForwardingPill, [
    ['active with an error', { upnp: { active: true, error: 'no gateway' } }, err('Not forwarded')],
    ['a mapping failed', { upnp: { active: true, mappings: [mapping('ok'), mapping('error')] } }, err('Not forwarded')],
    ['double NAT', { upnp: { active: true, doubleNat: true, mappings: [mapping('ok')] } }, warn('Double NAT')],
    ['forwarded', { upnp: { active: true, mappings: [mapping('manual')] } }, ok('Forwarded')],
    ['not active', { upnp: { active: false, error: 'ignored' } }, neutral('Off')],
  ]));

describe('Updates pill', () =>
  run(updatesPill, [
    ['Microsoft Store', { update: { managedBy: 'microsoft-store', phase: 'error' } }, neutral('Microsoft Store')],
    ['Snap Store', { update: { managedBy: 'snap' } }, neutral('Snap Store')],
    ['other manager', { update: { managedBy: 'apt' } }, neutral('Package manager')],
    ['not supported', { update: { supported: false, phase: 'checking' } }, neutral('Development build')],
    ['checking', { update: { phase: 'checking' } }, busy('Checking')],
    ['downloading with a total', { update: { phase: 'downloading', downloaded: 333, total: 1000 } }, busy('Downloading 33%')],
    ['downloading without a total', { update: { phase: 'downloading', downloaded: 333, total: null } }, busy('Downloading')],
    ['ready', { update: { phase: 'ready', version: '2.2.0' } }, warn('Update 2.2.0 ready')],
    ['installing', { update: { phase: 'installing' } }, busy('Installing')],
    ['up to date', { update: { phase: 'upToDate' } }, ok('Up to date')],
    ['error', { update: { phase: 'error' } }, err('Update failed')],
    ['idle', { update: { phase: 'idle' } }, neutral('Not checked yet')],
  ]));

describe('Network entry pill', () =>
  run(networkPill, [
    ['certificate while TLS is on', { settings: { tls: { enabled: true } }, tls: { phase: 'issuing' } }, busy('Getting certificate')],
    ['port forwarding while TLS is off', { tls: { phase: 'issuing' }, upnp: { active: true } }, ok('Forwarded')],
  ]));

describe('mapping states and manager sentence', () => {
  it.each([
    ['ok', ok('Forwarded')],
    ['manual', ok('Already forwarded')],
    ['error', err('Failed')],
  ])('mapping %s', (state, expected) => expect(mappingPill(mapping(state))).toEqual(expected));

  it.each([
    ['microsoft-store', 'Updated by the Microsoft Store'],
    ['snap', 'Updated by the Snap Store'],
    ['flatpak', 'Updated by your package manager'],
  ])('manager %s', (m, text) => expect(managerSentence(m)).toBe(text));
});
