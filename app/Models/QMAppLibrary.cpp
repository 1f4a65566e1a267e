// Placeholder so the library has a translation unit until the first models land.
namespace qm::app { int applicationLibraryVersion() { return 1; } }
