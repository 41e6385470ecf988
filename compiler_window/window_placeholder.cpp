// Placeholder until the window lands.
namespace tessivo {}
