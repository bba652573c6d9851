// Outside addresses the pages name or open.
// The viewer's web app; the same host as the settings' default allowed web origin.
export const kViewerWebApp = 'https://view.corvanith.app';
export const kViewerWatchPage = kViewerWebApp + '/watch/';
export const kMakerWebsite = 'https://corvanith.com';
export const kSetupGuide = kMakerWebsite + '/hostdesk/setup';
export const kInternetAccessGuide = kMakerWebsite + '/hostdesk/internet-access';
export const kSourceRepository = 'https://github.com/corvanith/corvanithhostdesk';
