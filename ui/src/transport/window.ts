// Window mode: the desktop shell injects a bridge object before any page script
// runs. This adapter is the only code that knows its shape.
import type { EventHandlers, Transport } from './transport';

export interface ShellBridge {
  /** Runs one command; resolves with its reply, rejects with its error text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Calls handler with the parsed payload of every application event of that name. */
  listen(event: 'status' | 'log', handler: (payload: unknown) => void): void | (() => void);
  /** Puts text on the desktop clipboard. */
  writeText(text: string): Promise<void>;
}

export function windowTransport(bridge: ShellBridge): Transport {
  return {
    mode: 'window',
    invoke: (command, args = {}) => bridge.invoke(command, args),
    subscribe(handlers: EventHandlers) {
      const stops = [
        bridge.listen('status', (p) => handlers.status(p as never)),
        bridge.listen('log', (p) => handlers.log(p as never)),
      ];
      return () => stops.forEach((stop) => typeof stop === 'function' && stop());
    },
    copyText: (text) => bridge.writeText(text),
    async openUrl(url) {
      await bridge.invoke('open_url', { url });
    },
  };
}
