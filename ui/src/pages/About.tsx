import type { PageProps } from '../App';
import { Card } from '../components/widgets';
import { useStoreObject } from '../context';
import { kInternetAccessGuide, kMakerWebsite, kSetupGuide, kSourceRepository, kViewerWebApp } from '../links';
import logoUrl from '../logo.svg';
import { managerSentence } from '../pills';

const kLinks: [string, string, string][] = [
  ['Website', 'Downloads for Windows, macOS and Linux', kMakerWebsite],
  ['Setup guide', 'How to configure Syncplay, Jellyfin and Plex', kSetupGuide],
  ['Internet access', 'Port forwarding, DuckDNS and free HTTPS', kInternetAccessGuide],
  ['CorvanithView', 'The watch-together app this server is made for', kViewerWebApp],
  ['Source code', 'Report problems and follow development on GitHub', kSourceRepository],
];

export function AboutPage({ snap }: PageProps) {
  const store = useStoreObject();
  const managed = snap.update.managedBy;
  return (
    <div class="page">
      <h1>About</h1>
      <div class="stack">
        <Card>
          <div class="about-head">
            <img src={logoUrl} width={56} height={56} alt="" />
            <div>
              <h2>CorvanithHostdesk</h2>
              <p class="muted">{`Version ${snap.version}` + (managed ? `. ${managerSentence(managed)}` : '')}</p>
            </div>
          </div>
        </Card>
        <Card title="Links">
          <div class="link-grid">
            {kLinks.map(([label, hint, url]) => (
              <button key={label} class="link-card" onClick={() => store.run(() => store.api.openUrl(url))}>
                <span class="link-label">{label}</span>
                <span class="hint">{hint}</span>
              </button>
            ))}
          </div>
        </Card>
        <Card title="License">
          <p>
            {`CorvanithHostdesk is free software, released under the GNU General Public License, version 3 or later. ` +
              `Jellyfin and Plex are separate products of their own makers; this app installs or talks to them but is not part of them. ` +
              `Its built-in server reports itself as Syncplay ${snap.syncplayVersion} and works with Syncplay 1.7 clients.`}
          </p>
        </Card>
      </div>
    </div>
  );
}
