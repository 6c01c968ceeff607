// The setup page: the device list a scan result gives, unit names in the
// settings store, the four requests and their refusals, the relay dialog,
// the calibration-upload choice, the USB-cycle texts, and a status line
// that never interprets markup.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include "SetupPage.hpp"
#include "shell/shell_fixture.hpp"

using qarn::zandrel::gui::SetupPage;
using qarn::zandrel::gui::UiDiscoveredDevice;
using Devices = QList<UiDiscoveredDevice>;

namespace {

// The item data roles under which the page keeps an entry's port, name key and label. setDevices()
// below reads the entries back through them, so these offsets must match the ones the page uses
// when it fills its combo box.
constexpr int kPortRole = Qt::UserRole;
constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kLabelRole = Qt::UserRole + 2;

// Fills the aggregate in the order port, identity, label. All three are strings, so swapped
// arguments would still compile and show up as failing rows.
UiDiscoveredDevice device(const QString& port, const QString& identity, const QString& label) {
    return UiDiscoveredDevice{port, identity, label};
}

// The page's widgets, found as a user finds them.
struct PageView {
    // Widgets are looked up by type, by object name or by button text, and a lookup that finds
    // nothing leaves a null pointer. findChild() returns one match, so a second combo box, line
    // edit or check box on the page could change which widget the tests drive. The pointers are
    // not owned and are valid as long as the page lives.
    explicit PageView(SetupPage& page)
        : combo(page.findChild<QComboBox*>()),
          nameEdit(page.findChild<QLineEdit*>()),
          upload(page.findChild<QCheckBox*>()),
          status(page.findChild<QLabel*>(QStringLiteral("Muted"))),
          refresh(button(page, "Refresh")),
          connect(button(page, "Connect")),
          usbReset(button(page, "USB reset selected")),
          saveName(button(page, "Save name")) {}

    // Compares the whole text, case included, so renaming a button on the page makes this return
    // null. It is static because the constructor's initialisers and tests without a view use it
    // too.
    static QPushButton* button(SetupPage& page, const char* text) {
        for (QPushButton* b : page.findChildren<QPushButton*>())
            if (b->text() == QLatin1String(text)) return b;
        return nullptr;
    }
    // False as soon as one lookup has failed. initialState() checks it first, so that a missing
    // widget is reported there as a failed check before any pointer is used.
    bool complete() const { return combo && nameEdit && upload && status && refresh && connect && usbReset && saveName; }
    QStringList entries() const {
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
        return texts;
    }

    QComboBox* combo;
    QLineEdit* nameEdit;
    QCheckBox* upload;
    QLabel* status;
    QPushButton* refresh;
    QPushButton* connect;
    QPushButton* usbReset;
    QPushButton* saveName;
};

// The identities give the name keys id_aaa1 and id_bbb2, which the tests below write and read
// directly in the settings store. The ports are upper case after the scheme so that a lower-case
// last port can test the matching.
const Devices kTwoUnits = {device(QStringLiteral("ftdi://AAA1"), QStringLiteral("id-aaa1"), QStringLiteral("Unit A")),
                           device(QStringLiteral("ftdi://BBB2"), QStringLiteral("id-bbb2"), QStringLiteral("Unit B"))};

}  // namespace

class TestSetupPage : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row, so a name, port or choice
    // stored by one row cannot reach the next. Checks such as "no keys at all" depend on it.
    void init() { qarn::shelltest::clearSettings(); }

    void deviceNameKey_data() {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("blank and slash") << "AB 12/34" << "ftdi://Z" << "AB_12_34";
        QTest::newRow("run of dashes") << "a--b" << "" << "a_b";
        QTest::newRow("mixed run") << "a -/-b" << "" << "a_b";
        QTest::newRow("blank identity takes the port") << "   " << "ftdi://X1" << "ftdi_X1";
        QTest::newRow("port trimmed") << "" << "  ftdi://X1 " << "ftdi_X1";
        // Separators alone still count as an identity: the result is a single underscore, not
        // "unknown". Underscores at the edges are not stripped either, as the next row shows.
        QTest::newRow("only separators") << "--" << "" << "_";
        QTest::newRow("edges kept") << " -x- " << "" << "_x_";
        QTest::newRow("nothing at all") << "" << "" << "unknown";
        QTest::newRow("blanks everywhere") << "  " << "  " << "unknown";
        QTest::newRow("accented letter") << QStringLiteral("caf\u00e9 1") << "" << QStringLiteral("caf\u00e9_1");
        QTest::newRow("non-ASCII digit") << QStringLiteral("n\u0663") << "" << QStringLiteral("n\u0663");
        QTest::newRow("non-ASCII symbol") << QStringLiteral("a\u00b0b") << "" << "a_b";
        QTest::newRow("identity wins over port") << "QT-0001-A-XYZ" << "ftdi://XYZ" << "QT_0001_A_XYZ";
    }
    // The label is the same in every row and must not influence the key; otherwise a unit whose
    // label changes would lose its saved name.
    void deviceNameKey() {
        QFETCH(QString, identity);
        QFETCH(QString, port);
        QFETCH(QString, suffix);
        QCOMPARE(qarn::zandrel::gui::deviceNameKey(device(port, identity, QStringLiteral("label"))),
                 QStringLiteral("setup/deviceNames/") + suffix);
    }

    void initialState() {
        SetupPage page(nullptr);
        PageView v(page);
        QVERIFY(v.complete());
        QCOMPARE(v.entries(), QStringList{QStringLiteral("No scan has run yet")});
        QCOMPARE(v.status->text(), QStringLiteral("Ready to scan."));
        // The casts give the braced list one element type; with mixed pointer types the loop's
        // range could not be deduced.
        for (QWidget* w : {static_cast<QWidget*>(v.combo), static_cast<QWidget*>(v.refresh),
                           static_cast<QWidget*>(v.connect), static_cast<QWidget*>(v.usbReset),
                           static_cast<QWidget*>(v.nameEdit), static_cast<QWidget*>(v.saveName)})
            QVERIFY(w->isEnabled());
        QCOMPARE(v.connect->objectName(), QStringLiteral("PrimaryButton"));
        QCOMPARE(v.refresh->objectName(), QStringLiteral("IntroActionButton"));
        QCOMPARE(v.usbReset->objectName(), QStringLiteral("IntroActionButton"));

        // "Save name" on the placeholder stores nothing.
        v.nameEdit->setText(QStringLiteral("Orphan"));
        v.saveName->click();
        // The refusal is silent as well: the store stays empty and the status line keeps its first
        // text.
        QVERIFY(QSettings().allKeys().isEmpty());
        QCOMPARE(v.status->text(), QStringLiteral("Ready to scan."));
    }

    // The version is trimmed before it is appended, and a blank one drops the " - Version" part
    // altogether rather than leaving it dangling.
    void subtitle_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << " 0.3.0 "
                                 << "Counting, coincidences, and live time-tag correlation - Version 0.3.0";
        QTest::newRow("no version") << "  " << "Counting, coincidences, and live time-tag correlation";
    }
    // The version belongs to the whole application, and the page reads it while it is being built.
    // It is put back right after construction, ahead of the comparisons, because a failing
    // QCOMPARE returns from the function and would otherwise leave the changed version to later
    // tests.
    void subtitle() {
        QFETCH(QString, version);
        QFETCH(QString, expected);
        const QString saved = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(version);
        SetupPage page(nullptr);
        QCoreApplication::setApplicationVersion(saved);
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("HeroTitle"))->text(), QStringLiteral("qarn.timing"));
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("HeroSubtitle"))->text(), expected);
    }

    // "listed" is separate from "current" because index 0 is ambiguous: it is the placeholder when
    // no unit is shown and the first unit otherwise. The names are given under their full settings
    // keys.
    void setDevices_data() {
        QTest::addColumn<Devices>("devices");
        QTest::addColumn<QString>("lastPort");
        QTest::addColumn<QVariantMap>("savedNames");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("listed");

        const QVariantMap none;
        QTest::newRow("empty scan") << Devices{} << "" << none
                                    << QStringList{"No customer USB device detected"} << 0 << false;
        QTest::newRow("serial ports only")
            << Devices{device("/dev/ttyUSB0", "id-s", "Serial unit"), device("serial:///dev/ttyACM1", "", "ACM")}
            << "/dev/ttyUSB0" << none << QStringList{"No customer USB device detected"} << 0 << false;
        QTest::newRow("serial ports left out, order kept")
            << Devices{device("ftdi://C3", "id-c3", "Unit C"), device("/dev/ttyUSB0", "id-s", "Serial unit"),
                       device("FTDI://D4", "id-d4", "Unit D")}
            << "" << none << QStringList{"Unit C", "Unit D"} << 0 << true;
        QTest::newRow("last port matched without case")
            << kTwoUnits << "FTDI://bbb2" << none << QStringList{"Unit A", "Unit B"} << 1 << true;
        QTest::newRow("last port stored with blanks")
            << kTwoUnits << "  ftdi://BBB2  " << none << QStringList{"Unit A", "Unit B"} << 1 << true;
        // The stored port matches rows 0 and 1 when case is ignored, and the expected index is 1,
        // so the search has to go on after its first hit.
        QTest::newRow("later match wins")
            << Devices{device("ftdi://X", "id-x1", "X one"), device("FTDI://x", "id-x2", "X two"),
                       device("ftdi://Y", "id-y", "Y")}
            << "ftdi://X" << none << QStringList{"X one", "X two", "Y"} << 1 << true;
        QTest::newRow("no match keeps the first")
            << kTwoUnits << "ftdi://ZZZ9" << none << QStringList{"Unit A", "Unit B"} << 0 << true;
        // The stored name has blanks around it; the entry shows it trimmed, followed by two spaces
        // and the label in brackets.
        QTest::newRow("saved name shown with the label")
            << kTwoUnits << "ftdi://BBB2" << QVariantMap{{"setup/deviceNames/id_bbb2", "  Bench B "}}
            << QStringList{"Unit A", "Bench B  (Unit B)"} << 1 << true;
    }
    // Stores the row's settings, feeds the page one scan result and checks three things in turn:
    // the entries and enabled states, the refusal when nothing is listed, and the data behind the
    // entries otherwise.
    void setDevices() {
        QFETCH(Devices, devices);
        QFETCH(QString, lastPort);
        QFETCH(QVariantMap, savedNames);
        QFETCH(QStringList, entries);
        QFETCH(int, current);
        QFETCH(bool, listed);
        {
            QSettings settings;
            if (!lastPort.isEmpty()) settings.setValue("setup/lastDevicePort", lastPort);
            for (auto it = savedNames.cbegin(); it != savedNames.cend(); ++it) settings.setValue(it.key(), it.value());
        }
        SetupPage page(nullptr);
        PageView v(page);
        // Scanning disables the combo box and the three request buttons first, so the enabled
        // checks below prove that setDevices() switches them on again rather than that they were
        // never off.
        page.setScanning();
        page.setDevices(devices, QStringLiteral("scan summary"));

        QCOMPARE(v.entries(), entries);
        QCOMPARE(v.combo->currentIndex(), current);
        QCOMPARE(v.combo->isEnabled(), listed);
        QCOMPARE(v.usbReset->isEnabled(), listed);
        QVERIFY(v.refresh->isEnabled());
        QVERIFY(v.connect->isEnabled());
        QCOMPARE(v.nameEdit->isEnabled(), listed);
        QCOMPARE(v.saveName->isEnabled(), listed);
        QCOMPARE(v.status->text(), QStringLiteral("scan summary"));

        // The placeholder has no port, so its data reads back as an empty string. Connect stays
        // enabled even so, and the click has to be answered with a text instead of a signal. The
        // entry checks further down do not apply, hence the early return.
        if (!listed) {
            QCOMPARE(v.combo->itemData(0, kPortRole).toString(), QString());
            QCOMPARE(v.nameEdit->text(), QString());
            QSignalSpy connects(&page, &SetupPage::connectRequested);
            v.connect->click();
            QCOMPARE(connects.count(), 0);
            QCOMPARE(v.status->text(), QStringLiteral("Select a detected device first."));
            return;
        }
        // Every entry carries its port, name key and label.
        int row = 0;
        // Walks the scan result with the page's own filter, and row advances just for kept
        // devices. With C3, ttyUSB0, D4 the serial port is skipped, so D4 is compared with row 1,
        // not 2.
        for (const UiDiscoveredDevice& d : devices) {
            if (!d.port.startsWith(QLatin1String("ftdi://"), Qt::CaseInsensitive)) continue;
            QCOMPARE(v.combo->itemData(row, kPortRole).toString(), d.port);
            QCOMPARE(v.combo->itemData(row, kKeyRole).toString(), qarn::zandrel::gui::deviceNameKey(d));
            QCOMPARE(v.combo->itemData(row, kLabelRole).toString(), d.label);
            ++row;
        }
        // For a unit without a saved name the map yields an invalid value, which turns into an
        // empty string, so the same comparison also proves that the editor is blank.
        const QString currentKey = v.combo->itemData(current, kKeyRole).toString();
        QCOMPARE(v.nameEdit->text(), savedNames.value(currentKey).toString().trimmed());
    }

    // The name editor follows the current entry without emitting edits.
    void nameEditorFollowsSelection() {
        QSettings().setValue("setup/deviceNames/id_aaa1", "Bench A");
        SetupPage page(nullptr);
        PageView v(page);
        page.setDevices(kTwoUnits, QString());
        QCOMPARE(v.nameEdit->text(), QStringLiteral("Bench A"));
        // QLineEdit emits textChanged for programmatic changes too, so a count of zero means the
        // page blocks the editor's signals while it swaps the name. The last check makes sure the
        // block is lifted again, as later typing would otherwise go unheard.
        QSignalSpy edits(v.nameEdit, &QLineEdit::textChanged);
        v.combo->setCurrentIndex(1);
        QCOMPARE(v.nameEdit->text(), QString());
        v.combo->setCurrentIndex(0);
        QCOMPARE(v.nameEdit->text(), QStringLiteral("Bench A"));
        QCOMPARE(edits.count(), 0);
        QVERIFY(!v.nameEdit->signalsBlocked());
    }

    // Takes one unit through naming, rescanning and clearing. The second row is used so that a
    // save applied to the wrong entry would show up, either in the stored key or in the text of
    // the first row.
    void saveAndClearName() {
        SetupPage page(nullptr);
        PageView v(page);
        page.setDevices(kTwoUnits, QString());
        v.combo->setCurrentIndex(1);

        v.nameEdit->setText(QStringLiteral("  Bench B  "));
        v.saveName->click();
        QCOMPARE(QSettings().value("setup/deviceNames/id_bbb2").toString(), QStringLiteral("Bench B"));
        QCOMPARE(v.combo->itemText(1), QStringLiteral("Bench B  (Unit B)"));
        QCOMPARE(v.combo->itemText(0), QStringLiteral("Unit A"));
        QCOMPARE(v.status->text(), QStringLiteral("Device name saved."));

        // A later scan shows the name again.
        page.setDevices(kTwoUnits, QString());
        // The rescan fills the list anew, so row 1 is selected again below before the next edit
        // instead of relying on the selection to survive.
        QCOMPARE(v.combo->itemText(1), QStringLiteral("Bench B  (Unit B)"));

        // Return in the editor saves too; a blank name removes the key.
        v.combo->setCurrentIndex(1);
        v.nameEdit->setText(QStringLiteral("   "));
        QTest::keyClick(v.nameEdit, Qt::Key_Return);
        QVERIFY(!QSettings().contains("setup/deviceNames/id_bbb2"));
        QCOMPARE(v.combo->itemText(1), QStringLiteral("Unit B"));
        QCOMPARE(v.status->text(), QStringLiteral("Device name cleared."));
    }

    // Each request names the selected port; without a selection the page
    // answers in its status line and emits nothing.
    void requests_data() {
        // An empty "signal" means that no request may be emitted. The status "fed" is the summary
        // passed to setDevices(), so the USB reset row expects the click itself to leave the
        // status line unchanged.
        QTest::addColumn<bool>("fed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("status");
        QTest::newRow("refresh") << false << "Refresh" << "refresh" << "Ready to scan.";
        QTest::newRow("connect") << true << "Connect" << "connect" << "Connecting to selected device...";
        QTest::newRow("connect without selection") << false << "Connect" << "" << "Select a detected device first.";
        QTest::newRow("usb reset") << true << "USB reset selected" << "usb" << "fed";
        QTest::newRow("usb reset without selection")
            << false << "USB reset selected" << "" << "Select a detected customer USB device first.";
    }
    void requests() {
        QFETCH(bool, fed);
        QFETCH(QString, button);
        QFETCH(QString, signal);
        QFETCH(QString, status);
        SetupPage page(nullptr);
        PageView v(page);
        if (fed) {
            // Stored after the page was built, so the port must be read when the devices arrive,
            // not once in the constructor. It differs from the scanned port in case and blanks.
            QSettings().setValue("setup/lastDevicePort", " ftdi://bbb2 ");
            page.setDevices(kTwoUnits, QStringLiteral("fed"));
        }
        QSignalSpy refresh(&page, &SetupPage::refreshRequested);
        QSignalSpy connects(&page, &SetupPage::connectRequested);
        QSignalSpy cycles(&page, &SetupPage::usbCycleRequested);
        QSignalSpy relays(&page, &SetupPage::relayConnectRequested);

        QPushButton* b = PageView::button(page, qPrintable(button));
        QVERIFY(b && b->isEnabled());
        b->click();

        // All four signals are counted in every row, so a button that sends the right request plus
        // another one fails as well.
        QCOMPARE(refresh.count(), signal == QLatin1String("refresh") ? 1 : 0);
        QCOMPARE(connects.count(), signal == QLatin1String("connect") ? 1 : 0);
        QCOMPARE(cycles.count(), signal == QLatin1String("usb") ? 1 : 0);
        QCOMPARE(relays.count(), 0);
        if (!connects.isEmpty()) QCOMPARE(connects[0][0].toString(), QStringLiteral("ftdi://BBB2"));
        if (!cycles.isEmpty()) QCOMPARE(cycles[0][0].toString(), QStringLiteral("ftdi://BBB2"));
        QCOMPARE(v.status->text(), status);
    }

    // The two busy states disable the same controls but treat the list differently: a USB cycle
    // keeps the entries and the selection, while a scan replaces them with a placeholder.
    void scanningAndUsbCycleStates() {
        SetupPage page(nullptr);
        PageView v(page);
        page.setDevices(kTwoUnits, QString());
        v.combo->setCurrentIndex(1);
        v.nameEdit->setText(QStringLiteral("typed"));

        page.setUsbCycleStarted();
        for (QWidget* w : {static_cast<QWidget*>(v.combo), static_cast<QWidget*>(v.refresh),
                           static_cast<QWidget*>(v.connect), static_cast<QWidget*>(v.usbReset)})
            QVERIFY(!w->isEnabled());
        QCOMPARE(v.combo->count(), 2);
        QCOMPARE(v.combo->currentIndex(), 1);
        QCOMPARE(v.status->text(), QStringLiteral("Resetting selected USB device..."));

        page.setScanning();
        QCOMPARE(v.entries(), QStringList{QStringLiteral("Scanning...")});
        for (QWidget* w : {static_cast<QWidget*>(v.combo), static_cast<QWidget*>(v.refresh),
                           static_cast<QWidget*>(v.connect), static_cast<QWidget*>(v.usbReset)})
            QVERIFY(!w->isEnabled());
        QCOMPARE(v.status->text(), QStringLiteral("Scanning connected devices..."));
    }

    // A message from the caller replaces the standard text whether the reset succeeded or failed;
    // "ok" decides the wording just when the message is empty.
    void usbCycleFinished_data() {
        QTest::addColumn<bool>("fed");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::newRow("ok") << true << true << "" << "USB reset completed.";
        QTest::newRow("failed") << true << false << "" << "USB reset failed.";
        QTest::newRow("failed with message") << true << false << "FT_CyclePort: device busy"
                                             << "FT_CyclePort: device busy";
        QTest::newRow("ok with message") << true << true << "Device came back." << "Device came back.";
        QTest::newRow("no selection") << false << true << "" << "USB reset completed.";
    }
    // What is enabled again depends on the list, not on the outcome. After a failed reset with
    // units listed everything comes back; with just the scan placeholder, the combo box and USB
    // reset stay disabled even on success, while Refresh and Connect return.
    void usbCycleFinished() {
        QFETCH(bool, fed);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(QString, status);
        SetupPage page(nullptr);
        PageView v(page);
        if (fed)
            page.setDevices(kTwoUnits, QString());
        else
            page.setScanning();
        page.setUsbCycleStarted();
        page.setUsbCycleFinished(ok, message);
        QCOMPARE(v.status->text(), status);
        QCOMPARE(v.combo->isEnabled(), fed);
        QCOMPARE(v.usbReset->isEnabled(), fed);
        QVERIFY(v.refresh->isEnabled());
        QVERIFY(v.connect->isEnabled());
    }

    // An invalid QVariant stands for a key that is absent from the store. The older key has the
    // opposite sense, so skip = true means unchecked, and it counts just when the newer key is
    // missing. With neither, the box is checked.
    void uploadCalibrationChoice_data() {
        QTest::addColumn<QVariant>("upload");
        QTest::addColumn<QVariant>("skip");
        QTest::addColumn<bool>("checked");
        QTest::newRow("no keys") << QVariant() << QVariant() << true;
        QTest::newRow("older key, skip") << QVariant() << QVariant(true) << false;
        QTest::newRow("older key, no skip") << QVariant() << QVariant(false) << true;
        QTest::newRow("upload off wins") << QVariant(false) << QVariant(false) << false;
        QTest::newRow("upload on wins") << QVariant(true) << QVariant(true) << true;
    }
    void uploadCalibrationChoice() {
        QFETCH(QVariant, upload);
        QFETCH(QVariant, skip);
        QFETCH(bool, checked);
        {
            QSettings settings;
            if (upload.isValid()) settings.setValue("setup/uploadCalibrationOnConnect", upload);
            if (skip.isValid()) settings.setValue("setup/skipCalibrationOnConnect", skip);
        }
        {
            SetupPage page(nullptr);
            PageView v(page);
            QCOMPARE(v.upload->isChecked(), checked);
            QCOMPARE(page.skipCalibrationOnConnect(), !checked);
            // Building the page writes nothing.
            QCOMPARE(QSettings().contains("setup/uploadCalibrationOnConnect"), upload.isValid());

            // The click inverts the choice. In the "older key, skip" row the box starts unchecked,
            // the click stores true under the newer key, and skipCalibrationOnConnect() turns from
            // true to false.
            v.upload->click();
            QCOMPARE(QSettings().value("setup/uploadCalibrationOnConnect").toBool(), !checked);
            QCOMPARE(page.skipCalibrationOnConnect(), checked);
        }
        // The new key wins from then on; the older one is never touched.
        SetupPage again(nullptr);
        QCOMPARE(PageView(again).upload->isChecked(), !checked);
        // Reading an absent key gives an invalid QVariant, which equals the row's own value when
        // the older key was not set, so this also proves that the key was not created.
        QCOMPARE(QSettings().value("setup/skipCalibrationOnConnect"), skip);
    }

    void rememberConnectedPort_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("stored");
        QTest::newRow("trimmed") << "  ftdi://Q7  " << "ftdi://Q7";
        QTest::newRow("blank keeps the old one") << "   " << "ftdi://OLD";
        QTest::newRow("empty keeps the old one") << "" << "ftdi://OLD";
    }
    // Starts from an existing port so that a blank argument can be told apart from an overwrite:
    // the old value must survive, not become an empty string.
    void rememberConnectedPort() {
        QFETCH(QString, port);
        QFETCH(QString, stored);
        QSettings().setValue("setup/lastDevicePort", "ftdi://OLD");
        SetupPage page(nullptr);
        page.rememberConnectedPort(port);
        QCOMPARE(QSettings().value("setup/lastDevicePort").toString(), stored);
    }

    // The relay dialog, driven as a user would: a blank host stores and
    // emits nothing; a host stores all three values and emits them.
    void relayDialog_data() {
        // 65535 is the highest TCP port and the largest value a ushort holds. The row fails if the
        // dialog's spin box keeps a lower maximum, QSpinBox's default being 99, or if the value is
        // cut on its way to the signal or the store.
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("streamPort");
        QTest::addColumn<int>("statusPort");
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("status");
        QTest::newRow("host") << "  relay.lab.example  " << 9100 << 65535 << "Connect"
                              << "Connecting to network relay...";
        QTest::newRow("blank host") << "   " << 9100 << 9101 << "Connect" << "Enter a relay host name or IP address.";
        QTest::newRow("cancel") << "relay.lab.example" << 9100 << 9101 << "Cancel" << "Ready to scan.";
    }
    void relayDialog() {
        QFETCH(QString, host);
        QFETCH(int, streamPort);
        QFETCH(int, statusPort);
        QFETCH(QString, press);
        QFETCH(QString, status);
        SetupPage page(nullptr);
        PageView v(page);
        QSignalSpy relays(&page, &SetupPage::relayConnectRequested);
        qarn::shelltest::ModalDriver driver;
        QString title;
        QList<int> shownPorts;
        // The step is queued before the button is clicked, since the dialog runs inside click();
        // the results are checked directly after it without waiting. The lambda fills locals by
        // reference, so they have to outlive the dialog.
        driver.then([&](QWidget* w) {
            title = w->windowTitle();
            // The stream port is taken to be the first spin box and the status port the second.
            // The comparison with 7355 and 7356 below would fail if the dialog created them the
            // other way round.
            const auto spins = w->findChildren<QSpinBox*>();
            for (QSpinBox* s : spins) shownPorts << s->value();
            if (spins.size() == 2) {
                spins[0]->setValue(streamPort);
                spins[1]->setValue(statusPort);
            }
            // A QSpinBox contains a line edit of its own, so this lookup depends on the host
            // editor being found ahead of those two.
            if (auto* edit = w->findChild<QLineEdit*>()) edit->setText(host);
            if (QAbstractButton* b = qarn::shelltest::findButton(w, press)) b->click();
        });
        PageView::button(page, "Connect relay...")->click();

        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(u'\n')));
        QVERIFY(driver.allStepsDone());
        QCOMPARE(title, QStringLiteral("Connect network relay"));
        QCOMPARE(shownPorts, (QList<int>{7355, 7356}));
        QCOMPARE(v.status->text(), status);
        // Trimming decides: the host "   " counts as blank even though Connect was pressed, so
        // nothing may be sent or stored, the valid ports included.
        const bool sent = press == QLatin1String("Connect") && !host.trimmed().isEmpty();
        QCOMPARE(relays.count(), sent ? 1 : 0);
        QSettings settings;
        if (!sent) {
            QVERIFY(!settings.contains("relay/lastHost"));
            QVERIFY(!settings.contains("relay/streamPort"));
            QVERIFY(!settings.contains("relay/statusPort"));
            return;
        }
        QCOMPARE(relays[0][0].toString(), host.trimmed());
        QCOMPARE(relays[0][1].value<ushort>(), ushort(streamPort));
        QCOMPARE(relays[0][2].value<ushort>(), ushort(statusPort));
        QCOMPARE(settings.value("relay/lastHost").toString(), host.trimmed());
        QCOMPARE(settings.value("relay/streamPort").toInt(), streamPort);
        QCOMPARE(settings.value("relay/statusPort").toInt(), statusPort);

        // The next dialog starts from what was stored.
        QString shownHost;
        // The list still holds the two ports seen in the first dialog; without clearing it, the
        // second pass would append to them and compare four values with two.
        shownPorts.clear();
        driver.then([&](QWidget* w) {
            shownHost = w->findChild<QLineEdit*>()->text();
            for (QSpinBox* s : w->findChildren<QSpinBox*>()) shownPorts << s->value();
            qarn::shelltest::findButton(w, QStringLiteral("Cancel"))->click();
        });
        PageView::button(page, "Connect relay...")->click();
        QVERIFY(driver.allStepsDone());
        QCOMPARE(shownHost, host.trimmed());
        QCOMPARE(shownPorts, (QList<int>{streamPort, statusPort}));
        // Still one request after the second dialog, which was cancelled with a valid host filled
        // in.
        QCOMPARE(relays.count(), 1);
    }

    void advancedSetupTakesNoEffect() {
        SetupPage page(nullptr);
        qarn::shelltest::ModalDriver driver;
        QStringList enabledControls;
        int controls = 0;
        driver.then([&](QWidget* w) {
            for (QWidget* c : w->findChildren<QWidget*>()) {
                if (!qobject_cast<QComboBox*>(c) && !(qobject_cast<QPushButton*>(c) &&
                                                       static_cast<QPushButton*>(c)->text() == QLatin1String("Add device")))
                    continue;
                // Counts the combo boxes and the "Add device" button. Without the count the test
                // would pass on an empty dialog, because no control found also means no enabled
                // control.
                ++controls;
                if (c->isEnabled()) enabledControls << c->metaObject()->className();
            }
            qarn::shelltest::findButton(w, QStringLiteral("Close"))->click();
        });
        PageView::button(page, "Advanced setup...")->click();
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(u'\n')));
        QCOMPARE(driver.seen(), QStringList{QStringLiteral("QDialog 'Advanced setup'")});
        QCOMPARE(controls, 3);
        QVERIFY(enabledControls.isEmpty());
        QVERIFY(QSettings().allKeys().isEmpty());
    }

    // Scan summaries carry texts of the FTDI library and of the modules: the
    // status line shows them as they are, never as markup.
    void statusShowsMarkupLiterally() {
        // text() returns the string as it was set, however the label draws it, so comparing it
        // cannot reveal rendered markup. The width is measured for that reason.
        SetupPage page(nullptr);
        PageView v(page);
        const QString markup = QStringLiteral("<b>2 devices</b> &amp; <a href=\"x\">link</a><br>done");
        page.setDevices(kTwoUnits, markup);
        QCOMPARE(v.status->text(), markup);
        // Rendered as markup, the line would be far narrower than its
        // characters laid out plainly.
        v.status->setWordWrap(false);
        // Word wrap is switched off first because a wrapping label may suggest a width narrower
        // than the full line, which would fail this check even for plain text.
        QVERIFY(v.status->sizeHint().width() >= v.status->fontMetrics().horizontalAdvance(markup));
        // setStatus() is a second way into the same label, so it gets its own check with a short
        // tag pair.
        page.setStatus(QStringLiteral("<i>x</i>"));
        QVERIFY(v.status->sizeHint().width() >= v.status->fontMetrics().horizontalAdvance(QStringLiteral("<i>x</i>")));
        QCOMPARE(v.status->textFormat(), Qt::PlainText);
    }
};

// The class with Q_OBJECT is defined in this .cpp rather than in a header, so its moc output has
// to be included at the end, after the full definition.
QARN_SHELL_TEST_MAIN(TestSetupPage)
#include "test_setup_page.moc"
