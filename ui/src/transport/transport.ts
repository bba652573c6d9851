import type { LogEntry, StateSnapshot } from '../types';

export type Mode = 'window' | 'browser';

export interface EventHandlers {
  status(snap: StateSnapshot): void;
  log(entry: LogEntry): void;
  resync(): void;
  /** The notice above the page: a text while the live events are broken, null once they flow. */
  connection(text: string | null): void;
}

/** One of these per place the page runs in; everything else is shared. */
export interface Transport {
  readonly mode: Mode;
  /** Resolves with the command's reply, rejects with its error text (a string). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Starts the live events; the returned function stops them. */
  subscribe(handlers: EventHandlers): () => void;
  copyText(text: string): Promise<void>;
  openUrl(url: string): Promise<void>;
}
