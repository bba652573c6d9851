// One method per command; the pages call only these.
import type { Transport } from './transport';
import type { Artwork, BrowsePage, JellyfinLibrary, LogEntry, ManagedRoomReply, PlexLibrary, Settings, StateSnapshot } from './types';

export type Api = ReturnType<typeof makeApi>;

export function makeApi(t: Transport) {
  const call = <T>(command: string, args?: Record<string, unknown>) =>
    t.invoke(command, args ?? {}) as Promise<T>;
  const state = (command: string, args?: Record<string, unknown>) => call<StateSnapshot>(command, args);
  return {
    getState: () => state('get_state'),
    updateSettings: (settings: Settings) => state('update_settings', { settings }),
    setDuckdnsToken: (token: string | null) => state('set_duckdns_token', { token }),
    renewCertificate: () => call<null>('renew_certificate'),
    testLanName: (name: string) => call<string>('tls_test_lan_name', { name }),
    jellyfinRetry: () => call<null>('jellyfin_retry'),
    jellyfinLogout: () => state('jellyfin_logout'),
    jellyfinLibraries: () => call<JellyfinLibrary[]>('jellyfin_libraries'),
    jellyfinRescan: () => call<null>('jellyfin_rescan'),
    jellyfinSortedFolders: () => call<string[]>('jellyfin_sorted_folders'),
    jellyfinSetup: (serverName: string, username: string, password: string) =>
      state('jellyfin_setup', { serverName, username, password }),
    jellyfinLogin: (username: string, password: string) => state('jellyfin_login', { username, password }),
    jellyfinAddLibrary: (name: string, collectionType: string, path: string) =>
      call<null>('jellyfin_add_library', { name, collectionType, path }),
    jellyfinRemoveLibrary: (name: string) => call<null>('jellyfin_remove_library', { name }),
    jellyfinAddPath: (library: string, path: string) => call<null>('jellyfin_add_path', { library, path }),
    jellyfinRemovePath: (library: string, path: string) => call<null>('jellyfin_remove_path', { library, path }),
    jellyfinSortPreview: (path: string) => call<unknown>('jellyfin_sort_preview', { path }),
    jellyfinSort: (path: string) => call<unknown>('jellyfin_sort', { path }),
    jellyfinSortUndo: (path: string) => call<number>('jellyfin_sort_undo', { path }),
    jellyfinBrowse: (parentId: string, start: number, limit: number) =>
      call<BrowsePage>('jellyfin_browse', { parentId, start, limit }),
    jellyfinDeleteItem: (itemId: string, confirmed: boolean) =>
      call<null>('jellyfin_delete_item', { itemId, confirmed }),
    jellyfinArtwork: (itemId: string, kind: string) => call<Artwork>('jellyfin_artwork', { itemId, kind }),
    plexLinkStart: () => state('plex_link_start'),
    plexLinkCancel: () => state('plex_link_cancel'),
    plexLogout: () => state('plex_logout'),
    plexRefresh: () => call<null>('plex_refresh'),
    plexLibraries: () => call<PlexLibrary[]>('plex_libraries'),
    plexRescan: () => call<null>('plex_rescan'),
    plexAddLibrary: (name: string, kind: string, path: string) => call<null>('plex_add_library', { name, kind, path }),
    plexRemoveLibrary: (key: string) => call<null>('plex_remove_library', { key }),
    plexAddPath: (key: string, path: string) => call<null>('plex_add_path', { key, path }),
    plexRemovePath: (key: string, path: string) => call<null>('plex_remove_path', { key, path }),
    plexRemoveInvite: (shareId: string) => state('plex_remove_invite', { shareId }),
    clearRelayCache: () => state('clear_relay_cache'),
    resetRoomSalt: () => state('syncplay_reset_room_salt'),
    approveDevice: (fingerprint: string) => state('syncplay_device_approve', { fingerprint }),
    denyDevice: (fingerprint: string) => state('syncplay_device_deny', { fingerprint }),
    removeDevice: (fingerprint: string) => state('syncplay_device_remove', { fingerprint }),
    renameDevice: (fingerprint: string, name: string) => state('syncplay_device_rename', { fingerprint, name }),
    createManagedRoom: (name: string) => call<ManagedRoomReply>('syncplay_create_managed_room', { name }),
    getLogs: () => call<LogEntry[]>('get_logs'),
    clearLogs: () => call<null>('clear_logs'),
    openUrl: (url: string) => t.openUrl(url),
    openFolder: (which: 'data' | 'jellyfin-logs') => call<null>('open_folder', { which }),
    pickFolder: () => call<string | null>('pick_folder'),
    getAutostart: () => call<boolean>('get_autostart'),
    setAutostart: (enabled: boolean) => call<boolean>('set_autostart', { enabled }),
    openInBrowser: () => call<null>('open_in_browser'),
    checkForUpdate: () => call<null>('check_for_update'),
    installUpdate: () => call<null>('install_update'),
    quit: () => call<null>('quit_app'),
    copyText: (text: string) => t.copyText(text),
  };
}
