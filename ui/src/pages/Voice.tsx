import type { PageProps } from '../App';
import { Card, Field, List, Notice, NumberInput, PillView, SaveRevert, Toggle } from '../components/widgets';
import { useStoreObject } from '../context';
import { pick, useFormCopy, useFormSave } from '../form';
import { voicePill } from '../pills';
import type { Settings, SyncplaySettings } from '../types';

/** The program's built-in voice application id, used while the setting is empty. */
export const kDefaultDiscordAppId = '1318457326094520351';

const kLimitKeys = [
  'voiceMaxParticipants',
  'voiceMaxBitrate',
  'voiceMaxPacketBytes',
  'voiceActivityPerSec',
  'discordAppId',
] as const;

/** The limits form's values as the settings hold them; the built-in id stands in for an empty one. */
function limitValues(settings: Settings) {
  const selected = pick(settings.syncplay, kLimitKeys);
  return { ...selected, discordAppId: selected.discordAppId || kDefaultDiscordAppId };
}

export function VoicePage({ snap }: PageProps) {
  const store = useStoreObject();
  const sp = snap.settings.syncplay;
  const port = sp.port;
  const vanilla = sp.vanillaMode;
  const v = snap.voice;

  const limits = useFormCopy('voice.limits', limitValues(snap.settings));
  const saver = useFormSave(
    limits,
    (s, draft) => void Object.assign(s.syncplay, draft),
    limitValues,
    'Voice limits saved. They take effect immediately.',
  );

  const relay = vanilla
    ? 'Off, vanilla mode'
    : !v.settingOn
      ? 'Disabled'
      : !sp.enabled
        ? 'Waiting for Syncplay'
        : v.effective
          ? 'Enabled'
          : 'Starting';

  const setFlag = (key: keyof SyncplaySettings, value: boolean, message: string) =>
    store.save((s) => void ((s.syncplay as unknown as Record<string, unknown>)[key] = value), message);

  return (
    <div class="page">
      <div class="page-head">
        <h1>Voice</h1>
        <PillView pill={voicePill(snap)} />
      </div>
      <p class="lead">
        {`Room voice is relayed on Syncplay port ${port}. There is no extra port to open. Every switch here takes effect immediately. No restart.`}
      </p>
      <div class="stack">
        <Card title="Status">
          <List
            rows={[
              ['Relay', relay],
              ['Provider', 'Discord Application Lobbies'],
              ['Application ID', <code class="selectable">{sp.discordAppId || kDefaultDiscordAppId}</code>],
              ['Syncplay port', String(port)],
              ['People in voice', String(v.activeUsers)],
            ]}
          />
          {vanilla && (
            <Notice kind="warn">Vanilla Syncplay mode is on, so voice is off even if the switch below is saved on.</Notice>
          )}
          {v.rooms.length === 0 ? (
            <p class="muted">No one is in voice.</p>
          ) : (
            <ul class="rows">
              {v.rooms.map((r) => (
                <li key={r.room} class="row">
                  <span class="selectable">{r.room}</span>
                  <PillView pill={{ kind: '', text: r.users === 1 ? '1 person' : `${r.users} people` }} />
                </li>
              ))}
            </ul>
          )}
        </Card>
        <Card title="Switches">
          <Toggle
            label="Voice chat"
            checked={sp.voice && !vanilla}
            disabled={vanilla}
            hint={
              vanilla
                ? 'Off while vanilla Syncplay mode is on. Turn that off on the Syncplay page.'
                : `Relayed on Syncplay port ${port}. No extra port to open. Takes effect immediately. When off, clients are told "voice disabled on this server".`
            }
            onChange={(on) =>
              setFlag(
                'voice',
                on,
                on
                  ? `Voice chat is on. It uses Syncplay port ${port} and takes effect immediately.`
                  : 'Voice chat is off. Clients are told "voice disabled on this server". Takes effect immediately.',
              )
            }
          />
          <Toggle
            label="In-band FEC"
            checked={sp.voiceFec}
            disabled={vanilla}
            hint="Tell clients to send Opus in-band forward error correction. Advertised immediately. No restart."
            onChange={(on) => setFlag('voiceFec', on, 'FEC setting saved. Clients are told immediately.')}
          />
          <Toggle
            label="DTX"
            checked={sp.voiceDtx}
            disabled={vanilla}
            hint="Tell clients to send Opus discontinuous transmission (silence is not sent). Advertised immediately. No restart."
            onChange={(on) => setFlag('voiceDtx', on, 'DTX setting saved. Clients are told immediately.')}
          />
          <Toggle
            label="Log dropped frames"
            checked={sp.voiceDiagnostics}
            hint="Write a log line when a voice frame is dropped. Delivery failures are always logged, even when this is off. Takes effect immediately. Frames, tokens, and keys are never logged."
            onChange={(on) => setFlag('voiceDiagnostics', on, 'Voice logging saved. Takes effect immediately.')}
          />
        </Card>
        <Card title="Limits" sub="Saved limits apply to the running relay immediately. No restart.">
          <div class="form">
            <Field
              label="Discord Application ID"
              hint={`Discord Developer Application ID for room voice chat. Default: ${kDefaultDiscordAppId}.`}
            >
              <input
                type="text"
                value={limits.draft.discordAppId}
                placeholder={kDefaultDiscordAppId}
                onInput={(e) => limits.set({ discordAppId: (e.currentTarget as HTMLInputElement).value })}
              />
            </Field>
            <Field
              label="Seats per room"
              hint="1–32. A room that is already over the new cap keeps its current people; the next join is refused."
            >
              <NumberInput
                value={limits.draft.voiceMaxParticipants}
                min={1}
                max={32}
                onInput={(n) => limits.set({ voiceMaxParticipants: n })}
              />
            </Field>
            <Field label="Max bitrate (bit/s)" hint="6000–128000. Clients are told the new Opus target immediately.">
              <NumberInput
                value={limits.draft.voiceMaxBitrate}
                min={6000}
                max={128000}
                step={1000}
                onInput={(n) => limits.set({ voiceMaxBitrate: n })}
              />
            </Field>
            <Field label="Max packet (bytes)" hint="56–1200. Larger frames are dropped immediately. 1200 is the protocol ceiling.">
              <NumberInput
                value={limits.draft.voiceMaxPacketBytes}
                min={56}
                max={1200}
                onInput={(n) => limits.set({ voiceMaxPacketBytes: n })}
              />
            </Field>
            <Field label="Speaking updates / second" hint="1–30 per person. Extra speaking indicators are dropped immediately.">
              <NumberInput
                value={limits.draft.voiceActivityPerSec}
                min={1}
                max={30}
                onInput={(n) => limits.set({ voiceActivityPerSec: n })}
              />
            </Field>
          </div>
          <SaveRevert
            dirty={limits.dirty}
            busy={saver.saving}
            saveLabel="Save limits"
            onSave={saver.save}
            onRevert={limits.reset}
          />
        </Card>
        <Card title="Fixed by the protocol" sub="These are not settings. Version 2 of the voice protocol uses Discord Application Lobbies.">
          <List
            rows={[
              ['Service', 'Discord Voice Chat'],
              ['Privacy', '100% Private (Application Lobbies)'],
              ['Audio', 'Krisp NS, Echo Cancellation, AGC'],
              ['Codec', 'Opus (48000 Hz mono)'],
              ['Transport', 'Discord Voice Edge Network'],
            ]}
          />
        </Card>
      </div>
    </div>
  );
}
