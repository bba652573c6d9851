import base from '../fixtures/snapshot.json';
import type { LogEntry, StateSnapshot } from '../../src/types';

type DeepPartial<T> = { [K in keyof T]?: T[K] extends (infer U)[] ? U[] : T[K] extends object | null ? DeepPartial<T[K]> : T[K] };

function merge(target: Record<string, unknown>, patch: Record<string, unknown>) {
  for (const [k, v] of Object.entries(patch)) {
    const t = target[k];
    if (v && typeof v === 'object' && !Array.isArray(v) && t && typeof t === 'object' && !Array.isArray(t)) {
      merge(t as Record<string, unknown>, v as Record<string, unknown>);
    } else {
      target[k] = v;
    }
  }
}

/** A full snapshot (Syncplay running with two rooms) with the given members changed, patch after patch. */
export function snapshot(patch: DeepPartial<StateSnapshot> = {}, ...more: DeepPartial<StateSnapshot>[]): StateSnapshot {
  const s = JSON.parse(JSON.stringify(base)) as Record<string, unknown>;
  for (const p of [patch, ...more]) merge(s, JSON.parse(JSON.stringify(p)) as Record<string, unknown>);
  return s as unknown as StateSnapshot;
}

export function logEntry(seq: number, level: LogEntry['level'] = 'info', message = `line ${seq}`, target = 'syncplay::room'): LogEntry {
  return { seq, time: 1797400000000 + seq, level, target, message };
}
