// The GTK/WebKitGTK implementation of the desktop shell lives here.
namespace hostdesk::platform::gtk {}
