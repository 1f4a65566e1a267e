#pragma once

// The application's preferences (the "qm." keys of the shared settings store)
// as one small JSON document, and such a document written back into the
// store. The settings window exports and imports it as a file; the migration
// archive carries it as preferences.json.
//
// The document is {"preferences": {key: value, …}, "version": 1}, pretty-
// printed with every object's members sorted. Some keys never leave the
// store and are never written from a document (`excludedKeys`): the hosting
// key and its sign-in flag, the licence acceptance, the release-notes
// bookkeeping, the last scheduled backup, and both endpoint overrides (the
// account host and the share relay), so that a document from elsewhere cannot
// send the account's token or a shared server to another host.

#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QMPreferenceStore;
class QMSettingsSuite;

class QMSettingsIOError : public std::exception {
public:
    enum class Case { invalidFile, unreadable };
    static QMSettingsIOError invalidFile() { return QMSettingsIOError(Case::invalidFile); }
    // Bytes that are not JSON at all.
    static QMSettingsIOError unreadable() { return QMSettingsIOError(Case::unreadable); }
    Case kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    explicit QMSettingsIOError(Case kind) : kind_(kind) {}
    Case kind_;
};

namespace QMSettingsIO {

inline constexpr std::string_view prefix = "qm.";
// Largest settings file the settings window reads.
inline constexpr std::size_t readLimit = 4u * 1024 * 1024;
// What a document may hold, far beyond any export: values nested at most this
// deep, at most this many settings, and this many bytes of values in all, so
// that the settings file the import writes stays small and readable.
inline constexpr std::size_t maxValueDepth = 8;
inline constexpr std::size_t maxSettings = 1000;
inline constexpr std::size_t maxValueBytes = 1024 * 1024;

// The keys never exported and never imported.
const std::set<std::string>& excludedKeys();

// The document of every setting the suite holds as the user's choice; the
// defaults the programs register are left out, so that a document imported
// where they differ (or where QM_MAIL_PORT stands in for a default) changes
// nothing the user did not choose. Changes nothing.
std::string exportData(const QMSettingsSuite& suite);
// The same over the application's own store.
std::string exportData();

// Writes the document's importable settings into the store and answers how
// many were written. Throws QMSettingsIOError: unreadable for bytes that are
// not JSON, invalidFile for JSON of another shape or beyond the bounds above
// (then nothing is written). A setting whose value is not of the kind the
// store holds for the key (a Boolean, a number, a text, a list or a record)
// is taken as that kind when it plainly says one (a number or a Boolean
// written as text, a Boolean as 0 or 1, a number or a Boolean where text is
// kept), else left out and named in `leftOut`; a null is skipped: the store
// cannot hold one. A value that only repeats
// the registered default of a key the store holds no choice for is counted but
// not written, so that a default never becomes a stored choice (documents of
// earlier versions carried every default).
// `leftAsDefaults`, when given, receives how many of those counted were such
// repeated defaults (counted, not stored).
int importData(std::string_view bytes, QMPreferenceStore& store, int* leftAsDefaults = nullptr,
               std::vector<std::string>* leftOut = nullptr);
int importData(std::string_view bytes, int* leftAsDefaults = nullptr, std::vector<std::string>* leftOut = nullptr);

// What an import stored, as a sentence for the user: "<verb> 2 settings; 7
// matched the defaults and weren't stored." (`count` as importData answers it).
std::string importedText(std::string_view verb, int count, int leftAsDefaults);
// The same, then the settings left out for their kind, by key.
std::string importedText(std::string_view verb, int count, int leftAsDefaults, const std::vector<std::string>& leftOut);

}  // namespace QMSettingsIO
