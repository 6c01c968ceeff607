// Headers the Qt test programs parse, precompiled once per build folder
// (tests/CMakeLists.txt, QARN_TEST_PCH) and loaded by each test source in
// place of parsing them again: QtTest with the widgets, about two thirds of
// a Qt test source's compile time. Only Qt's and the toolchain's own headers
// go here: a project header can depend on a program's own definitions.
// CMake takes the list from the `#include <...>` lines below
// (cmake/qarn_pch.cmake).
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
