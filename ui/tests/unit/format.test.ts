import { describe, expect, it } from 'vitest';
import { formatDate, formatDateTime, formatRoomName, formatSize, needsPassword } from '../../src/format';

describe('formatters', () => {
  it.each([
    [0, '0 MB'],
    [499_999, '0 MB'],
    [1_500_000, '2 MB'],
    [999_999_999, '1000 MB'],
    [1e9, '1.00 GB'],
    [10_737_418_240, '10.74 GB'],
  ])('size of %i bytes is %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    ['+movie night:AbCdEf012345', 'movie night'],
    ['+a:b:AbCdEf012345', 'a:b'],
    ['+name:AbCdEf01234', '+name:AbCdEf01234'], // eleven characters: not a managed room
    ['+name:AbCdEf0123456', '+name:AbCdEf0123456'],
    ['+name:AbCd-f012345', '+name:AbCd-f012345'],
    ['name:AbCdEf012345', 'name:AbCdEf012345'],
    ['lobby', 'lobby'],
  ])('room name %s shows as %s', (name, shown) => {
    expect(formatRoomName(name)).toBe(shown);
  });

  it.each([
    ['open', false],
    ['passwordOnly', true],
    ['password', true],
    ['approved', false],
  ])('access %s needs a password: %s', (access, expected) => {
    expect(needsPassword(access)).toBe(expected);
  });

  it.each([0, null, undefined])('dates of %s show a dash', (value) => {
    expect(formatDate(value)).toBe('–');
    expect(formatDateTime(value)).toBe('–');
  });

  it('dates show year, short month and day; date and time add the time', () => {
    const t = Date.UTC(2026, 11, 16, 12, 0) / 1000;
    expect(formatDate(t)).toMatch(/2026/);
    expect(formatDate(t)).toMatch(/Dec/);
    expect(formatDate(t)).not.toMatch(/:/);
    expect(formatDateTime(t)).toMatch(/Dec.*2026.*\d:\d\d/);
  });
});
