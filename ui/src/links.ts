// Outside addresses the pages name or open.
export const kViewerWebApp = 'https://app.corvanithview.com';
export const kViewerWatchPage = kViewerWebApp + '/watch/';
export const kMakerWebsite = 'https://corvanith.com';
export const kSetupGuide = kMakerWebsite + '/hostdesk/setup';
export const kInternetAccessGuide = kMakerWebsite + '/hostdesk/internet-access';
export const kSourceRepository = 'https://github.com/corvanith/corvanithhostdesk';
