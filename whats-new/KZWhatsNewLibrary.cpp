// The what's-new library; its release notes, policy and window live beside this file.
namespace kz {
const char* whatsNewLibraryName() { return "whats-new"; }
}
