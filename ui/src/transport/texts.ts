// Texts the transports and the store show when the program cannot be used.
export const kUnreachable = 'Could not reach CorvanithHostdesk. Make sure the app is running.';
export const kNotSignedIn =
  'This browser isn\'t signed in to CorvanithHostdesk. Use "Open in Browser" in the tray icon menu to open the control panel.';
export const kConnectionLost = 'Lost the connection to CorvanithHostdesk. Reconnecting…';
export const kBrowserAccessOff =
  'Browser access was turned off. To use the control panel here again, turn it back on from the Dashboard in the CorvanithHostdesk window, then choose "Open in Browser" in the tray icon menu.';
