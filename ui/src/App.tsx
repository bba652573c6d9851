import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useStoreObject, useStoreValue } from './context';
import logoUrl from './logo.svg';
import { jellyfinPill, networkPill, plexPill, syncplayPill, voicePill } from './pills';
import { errorText } from './store';
import type { Pill, StateSnapshot } from './types';
import { AboutPage } from './pages/About';
import { DashboardPage } from './pages/Dashboard';
import { JellyfinPage } from './pages/Jellyfin';
import { LogsPage } from './pages/Logs';
import { NetworkPage } from './pages/Network';
import { PlexPage } from './pages/Plex';
import { SyncplayPage } from './pages/Syncplay';
import { VoicePage } from './pages/Voice';

export type PageId = 'dashboard' | 'syncplay' | 'voice' | 'jellyfin' | 'plex' | 'network' | 'logs' | 'about';

export interface PageProps {
  snap: StateSnapshot;
  navigate: (page: PageId) => void;
  canOpen: (page: PageId) => boolean;
}

interface PageEntry {
  id: PageId;
  label: string;
  pill?: (s: StateSnapshot) => Pill;
  shown?: (s: StateSnapshot) => boolean;
  component?: ComponentType<PageProps>;
  /** The page fills the main area and scrolls inside itself, never the main area. */
  fill?: boolean;
}

// The sidebar in its fixed order. Entries without a component are pages that
// are not part of this build yet; they stay out of the list until they are.
export const kPages: PageEntry[] = [
  { id: 'dashboard', label: 'Dashboard', component: DashboardPage },
  { id: 'syncplay', label: 'Syncplay', pill: syncplayPill, component: SyncplayPage },
  { id: 'voice', label: 'Voice', pill: voicePill, component: VoicePage },
  { id: 'jellyfin', label: 'Jellyfin', pill: jellyfinPill, component: JellyfinPage },
  { id: 'plex', label: 'Plex', pill: plexPill, shown: (s) => s.settings.plex.enabled, component: PlexPage },
  { id: 'network', label: 'Network', pill: networkPill, component: NetworkPage },
  { id: 'logs', label: 'Logs', component: LogsPage, fill: true },
  { id: 'about', label: 'About', component: AboutPage },
];

const canOpen = (page: PageId) => !!kPages.find((p) => p.id === page)?.component;

export function App() {
  const store = useStoreObject();
  const snap = useStoreValue('snap');
  const toast = useStoreValue('toast');
  const connection = useStoreValue('connection');
  const [page, setPage] = useState<PageId>('dashboard');
  const [loadError, setLoadError] = useState<string | null>(null);

  useEffect(() => {
    store.init().catch((e) => setLoadError(errorText(e)));
    return () => store.stop();
  }, [store]);

  const current = kPages.find((p) => p.id === page);
  const Page = current?.component;
  let main;
  if (loadError !== null) main = <p class="load-error">Could not load the app state: {loadError}</p>;
  else if (!snap) main = <p class="loading">Loading…</p>;
  else if (Page) main = <Page snap={snap} navigate={(p) => canOpen(p) && setPage(p)} canOpen={canOpen} />;

  return (
    <div class="frame">
      <nav class="sidebar">
        <div class="brand">
          <img src={logoUrl} width={40} height={40} alt="" />
          <div class="brand-text">
            <span>Corvanith</span>
            <span class="accent">Hostdesk</span>
          </div>
        </div>
        <ul class="pages">
          {kPages
            .filter((p) => p.component && (!snap || !p.shown || p.shown(snap)))
            .map((p) => {
              const pill = snap && p.pill ? p.pill(snap) : null;
              return (
                <li key={p.id}>
                  <button
                    class={p.id === page ? 'page-button selected' : 'page-button'}
                    aria-current={p.id === page ? 'page' : undefined}
                    onClick={() => setPage(p.id)}
                  >
                    <span>{p.label}</span>
                    {/* The dot's colour is the pill's kind; its text goes into the button's name. */}
                    {pill && pill.kind && <span class={`nav-dot ${pill.kind}`} title={pill.text} role="img" aria-label={pill.text} />}
                  </button>
                </li>
              );
            })}
        </ul>
        <div class="sidebar-foot">
          <span class="muted">{snap ? `v${snap.version}` : ''}</span>
          <button class="small" onClick={() => store.run(() => store.api.quit())}>
            Quit
          </button>
        </div>
      </nav>
      <main class={current?.fill && Page && snap && loadError === null ? 'main fill' : 'main'}>
        {connection && loadError === null && <div class="notice warn connection">{connection}</div>}
        {main}
      </main>
      <div class="toast-region" role="status" aria-live="polite">
        {toast && <div class={`toast ${toast.kind}`}>{toast.text}</div>}
      </div>
    </div>
  );
}
