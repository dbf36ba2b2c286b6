#pragma once

#include <QString>

// Where Qt's own translations are found: on Windows in the folder
// "translations" beside the program, where it is deployed with them; elsewhere
// the system's Qt translations (Debian: /usr/share/qt6/translations).
QString qt_translations_dir();

// Puts Qt's own texts (a box's button, an entry's context menu) in Simplified
// Chinese, as the window's own are, whatever the system's language. False
// when the translation is not there: they stay in English.
bool install_qt_translation();

// Kelvaro's icon on its windows, where the platform takes it from the
// application (on Windows the window class has it from the program's resource).
// Each size is read from its PNG only when the platform first asks for it.
void use_window_icon();

// What the program sets on the application before it builds the window: Qt's
// translation, the window icon and the group frames' style.
void prepare_application();

// Once the window has gone: waits at most 3 s for the ports' threads to close
// them, and returns `code`. A thread that a driver holds (an opening that
// never ends, a send whose every cancel it ignores) can be neither stopped
// nor waited for: then the process ends here, with `code`, without it and
// without the static destructors it may be inside of, leaving the system to
// close what it holds.
int leave_program(int code);

// Before the QApplication exists, on Windows: keeps Qt to the plugins
// shipped beside the program, whatever QT_PLUGIN_PATH or
// QT_QPA_PLATFORM_PLUGIN_PATH the system sets. Nothing elsewhere.
#ifdef Q_OS_WIN
void prepare_process();
#else
inline void prepare_process() {}
#endif
