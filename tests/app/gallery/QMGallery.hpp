#pragma once
// The gallery renders views in the states people should look at. Each view
// folder adds entries with QM_GALLERY_ENTRY in a *Gallery.cpp file of its own;
// the gallery program renders every entry to <name>.png.
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace qm::gallery {

struct Entry {
  std::string name;                       // file name without .png
  std::function<QWidget*()> make;         // builds the widget in its state; the gallery owns it
};

inline std::vector<Entry>& entries() {
  static std::vector<Entry> all;
  return all;
}

struct Registrar {
  Registrar(std::string name, std::function<QWidget*()> make) {
    entries().push_back(Entry{std::move(name), std::move(make)});
  }
};

// With --hostile the gallery renders every entry with outside data that looks
// like markup: names, paths, cells, comments, notices and error texts carry an
// <img> naming a file in the probe folder (its slashes written as entities, so
// that a name stays one path component), bold text and an escaped entity. The
// checks then fail when a widget would take any of it for markup or the
// file is opened. Entries pass every text that comes from outside through
// outside(); in the ordinary gallery it answers the text unchanged.
struct Hostile {
    bool on = false;
    std::string probeFolder;  // holds image.png
};

inline Hostile& hostile() {
    static Hostile state;
    return state;
}

// The markup that hostile values carry after their ordinary text.
inline constexpr const char* boldMarker = "<b>qm</b>";
inline constexpr const char* entityMarker = "&lt;qm&gt;";

inline std::string outside(const std::string& ordinary) {
    if (!hostile().on) return ordinary;
    std::string source;
    for (char c : hostile().probeFolder + "/image.png") source += c == '/' ? std::string("&#47;") : std::string(1, c);
    return "<img src=\"" + source + "\">" + ordinary + boldMarker + entityMarker;
}

inline std::string outside(const char* ordinary) { return outside(std::string(ordinary)); }

inline QString outside(const QString& ordinary) {
    return QString::fromStdString(outside(ordinary.toStdString()));
}

}  // namespace qm::gallery

#define QM_GALLERY_CONCAT2(a, b) a##b
#define QM_GALLERY_CONCAT(a, b) QM_GALLERY_CONCAT2(a, b)
#define QM_GALLERY_ENTRY(name, ...) \
  static ::qm::gallery::Registrar QM_GALLERY_CONCAT(qmGalleryEntry, __LINE__)(name, __VA_ARGS__)
