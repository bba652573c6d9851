// The status document the program publishes, as the pages read it. Members the
// pages never read are typed loosely so a newer program does not break the build.

export type AccessMode = 'open' | 'passwordOnly' | 'password' | 'approved';

export interface SyncplaySettings {
  enabled: boolean;
  port: number;
  access: AccessMode;
  password: string;
  autoApprovePassword: boolean;
  motd: string;
  isolateRooms: boolean;
  disableChat: boolean;
  disableReady: boolean;
  maxChatMessageLength: number;
  maxUsernameLength: number;
  upnp: boolean;
  vanillaMode: boolean;
  fileRelay: boolean;
  discordAppId: string;
  voice: boolean;
  voiceMaxParticipants: number;
  voiceMaxBitrate: number;
  voiceMaxPacketBytes: number;
  voiceActivityPerSec: number;
  voiceDiagnostics: boolean;
  voiceFec: boolean;
  voiceDtx: boolean;
  relayCacheGb: number;
  managedRooms: boolean;
  webOrigins: string[];
}

export interface Settings {
  syncplay: SyncplaySettings;
  jellyfin: {
    enabled: boolean;
    httpPort: number;
    httpsPort: number;
    upnp: boolean;
    shareWithSyncplay: boolean;
    [key: string]: unknown;
  };
  plex: {
    enabled: boolean;
    port: number;
    upnp: boolean;
    accountUser: string | null;
    shareWithSyncplay: boolean;
    /** Library keys shared with Syncplay users; null shares every library. */
    sharedSections: string[] | null;
    invited: PlexInvite[];
    [key: string]: unknown;
  };
  tls: {
    enabled: boolean;
    provider: 'duckDns' | 'domain';
    duckdnsDomain: string;
    ownDomain: string;
    email: string;
    staging: boolean;
    ipv6: boolean;
    lanDomain: string;
  };
  browser: { enabled: boolean };
  updates: { auto: boolean; intervalMinutes: number };
}

export interface PlexInvite {
  plexUserId: string;
  username: string;
  syncplayName: string;
  shareId: string;
  /** Seconds since the Unix epoch. */
  at: number;
}

export interface PlexLibrary {
  key: string;
  name: string;
  kind: string;
  locations: string[];
}

export interface RoomSummary {
  name: string;
  users: string[];
  paused: boolean;
  controlled: boolean;
  controllers: string[];
}

export interface RelayTransfer {
  room: string;
  name: string;
  size: number;
  cachedBytes: number;
  sources: number;
  readers: number;
  rate: number;
}

export interface PendingDevice {
  fingerprint: string;
  name: string;
  username: string;
  ip: string;
  requestedAt: number;
  connected: boolean;
}

export interface ApprovedDevice {
  fingerprint: string;
  publicKey: string;
  name: string;
  approvedAt: number;
  lastSeen: number;
  lastUsername: string;
}

export interface UpnpMapping {
  protocol: string;
  port: number;
  label: string;
  state: string;
  error: string | null;
}

export interface StateSnapshot {
  version: string;
  syncplayVersion: string;
  settings: Settings;
  duckdnsTokenSet: boolean;
  jellyfinSignedIn: boolean;
  syncplay: {
    running: boolean;
    port: number | null;
    error: string | null;
    users: number;
    rooms: RoomSummary[];
    tls: boolean;
  };
  relay: {
    enabled: boolean;
    cacheBytes: number;
    cacheLimitBytes: number;
    active: RelayTransfer[];
  };
  devices: { pending: PendingDevice[]; approved: ApprovedDevice[] };
  jellyfin: {
    phase: string;
    installedVersion: string | null;
    pinnedVersion: string;
    progress?: { downloaded: number; total: number; stage: string };
    error: string | null;
    pid: number | null;
    https: boolean;
    wizardCompleted: boolean | null;
    serverName: string | null;
    serverId: string | null;
  };
  tls: {
    phase: string;
    host: string | null;
    notAfter: number | null;
    renewAt: number | null;
    staging: boolean;
    error: string | null;
    duckdnsIp: string | null;
    duckdnsIpv6: string | null;
    lanHost: string | null;
    lanIp: string | null;
  };
  upnp: {
    active: boolean;
    gateway: string | null;
    localIp: string | null;
    externalIp: string | null;
    doubleNat: boolean;
    mappings: UpnpMapping[];
    error: string | null;
  };
  addresses: {
    lanIp: string | null;
    publicHost: string | null;
    syncplayLan: string | null;
    syncplayPublic: string | null;
    jellyfinLocal: string | null;
    jellyfinLan: string | null;
    jellyfinPublic: string | null;
    plexLocal: string | null;
    plexLan: string | null;
    plexPublic: string | null;
  };
  update: {
    phase: string;
    version: string | null;
    notes: string | null;
    downloaded: number;
    total: number | null;
    error: string | null;
    lastCheck: number | null;
    unattended: boolean;
    supported: boolean;
    managedBy: string | null;
  };
  jellyfinShare: { active: boolean; error: string | null };
  plex: {
    phase: string;
    installed: boolean | null;
    version: string | null;
    machineId: string | null;
    serverName: string | null;
  };
  plexAccount: {
    signedIn: boolean;
    link: { code: string; expiresAt: number } | null;
    ownsServer: boolean | null;
    error: string | null;
  };
  plexShare: { active: boolean; error: string | null };
  voice: {
    effective: boolean;
    settingOn: boolean;
    vanillaMode: boolean;
    relayUp: boolean;
    activeUsers: number;
    rooms: { room: string; users: number }[];
  };
}

export interface LogEntry {
  seq: number;
  time: number;
  level: 'trace' | 'debug' | 'info' | 'warn' | 'error';
  target: string;
  message: string;
}

export interface ManagedRoomReply {
  room: string;
  password: string;
}

export type PillKind = '' | 'ok' | 'warn' | 'err' | 'busy';

export interface Pill {
  kind: PillKind;
  text: string;
}

/** One library of the hosted Jellyfin, as `jellyfin_libraries` lists it. */
export interface JellyfinLibrary {
  name: string;
  collectionType: string | null;
  locations: string[];
  itemId: string | null;
}

export interface ImageRef {
  tag: string;
  kind: string;
}

export interface BrowseFile {
  id: string;
  name: string;
  path: string;
  removesItem: boolean;
}

export interface BrowseItem {
  id: string;
  name: string;
  kind: string;
  year: number | null;
  indexNumber: number | null;
  /** The season number of an episode. */
  parentIndex: number | null;
  seriesName: string | null;
  childCount: number | null;
  poster: ImageRef | null;
  logo: ImageRef | null;
  files: BrowseFile[];
  canDrill: boolean;
}

export interface BrowsePage {
  items: BrowseItem[];
  total: number;
  start: number;
}

export interface Artwork {
  contentType: string;
  data: number[];
}
