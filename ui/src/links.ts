// Outside addresses the pages name or open.
// The viewer's web app; the same host as the settings' default allowed web origin.
export const kViewerWebApp = 'https://view.corvanith.app';
export const kViewerWatchPage = kViewerWebApp + '/watch/';
export const kMakerWebsite = 'https://corvanith.com';
export const kSetupGuide = kMakerWebsite + '/hostdesk/setup';
export const kInternetAccessGuide = kMakerWebsite + '/hostdesk/internet-access';
export const kSourceRepository = 'https://github.com/corvanith/corvanithhostdesk';
export const kDuckDnsWebsite = 'https://www.duckdns.org';
/** The DuckDNS website's domain, as texts name it. */
export const kDuckDnsSiteName = 'duckdns.org';
/** A DuckDNS host name is a sub-domain followed by this suffix. */
export const kDuckDnsSuffix = '.duckdns.org';
/** The host of the Jellyfin project's download server, which installs come from. */
export const kJellyfinDownloadHost = 'repo.jellyfin.org';
/** Plex's website and the account service's domain, as texts name them. */
export const kPlexSiteName = 'plex.tv';
export const kPlexDownloadPage = 'https://www.plex.tv/media-server-downloads/';
/** The account service's page where the user types a link code, and how texts show it. */
export const kPlexLinkPage = 'https://plex.tv/link';
export const kPlexLinkPageName = 'plex.tv/link';
