#include "Themes.hpp"

#include <QBrush>
#include <QColor>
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
    QStringLiteral("#858585"),     QStringLiteral("#3c3c3c"), QStringLiteral("#569cd6"), QStringLiteral("#3c3c3c"),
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
    "QGroupBox { border:1px solid %BORDER%; margin-top:4px; padding:8px; font-weight:600; }\n"
    "QGroupBox::title { subcontrol-origin:margin; left:10px; padding:0 4px; color:%ACCENT%; }\n"
    "QPushButton, QToolButton { background:%BTN%; border:1px solid %BORDER%; border-radius:0;"
    " color:%BTNTEXT%; padding:6px 12px; }\n"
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
    "QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox { background:%FIELD%; border:1px solid %BORDER%;"
    " border-radius:0; color:%TEXT%; min-height:30px; min-width:96px; padding:4px 8px;"
    " selection-background-color:%SEL%; }\n"
    "QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled {"
    " background:%BTNDISBG%; color:%BTNDISTEXT%; }\n"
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
    "QLabel#HeroTitle, QLabel#PageTitle { color:%ACCENT%; }\n"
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

QString themeStyleSheet(const ThemePalette& p)
{
    // "%BTN%" goes last: the longer "%BTN...%" placeholders are replaced
    // before it.
    const std::array<std::pair<const char*, const QString*>, 15> replacements{{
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
    }

private:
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

double relativeLuminance(const QColor& colour)
{
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QStyle* programStyle()
{
    return new StablePaletteStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

}  // namespace qarn::zandrel::gui
