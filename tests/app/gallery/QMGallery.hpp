#pragma once
// The gallery renders views in the states people should look at. Each view
// folder adds entries with QM_GALLERY_ENTRY in a *Gallery.cpp file of its own;
// the gallery program renders every entry to <name>.png.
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

}  // namespace qm::gallery

#define QM_GALLERY_CONCAT2(a, b) a##b
#define QM_GALLERY_CONCAT(a, b) QM_GALLERY_CONCAT2(a, b)
#define QM_GALLERY_ENTRY(name, ...) \
  static ::qm::gallery::Registrar QM_GALLERY_CONCAT(qmGalleryEntry, __LINE__)(name, __VA_ARGS__)
