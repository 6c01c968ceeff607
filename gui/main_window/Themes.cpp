#include "Themes.hpp"

#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QPixmap>
#include <QPolygonF>
#include <QAbstractSpinBox>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// name, bg, panel, text, muted, border, accent, field, sel, tabBg, tabSel,
// btn, btnHover, btnText, btnDisabledBg, btnDisabledText
const ThemePalette kQarn{
    QStringLiteral("Qarn"),    QStringLiteral("#060a16"), QStringLiteral("#0b1020"), QStringLiteral("#e5e7eb"),
    QStringLiteral("#b5bfdc"), QStringLiteral("#182247"), QStringLiteral("#12b8a6"), QStringLiteral("#0a1020"),
    QStringLiteral("#182247"), QStringLiteral("#08101f"), QStringLiteral("#0d1430"), QStringLiteral("#101626"),
    QStringLiteral("#182247"), QStringLiteral("#f8fafc"), QStringLiteral("#0a0f1e"), QStringLiteral("#5d6680")};
const ThemePalette kDarkModern{
    QStringLiteral("Dark Modern"), QStringLiteral("#1e1e1e"), QStringLiteral("#252526"), QStringLiteral("#d4d4d4"),
    QStringLiteral("#a8a8a8"),     QStringLiteral("#3c3c3c"), QStringLiteral("#569cd6"), QStringLiteral("#3c3c3c"),
    QStringLiteral("#094771"),     QStringLiteral("#2d2d2d"), QStringLiteral("#1e1e1e"), QStringLiteral("#3a3d41"),
    QStringLiteral("#45494e"),     QStringLiteral("#d4d4d4"), QStringLiteral("#2d2d2d"), QStringLiteral("#6a6a6a")};
const ThemePalette kBright{
    QStringLiteral("Bright"),  QStringLiteral("#f4f6f8"), QStringLiteral("#ffffff"), QStringLiteral("#1f2530"),
    QStringLiteral("#5a6573"), QStringLiteral("#c8ccd2"), QStringLiteral("#0f9b76"), QStringLiteral("#ffffff"),
    QStringLiteral("#bdeede"), QStringLiteral("#e6e9ee"), QStringLiteral("#ffffff"), QStringLiteral("#e3e7ec"),
    QStringLiteral("#d4dae1"), QStringLiteral("#1f2530"), QStringLiteral("#eef0f3"), QStringLiteral("#a7aeb8")};
const ThemePalette kClassic{
    QStringLiteral("Classic"), QStringLiteral("#ffffff"), QStringLiteral("#f0f0f0"), QStringLiteral("#101010"),
    QStringLiteral("#444444"), QStringLiteral("#b0b0b0"), QStringLiteral("#0f9b76"), QStringLiteral("#ffffff"),
    QStringLiteral("#bdeede"), QStringLiteral("#e4e4e4"), QStringLiteral("#ffffff"), QStringLiteral("#ececec"),
    QStringLiteral("#dcdcdc"), QStringLiteral("#101010"), QStringLiteral("#f0f0f0"), QStringLiteral("#999999")};
const ThemePalette kHighContrast{
    QStringLiteral("High contrast"), QStringLiteral("#000000"), QStringLiteral("#0a0a0a"), QStringLiteral("#ffffff"),
    QStringLiteral("#d0d0d0"),       QStringLiteral("#ffffff"), QStringLiteral("#ffd400"), QStringLiteral("#000000"),
    QStringLiteral("#664f00"),       QStringLiteral("#111111"), QStringLiteral("#000000"), QStringLiteral("#1a1a1a"),
    QStringLiteral("#333333"),       QStringLiteral("#ffffff"), QStringLiteral("#111111"), QStringLiteral("#777777")};

// One rule per line; the colours written out here are the same in every
// theme (primary button text and hover, the four coloured flag states).
const char* const kStyleTemplate =
    "QMainWindow, QWidget { background:%BG%; color:%TEXT%; font-size:10pt; }\n"
    "QMenuBar, QMenu, QStatusBar, QToolBar#MainToolBar { background:%PANEL%; color:%TEXT%; }\n"
    "QMenu::item:selected, QMenuBar::item:selected { background:%SEL%; }\n"
    // Every widget's and menu entry's text dims when disabled; without this
    // the colour above holds in every state.
    "QWidget:disabled, QMenu::item:disabled { color:%BTNDISTEXT%; }\n"
    "QMenuBar { border-bottom:1px solid %BORDER%; }\n"
    "QToolBar#MainToolBar { border-bottom:1px solid %BORDER%; spacing:8px; padding:6px; }\n"
    "QToolBar#MeasurementToolBar { background:%PANEL%; border:1px solid %BORDER%; spacing:4px; padding:4px; }\n"
    // The gap between a tab's own actions and its view actions shows the
    // bar's ground, not a box in the window colour.
    "QWidget#ToolBarSpacer { background:transparent; }\n"
    "QGroupBox { border:1px solid %BORDER%; margin-top:4px; padding:8px; font-weight:600; }\n"
    "QGroupBox::title { subcontrol-origin:margin; left:10px; padding:0 4px; color:%ACCENTTEXT%; }\n"
    "QPushButton, QToolButton { background:%BTN%; border:1px solid %BORDER%; border-radius:0;"
    " color:%BTNTEXT%; padding:6px 12px; }\n"
    // A measurement tab's actions fit its bar at the default window size.
    "QToolBar#MeasurementToolBar QToolButton { padding:4px 7px; }\n"
    "QToolButton#qt_toolbar_ext_button { padding:2px; }\n"
    "QPushButton:hover, QToolButton:hover { background:%BTNHOVER%; }\n"
    "QPushButton:pressed, QToolButton:pressed { background:%BTNHOVER%; }\n"
    "QToolButton:checked, QPushButton:checked { background:%SEL%; }\n"
    "QPushButton:disabled, QToolButton:disabled { background:%BTNDISBG%; border-color:%BORDER%;"
    " color:%BTNDISTEXT%; }\n"
    "QPushButton#PrimaryButton { background:%ACCENT%; border-color:%ACCENT%; color:#060a16;"
    " font-weight:700; min-height:30px; padding:6px 18px; }\n"
    "QPushButton#PrimaryButton:hover { background:#37f4b5; }\n"
    // The accent fill would outrank the plain buttons' disabled rule; a
    // disabled Connect must not look ready.
    "QPushButton#PrimaryButton:disabled { background:%BTNDISBG%; border-color:%BORDER%; color:%BTNDISTEXT%; }\n"
    "QPushButton#IntroActionButton { min-height:30px; padding:6px 12px; color:%MUTED%; }\n"
    "QLineEdit, QComboBox { background:%FIELD%; border:1px solid %BORDER%;"
    " border-radius:0; color:%TEXT%; min-height:30px; min-width:96px; padding:4px 8px;"
    " selection-background-color:%SEL%; }\n"
    "QLineEdit:disabled, QComboBox:disabled { background:%BTNDISBG%; color:%BTNDISTEXT%; }\n"
    // Spin boxes keep the style's own frame and step buttons (a border
    // rule here hands the whole box to the style sheet, which draws bare
    // step buttons); the program's style draws the arrows.
    "QSpinBox, QDoubleSpinBox { background:%FIELD%; color:%TEXT%; min-height:30px; min-width:96px;"
    " selection-background-color:%SEL%; }\n"
    "QSpinBox:disabled, QDoubleSpinBox:disabled { background:%BTNDISBG%; color:%BTNDISTEXT%; }\n"
    "QComboBox QAbstractItemView { background:%FIELD%; color:%TEXT%; selection-background-color:%SEL%; }\n"
    "QLabel { background:transparent; }\n"
    "QLabel#StatusFlag { border:1px solid %BORDER%; border-radius:3px; padding:2px 7px;"
    " font-size:9pt; font-weight:600; }\n"
    "QLabel#StatusFlag[flagState=\"good\"] { background:#0f5a50; border-color:#18b9a5; color:#f5fffc; }\n"
    "QLabel#StatusFlag[flagState=\"active\"] { background:#173d6a; border-color:#569cd6; color:#f5fbff; }\n"
    "QLabel#StatusFlag[flagState=\"warning\"] { background:#5e4615; border-color:#d7a83c; color:#fff8de; }\n"
    "QLabel#StatusFlag[flagState=\"bad\"] { background:#662737; border-color:#d96b83; color:#fff6f8; }\n"
    "QLabel#StatusFlag[flagState=\"muted\"] { background:%FIELD%; color:%MUTED%; }\n"
    "QTableWidget, QListWidget { background:%FIELD%; alternate-background-color:%PANEL%;"
    " border:1px solid %BORDER%; gridline-color:%BORDER%; selection-background-color:%SEL%; }\n"
    "QHeaderView::section { background:%PANEL%; border:1px solid %BORDER%; padding:5px; }\n"
    "QTabWidget::pane { border:1px solid %BORDER%; top:-1px; background:%BG%; }\n"
    "QTabBar::tab { background:%TABBG%; color:%MUTED%; border:1px solid %BORDER%; border-bottom:none;"
    " padding:8px 18px; margin-right:3px; min-width:74px; }\n"
    "QTabBar::tab:hover { background:%PANEL%; color:%TEXT%; }\n"
    "QTabBar::tab:selected { background:%TABSEL%; color:%TEXT%; border-top:3px solid %ACCENT%; }\n"
    "QScrollBar:vertical, QScrollBar:horizontal { background:%PANEL%; border:none; }\n"
    "QScrollBar::handle { background:%BTN%; border:1px solid %BORDER%; }\n"
    "QLabel#HeroTitle { color:%ACCENT%; }\n"
    "QLabel#PageTitle { color:%ACCENTTEXT%; }\n"
    "QLabel#HeroSubtitle, QLabel#Muted { color:%MUTED%; }\n";

}  // namespace

QStringList themeNames()
{
    return {QStringLiteral("qarn"), QStringLiteral("Dark"), QStringLiteral("Bright"), QStringLiteral("Classic"),
            QStringLiteral("High contrast")};
}

ThemePalette paletteFor(const QString& themeName)
{
    if (themeName == QLatin1String("Dark"))
        return kDarkModern;
    if (themeName == QLatin1String("Bright"))
        return kBright;
    if (themeName == QLatin1String("Classic"))
        return kClassic;
    if (themeName == QLatin1String("High contrast"))
        return kHighContrast;
    return kQarn;  // "qarn" and every name no palette knows
}

QPalette applicationPalette(const ThemePalette& p)
{
    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const QColor& colour) {
        palette.setBrush(QPalette::All, role, QBrush(colour, Qt::SolidPattern));
    };
    set(QPalette::Window, QColor(p.bg));
    set(QPalette::Base, QColor(p.field));
    set(QPalette::AlternateBase, QColor(p.panel));
    set(QPalette::Text, QColor(p.text));
    set(QPalette::WindowText, QColor(p.text));
    set(QPalette::ButtonText, QColor(p.btnText));
    set(QPalette::Button, QColor(p.btn).lighter(125));
    set(QPalette::Highlight, QColor(p.sel));
    set(QPalette::HighlightedText, QColor(p.text));
    set(QPalette::ToolTipBase, QColor(p.panel));
    set(QPalette::ToolTipText, QColor(p.text));
    // Disabled controls and menu entries read as such: the disabled buttons'
    // dimmed text and ground, instead of the enabled colours.
    const auto setDisabled = [&palette](QPalette::ColorRole role, const QColor& colour) {
        palette.setBrush(QPalette::Disabled, role, QBrush(colour, Qt::SolidPattern));
    };
    const QColor dimText(p.btnDisabledText);
    setDisabled(QPalette::Text, dimText);
    setDisabled(QPalette::WindowText, dimText);
    setDisabled(QPalette::ButtonText, dimText);
    setDisabled(QPalette::HighlightedText, dimText);
    setDisabled(QPalette::Base, QColor(p.btnDisabledBg));
    setDisabled(QPalette::Button, QColor(p.btnDisabledBg));
    return palette;
}

namespace {

// `colour` mixed towards `towards` in steps until it reads at `ratio`
// against every ground given (it is returned as is when it already does).
QColor readableOn(const QColor& colour, const QColor& towards, std::initializer_list<QColor> grounds, double ratio)
{
    const auto reads = [&](const QColor& c) {
        return std::all_of(grounds.begin(), grounds.end(),
                           [&](const QColor& g) { return contrastRatio(c, g) >= ratio; });
    };
    for (int percent = 0; percent < 100; percent += 5) {
        const double t = percent / 100.0;
        const QColor mixed = QColor::fromRgbF(float(colour.redF() * (1 - t) + towards.redF() * t),
                                              float(colour.greenF() * (1 - t) + towards.greenF() * t),
                                              float(colour.blueF() * (1 - t) + towards.blueF() * t));
        if (reads(mixed))
            return mixed;
    }
    return towards;
}

}  // namespace

QString themeStyleSheet(const ThemePalette& p)
{
    // Titles in the accent colour are text of the normal size: on the
    // bright grounds the accent is pulled towards the text colour until it
    // reads at 4.5:1 on the window and panel colours.
    const QString accentText =
        readableOn(QColor(p.accent), QColor(p.text), {QColor(p.bg), QColor(p.panel)}, 4.5).name();
    // "%BTN%" goes last: the longer "%BTN...%" placeholders are replaced
    // before it.
    const std::array<std::pair<const char*, const QString*>, 16> replacements{{
        {"%ACCENTTEXT%", &accentText},
        {"%BG%", &p.bg},
        {"%PANEL%", &p.panel},
        {"%TEXT%", &p.text},
        {"%MUTED%", &p.muted},
        {"%BORDER%", &p.border},
        {"%ACCENT%", &p.accent},
        {"%FIELD%", &p.field},
        {"%SEL%", &p.sel},
        {"%TABBG%", &p.tabBg},
        {"%TABSEL%", &p.tabSel},
        {"%BTNHOVER%", &p.btnHover},
        {"%BTNTEXT%", &p.btnText},
        {"%BTNDISBG%", &p.btnDisabledBg},
        {"%BTNDISTEXT%", &p.btnDisabledText},
        {"%BTN%", &p.btn},
    }};
    QString sheet = QString::fromLatin1(kStyleTemplate);
    for (const auto& [placeholder, colour] : replacements)
        sheet.replace(QLatin1String(placeholder), *colour, Qt::CaseSensitive);
    return sheet;
}

namespace {

class StablePaletteStyle : public QProxyStyle {
public:
    explicit StablePaletteStyle(QStyle* base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        const LastingPalette lasting(*this, option);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        if (element == PE_IndicatorCheckBox && option && painter)
            outlineCheckBox(*option, *painter);
    }
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const LastingPalette lasting(*this, option);
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        const LastingPalette lasting(*this, option);
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if (control == CC_SpinBox && painter)
            if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option))
                drawSpinArrows(*spin, *painter, widget);
    }

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        // Fusion's icons on dialog buttons ("Close", "Cancel") are fixed dark
        // pictures, unreadable on the dark themes; the words say it all.
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        // Room for a glyph beside the buttons' padding: Fusion's 12 pixels
        // left the tool bar's overflow button blank.
        if (metric == PM_ToolBarExtensionExtent)
            return 24;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option, const QWidget* widget) const override
    {
        if (icon == SP_ToolBarHorizontalExtensionButton || icon == SP_ToolBarVerticalExtensionButton)
            return QIcon(new ChevronIconEngine(icon == SP_ToolBarHorizontalExtensionButton));
        return QProxyStyle::standardIcon(icon, option, widget);
    }

private:
    // The tool bar's overflow chevron, drawn at every paint in the
    // application palette's button text colour, as the tool bar's glyphs.
    class ChevronIconEngine : public QIconEngine {
    public:
        explicit ChevronIconEngine(bool horizontal) : horizontal_(horizontal) {}
        void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
        {
            const QColor ink = QGuiApplication::palette().color(
                mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::ButtonText);
            const double side = std::min(rect.width(), rect.height());
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
            painter->scale(side, side);
            if (!horizontal_) {
                // Pointing down.
                painter->translate(1.0, 0.0);
                painter->rotate(90.0);
            }
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(ink, 0.13, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            for (const double x : {0.2, 0.52})
                painter->drawPolyline(QPolygonF{QPointF(x, 0.22), QPointF(x + 0.26, 0.5), QPointF(x, 0.78)});
            painter->restore();
        }
        QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
        {
            QImage image(size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                QPainter painter(&image);
                paint(&painter, QRect(QPoint(0, 0), size), mode, state);
            }
            return QPixmap::fromImage(std::move(image));
        }
        QIconEngine* clone() const override { return new ChevronIconEngine(horizontal_); }

    private:
        bool horizontal_;
    };

    // A spin box's step arrows, triangles in the button text colour as the
    // tool bar's glyphs are drawn, the disabled colour where the step is not
    // possible, over Fusion's step buttons.
    void drawSpinArrows(const QStyleOptionSpinBox& option, QPainter& painter, const QWidget* widget) const
    {
        const bool enabled = option.state & State_Enabled;
        // Fusion's frame is the ground darkened, lost on the dark themes: the
        // field gets an outline as the check boxes do, 3:1 on its ground.
        if (option.frame && (option.subControls & SC_SpinBoxFrame)) {
            const QPalette app = QGuiApplication::palette();
            const QColor ground = app.color(QPalette::Active, QPalette::Base);
            const QColor ink = enabled ? readableOutline(ground, app.color(QPalette::Active, QPalette::Text))
                                       : app.color(QPalette::Disabled, QPalette::Text);
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(ink, 1.0));
            painter.drawRect(QRect(option.rect).adjusted(0, 0, -1, -1));
            painter.restore();
        }
        if (option.buttonSymbols == QAbstractSpinBox::NoButtons)
            return;
        for (const bool up : {true, false}) {
            const SubControl part = up ? SC_SpinBoxUp : SC_SpinBoxDown;
            if (!(option.subControls & part))
                continue;
            const QRectF r = subControlRect(CC_SpinBox, &option, part, widget);
            if (r.width() < 4 || r.height() < 4)
                continue;
            const bool can = enabled && (option.stepEnabled & (up ? QAbstractSpinBox::StepUpEnabled
                                                                   : QAbstractSpinBox::StepDownEnabled));
            // The application palette, as the tool bar's glyphs: the style
            // sheet's colour rules leave one text colour in every group of
            // the widget's own.
            const QPalette palette = QGuiApplication::palette();
            const QColor ink = palette.color(can ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
            // Fusion's own arrow comes out as a solid block in this set-up:
            // the button's inside is laid anew first.
            painter.fillRect(r.adjusted(1, 1, -1, -1), palette.color(QPalette::Active, QPalette::Button));
            const double half = std::clamp(std::min(r.width() * 0.3, r.height() * 0.4), 2.5, 5.0);
            const double rise = half * 0.75;
            const QPointF c = r.center();
            const double tip = up ? -1.0 : 1.0;
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(Qt::NoPen);
            painter.setBrush(ink);
            painter.drawPolygon(QPolygonF{QPointF(c.x() - half, c.y() - tip * rise / 2),
                                          QPointF(c.x() + half, c.y() - tip * rise / 2),
                                          QPointF(c.x(), c.y() + tip * rise / 2)});
            painter.restore();
        }
    }

    // Fusion outlines a check box in the window colour darkened, which
    // vanishes on the dark themes' grounds and stays below 3:1 on the bright
    // ones, so an unchecked box read as plain text. The box gets an outline
    // of the text colour, mixed towards the ground only as far as it keeps
    // 3:1 against it; a disabled box takes the disabled text colour as is.
    static void outlineCheckBox(const QStyleOption& option, QPainter& painter)
    {
        const QColor ground = option.palette.color(QPalette::Window);
        QColor ink = option.palette.color(QPalette::Text);
        if (option.state & State_Enabled)
            ink = readableOutline(ground, ink);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        // Fusion's own box: the rectangle less one pixel, on pixel centres.
        painter.translate(0.5, 0.5);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ink, 1.0));
        painter.drawRect(option.rect.adjusted(0, 0, -1, -1));
        painter.restore();
    }

    static QColor readableOutline(const QColor& ground, const QColor& text)
    {
        for (int percent = 70; percent < 100; percent += 5) {
            const double t = percent / 100.0;
            const QColor mixed = QColor::fromRgbF(float(ground.redF() * (1 - t) + text.redF() * t),
                                                  float(ground.greenF() * (1 - t) + text.greenF() * t),
                                                  float(ground.blueF() * (1 - t) + text.blueF() * t));
            if (contrastRatio(mixed, ground) >= 3.0)
                return mixed;
        }
        return text;
    }

    // The kept copy equal to `palette`, kept from now on if there is none.
    // Equal palettes may differ in their current colour group (equality
    // compares the brushes only): a disabled control's palette matched its
    // enabled twin and was drawn in the enabled colours.
    const QPalette& lasting(const QPalette& palette) const
    {
        for (const QPalette& kept : kept_)
            if (kept.currentColorGroup() == palette.currentColorGroup() &&
                (kept.isCopyOf(palette) || kept == palette))
                return kept;
        kept_.push_front(palette);
        if (kept_.size() > kMostKept)
            kept_.pop_back();
        return kept_.front();
    }

    // Puts the lasting copy into the option for one draw call, and the
    // caller's palette back after it. The options are the callers' own
    // stack objects, handed down as const; calls nest, each restoring what
    // it found.
    class LastingPalette {
    public:
        LastingPalette(const StablePaletteStyle& style, const QStyleOption* option)
            : option_(const_cast<QStyleOption*>(option))
        {
            if (option_) {
                callers_ = option_->palette;
                option_->palette = style.lasting(callers_);
            }
        }
        ~LastingPalette()
        {
            if (option_)
                option_->palette = callers_;
        }
        LastingPalette(const LastingPalette&) = delete;
        LastingPalette& operator=(const LastingPalette&) = delete;

    private:
        QStyleOption* option_;
        QPalette callers_;
    };

    // The themes and the style sheet's rules make a few dozen palettes at
    // most; the oldest goes when more appear.
    static constexpr std::size_t kMostKept = 64;
    // GUI thread only, as all painting.
    mutable std::deque<QPalette> kept_;
};

}  // namespace

QStyle* programStyle()
{
    return new StablePaletteStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

}  // namespace qarn::zandrel::gui
