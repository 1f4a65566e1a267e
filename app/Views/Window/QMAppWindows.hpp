#pragma once

// The application's windows by identifier: "main", "about", "help",
// "whatsnew", "settings" and "menubar" (the panel of the tray item). Each is
// made the first time it is opened; opening it again brings the same window
// forward. Closing one hides it and keeps it for the next opening, unless it
// was added to go when closed: it is then destroyed, and made anew when
// opened again.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

class QMAppWindows : public QObject {
    Q_OBJECT

public:
    static constexpr const char* mainID = "main";
    static constexpr const char* aboutID = "about";
    static constexpr const char* helpID = "help";
    static constexpr const char* settingsID = "settings";
    static constexpr const char* menuBarID = "menubar";

    using Factory = std::function<QWidget*()>;
    enum class Closing { hides, destroys };

    explicit QMAppWindows(QObject* parent = nullptr);
    ~QMAppWindows() override;

    // How the window with this identifier is made (made windows are owned
    // here), and what closing it does.
    void add(const QString& id, Factory make, Closing closing = Closing::hides);
    // A window that already exists (the main window), not owned here.
    void adopt(const QString& id, QWidget* window);

    // Makes the window when needed, shows it and brings it forward; none for
    // an identifier nobody added.
    QWidget* open(const QString& id);
    // The window when it has been made.
    QWidget* window(const QString& id) const;

private:
    QHash<QString, Factory> factories_;
    QHash<QString, Closing> closings_;
    QHash<QString, QPointer<QWidget>> windows_;
    QList<QPointer<QWidget>> owned_;
};
