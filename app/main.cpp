// Entry of the desktop application.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

// Shows one window and runs the event loop until it closes; the application object must precede
// any widget.
int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quillmere");
  QMainWindow window;
  window.setWindowTitle("Quillmere");
  // The window takes ownership of the label and deletes it.
  window.setCentralWidget(new QLabel("Quillmere"));
  window.resize(900, 600);
  window.show();
  return app.exec();
}
