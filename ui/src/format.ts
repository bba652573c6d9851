import type { AccessMode } from './types';

const kNone = '–';

export function formatDate(seconds: number | null | undefined): string {
  if (!seconds) return kNone;
  return new Date(seconds * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

export function formatDateTime(seconds: number | null | undefined): string {
  if (!seconds) return kNone;
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

/** Decimal units: GB from 1e9 bytes on, whole MB below. */
export function formatSize(bytes: number): string {
  if (bytes >= 1e9) return (bytes / 1e9).toFixed(2) + ' GB';
  return (bytes / 1e6).toFixed(0) + ' MB';
}

/** Managed rooms are named "+name:" plus a 12-character hash; people know them by the name. */
export function formatRoomName(name: string): string {
  const m = /^\+([\s\S]*):\w{12}$/.exec(name);
  return m ? m[1] : name;
}

export function needsPassword(access: AccessMode | string): boolean {
  return access === 'passwordOnly' || access === 'password';
}

export function plural(n: number, one: string, many: string): string {
  return n === 1 ? `1 ${one}` : `${n} ${many}`;
}
