// The switch that shares a media server with the Syncplay server's users, as
// the Jellyfin and Plex pages show it: off and locked in vanilla mode (no
// client could use the share), and while it is on a warning when anyone may
// join, the last sharing error and a note on where sharing stands.
import type { ComponentChildren } from 'preact';
import type { StateSnapshot } from '../types';
import { Notice, Toggle } from './widgets';

export interface ShareSwitchProps {
  snap: StateSnapshot;
  /** The server's own share setting. */
  setting: boolean;
  /** The hint outside vanilla mode. */
  hint: string;
  /** What an open server lets anyone do, as the end of "…so anyone who finds it can ". */
  openRisk: string;
  /** A warning shown while sharing is wanted whatever the access setting: what is open to anyone regardless. */
  exposure?: string;
  error: string | null;
  note: string;
  onChange: (on: boolean) => unknown;
  /** More of the card, shown while sharing is wanted. */
  children?: ComponentChildren;
}

/** Whether sharing is on as the switch shows it: the setting, unless vanilla mode rules it out. */
export function shareWanted(snap: StateSnapshot, setting: boolean): boolean {
  return setting && !snap.settings.syncplay.vanillaMode;
}

export function ShareSwitch(props: ShareSwitchProps) {
  const { snap } = props;
  const vanilla = snap.settings.syncplay.vanillaMode;
  const wanted = shareWanted(snap, props.setting);
  return (
    <>
      <Toggle
        label="Share with Syncplay users"
        hint={vanilla ? 'Off in vanilla Syncplay mode' : props.hint}
        checked={wanted}
        disabled={vanilla}
        onChange={props.onChange}
      />
      {wanted && (
        <>
          {snap.settings.syncplay.access === 'open' && (
            <Notice kind="warn">
              Anyone can join the Syncplay server, so anyone who finds it can {props.openRisk}. On the Syncplay page,
              choose a password option or approved devices only under "Who can join".
            </Notice>
          )}
          {props.exposure && <Notice kind="warn">{props.exposure}</Notice>}
          {props.error && <Notice kind="err">{props.error}</Notice>}
          <p class="note">{props.note}</p>
          {props.children}
        </>
      )}
    </>
  );
}
