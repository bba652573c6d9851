import { browserTransport } from './browser';
import type { Transport } from './transport';
import { windowTransport, type ShellBridge } from './window';

/** Set to true by the desktop shell on the page's global object, before any script runs. */
export const kWindowMarker = '__CVHD_WINDOW__';
/** The shell's bridge object, present together with the marker. */
export const kBridgeName = '__CVHD_BRIDGE__';

/** Picks the transport once, at load. */
export function detectTransport(global: typeof globalThis = globalThis): Transport {
  const g = global as unknown as Record<string, unknown>;
  if (g[kWindowMarker] === true && g[kBridgeName]) {
    return windowTransport(g[kBridgeName] as ShellBridge);
  }
  return browserTransport({
    fetch: global.fetch.bind(global),
    EventSource: global.EventSource,
    open: (url, target, features) => global.open(url, target, features),
    clipboard: global.navigator?.clipboard,
  });
}

export type { Transport, EventHandlers, Mode } from './transport';
