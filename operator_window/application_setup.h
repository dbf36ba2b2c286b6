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

// Before the QApplication exists, on Windows: keeps Qt to the plugins
// shipped beside the program, whatever QT_PLUGIN_PATH or
// QT_QPA_PLATFORM_PLUGIN_PATH the system sets. Nothing elsewhere.
#ifdef Q_OS_WIN
void prepare_process();
#else
inline void prepare_process() {}
#endif
